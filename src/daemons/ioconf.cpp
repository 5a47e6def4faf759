#include "daemons/ioconf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One table entry per major number; a later record for a major replaces the
// earlier pointer (the replaced objects stay on the allocation list below
// until ioc_free, since indirect entries may still share their blk_config).
static ioc_entry* ioconf[MAX_BLKDEV + 1];
// Number of indirect records that refer to each base major.
static unsigned int ioc_refnr[MAX_BLKDEV + 1];
static int ioc_parsed = 0;

// Inside a disk reading: set once both paths failed to open in it.
static bool inReading = false;
static bool notFoundInReading = false;

// Every block the reader allocates is chained here, so that ioc_free releases
// entries, descriptions and shared formats alike without tracking who refers
// to what.
struct ioc_block {
    ioc_block* next;
};
static ioc_block* ioc_blocks = nullptr;

static void* ioc_alloc(size_t size) {
    void* raw = std::calloc(1, sizeof(ioc_block) + size);
    if (!raw) return nullptr;
    ioc_block* block = static_cast<ioc_block*>(raw);
    block->next = ioc_blocks;
    ioc_blocks = block;
    return block + 1;
}

void ioc_free() {
    while (ioc_blocks) {
        ioc_block* next = ioc_blocks->next;
        std::free(ioc_blocks);
        ioc_blocks = next;
    }
    std::memset(ioconf, 0, sizeof ioconf);
    std::memset(ioc_refnr, 0, sizeof ioc_refnr);
    ioc_parsed = 0;
}

// Copies at most size - 1 characters of text and terminates the copy: a text
// longer than its field is cut to the field's length.
static void copyCut(char* field, size_t size, const char* text) {
    size_t length = std::strlen(text);
    if (length > size - 1) length = size - 1;
    std::memcpy(field, text, length);
    field[length] = '\0';
}

char* ioc_ito10(unsigned int n) {
    static char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%u", n);
    return buffer;
}

// Base 26 without a zero digit: 0 is a, 25 is z, 26 is aa, 27 ab, 52 ba.
char* ioc_ito26(unsigned int n) {
    static const char alphabet[] = "zabcdefghijklmnopqrstuvwxy";
    static char buffer[17];
    char reversed[16];
    int length = 0;
    unsigned long long m = static_cast<unsigned long long>(n) + 1;
    while (m > 0 && length < 16) {
        unsigned int digit = static_cast<unsigned int>(m % 26);
        reversed[length++] = alphabet[digit];
        m = m / 26 - (digit == 0 ? 1 : 0);
    }
    for (int i = 0; i < length; ++i) buffer[i] = reversed[length - 1 - i];
    buffer[length] = '\0';
    return buffer;
}

char* ioc_conv(char conv, unsigned int n) { return conv == 'a' ? ioc_ito26(n) : ioc_ito10(n); }

// Handles one line (with its newline, if it had one). Returns false only when
// memory ran out.
static bool ioc_parse_line(const char* line, const char* fileName, int* baseRecords) {
    if (line[0] == '#' || line[0] == '\n') return true;

    unsigned int major = 0, indirectBase = 0, ctrlno = 0;
    char text[IOC_LINESIZ] = "";
    int items = std::sscanf(line, "%u:%u:%u:%254s", &major, &indirectBase, &ctrlno, text);
    if (items == 3 || items == 4) {
        if (indirectBase == 0) return true;
        if (indirectBase > MAX_BLKDEV) {
            std::fprintf(stderr, "%s: Indirect major #%u out of range\n", fileName, indirectBase);
            return true;
        }
        if (major > MAX_BLKDEV) {
            std::fprintf(stderr, "%s: Major #%u out of range\n", fileName, major);
            return true;
        }
        ioc_entry* base = ioconf[indirectBase];
        if (!base) {
            std::fprintf(stderr, "%s: Indirect record '%u:%u:%u:...' references not yet seen major %u\n", fileName,
                         major, indirectBase, ctrlno, indirectBase);
            return true;
        }
        ioc_entry* entry = static_cast<ioc_entry*>(ioc_alloc(sizeof(ioc_entry)));
        if (!entry) return false;
        entry->live = 0;
        entry->ctrlno = ctrlno;
        entry->basemajor = indirectBase;
        entry->blkp = base->blkp;
        if (items == 4) {
            entry->desc = static_cast<char*>(ioc_alloc(IOC_DESCLEN));
            if (!entry->desc) return false;
            copyCut(entry->desc, IOC_DESCLEN, text);
        } else {
            entry->desc = base->desc;
        }
        ioconf[major] = entry;
        ioc_refnr[indirectBase]++;
        return true;
    }

    char name[IOC_LINESIZ] = "", cfmt[IOC_LINESIZ] = "", dfmt[IOC_LINESIZ] = "", pfmt[IOC_LINESIZ] = "";
    unsigned int dcount = 0, pcount = 0;
    major = ctrlno = 0;
    text[0] = '\0';
    items = std::sscanf(line, "%u:%254[^:]:%254[^:]:%u:%254[^:]:%u:%254[^:]:%u:%254s", &major, name, cfmt, &ctrlno,
                        dfmt, &dcount, pfmt, &pcount, text);
    if (items < 9) {
        // A line of blanks ends the input before the first item (sscanf's EOF).
        std::fprintf(stderr, "%s: Malformed %u field record: %s\n", fileName,
                     static_cast<unsigned int>(items < 0 ? 0 : items), line);
        return true;
    }
    if (major == 0 || major >= MAX_BLKDEV) {
        std::fprintf(stderr, "%s: major #%u out of range\n", "ioc_init", major);
        return true;
    }

    if (cfmt[0] == 'x') {
        ioc_entry* entry = ioconf[major];
        if (!entry) {
            std::fprintf(stderr, "%s: type 'x' record for major #%u must follow the base record - ignored\n",
                         fileName, major);
            return true;
        }
        blk_config* blk = entry->blkp;
        if (blk->ext) {
            std::fprintf(stderr, "%s: duplicate 'x' record for major #%u - ignored\ninput line: %s\n", fileName,
                         major, line);
            return true;
        }
        blk->ext_minor = ctrlno;
        copyCut(blk->ext_name, IOC_NAMELEN, name);
        blk->ext = 1;
        return true;
    }

    // Only these three disk formats say how a disk number is written; any
    // other one is refused like a malformed record, with its own message, so
    // the major stays undescribed (its devices get "nodev").
    if (dfmt[0] != 'a' && dfmt[0] != 'd' && dfmt[0] != '%') {
        std::fprintf(stderr, "%s: Unknown disk format in record: %s\n", fileName, line);
        return true;
    }

    blk_config* blk = static_cast<blk_config*>(ioc_alloc(sizeof(blk_config)));
    if (!blk) return false;
    ioc_entry* entry = static_cast<ioc_entry*>(ioc_alloc(sizeof(ioc_entry)));
    if (!entry) return false;
    copyCut(blk->name, IOC_NAMELEN, name);
    copyCut(blk->cfmt, IOC_FMTLEN, cfmt);
    copyCut(blk->dfmt, IOC_FMTLEN, dfmt);
    copyCut(blk->pfmt, IOC_FMTLEN, pfmt);
    blk->ctrl_explicit = cfmt[0] != '*';
    blk->dcount = dcount;
    blk->pcount = pcount;
    copyCut(blk->desc, IOC_DESCLEN, text);
    blk->cconv = dfmt[0];
    blk->ext = 0;
    entry->live = 1;
    entry->ctrlno = ctrlno;
    entry->basemajor = major;
    entry->desc = blk->desc;
    entry->blkp = blk;
    ioconf[major] = entry;
    ++*baseRecords;
    return true;
}

int ioc_parse(const char* text, size_t length, const char* fileName) {
    ioc_free();
    int baseRecords = 0;
    // Lines are taken IOC_LINESIZ - 1 characters at a time, the newline
    // counting as one; the rest of a longer line is read as the next line.
    size_t position = 0;
    while (position < length) {
        char line[IOC_LINESIZ];
        size_t count = 0;
        while (position < length && count < static_cast<size_t>(IOC_LINESIZ - 1)) {
            char c = text[position++];
            line[count++] = c;
            if (c == '\n') break;
        }
        line[count] = '\0';
        if (!ioc_parse_line(line, fileName, &baseRecords)) {
            std::perror("malloc");
            ioc_free();
            return -1;
        }
    }
    ioc_parsed = 1;
    return baseRecords;
}

// Until a file has been read the paths are tried again (once per disk
// reading, see ioc_begin_reading): plain open(2) calls, no stream allocated
// for a file that is not there.
static int openNamingFile(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int ioc_init(const KernelRoots& roots) {
    const std::string* path = &roots.ioconf;
    int fd = openNamingFile(roots.ioconf);
    if (fd < 0) {
        path = &roots.localIoconf;
        fd = openNamingFile(roots.localIoconf);
    }
    if (fd < 0) {
        notFoundInReading = inReading;
        return -1;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return ioc_parse(text.data(), text.size(), path->c_str());
}

void ioc_begin_reading() {
    inReading = true;
    notFoundInReading = false;
}

void ioc_end_reading() {
    inReading = false;
    notFoundInReading = false;
}

char* ioc_name(unsigned int major, unsigned int minor, const KernelRoots& roots) {
    static char name[IOC_DEVLEN];
    if (major >= MAX_BLKDEV || minor >= IOC_MAXMINOR) return nullptr;
    if (!ioc_parsed && (notFoundInReading || ioc_init(roots) <= 0)) return nullptr;

    ioc_entry* entry = ioconf[major];
    if (!entry) {
        copyCut(name, sizeof name, K_NODEV);
        return name;
    }
    const blk_config* blk = entry->blkp;
    unsigned int d = blk->dcount;
    unsigned int p = blk->pcount;
    if (minor % 256 >= d * p) {
        copyCut(name, sizeof name, K_NODEV);
        return name;
    }
    if (blk->ext && minor == blk->ext_minor) {
        copyCut(name, sizeof name, blk->ext_name);
        return name;
    }

    unsigned int base = d * entry->ctrlno;
    if (minor > 255) base += (minor / 256) * (ioc_refnr[entry->basemajor] + 1) * d;
    unsigned int disk = (minor % 256) / p;
    if (!blk->ctrl_explicit) disk += base;
    unsigned int partition = minor % p;

    // Every part is plain text from the file or a number; the whole is cut to
    // IOC_DEVLEN - 1 characters.
    char built[IOC_NAMELEN + 4 * IOC_FMTLEN + 3 * 17];
    built[0] = '\0';
    auto append = [&built](const char* part) {
        std::strncat(built, part, sizeof built - 1 - std::strlen(built));
    };
    if (blk->cfmt[0] == '*') {
        char controller[IOC_FMTLEN];
        copyCut(controller, sizeof controller, blk->name);
        append(controller);
    } else {
        append(blk->name);
        append(blk->cfmt);
        append(ioc_ito10(entry->ctrlno));
    }
    if (blk->cconv == '%') {
        append(blk->dfmt + 1);
        append(ioc_ito10(disk));
    } else {
        append(ioc_conv(blk->cconv, disk));
    }
    if (partition != 0) {
        if (blk->pfmt[0] != '*') append(blk->pfmt);
        append(ioc_ito10(partition));
    }
    copyCut(name, sizeof name, built);
    return name;
}

void resetIoconfForTests() {
    ioc_free();
    ioc_end_reading();
}
