#pragma once

#include <string>
#include <vector>

#include "config/config.h"

// Getting every finished day's file to the collector: the upload queue and
// the thread that works it, the acknowledgement records, the retry schedule
// and the catch-up of earlier days at start-up.
//
// One background thread sends one file at a time, oldest first; measuring
// never waits for it. A file is acknowledged when the collector's reply is
// the byte count sent; the acknowledgement is recorded durably in
// FILE.ack. A file the collector refused is tried again after
// shippingRetryFirstSeconds, doubling up to shippingRetryMaxSeconds, each
// pause drawn between half and all of that; the files behind it go on. When
// the collector cannot be reached (or refuses two files in a row) the whole
// queue pauses on the same schedule.
//
// With copyEveryMinutes, a partial copy of the day being written is queued
// once per interval (counted from local midnight, at a random moment of the
// interval's first half); it is retried within its interval only, and the
// next copy or the finished day takes its place.

// Where uploads go and under which machine identity; fixed at start.
struct ShippingTarget {
    std::string host;
    std::string port;
    std::string machineID;
    int copyEveryMinutes = 0;  // --ship-every; 0: no partial copies
};

// The pause after the given number of failures in a row (1 or more), in
// milliseconds: the base (first, doubled per further failure, at most the
// maximum) scaled by 1/2 + randomValue/2^33, so between half and all of it.
long long retryPauseMilliseconds(int failures, unsigned randomValue);

// FILE.ack, the acknowledgement record of a day's file.
std::string acknowledgementPathFor(const std::string& dayFile);
// True when FILE.ack records an acknowledgement of the file as it is now (its
// size): a day's file continued after it was acknowledged is sent again. The
// record of a partial copy (partial-copy-of-bytes, the bytes of the file the
// copy held) never counts: the finished day is still to be sent.
bool isAcknowledged(const std::string& dayFile);
// Writes FILE.ack durably (temporary file, fsync, rename, fsync of logs/).
RC recordAcknowledgement(const std::string& dayFile, long long dayFileBytes, long long gzipBytes,
                         const std::string& uploadName);

// The day's files in logDir with this prefix (PREFIX + YYYYMMDD + ".qlf") of
// days before todayShortName's day, full paths, oldest first.
std::vector<std::string> earlierDayFiles(const std::string& logDir, const std::string& prefix,
                                         const std::string& todayShortName);
// Closes an earlier day's file that a run killed before its end left open,
// with the continuation rules, so that it is one JSON document. A file
// already closed is left as it is. RC_ERROR (message printed, file left as
// it is) when it cannot be made whole; such a file is not sent.
RC closeEarlierDayFile(const std::string& path);

// Starts the shipping thread when the target has a host and a port.
void startShipping(const ShippingTarget& target);
bool isShippingEnabled();
// Puts a finished day's file in the queue, to be sent no sooner than
// delaySeconds from now (the spread of uploads after local midnight). No-op
// when shipping is not enabled or the file is queued already.
void shipDayFile(const std::string& path, int delaySeconds);
// From now on partial copies are made of PATH, the day's file being written
// (start-up and every roll-over), when the target asks for them.
void shipCopiesOfTheDay(const std::string& path);
// Catch-up at start-up: closes every earlier day's file of the prefix of
// todayShortName (PREFIX + YYYYMMDD + ".qlf") and queues those not
// acknowledged (when shipping is enabled).
void catchUpEarlierDays(const std::string& logDir, const std::string& todayShortName);
// End of a limited run: waits and pauses are cut short, partial copies are
// dropped, every queued file is tried once, oldest first, until the collector
// cannot be reached (a file it refused waits for the next start, the rest go
// on); then the thread is joined.
// Each try is bounded by the sender's timeouts.
void finishShipping();

// For tests only: the bounds shipping works with, lowered so that a test
// need not wait minutes.
extern int shippingRetryFirstSeconds;  // 60
extern int shippingRetryMaxSeconds;    // 3600
extern int shippingMinuteSeconds;      // 60: the unit of copyEveryMinutes
