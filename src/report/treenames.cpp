/*
 * Builds the names of pages and shard state files as plain strings, without touching the disk, and
 * recognises overview names again. Building and recognising share the same prefix and suffix
 * constants, and isOverviewPageName must accept just what overviewPageName produces. A change to
 * one therefore needs the same change in the other.
 */
#include "report/treenames.h"

#include "layout/qlfvocabulary.h"
#include "objectstore/uriencode.h"

namespace {

const std::string OVERVIEW_PREFIX = LATER_OVERVIEW_PAGE_PREFIX;
const std::string HTML_SUFFIX = ".html";

}  // namespace

std::string overviewPageName(size_t page) {
    return page == 0 ? "index" + HTML_SUFFIX : OVERVIEW_PREFIX + std::to_string(page + 1) + HTML_SUFFIX;
}

bool isOverviewPageName(const std::string& name, size_t* page) {
    if (name == overviewPageName(0)) {
        *page = 0;
        return true;
    }
    // A name must be longer than both affixes together, so at least one character is left between
    // them and digits[0] below exists.
    const size_t affixes = OVERVIEW_PREFIX.size() + HTML_SUFFIX.size();
    if (name.size() <= affixes || name.compare(0, OVERVIEW_PREFIX.size(), OVERVIEW_PREFIX) != 0 ||
        name.compare(name.size() - HTML_SUFFIX.size(), HTML_SUFFIX.size(), HTML_SUFFIX) != 0)
        return false;
    const std::string digits = name.substr(OVERVIEW_PREFIX.size(), name.size() - affixes);
    // At most 18 digits, no leading zero: the name overviewPageName gives.
    if (digits.size() > 18 || digits[0] == '0') return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    // Cannot throw: the text is 1 to 18 decimal digits, which fits in 64 bits.
    size_t number = std::stoull(digits);
    // index-1.html is refused because the first page is index.html; index-2.html gives page 1.
    if (number < 2) return false;
    *page = number - 1;
    return true;
}

std::string shardStatePath(int index, int count) {
    return ".quarl-shard-" + std::to_string(index + 1) + "-of-" + std::to_string(count) + ".json";
}

std::string machinePagePath(const std::string& machine) { return machine + "/index" + HTML_SUFFIX; }

std::string machinePageHref(const std::string& machine) { return uriEncode(machinePagePath(machine), true); }

// COPY_NAME must end in QLF_COPY_SUFFIX: that many characters are cut off without a comparison.
std::string dayPageName(const std::string& copyName) {
    return copyName.substr(0, copyName.size() - QLF_COPY_SUFFIX.size()) + HTML_SUFFIX;
}

std::string displacedOverviewPageName(const std::string& name) {
    return name.substr(0, name.size() - HTML_SUFFIX.size()) + "~" + HTML_SUFFIX;
}

bool machineNameIsAPageName(const std::string& machine) {
    size_t page;
    return isOverviewPageName(machine, &page);
}

std::string dayAfterAnchor(const std::string& year, const std::string& copyName) {
    // Encoded so that the id and the link's fragment are the same text.
    return "after-" + uriEncode(year + "-" + copyName, false);
}
