/*
 * Splits upload names at their slashes and joins them again. checkUploadName applies the full
 * rules, while splitUploadName looks only at the number of components and their first bytes; both
 * rely on componentsOf keeping empty components, so that doubled, leading or trailing slashes are
 * noticed. Either one fills in the parts only on success, and uploadNameOf joins such parts back
 * into the same name.
 */
#include "layout/uploadname.h"

#include <cstdio>
#include <vector>

namespace {

bool isSafeCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool refuse(std::string* reason, const std::string& why) {
    if (reason) *reason = why;
    return false;
}

// The components of NAME between its slashes, empty ones included.
std::vector<std::string_view> componentsOf(std::string_view name) {
    // These are views into the caller's bytes and must not outlive them.
    std::vector<std::string_view> components;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        // "a//b" gives "a", "" and "b"; a trailing slash gives a last empty component, and an
        // empty name gives one empty component.
        components.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return components;
}

}  // namespace

bool checkUploadName(std::string_view name, UploadName* parts, std::string* reason) {
    if (name.empty()) return refuse(reason, "empty name");
    if (name.size() > MAX_UPLOAD_NAME_LENGTH)
        return refuse(reason, "name longer than " + std::to_string(MAX_UPLOAD_NAME_LENGTH) + " bytes");
    if (name.front() == '/') return refuse(reason, "absolute path");
    // Read as unsigned, a byte such as 0xff is printed as 0xff in the reason rather than as a
    // sign-extended int.
    for (unsigned char c : name) {
        if (c == '/' || isSafeCharacter(c)) continue;
        char text[64];
        snprintf(text, sizeof text, "character 0x%02x outside [A-Za-z0-9._-]", c);
        return refuse(reason, text);
    }

    std::vector<std::string_view> components = componentsOf(name);
    if (components.size() != 3)
        return refuse(reason, std::to_string(components.size()) + " components instead of MACHINE/YEAR/FILE");
    for (std::string_view component : components) {
        // This must come before the front() calls below, which need a non-empty component.
        if (component.empty()) return refuse(reason, "empty component");
        if (component == "." || component == "..") return refuse(reason, "component \"" + std::string(component) + "\"");
        if (component.front() == '.') return refuse(reason, "component beginning with \".\"");
        if (component.size() > MAX_UPLOAD_COMPONENT_LENGTH)
            return refuse(reason, "component longer than " + std::to_string(MAX_UPLOAD_COMPONENT_LENGTH) + " bytes");
    }
    std::string_view year = components[1];
    if (year.size() != 4) return refuse(reason, "YEAR is not four digits");
    for (char c : year)
        if (c < '0' || c > '9') return refuse(reason, "YEAR is not four digits");
    std::string_view file = components[2];
    // The size test comes first because size() - 3 would wrap around for a shorter name.
    if (file.size() <= 3 || file.substr(file.size() - 3) != ".gz")
        return refuse(reason, "FILE does not end in \".gz\"");

    // The parts are copied into strings of their own, so they stay valid after the bytes behind
    // name are gone.
    if (parts) *parts = {std::string(components[0]), std::string(year), std::string(file)};
    return true;
}

// Unlike in checkUploadName, parts must not be null here.
bool splitUploadName(std::string_view name, UploadName* parts) {
    std::vector<std::string_view> components = componentsOf(name);
    if (components.size() != 3) return false;
    for (std::string_view component : components)
        if (component.empty() || component.front() == '.') return false;
    *parts = {std::string(components[0]), std::string(components[1]), std::string(components[2])};
    return true;
}

std::string uploadNameOf(const UploadName& parts) {
    std::string name = parts.machine;
    name += '/';
    name += parts.year;
    name += '/';
    name += parts.file;
    return name;
}
