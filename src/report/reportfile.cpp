/*
 * Replaces a file's whole text by splitting its path into directory and name and handing both to
 * the durable replacement, which works relative to the opened directory.
 */
#include "report/reportfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/safefile.h"

bool writeFileWhole(const std::string& path, const std::string& text, std::string* error) {
    size_t slash = path.rfind('/');
    // "page.html" gives ".", "/page.html" gives "/", and "out/page.html" gives "out".
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *error = std::string("cannot write: ") + strerror(errno);
        return false;
    }
    std::string why;
    bool ok = replaceFileDurablyAt(dir, name, text, REPORT_FILE_MODE, &why) == RC_OK;
    close(dir);
    if (!ok) *error = "cannot write: " + why;
    return ok;
}
