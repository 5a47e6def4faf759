#pragma once

// How a storage report is run: JOBS days are read and drawn at a time (the
// pages are the same for any); with SHARDS > 1 only the machines of shard
// SHARD (0-based) are reported and its state is written instead of the
// overview; ASSEMBLE > 0 writes only the overview, from ASSEMBLE shards' states.
struct StorageRun {
    int jobs = 1;
    int shard = 0, shards = 1;
    int assemble = 0;
    // A tree whose collectors mark what they stored (a bucket's) is read
    // only where the markers since the last run point, unless FULL_LISTING
    // (markedrun.h). NOW: the run's time (0: the clock's), for the markers' dates.
    bool fullListing = false;
    long long now = 0;
    // --csv DIR: the records of every day read go to DIR/MACHINE/YEAR/FILE/
    // (cpu.csv, memory.csv, disk.csv, network.csv); a day whose page is up to
    // date is read again when its tables are missing.
    std::string csvDirectory = {};
    // At most STORE_REQUESTS requests to the store (or the directory) at a
    // time, across the jobs: a run waits on the store more than it draws, so
    // the requests go on in parallel even with one job (the pages are the
    // same for any number).
    int storeRequests = 8;
};
