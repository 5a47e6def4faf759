#pragma once

// Several runners on one tree: runner I of N (--shard I/N) makes the pages of
// the machines whose name hashes to it, MACHINE/..., which no other runner
// writes, and last its state object, .quarl-shard-I-of-N.json at the top,
// with the facts of each of its machines' rows. --assemble N reads the N
// state objects and writes the overview. A runner that dies half-way has
// written whole pages only (each replaced at once) and either no state or
// the one of its previous run; run again, it finds the pages it made up to
// date, makes the rest and writes its state.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "report/overview.h"

// The shard (0 .. COUNT - 1) of a machine: FNV-1a of its name, modulo COUNT.
// It must stay the same from release to release: runners of two versions
// on one tree would otherwise both make, or both skip, a machine.
int shardOf(const std::string& machine, int count);

// A shard's state is read only up to this size.
constexpr size_t MAX_SHARD_STATE_BYTES = 256u << 20;

// What a run over a tree whose collectors mark what they stored followed
// (markedrun.h), kept in its state for the next run.
struct MarkerProgress {
    std::string from;  // the date (YYYY-MM-DD) the next run lists markers from; empty: none followed (a full listing next)
    // Per machine, the markers taken in: DATE/YEAR/FILE -> the marker's entity tag.
    std::map<std::string, std::map<std::string, std::string>> followed;
    std::set<std::string> again;  // machines read again next run, whatever the markers say
};

// The most markers the state keeps of one machine.
constexpr size_t MAX_FOLLOWED_MARKERS_PER_MACHINE = 4096;

std::string shardStateText(int index, int count, const std::vector<MachineRow>& rows,
                           const MarkerProgress* progress = nullptr);

// The rows of a state object of shard INDEX of COUNT (and, when PROGRESS is
// not null, the markers it followed); false with *error set when it is not
// one, names another shard or a machine of another shard, or holds a value
// out of its range.
bool parseShardState(const std::string& text, int index, int count, std::vector<MachineRow>* rows,
                     std::string* error, MarkerProgress* progress = nullptr);

// The same over a text read in pieces: READ fills up to SIZE bytes of
// BUFFER and returns how many (0 at the end, -1 when it cannot be read).
// Memory grows with the rows the state describes, not with its text (a
// value longer than 1 MiB, or a machine of more values than a row and its
// markers make, is refused).
using ShardStateReader = std::function<long long(char* buffer, size_t size)>;
bool readShardState(const ShardStateReader& read, int index, int count, std::vector<MachineRow>* rows,
                    std::string* error, MarkerProgress* progress = nullptr);
