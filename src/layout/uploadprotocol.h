#pragma once

#include <string_view>

// The upload's exchange between quarld and quarl-collector: the upload name,
// the gzip bytes, the end marker, then one reply. Both sides' waits are
// stated here because each side's bound is chosen against the other's.

// The end marker the sender writes after the gzip bytes (sent without a NUL).
constexpr std::string_view UPLOAD_TERMINATOR = "QUARLTERMINATOR";

// quarld bounds each connect attempt, the whole handshake and the wait for the
// reply after the end marker by this many seconds, then gives up and sends
// the day again later.
constexpr int SENDER_TIMEOUT_SECONDS = 30;

// The collector's store gets this long from the end marker's arrival, and its
// reply must be written within REPLY_SECONDS, so that a reply is only ever
// sent to a sender that still waits for it and "stored" is only logged for
// such an upload. The rest of the sender's wait covers the marker's and the
// reply's way over the network.
constexpr int COLLECTOR_STORE_SECONDS = 20;
constexpr int COLLECTOR_REPLY_SECONDS = 25;
static_assert(COLLECTOR_STORE_SECONDS < COLLECTOR_REPLY_SECONDS && COLLECTOR_REPLY_SECONDS < SENDER_TIMEOUT_SECONDS,
              "the collector must reply while the sender still waits");
