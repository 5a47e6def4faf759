// Who the collector lets in and what it logs about those it does not: the
// handshake places and serving slots, and the bound on log lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "collector/collectorlog.h"
#include "collector/connectionslots.h"
#include "collector/namebounds.h"

#include <memory>

namespace {

// The far end of a socket pair sees a socket that was shut down as ended.
class SocketPair {
public:
    // SOCK_NONBLOCK is what lets shutDown() ask about a socket that is still open: its recv then
    // fails at once instead of blocking the test.
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_); }
    ~SocketPair() {
        close(fds_[0]);
        close(fds_[1]);
    }
    // The end handed to the slots. The pair keeps ownership and closes it in its destructor, so a
    // pair has to outlive the checks made on it.
    int near() const { return fds_[0]; }
    bool shutDown() const {
        char byte;
        // Zero means end of stream, which the far end sees once the near one was shut down. While
        // the near end is open and silent, recv gives -1 (EAGAIN), so the answer is false.
        return recv(fds_[1], &byte, 1, 0) == 0;
    }

private:
    int fds_[2] = {-1, -1};
};

ConnectionSource from(const std::string& host, int port) {
    std::string network = host.substr(0, host.rfind('.')) + ".0/24";
    return {host, network, host + ":" + std::to_string(port)};
}

// One sequence on one set of slots, where each step relies on the places the earlier ones took or
// gave back. With two handshake places, two connections per address and one serving slot, each
// limit is reached within a few connections.
TEST(CollectorAdmissionTestSlots, UnfinishedHandshakesMakeRoomForNewOnesAndNeverTakeServingSlots) {
    SlotLimits limits;
    limits.serving = 1;
    limits.handshakes = 2;
    limits.perPeer = 2;
    limits.perNetwork = 2;
    ConnectionSlots slots(limits);
    SocketPair a, b, c, d, e;
    Admission first = slots.admit(from("10.0.0.1", 1001), a.near());
    Admission second = slots.admit(from("10.0.0.1", 1002), b.near());
    // Ticket 0 stands for a refusal, so the tickets used further down have to be others.
    ASSERT_NE(first.ticket, 0);
    ASSERT_NE(second.ticket, 0);
    EXPECT_EQ(first.dropped, "");

    // The address is at its own limit of 2, so the newcomer is refused with a reason and pushes
    // nobody out, although both handshake places are taken as well.
    Admission third = slots.admit(from("10.0.0.1", 1003), c.near());
    EXPECT_EQ(third.ticket, 0);
    EXPECT_EQ(third.why, "2 connections from 10.0.0.1 are being served already");
    EXPECT_EQ(third.dropped, "");
    // A refusal leaves the newcomer's socket as it is; the slots shut down sockets they drop, not
    // those they never took.
    EXPECT_FALSE(c.shutDown());

    // Both places taken: the oldest handshake of the address holding two
    // goes for the new address.
    Admission fourth = slots.admit(from("10.0.1.2", 2001), d.near());
    ASSERT_NE(fourth.ticket, 0);
    EXPECT_EQ(fourth.dropped, "10.0.0.1:1001");
    EXPECT_TRUE(a.shutDown());
    EXPECT_FALSE(b.shutDown());
    std::string why = "untouched";
    // The ticket of a dropped handshake cannot go on to serving. The emptied WHY tells this case
    // from a refusal by a limit, which gives a reason.
    EXPECT_FALSE(slots.startServing(first.ticket, "", &why));  // finished just as it was dropped
    EXPECT_EQ(why, "");
    // A dropped ticket is still to be released, and release() answers true for it. The releases
    // further down, of tickets nobody dropped, answer false.
    EXPECT_TRUE(slots.release(first.ticket));

    // A finished handshake takes the serving slot and leaves the handshake
    // places to others: a new connection then drops nobody.
    EXPECT_TRUE(slots.startServing(second.ticket, "", &why));
    // The second connection now counts as serving, so the fourth holds one of the two handshake
    // places and this one takes the other.
    Admission fifth = slots.admit(from("10.0.2.3", 3001), e.near());
    ASSERT_NE(fifth.ticket, 0);
    EXPECT_EQ(fifth.dropped, "");
    // The second connection has the single serving slot. Unlike the dropped ticket above, this
    // refusal names its limit, and the ticket is released as one that was not dropped.
    EXPECT_FALSE(slots.startServing(fifth.ticket, "", &why));
    EXPECT_EQ(why, "all 1 connection slots are taken");
    EXPECT_FALSE(slots.release(fifth.ticket));
    // Gives the serving slot back, without which the fourth connection could not start serving in
    // the next line.
    EXPECT_FALSE(slots.release(second.ticket));
    EXPECT_TRUE(slots.startServing(fourth.ticket, "", &why));
    EXPECT_FALSE(slots.release(fourth.ticket));

    // Everything given back: an address has its full count again.
    SocketPair f, g;
    EXPECT_NE(slots.admit(from("10.0.0.1", 1004), f.near()).ticket, 0);
    EXPECT_NE(slots.admit(from("10.0.0.1", 1005), g.near()).ticket, 0);
    // The second admission found a free place of its own and did not push out the first.
    EXPECT_FALSE(f.shutDown());
}

// A sender whose handshake takes round trips keeps its one place while
// floods from other addresses and networks push only each other out; a
// network holds at most its share, and an address's only handshake is never
// taken: with every place held by addresses with one each, the newcomer is
// the one refused.
TEST(CollectorAdmissionTestSlots, FloodsTakeFromTheSourceHoldingTheMostNeverASourcesOnlyHandshake) {
    // The limits differ (5 places, 4 per address, 3 per network), so the reason or the dropped
    // peer in a row shows which of them acted.
    SlotLimits limits;
    limits.handshakes = 5;
    limits.perPeer = 4;
    limits.perNetwork = 3;
    ConnectionSlots slots(limits);
    struct Step {
        const char* name;
        std::string host;
        bool admitted;
        std::string dropped;  // the peer dropped for it
        std::string why = "";
    };
    const std::vector<Step> steps = {
        {"the distant sender", "192.0.2.1", true, ""},
        {"a flooder", "198.51.100.1", true, ""},
        {"the flooder again", "198.51.100.1", true, ""},
        {"its neighbour", "198.51.100.2", true, ""},
        {"the network at its share: its address holding the most gives way", "198.51.100.3", true,
         "198.51.100.1:1"},
        {"another network: the last place", "203.0.113.1", true, ""},
        {"all taken, each address one: refused", "203.0.113.2", false, "",
         "all 5 handshake places are taken, each by an address with no other"},
        {"the network at its share, each address one: refused", "198.51.100.4", false, "",
         "3 unfinished handshakes from 198.51.100.0/24 already, each of another address"},
        {"the other flooder twice: its own first one", "203.0.113.1", true, "203.0.113.1:5"},
    };
    // Held by pointer, so that a growing vector moves pointers and not the pairs: a copied
    // SocketPair would close the same descriptors twice.
    std::vector<std::unique_ptr<SocketPair>> sockets;
    int port = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        sockets.push_back(std::make_unique<SocketPair>());
        Admission admission = slots.admit(from(step.host, port++), sockets.back()->near());
        EXPECT_EQ(admission.ticket != 0, step.admitted);
        EXPECT_EQ(admission.dropped, step.dropped);
        EXPECT_EQ(admission.why, step.why);
    }
    EXPECT_FALSE(sockets[0]->shutDown());  // the sender's
    // The flooder's first connection, dropped when the fifth row came from its network.
    EXPECT_TRUE(sockets[1]->shutDown());
}

// The limit per certificate is checked when serving starts, not at admission: five handshakes are
// admitted first, and the name given to startServing() then decides.
TEST(CollectorAdmissionTestSlots, AMachineHoldsFewServingSlotsWhateverItsAddresses) {
    SlotLimits limits;
    limits.perMachine = 2;
    ConnectionSlots slots(limits);
    SocketPair sockets[5];
    std::vector<long long> tickets;
    // Each connection comes from a /24 of its own, so that no limit per address or network can be
    // the one that refuses.
    for (int i = 0; i < 5; ++i) tickets.push_back(slots.admit(from("10.0." + std::to_string(i) + ".1", 1), sockets[i].near()).ticket);
    std::string why;
    EXPECT_TRUE(slots.startServing(tickets[0], "machine-a", &why));
    EXPECT_TRUE(slots.startServing(tickets[1], "machine-a", &why));
    EXPECT_FALSE(slots.startServing(tickets[2], "machine-a", &why));
    EXPECT_EQ(why, "its certificate holds 2 connection slots already");
    // Another name is counted apart, so the refusal just before was about machine-a and not about
    // the serving slots as a whole.
    EXPECT_TRUE(slots.startServing(tickets[3], "machine-b", &why));
    EXPECT_TRUE(slots.startServing(tickets[4], "", &why));  // without client certificates: by address only
    slots.release(tickets[2]);
    // Takes machine-a from 2 serving slots to 1, which lets the new connection below start serving
    // under the same name.
    slots.release(tickets[0]);
    SocketPair again;
    long long next = slots.admit(from("10.0.9.1", 1), again.near()).ticket;
    EXPECT_TRUE(slots.startServing(next, "machine-a", &why));
}

// The fleet's default of 256 serving slots against the former 16: a flood
// from one network still gets its quarter of the handshake places and no
// more, a certificate still 2 serving slots, so that filling the slots takes
// 128 certificates instead of 8: more slots never make a lock-out easier.
TEST(CollectorAdmissionTestSlots, MoreServingSlotsLeaveEverySourceItsBound) {
    // The same expectations hold for both values, which shows that neither the network's share nor
    // the certificate's limit grows with the serving slots.
    for (int serving : {16, SlotLimits{}.serving}) {
        SCOPED_TRACE(serving);
        SlotLimits limits;
        limits.serving = serving;
        limits.perNetwork = networkLimitFor(limits.handshakes);
        ConnectionSlots slots(limits);
        std::vector<std::unique_ptr<SocketPair>> sockets;
        int admitted = 0;
        // 64 addresses of one /24 with one connection each. No address holds two, so nobody can be
        // pushed out: the first 16 are admitted and the other 48 refused.
        for (int host = 1; host <= 64; ++host) {
            sockets.push_back(std::make_unique<SocketPair>());
            Admission admission = slots.admit(from("198.51.100." + std::to_string(host), 1), sockets.back()->near());
            admitted += admission.ticket != 0;
            EXPECT_EQ(admission.dropped, "");
        }
        // This 16 is the network's share of the handshake places; it is the same in the round with
        // 256 serving slots.
        EXPECT_EQ(admitted, 16);
        std::string why;
        std::vector<long long> machine;
        // Three further networks still find places beside the flood. The tickets have to be real
        // ones, or the refusal at the end would not be the certificate's.
        for (int i = 0; i < 3; ++i) {
            sockets.push_back(std::make_unique<SocketPair>());
            machine.push_back(slots.admit(from("192.0." + std::to_string(i) + ".1", 1), sockets.back()->near()).ticket);
            ASSERT_NE(machine.back(), 0);
        }
        EXPECT_TRUE(slots.startServing(machine[0], "stolen", &why));
        EXPECT_TRUE(slots.startServing(machine[1], "stolen", &why));
        EXPECT_FALSE(slots.startServing(machine[2], "stolen", &why));
        EXPECT_EQ(why, "its certificate holds 2 connection slots already");
    }
    // Pins the default that the second round of the loop reads, so that changing it fails here
    // visibly.
    EXPECT_EQ(SlotLimits{}.serving, 256);
}

TEST(CollectorAdmissionTestNames, DayCopiesOfPlausibleDatesAndFewNamesPerDay) {
    // Small limits keep the table short: 2 names a day for a machine, 2 machines remembered, and
    // days up to 10 back.
    NameBoundsLimits limits;
    limits.maxDayAge = 10;
    limits.namesPerDay = 2;
    limits.maxMachines = 2;
    UploadNameBounds bounds(limits);
    // Days are counted from 1970-01-01: 19787 x 86400 = 1709596800 seconds. With an age of 10 the
    // window opens on 2024-02-24, and it closes one day ahead, on 2024-03-06.
    const long long today = 19787;  // 2024-03-05
    struct Row {
        const char* name;
        std::string upload;
        long long day;  // the collector's
        std::string why;  // empty: taken
    };
    // The rows run in order against one UploadNameBounds, so counts carry over. Day 19723 is
    // 2024-01-01, when a copy of 2023-12-31 may be sent under 2024. At the end there is room for
    // two machines: node3 displaces node2, node4 displaces node1, and node1 may then store the
    // name of 20240302 that was refused three rows before.
    const std::vector<Row> rows = {
        {"today's copy (partial or not)", "node1/2024/daemon.log.20240305.qlf.gz", today, ""},
        {"the same name again counts once", "node1/2024/daemon.log.20240305.qlf.gz", today, ""},
        {"a day ahead (a sender east of UTC)", "node1/2024/daemon.log.20240306.qlf.gz", today, ""},
        {"a third name the same day", "node1/2024/daemon.log.20240304.qlf.gz", today,
         "machine node1 stored 2 other names today (UTC) already"},
        {"another machine counts apart", "node2/2024/daemon.log.20240224.qlf.gz", today, ""},
        {"its notification copy beside its day", "node2/2024/daemon.log.20240224.notifications.gz", today, ""},
        {"a notification copy of a clock years ahead", "node2/9999/daemon.log.99991231.notifications.gz", today,
         "the day 9999-12-31 is not from 2024-02-24 to 2024-03-06 (by this collector's clock)"},
        {"two days ahead", "node2/2024/daemon.log.20240307.qlf.gz", today,
         "the day 2024-03-07 is not from 2024-02-24 to 2024-03-06 (by this collector's clock)"},
        {"a clock years ahead", "node2/9999/daemon.log.99991231.qlf.gz", today,
         "the day 9999-12-31 is not from 2024-02-24 to 2024-03-06 (by this collector's clock)"},
        {"older than the window", "node2/2024/daemon.log.20240223.qlf.gz", today,
         "the day 2024-02-23 is not from 2024-02-24 to 2024-03-06 (by this collector's clock)"},
        {"no day's copy", "node2/2024/x.gz", today, "FILE is not a day's copy NAME.YYYYMMDD.qlf.gz, nor its notification copy NAME.YYYYMMDD.notifications.gz, of a date"},
        {"no date of the calendar", "node2/2024/daemon.log.20240230.qlf.gz", today,
         "FILE is not a day's copy NAME.YYYYMMDD.qlf.gz, nor its notification copy NAME.YYYYMMDD.notifications.gz, of a date"},
        {"sent in a year before its day", "node2/2023/daemon.log.20240301.qlf.gz", today,
         "YEAR 2023 is not from the copy's year to this collector's"},
        {"sent in a year to come", "node2/2025/daemon.log.20240301.qlf.gz", today,
         "YEAR 2025 is not from the copy's year to this collector's"},
        {"a day's copy sent in the new year", "node2/2024/daemon.log.20231231.qlf.gz", 19723, ""},
        {"the next day counts afresh", "node1/2024/daemon.log.20240304.qlf.gz", today + 1, ""},
        {"and bounds again", "node1/2024/daemon.log.20240303.qlf.gz", today + 1, ""},
        {"bounded", "node1/2024/daemon.log.20240302.qlf.gz", today + 1,
         "machine node1 stored 2 other names today (UTC) already"},
        {"a third machine: the first counted is forgotten", "node3/2024/daemon.log.20240305.qlf.gz", today + 1, ""},
        {"node4 pushes node1 out", "node4/2024/daemon.log.20240305.qlf.gz", today + 1, ""},
        {"node1 counts from nothing again", "node1/2024/daemon.log.20240302.qlf.gz", today + 1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UploadName name;
        // The names pass the check of their form, "x.gz" included, so a refusal in this table
        // comes from the bounds.
        ASSERT_TRUE(checkUploadName(row.upload, &name, nullptr));
        std::string why;
        EXPECT_EQ(bounds.admit(name, row.day, &why), row.why.empty());
        EXPECT_EQ(why, row.why);
    }
    EXPECT_EQ(utcDayOf(0), 0);
    // The last second of day 0 still belongs to it: the division rounds down.
    EXPECT_EQ(utcDayOf(86399), 0);
    EXPECT_EQ(utcDayOf(1709596800), today);  // 2024-03-05T00:00:00Z
}

TEST(CollectorAdmissionTestLineLimiter, AFewLinesInFullThenOneLineOfCountsPerInterval) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // The limiter is given its times by the caller, so the test walks through intervals of 10 s
    // without sleeping.
    const LogClock::time_point t0 = LogClock::time_point() + seconds(1000);
    LineLimiter limiter(seconds(10), 3);
    // The largest time point means that no summary is pending, so a caller waiting for one has no
    // deadline.
    EXPECT_EQ(limiter.summaryDue(), LogClock::time_point::max());
    struct Step {
        const char* name;
        LogClock::duration at;  // after t0
        const char* kind;       // nullptr: ask for the summary instead
        bool written;
        std::string summary;
    };
    // Three lines are written, then three held back in the interval from 0 to 10 s: 2 refused and
    // 1 handshake failed. As that interval held lines back, the next one writes none and counts
    // from its first line, at 11 s. From 20 s on nothing comes, which ends the flood, so the line
    // at 31 s is written and opens a new interval.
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
    // Second and third line of the interval opened at 31 s; the fourth, at 34 s, is held back.
    EXPECT_TRUE(limiter.admit(t0 + seconds(32), "refused"));
    EXPECT_TRUE(limiter.admit(t0 + seconds(33), "refused"));
    EXPECT_FALSE(limiter.admit(t0 + seconds(34), "refused"));
    // Due 10 s after the interval's first line at 31 s, not 10 s after the line held back at 34 s.
    EXPECT_EQ(limiter.summaryDue(), t0 + seconds(41));
}

// Stored copies count against a budget of their own: a flood of refusals
// does not hide them, nor a busy fleet's copies the refusals.
TEST(CollectorAdmissionTestLineLimiter, AKindWithABudgetOfItsOwn) {
    using std::chrono::seconds;
    const LogClock::time_point t0 = LogClock::time_point() + seconds(1000);
    // Two lines per interval shared by the kinds without an entry, and three for "stored" alone.
    LineLimiter limiter(seconds(10), 2, {{"stored", 3}});
    EXPECT_TRUE(limiter.admit(t0, "refused"));
    EXPECT_TRUE(limiter.admit(t0, "refused"));
    EXPECT_FALSE(limiter.admit(t0, "refused"));
    // Another kind without an entry finds the shared budget used up by the two refusals.
    EXPECT_FALSE(limiter.admit(t0, "handshake failed"));
    EXPECT_TRUE(limiter.admit(t0, "stored"));
    EXPECT_TRUE(limiter.admit(t0, "stored"));
    EXPECT_TRUE(limiter.admit(t0, "stored"));
    EXPECT_FALSE(limiter.admit(t0, "stored"));
    // One summary covers both budgets, with a count for each kind.
    EXPECT_EQ(limiter.summary(t0 + seconds(10)),
              "not logged one by one in the last 10 s: 1 handshake failed, 1 refused, 1 stored");
    // Both budgets held lines back: the flood goes on counted.
    EXPECT_FALSE(limiter.admit(t0 + seconds(11), "stored"));
    EXPECT_EQ(limiter.summary(t0 + seconds(20)), "not logged one by one in the last 10 s: 1 stored");
    // The shared budget held nothing back in that interval: its lines are written.
    EXPECT_TRUE(limiter.admit(t0 + seconds(21), "refused"));
    // Its own budget held a line back in the interval before, so "stored" stays counted while the
    // shared budget writes again: each budget leaves its flood on its own.
    EXPECT_FALSE(limiter.admit(t0 + seconds(21), "stored"));
}

TEST(CollectorAdmissionTestLog, UntrustedBytesArePrintable) {
    EXPECT_EQ(printable("node1/2024/x.gz"), "\"node1/2024/x.gz\"");
    // The length of 9 is given because the text contains a zero byte, at which a plain literal
    // would end. Quotes and backslashes are escaped too, so the closing quote and the escapes in a
    // log line cannot be imitated by the bytes themselves.
    EXPECT_EQ(printable(std::string("a\"b\\c\nd\0\xff", 9)), "\"a\\x22b\\x5cc\\x0ad\\x00\\xff\"");
}

}  // namespace
