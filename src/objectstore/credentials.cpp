/*
 * Gets the key pair and optional session token used to sign store requests. A named file is opened
 * and checked, read into memory, split into sections, and one section's values are taken; without
 * a file name the environment is read instead. The two sources are not mixed: a failure with the
 * file is returned and does not fall back to the environment. Callers' credentials are written
 * only on success.
 */
#include "objectstore/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "files/boundedread.h"

namespace {

constexpr size_t CREDENTIALS_FILE_MAX = 64 * 1024;

// Dropping '\r' lets files with CRLF line ends parse like the others.
std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// A repeated section adds to the earlier one, and a repeated name keeps its last value.
Sections sectionsOf(const std::string& text) {
    Sections sections;
    std::string current;
    size_t at = 0;
    // With <=, the end is passed only when at becomes size + 1: "a=b" has size 3, so at goes from
    // 0 to 4.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            current = trimmed(line.substr(1, line.size() - 2));
            // Creates the entry even if no values follow, so an empty section still counts when
            // the caller looks for the only one.
            sections[current];
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        // Split at the first '=', so "k = ab=" gives the value "ab=".
        sections[current][trimmed(line.substr(0, equals))] = trimmed(line.substr(equals + 1));
    }
    // Drops values that stood before any section header.
    sections.erase("");
    return sections;
}

bool readPrivateFile(const std::string& path, std::string* text, std::string* error) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the type check below then
    // refuses it. O_NOFOLLOW refuses a symlink as the last path component.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *error = "credentials file " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    // Checks the open descriptor, not the path, so the file examined is the one read.
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        *error = "credentials file " + path + ": " + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = "credentials file " + path + ": not a regular file";
        ok = false;
    } else if (st.st_mode & 077) {
        // Mode 0640 gets here, as 0640 & 077 is 040.
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "credentials file " + path + " is open to group or others (mode " + mode + "); make it 0600";
        ok = false;
    }
    // Bounded before and while it is read: a file growing meanwhile cannot
    // grow the memory either.
    FileFault fault;
    if (ok && !readOpenFileBounded(fd, CREDENTIALS_FILE_MAX, text, &fault)) {
        if (fault.kind == FileFault::CANNOT_READ)
            *error = "credentials file " + path + ": " + strerror(fault.error);
        else
            *error = "credentials file " + path + " is larger than " + std::to_string(CREDENTIALS_FILE_MAX) + " bytes";
        ok = false;
    }
    close(fd);
    return ok;
}

}  // namespace

bool parseCredentialsText(const std::string& text, S3Credentials* credentials, std::string* error) {
    Sections sections = sectionsOf(text);
    auto chosen = sections.find("default");
    if (chosen == sections.end()) {
        if (sections.size() != 1) {
            *error = sections.empty() ? "no section" : "no [default] section among several";
            return false;
        }
        chosen = sections.begin();
    }
    // Looking up a missing name inserts an empty string, so absent and empty values are treated
    // alike below.
    auto& values = chosen->second;
    S3Credentials found;
    found.accessKeyId = values["aws_access_key_id"];
    found.secretAccessKey = values["aws_secret_access_key"];
    found.sessionToken = values["aws_session_token"];
    if (found.accessKeyId.empty() || found.secretAccessKey.empty()) {
        *error = "[" + chosen->first + "] lacks aws_access_key_id or aws_secret_access_key";
        return false;
    }
    *credentials = std::move(found);
    return true;
}

bool loadS3Credentials(const std::string& file, S3Credentials* credentials, std::string* error) {
    if (!file.empty()) {
        std::string text, why;
        if (!readPrivateFile(file, &text, error)) return false;
        if (!parseCredentialsText(text, credentials, &why)) {
            *error = "credentials file " + file + ": " + why;
            return false;
        }
        return true;
    }
    const char* id = getenv("AWS_ACCESS_KEY_ID");
    const char* secret = getenv("AWS_SECRET_ACCESS_KEY");
    // A variable set to nothing counts as unset.
    if (!id || !*id || !secret || !*secret) {
        *error = "no credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set, and no credentials "
                 "file was given";
        return false;
    }
    const char* token = getenv("AWS_SESSION_TOKEN");
    credentials->accessKeyId = id;
    credentials->secretAccessKey = secret;
    // An empty token makes the client leave out the security token header.
    credentials->sessionToken = token ? token : "";
    return true;
}
