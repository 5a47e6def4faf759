#pragma once

// Helpers of the quarl-report tests: gzip copies, the page's SVG elements
// and a check that they are well-formed XML.

#include <zlib.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace reporttest {

// Writes text as a gzip file.
inline void writeGzip(const std::string& path, const std::string& text) {
    gzFile gz = gzopen(path.c_str(), "wb");
    if (gz == nullptr) throw std::runtime_error("cannot write " + path);
    gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    gzclose(gz);
}

// Every <svg>...</svg> element of a page, in order.
inline std::vector<std::string> svgElements(const std::string& page) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = page.find("<svg", at)) != std::string::npos) {
        size_t end = page.find("</svg>", at);
        if (end == std::string::npos) break;
        out.push_back(page.substr(at, end + 6 - at));
        at = end + 6;
    }
    return out;
}

// How often needle occurs in text.
inline size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The elements of one kind (by their class) in an SVG element, as texts.
inline std::vector<std::string> elementsOfClass(const std::string& svg, const std::string& cls) {
    std::vector<std::string> out;
    const std::string mark = "class=\"" + cls + "\"";
    for (size_t at = svg.find(mark); at != std::string::npos; at = svg.find(mark, at + 1)) {
        size_t begin = svg.rfind('<', at);
        out.push_back(svg.substr(begin, svg.find('>', at) + 1 - begin));
    }
    return out;
}

// The value of an attribute in an element's start tag.
inline std::string attribute(const std::string& tag, const std::string& name) {
    size_t at = tag.find(" " + name + "=\"");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    return tag.substr(at, tag.find('"', at) - at);
}

// A small well-formedness check of XML: tags nest and close, attributes are
// quoted and unique per tag, and & begins only the five named entities or a
// character reference. Empty when well-formed, else what is wrong.
inline std::string xmlProblem(const std::string& xml) {
    std::vector<std::string> open;
    auto nameChar = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_'; };
    auto entityOk = [&](size_t at) {
        size_t end = xml.find(';', at);
        if (end == std::string::npos || end - at > 10) return false;
        std::string e = xml.substr(at + 1, end - at - 1);
        if (e == "amp" || e == "lt" || e == "gt" || e == "quot" || e == "apos") return true;
        return e.size() > 1 && e[0] == '#' && e.find_first_not_of("0123456789", 1) == std::string::npos;
    };
    size_t i = 0;
    while (i < xml.size()) {
        char c = xml[i];
        if (c == '&') {
            if (!entityOk(i)) return "bad entity at " + std::to_string(i);
            ++i;
            continue;
        }
        if (c == '>') return "stray > at " + std::to_string(i);
        if (c != '<') {
            ++i;
            continue;
        }
        bool closing = i + 1 < xml.size() && xml[i + 1] == '/';
        size_t p = i + (closing ? 2 : 1);
        size_t nameStart = p;
        while (p < xml.size() && nameChar(xml[p])) ++p;
        std::string name = xml.substr(nameStart, p - nameStart);
        if (name.empty()) return "tag without a name at " + std::to_string(i);
        std::vector<std::string> attributes;
        for (;;) {
            while (p < xml.size() && isspace(static_cast<unsigned char>(xml[p]))) ++p;
            if (p >= xml.size()) return "unclosed tag " + name;
            if (xml[p] == '>' || (xml[p] == '/' && p + 1 < xml.size() && xml[p + 1] == '>')) break;
            if (closing) return "attribute in closing tag " + name;
            size_t a = p;
            while (p < xml.size() && nameChar(xml[p])) ++p;
            std::string attr = xml.substr(a, p - a);
            if (attr.empty() || p + 1 >= xml.size() || xml[p] != '=' || xml[p + 1] != '"')
                return "bad attribute in " + name + " at " + std::to_string(a);
            for (const std::string& seen : attributes)
                if (seen == attr) return "attribute " + attr + " twice in " + name;
            attributes.push_back(attr);
            size_t valueEnd = xml.find('"', p + 2);
            if (valueEnd == std::string::npos) return "unclosed attribute value in " + name;
            for (size_t v = p + 2; v < valueEnd; ++v) {
                if (xml[v] == '<') return "< in an attribute of " + name;
                if (xml[v] == '&' && !entityOk(v)) return "bad entity in an attribute of " + name;
            }
            p = valueEnd + 1;
        }
        bool selfClosing = xml[p] == '/';
        i = p + (selfClosing ? 2 : 1);
        if (closing) {
            if (open.empty() || open.back() != name) return "</" + name + "> closes " + (open.empty() ? "nothing" : open.back());
            open.pop_back();
        } else if (!selfClosing) {
            open.push_back(name);
        }
    }
    return open.empty() ? "" : "unclosed <" + open.back() + ">";
}

}  // namespace reporttest
