/*
 * Takes apart the XML a store answers with by plain text search rather than a full parser.
 * elementBlocks cuts out the text between matching tags, xmlElementText decodes the first such
 * block, and parseListPage applies both to each Contents block and then looks up the paging fields
 * in the whole document. describeErrorAnswer builds a one-line message from the same lookup,
 * passing the store's texts through printableLine.
 */
#include "objectstore/s3response.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t SHOWN_TEXT_MAX = 200;

// The five predefined entities and numeric references; anything else is
// left as it stands.
std::string decodeEntities(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        size_t end = text[i] == '&' ? text.find(';', i) : std::string::npos;
        // At most nine characters may stand between '&' and ';', so a stray ampersand far from a
        // semicolon is copied as text.
        if (end == std::string::npos || end - i > 10) {
            out += text[i];
            continue;
        }
        std::string name = text.substr(i + 1, end - i - 1);
        std::string replacement;
        if (name == "amp") replacement = "&";
        else if (name == "lt") replacement = "<";
        else if (name == "gt") replacement = ">";
        else if (name == "quot") replacement = "\"";
        else if (name == "apos") replacement = "'";
        else if (name.size() > 1 && name[0] == '#') {
            bool hex = name[1] == 'x' || name[1] == 'X';
            unsigned long code = strtoul(name.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10);
            // &#x41; becomes 'A'; zero and codes from 0x80 up leave the replacement empty, so the
            // reference stays as written.
            if (code > 0 && code < 0x80) replacement = std::string(1, static_cast<char>(code));
        }
        if (replacement.empty()) {
            out += text[i];
            continue;
        }
        out += replacement;
        // Jumps to the ';' so that decoded text is not scanned again: &amp;lt; yields &lt; and not
        // '<'.
        i = end;
    }
    return out;
}

// Each <TAG>...</TAG> block of XML, in order.
std::vector<std::string> elementBlocks(const std::string& xml, const std::string& tag) {
    std::vector<std::string> blocks;
    // The tag must match exactly, so an element with attributes is not found, and a block ends at
    // the first closing tag.
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t at = 0;
    for (;;) {
        size_t start = xml.find(open, at);
        if (start == std::string::npos) break;
        start += open.size();
        size_t end = xml.find(close, start);
        if (end == std::string::npos) break;
        blocks.push_back(xml.substr(start, end - start));
        at = end + close.size();
    }
    return blocks;
}

std::string printableLine(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= SHOWN_TEXT_MAX) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace

std::string printableText(const std::string& text) {
    static const char* HEX = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= SHOWN_TEXT_MAX) {
            out += "...";
            break;
        }
        if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else out += {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
    }
    return out;
}

std::string xmlElementText(const std::string& xml, const std::string& tag) {
    std::vector<std::string> blocks = elementBlocks(xml, tag);
    return blocks.empty() ? std::string() : decodeEntities(blocks.front());
}

bool parseListPage(const std::string& xml, S3ListPage* page) {
    // Searched without the '>' so that a root element carrying attributes matches too.
    if (xml.find("<ListBucketResult") == std::string::npos) return false;
    // Filled first and moved out at the end, so *page stays untouched whenever false is returned.
    S3ListPage parsed;
    for (const std::string& block : elementBlocks(xml, "Contents")) {
        S3Object object;
        object.key = xmlElementText(block, "Key");
        if (object.key.empty()) return false;
        object.size = atoll(xmlElementText(block, "Size").c_str());
        object.etag = xmlElementText(block, "ETag");
        // The length check keeps a lone quote from counting as both the opening and the closing
        // one.
        if (object.etag.size() >= 2 && object.etag.front() == '"' && object.etag.back() == '"')
            object.etag = object.etag.substr(1, object.etag.size() - 2);
        object.lastModified = xmlElementText(block, "LastModified");
        parsed.objects.push_back(std::move(object));
    }
    parsed.truncated = xmlElementText(xml, "IsTruncated") == "true";
    parsed.nextContinuationToken = xmlElementText(xml, "NextContinuationToken");
    // A truncated page without a token gives no way to ask for the next one, so the page is
    // refused.
    if (parsed.truncated && parsed.nextContinuationToken.empty()) return false;
    *page = std::move(parsed);
    return true;
}

std::string describeErrorAnswer(long status, const std::string& body) {
    std::string text = "HTTP " + std::to_string(status);
    std::string code = xmlElementText(body, "Code");
    std::string message = xmlElementText(body, "Message");
    if (!code.empty()) {
        text += ' ';
        text += printableLine(code);
    }
    if (!message.empty()) {
        text += ": ";
        text += printableLine(message);
    }
    return text;
}
