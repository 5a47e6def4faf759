// Who the collector lets in and what it logs about those it does not: the
// handshake places and serving slots, and the bound on log lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "collector/collectorlog.h"
#include "collector/connectionslots.h"

namespace {

// The far end of a socket pair sees a socket that was shut down as ended.
class SocketPair {
public:
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_); }
    ~SocketPair() {
        close(fds_[0]);
        close(fds_[1]);
    }
    int near() const { return fds_[0]; }
    bool shutDown() const {
        char byte;
        return recv(fds_[1], &byte, 1, 0) == 0;
    }

private:
    int fds_[2] = {-1, -1};
};

TEST(CollectorAdmissionTestSlots, UnfinishedHandshakesMakeRoomForNewOnesAndNeverTakeServingSlots) {
    ConnectionSlots slots({1, 2, 2});  // 1 serving slot, 2 handshake places, 2 per address
    SocketPair a, b, c, d, e;
    Admission first = slots.admit("10.0.0.1", "10.0.0.1:1001", a.near());
    Admission second = slots.admit("10.0.0.1", "10.0.0.1:1002", b.near());
    ASSERT_NE(first.ticket, 0);
    ASSERT_NE(second.ticket, 0);
    EXPECT_EQ(first.dropped, "");

    Admission third = slots.admit("10.0.0.1", "10.0.0.1:1003", c.near());
    EXPECT_EQ(third.ticket, 0);
    EXPECT_EQ(third.why, "2 connections from 10.0.0.1 are being served already");
    EXPECT_EQ(third.dropped, "");
    EXPECT_FALSE(c.shutDown());

    // Both places taken: the oldest handshake goes for the new address.
    Admission fourth = slots.admit("10.0.0.2", "10.0.0.2:2001", d.near());
    ASSERT_NE(fourth.ticket, 0);
    EXPECT_EQ(fourth.dropped, "10.0.0.1:1001");
    EXPECT_TRUE(a.shutDown());
    EXPECT_FALSE(b.shutDown());
    std::string why = "untouched";
    EXPECT_FALSE(slots.startServing(first.ticket, &why));  // finished just as it was dropped
    EXPECT_EQ(why, "");
    EXPECT_TRUE(slots.release(first.ticket));

    // A finished handshake takes the serving slot and leaves the handshake
    // places to others: a new connection then drops nobody.
    EXPECT_TRUE(slots.startServing(second.ticket, &why));
    Admission fifth = slots.admit("10.0.0.3", "10.0.0.3:3001", e.near());
    ASSERT_NE(fifth.ticket, 0);
    EXPECT_EQ(fifth.dropped, "");
    EXPECT_FALSE(slots.startServing(fifth.ticket, &why));
    EXPECT_EQ(why, "all 1 connection slots are taken");
    EXPECT_FALSE(slots.release(fifth.ticket));
    EXPECT_FALSE(slots.release(second.ticket));
    EXPECT_TRUE(slots.startServing(fourth.ticket, &why));
    EXPECT_FALSE(slots.release(fourth.ticket));

    // Everything given back: an address has its full count again.
    SocketPair f, g;
    EXPECT_NE(slots.admit("10.0.0.1", "10.0.0.1:1004", f.near()).ticket, 0);
    EXPECT_NE(slots.admit("10.0.0.1", "10.0.0.1:1005", g.near()).ticket, 0);
    EXPECT_FALSE(f.shutDown());
}

TEST(CollectorAdmissionTestLineLimiter, AFewLinesInFullThenOneLineOfCountsPerInterval) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const LogClock::time_point t0 = LogClock::time_point() + seconds(1000);
    LineLimiter limiter(seconds(10), 3);
    EXPECT_EQ(limiter.summaryDue(), LogClock::time_point::max());
    struct Step {
        const char* name;
        LogClock::duration at;  // after t0
        const char* kind;       // nullptr: ask for the summary instead
        bool written;
        std::string summary;
    };
    const std::vector<Step> steps = {
        {"first", seconds(0), "refused", true, ""},
        {"second", milliseconds(1), "handshake failed", true, ""},
        {"third", milliseconds(2), "refused", true, ""},
        {"fourth: held back", milliseconds(3), "refused", false, ""},
        {"held back, another kind", seconds(4), "handshake failed", false, ""},
        {"held back again", seconds(5), "refused", false, ""},
        {"no summary before the interval is over", seconds(9), nullptr, false, ""},
        {"the summary once it is", seconds(10), nullptr, false,
         "not logged one by one in the last 10 s: 1 handshake failed, 2 refused"},
        {"given once", seconds(10), nullptr, false, ""},
        {"a flood that goes on is counted from the start", seconds(11), "refused", false, ""},
        {"one line for the next interval", seconds(20), nullptr, false,
         "not logged one by one in the last 10 s: 1 refused"},
        {"nothing held: no line", seconds(31), nullptr, false, ""},
        {"after a quiet interval lines are written again", seconds(31), "refused", true, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.kind) {
            EXPECT_EQ(limiter.admit(t0 + step.at, step.kind), step.written);
        } else {
            EXPECT_EQ(limiter.summary(t0 + step.at), step.summary);
        }
    }
    EXPECT_EQ(limiter.summaryDue(), LogClock::time_point::max());
    EXPECT_TRUE(limiter.admit(t0 + seconds(32), "refused"));
    EXPECT_TRUE(limiter.admit(t0 + seconds(33), "refused"));
    EXPECT_FALSE(limiter.admit(t0 + seconds(34), "refused"));
    EXPECT_EQ(limiter.summaryDue(), t0 + seconds(41));
}

TEST(CollectorAdmissionTestLog, UntrustedBytesArePrintable) {
    EXPECT_EQ(printable("node1/2024/x.gz"), "\"node1/2024/x.gz\"");
    EXPECT_EQ(printable(std::string("a\"b\\c\nd\0\xff", 9)), "\"a\\x22b\\x5cc\\x0ad\\x00\\xff\"");
}

}  // namespace
