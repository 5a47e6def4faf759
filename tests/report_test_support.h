#pragma once

// Helpers of the quarl-report tests: gzip copies, the page's SVG elements
// and a check that they are well-formed XML.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include <cstdlib>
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

// What a gzip member's header says: its comment (empty: none) and when it
// was made (0: not said), as quarld writes them into a day's copy.
struct GzipHeader {
    std::string comment;
    long long mtime = 0;
};

// TEXT deflated as one gzip member: members are read one after the other.
// LEVEL 0 stores the text as it is; HEADER, when given, is written into the
// member's gzip header.
inline std::string gzipMember(const std::string& text, int level = Z_BEST_COMPRESSION,
                              const std::optional<GzipHeader>& header = std::nullopt) {
    std::string out(compressBound(static_cast<uLong>(text.size())) + 256 + (header ? header->comment.size() : 0), '\0');
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string comment = header ? header->comment : std::string();
    gz_header fields{};
    if (header) {
        if (!comment.empty()) fields.comment = reinterpret_cast<Bytef*>(comment.data());
        fields.time = static_cast<uLong>(header->mtime);
        fields.os = 3;
        deflateSetHeader(&z, &fields);
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// TEXT inflated when it is one gzip member (a page as a bucket keeps it),
// else TEXT as it is.
inline std::string inflatedPage(const std::string& text) {
    if (text.size() < 2 || static_cast<unsigned char>(text[0]) != 0x1f || static_cast<unsigned char>(text[1]) != 0x8b)
        return text;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
    std::string out;
    char buffer[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "";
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

// The machines' pages (MACHINE/index.html) below a storage tree's top, one
// after the other in the machines' order: where the days are listed.
inline std::string machinePages(const std::string& root) {
    std::vector<std::string> machines;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        if (entry.is_directory() && std::filesystem::exists(entry.path() / "index.html"))
            machines.push_back(entry.path().filename().string());
    std::sort(machines.begin(), machines.end());
    std::string out;
    for (const std::string& m : machines) out += testutil::readFile(root + "/" + m + "/index.html");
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

struct Point {
    double x, y;
};
// The pieces of a chart path's data as absolute points: each piece begins
// with "M x y", then absolute "L x y" or relative "l dx dy dx dy ..." steps;
// "h" and "Z" end a run.
inline std::vector<std::vector<Point>> pathPieces(const std::string& d) {
    std::vector<std::vector<Point>> pieces;
    size_t i = 0;
    char command = 0;
    double x = 0, y = 0;
    auto isCommand = [](char c) { return c == 'M' || c == 'L' || c == 'l' || c == 'h' || c == 'Z'; };
    while (i < d.size()) {
        if (d[i] == ' ') {
            ++i;
            continue;
        }
        if (isCommand(d[i])) command = d[i++];
        if (command == 'h' || command == 'Z') {
            while (i < d.size() && !isCommand(d[i])) ++i;
            continue;
        }
        char* end = nullptr;
        const double a = strtod(d.c_str() + i, &end);
        const double b = strtod(end, &end);
        if (end == d.c_str() + i) break;  // no number where one belongs
        i = static_cast<size_t>(end - d.c_str());
        if (command == 'l') x += a, y += b;
        else x = a, y = b;
        if (command == 'M') pieces.emplace_back();
        if (!pieces.empty()) pieces.back().push_back({x, y});
    }
    return pieces;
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

// Peak memory and time of quarl-report over hostile input, asserted with
// generous margins (the sanitizers' shadow memory and quarantine need more).
#if defined(__SANITIZE_ADDRESS__)
constexpr long long MEMORY_FACTOR = 4;  // shadow memory and the allocator's quarantine
constexpr double TIME_FACTOR = 4;
#else
constexpr long long MEMORY_FACTOR = 1;
constexpr double TIME_FACTOR = 1;
#endif
constexpr long long PEAK_BOUND_KIB = 256 * 1024 * MEMORY_FACTOR;
constexpr double TIME_BOUND_SECONDS = 60 * TIME_FACTOR;

struct MeasuredRun {
    int exitStatus = -1;
    std::string err;
    long long peakKiB = 0;
    double seconds = 0;
};

// Runs ARGV (with ENV added to the environment) with standard error to a
// file in DIR, and measures the child alone.
inline MeasuredRun runMeasured(const std::vector<std::string>& argv, const testutil::TempDir& dir,
                               const std::vector<std::pair<std::string, std::string>>& env = {}) {
    MeasuredRun run;
    const std::string errPath = dir / "stderr.txt";
    // Everything the child needs is made before the fork: other threads of
    // the test (a fake store) may hold the allocator's lock meanwhile.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : env) replaced |= entry.rfind(name + "=", 0) == 0;
        if (!replaced) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
#if defined(__SANITIZE_ADDRESS__)
    // A small quarantine of freed memory, so that the peak is the program's.
    bool asanOptions = false;
    for (std::string& e : environment)
        if (e.rfind("ASAN_OPTIONS=", 0) == 0) e += ":quarantine_size_mb=8", asanOptions = true;
    if (!asanOptions) environment.push_back("ASAN_OPTIONS=quarantine_size_mb=8");
#endif
    std::vector<char*> envp, args;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peakKiB = usage.ru_maxrss;
    run.err = testutil::readFile(errPath);
    return run;
}

// The gzip bytes of a small day made by qlf-generate (2 CPUs, a disk and an
// interface at 600-s periods) for MACHINE and DATE, made in DIR.
inline std::string generatedCopy(const testutil::TempDir& dir, const std::string& machine, const std::string& date,
                                 int records) {
    std::string path = dir / (machine + "." + date + ".qlf.gz");
    auto result = testutil::runProcess({QLF_GENERATE_BINARY, "--cpus", "2", "--disks", "1", "--interfaces", "1",
                                        "--period", "600", "--records", std::to_string(records), "--machine",
                                        machine, "--date", date, "--gzip", path});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return testutil::readFile(path);
}

}  // namespace reporttest
