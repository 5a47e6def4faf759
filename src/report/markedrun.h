#pragma once

// What a storage run reads. A directory is walked whole. A bucket's
// collectors put a marker of each copy they store under the date they
// stored it (storedmarker.h); the run's state (shardstate.h) keeps the date
// from which the next run lists markers and the markers already taken in.
// So a run lists the markers since that date (one request per 1,000), lists
// the copies of only the machines that have a new marker (one request each,
// made by the jobs at once), and keeps the other machines' rows from the
// state. A run without a usable state, or with --full-listing, lists every
// key, as a tree without markers is read.
//
// Markers are listed again from the day before the newest one seen (the
// collectors' clocks may differ by less than a day, and stores go on after
// the run); a marker taken in before has the same entity tag and is passed
// over, one stored again with other bytes has another. A machine a run could
// not list or make whole (a copy not read to its end, a page not written) is
// read again next run, as is one whose flags will change (it falls silent).
//
// Every listing is taken a page at a time and bounded per machine
// (listingbound.h): a bucket of any size is listed, what could not be
// listed or was passed over is a line per machine, and the run goes on.

#include <map>
#include <string>
#include <vector>

#include "report/overview.h"
#include "report/reportline.h"
#include "report/shardstate.h"
#include "report/storagerun.h"
#include "report/storagetree.h"

struct ListedStorage {
    std::vector<TreeFile> files;  // of the machines to report, sorted as list() sorts them
    std::vector<MachineRow> kept;  // the rows of the shard's other machines, from the state
    std::map<std::string, std::string> keptFlags;  // flagsHtml of each kept row when its page was made
    bool followsMarkers = false;  // the state is written with PROGRESS at the end
    MarkerProgress progress;  // for that state; again is completed by settleMarkerProgress
    bool failed = false;  // something could not be listed or used; its line is printed
};

// The state of shard SHARD of SHARDS from TREE, read in pieces
// (readShardState); false with *error set when there is none (a missing
// object's error names HTTP 404) or it is not to be trusted.
bool readShardStateOf(StorageTree& tree, int shard, int shards, std::vector<MachineRow>* rows, std::string* error,
                      MarkerProgress* progress = nullptr);

// Fills *listed for RUN; false with *error set when the tree (or its
// markers) cannot be listed at all.
bool listStorage(StorageTree& tree, const StorageRun& run, ListedStorage* listed, std::string* error);

// After the pages are made: every machine of RANKED (the rows of the run,
// ranked) with a copy not read whole, and every kept machine whose flags
// changed, is read again next run.
void settleMarkerProgress(ListedStorage& listed, const std::vector<MachineRow>& ranked);
