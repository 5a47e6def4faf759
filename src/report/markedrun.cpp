#include "report/markedrun.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include "layout/storedmarker.h"
#include "report/jobpool.h"
#include "report/timetext.h"
#include "report/treenames.h"

namespace {

// DATE/YEAR/FILE of a marker, as the state keeps it per machine.
std::string followedName(const StoredMarker& m) { return m.date + "/" + m.copy.year + "/" + m.copy.file; }

// The state of the run's shard, when there is one to be used. False with
// *why empty when there is none (the first run), else with why it cannot
// be used (every key is then listed).
bool readProgress(StorageTree& tree, const StorageRun& run, std::vector<MachineRow>* rows, MarkerProgress* progress,
                  std::string* why) {
    if (readShardStateOf(tree, run.shard, run.shards, rows, why, progress)) return true;
    if (why->find("HTTP 404") != std::string::npos) why->clear();
    return false;
}

long long newestFinishedDay(const std::vector<MachineRow>& rows) {
    long long newest = 0;
    for (const MachineRow& r : rows) newest = std::max(newest, r.newestFinished);
    return newest;
}

bool silentAt(const MachineRow& r, long long expected) { return silentSinceOf(r, expected) != 0; }

}  // namespace

bool readShardStateOf(StorageTree& tree, int shard, int shards, std::vector<MachineRow>* rows, std::string* error,
                      MarkerProgress* progress) {
    int fd = tree.openSmall(shardStatePath(shard, shards), MAX_SHARD_STATE_BYTES, error);
    if (fd < 0) return false;
    bool ok = readShardState(
        [fd](char* buffer, size_t size) -> long long {
            for (;;) {
                ssize_t n = read(fd, buffer, size);
                if (n >= 0 || errno != EINTR) return n;
            }
        },
        shard, shards, rows, error, progress);
    close(fd);
    return ok;
}

bool listStorage(StorageTree& tree, const StorageRun& run, ListedStorage* listed, std::string* error) {
    if (!tree.keepsMarkers()) return tree.list(&listed->files, error);
    listed->followsMarkers = true;
    const long long now = run.now != 0 ? run.now : static_cast<long long>(time(nullptr));
    const std::string today = storedMarkerDate(now);
    std::vector<MachineRow> rows;
    MarkerProgress previous;
    std::string unusable;
    // A state that follows no markers (a directory's, an older version's) is as none.
    bool usable =
        !run.fullListing && readProgress(tree, run, &rows, &previous, &unusable) && !previous.from.empty();
    const std::string from = usable ? previous.from : storedMarkerDateAdd(today, -1);

    // The markers first: a copy is stored before its marker, so whatever
    // they name is in the listings that follow.
    std::vector<StoredMarker> markers;
    // Markers that cannot be listed do not end the run: with a state, its
    // rows are kept and its machines to read again are read, and what it
    // followed is kept for the next run; without one, every key is listed.
    // A store that cannot be listed at all is still that one line.
    std::string markerError;
    const bool markersListed = tree.listMarkers(from, &markers, &markerError);
    if (!markersListed) {
        if (!usable) {
            if (!tree.list(&listed->files, error)) {
                *error = markerError;
                return false;
            }
        }
        reportError(tree.location(STORED_MARKER_PREFIX), markerError + (usable ? "; the rows of the last run are kept"
                                                                               : "; every key is listed"));
        listed->failed = true;
        markers.clear();
    }
    // Said once the bucket could be listed: a store that cannot be used at
    // all is that one line.
    if (!unusable.empty()) {
        reportError(tree.location(shardStatePath(run.shard, run.shards)),
                    "not used (" + unusable + "); every key is listed");
        listed->failed = true;
    }
    std::string newest = from;
    // A marker dated past tomorrow (a clock far ahead, or a planted key)
    // does not move the start on: it would hide the days before it.
    const std::string latest = storedMarkerDateAdd(today, 1);
    std::map<std::string, std::vector<const StoredMarker*>> ofMachine;
    for (const StoredMarker& m : markers) {
        if (m.date <= latest) newest = std::max(newest, m.date);
        // Another shard's machine is another runner's.
        if (shardOf(m.copy.machine, run.shards) == run.shard) ofMachine[m.copy.machine].push_back(&m);
    }
    MarkerProgress& progress = listed->progress;
    progress.from = std::max(from, storedMarkerDateAdd(newest, -1));
    // A machine names its files: one that sent more than the state keeps
    // of a machine is kept with none, and read again each run while they last.
    auto taken = [&](const std::string& machine) {
        std::map<std::string, std::string> names;
        for (const StoredMarker* m : ofMachine[machine])
            if (m->date >= progress.from && !m->etag.empty()) names[followedName(*m)] = m->etag;
        if (names.size() > MAX_FOLLOWED_MARKERS_PER_MACHINE) names.clear();
        return names;
    };

    if (!usable) {
        if (markersListed && !tree.list(&listed->files, error)) return false;
        for (const auto& [machine, own] : ofMachine)
            if (!own.empty()) progress.followed[machine] = taken(machine);
        return true;
    }

    // The machines to read: a new marker, or to be read again.
    std::set<std::string> changed = previous.again;
    // A copy dated past tomorrow of the report's clock moves no day on (its
    // machine's row says its clock is ahead).
    const long long latestAllowed = dayNumber(localDateOf(now)) + 1;
    long long newestBefore = newestFinishedDay(rows), newestAfter = newestBefore;
    for (const auto& [machine, own] : ofMachine) {
        auto before = previous.followed.find(machine);
        for (const StoredMarker* m : own) {
            auto at = before == previous.followed.end() ? std::map<std::string, std::string>::const_iterator()
                                                        : before->second.find(followedName(*m));
            if (m->etag.empty() || before == previous.followed.end() || at == before->second.end() ||
                at->second != m->etag) {
                changed.insert(machine);
                const long long day = dayNumber(dateInCopyName(m->copy.file));
                if (day <= latestAllowed) newestAfter = std::max(newestAfter, day);
            }
        }
    }
    // Flags as the kept pages show them; a machine that falls silent
    // tonight is read, so its page says so.
    std::vector<MachineRow> ranked = rows;
    rankRows(ranked, now);
    const long long expectedBefore = expectedDay(newestBefore, now), expectedAfter = expectedDay(newestAfter, now);
    for (MachineRow& r : ranked) {
        // Its page is made again when it falls silent or speaks again: as the
        // state says its page showed, or else as the markers move the days on.
        if (r.shownSilentSince >= 0 ? silentSinceOf(r, expectedAfter) != r.shownSilentSince
                                    : silentAt(r, expectedBefore) != silentAt(r, expectedAfter))
            changed.insert(r.machine);
        if (!changed.count(r.machine)) listed->keptFlags[r.machine] = flagsHtml(r);
    }

    std::vector<std::string> machines(changed.begin(), changed.end());
    std::vector<std::vector<TreeFile>> files(machines.size());
    std::vector<std::string> errors(machines.size());
    std::vector<char> ok(machines.size(), 0);
    // Each task is one listing request: as many at once as the store takes.
    runJobs(machines.size(), std::max(1, run.storeRequests),
            [&](size_t k) { ok[k] = tree.listMachine(machines[k], &files[k], &errors[k]); });
    std::set<std::string> unlisted;
    for (size_t k = 0; k < machines.size(); ++k) {
        if (ok[k]) {
            for (TreeFile& f : files[k]) listed->files.push_back(std::move(f));
            continue;
        }
        reportError(tree.location(machines[k] + "/"), errors[k]);
        listed->failed = true;
        unlisted.insert(machines[k]);
    }
    for (MachineRow& r : rows) {
        bool read = changed.count(r.machine) && !unlisted.count(r.machine);
        if (!read) listed->kept.push_back(std::move(r));
    }
    // What was taken in: the markers listed now, but for a machine not
    // listed the ones taken in before (its new ones are new next time too);
    // none listed, what was taken in before.
    if (!markersListed) {
        progress.followed = previous.followed;
        for (const std::string& machine : unlisted) progress.again.insert(machine);
        return true;
    }
    for (const auto& [machine, own] : ofMachine)
        if (!unlisted.count(machine)) progress.followed[machine] = taken(machine);
    for (const std::string& machine : unlisted) {
        progress.again.insert(machine);
        auto before = previous.followed.find(machine);
        if (before == previous.followed.end()) continue;
        for (const auto& [name, tag] : before->second)
            if (name.substr(0, name.find('/')) >= progress.from) progress.followed[machine][name] = tag;
    }
    return true;
}

void settleMarkerProgress(ListedStorage& listed, const std::vector<MachineRow>& ranked) {
    if (!listed.followsMarkers) return;
    for (const MachineRow& r : ranked) {
        if (r.damaged > 0 || r.incomplete > 0) listed.progress.again.insert(r.machine);
        auto kept = listed.keptFlags.find(r.machine);
        if (kept != listed.keptFlags.end() && kept->second != flagsHtml(r)) listed.progress.again.insert(r.machine);
    }
}
