/*
 * Drives the job queue through its global head pointer: pushes jobs, walks the nodes, pops, counts
 * periods down and builds the starting jobs from four periods. The list is kept ordered by period,
 * so the job due next is at the head. Two states count as empty, a null pointer before the first
 * push and a first node without a job after the last pop, and the tests visit both. Messages and
 * the printed queue are read from standard error.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "utilities/queue.h"
#include "testutil.h"

namespace {

using testutil::withoutLineNumbers;

using Entry = std::pair<JOB, int>;  // job type, period

// The queue is process-wide: every test starts and ends with none.
class QueueTest : public testing::Test {
protected:
    void SetUp() override { releaseQueue(); }
    void TearDown() override { releaseQueue(); }
};

// Job takes the period first and the type second, the reverse of Entry.
void pushJob(JOB type, int period) { push(new Job{period, type}); }

// The list from the head, walked directly so the order is seen as stored.
std::vector<Entry> contents() {
    std::vector<Entry> entries;
    // The check for a missing job is needed because the first node outlives the last pop; without
    // it the walk would dereference null.
    for (PriorityJobQueueNode* node = queue; node != nullptr && node->job != nullptr; node = node->next)
        entries.emplace_back(node->job->jobType, node->job->period);
    return entries;
}

std::string printed() {
    testing::internal::CaptureStderr();
    printQueue();
    return testing::internal::GetCapturedStderr();
}

// A new job replaces the head only if its period is shorter. Behind the head it goes in front of
// the first job whose period is not shorter. With four periods of 60, CPU stays at the head, RAM
// follows, DISK goes in front of RAM and NETWORK in front of DISK.
TEST_F(QueueTest, PushOrdersByPeriod) {
    struct Case {
        const char* name;
        std::vector<Entry> pushes;
        std::vector<Entry> expected;
    };
    const std::vector<Case> cases = {
        {"ascending from any order",
         {{CPU_JOB, 30}, {RAM_JOB, 10}, {DISK_JOB, 20}},
         {{RAM_JOB, 10}, {DISK_JOB, 20}, {CPU_JOB, 30}}},
        {"never in front of a head of equal period", {{CPU_JOB, 10}, {RAM_JOB, 10}}, {{CPU_JOB, 10}, {RAM_JOB, 10}}},
        {"in front of every later job of equal period",
         {{CPU_JOB, 10}, {RAM_JOB, 20}, {DISK_JOB, 20}, {NETWORK_JOB, 20}},
         {{CPU_JOB, 10}, {NETWORK_JOB, 20}, {DISK_JOB, 20}, {RAM_JOB, 20}}},
        {"equal periods after the head come in reverse",
         {{CPU_JOB, 60}, {RAM_JOB, 60}, {DISK_JOB, 60}, {NETWORK_JOB, 60}},
         {{CPU_JOB, 60}, {NETWORK_JOB, 60}, {DISK_JOB, 60}, {RAM_JOB, 60}}},
        {"a shorter period becomes the head",
         {{CPU_JOB, 10}, {RAM_JOB, 20}, {DISK_JOB, 5}},
         {{DISK_JOB, 5}, {CPU_JOB, 10}, {RAM_JOB, 20}}},
        {"the longest goes to the end",
         {{CPU_JOB, 10}, {RAM_JOB, 20}, {DISK_JOB, 30}},
         {{CPU_JOB, 10}, {RAM_JOB, 20}, {DISK_JOB, 30}}},
        {"in the middle", {{CPU_JOB, 10}, {RAM_JOB, 30}, {DISK_JOB, 20}}, {{CPU_JOB, 10}, {DISK_JOB, 20}, {RAM_JOB, 30}}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The rows share the one global queue, so each has to drop what the row before it left.
        releaseQueue();
        for (const auto& [type, period] : row.pushes) EXPECT_EQ(push(new Job{period, type}), 0);
        EXPECT_EQ(contents(), row.expected);
    }
}

TEST_F(QueueTest, EmptyQueue) {
    // Before any push the queue pointer is null.
    EXPECT_TRUE(empty());
    EXPECT_EQ(top(), nullptr);
    EXPECT_EQ(pop(), nullptr);
    EXPECT_EQ(printed(), "queue: [ {Empty} ]\n");

    pushJob(RAM_JOB, 15);
    EXPECT_FALSE(empty());
    ASSERT_NE(top(), nullptr);
    EXPECT_EQ(top()->period, 15);
    EXPECT_EQ(contents().size(), 1u) << "top leaves the job in place";

    // pop hands the job over to the caller, who deletes it; top only lends it.
    Job* only = pop();
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->jobType, RAM_JOB);
    EXPECT_EQ(only->period, 15);
    delete only;

    // The first node stays, holding no job.
    EXPECT_NE(queue, nullptr);
    EXPECT_TRUE(empty());
    EXPECT_EQ(top(), nullptr);
    EXPECT_EQ(pop(), nullptr);
    EXPECT_EQ(printed(), "queue: [ {Empty} ]\n");

    // A push must fill the node without a job. A second node behind it would stay invisible to
    // contents, which stops at a missing job.
    pushJob(NETWORK_JOB, 7);
    EXPECT_EQ(contents(), (std::vector<Entry>{{NETWORK_JOB, 7}}));
    // Each entry prints as position:{job type, period}, with the type as its number, here 3 for
    // NETWORK_JOB.
    EXPECT_EQ(printed(), "queue: [ 0:{3, 7} ]\n");
}

TEST_F(QueueTest, PopTakesTheHeadInOrder) {
    pushJob(CPU_JOB, 30);
    pushJob(RAM_JOB, 10);
    pushJob(DISK_JOB, 20);
    std::vector<Entry> popped;
    // pop returns null once no job is left, which ends the loop.
    while (Job* job = pop()) {
        popped.emplace_back(job->jobType, job->period);
        delete job;
    }
    EXPECT_EQ(popped, (std::vector<Entry>{{RAM_JOB, 10}, {DISK_JOB, 20}, {CPU_JOB, 30}}));
    EXPECT_TRUE(empty());
}

// The pass's cycle: take the due job off and put a fresh one in with the
// full period.
TEST_F(QueueTest, DueJobGoesBackWithItsFullPeriod) {
    pushJob(CPU_JOB, 10);
    pushJob(RAM_JOB, 25);
    // Every job is counted down by the same 10, so the order is kept: CPU reaches 0 and RAM 15.
    ASSERT_EQ(decrmentPeriods(queue, 10), RC_OK);
    Job* due = pop();
    ASSERT_NE(due, nullptr);
    EXPECT_EQ(due->period, 0);
    // The fresh job has period 10, shorter than RAM's remaining 15, so CPU is at the head again.
    // The type is read before the old job is deleted.
    pushJob(due->jobType, 10);
    delete due;
    EXPECT_EQ(contents(), (std::vector<Entry>{{CPU_JOB, 10}, {RAM_JOB, 15}}));
}

TEST_F(QueueTest, DecrementPeriods) {
    struct Case {
        const char* name;
        // Asks for the state in which a node exists but holds no job, which has an error message
        // of its own.
        bool makeFirstNode;
        std::vector<Entry> jobs;
        int n;
        RC rc;
        std::vector<Entry> expected;
        std::string err;
    };
    // There is no floor at zero: a job with 3 left, counted down by 5, stands at -2. How far a job
    // is overdue stays visible.
    const std::vector<Case> cases = {
        {"no queue", false, {}, 5, RC_ERROR, {}, "ERROR: queue.cpp:N decrmentPeriods - Queue is NULL. Can't Decrement periods.\n"},
        {"first node without a job", true, {}, 5, RC_ERROR, {},
         "ERROR: queue.cpp:N decrmentPeriods - Queue Job is NULL. Can't Decrement periods.\n"},
        {"one job counted down to due", false, {{CPU_JOB, 5}}, 5, RC_OK, {{CPU_JOB, 0}}, ""},
        {"every job counted down",
         false,
         {{CPU_JOB, 10}, {RAM_JOB, 20}, {DISK_JOB, 60}},
         10,
         RC_OK,
         {{CPU_JOB, 0}, {RAM_JOB, 10}, {DISK_JOB, 50}},
         ""},
        {"past due", false, {{CPU_JOB, 3}, {RAM_JOB, 4}}, 5, RC_OK, {{CPU_JOB, -2}, {RAM_JOB, -1}}, ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        releaseQueue();
        if (row.makeFirstNode) {
            // A push followed by a pop is how a first node without a job comes about.
            pushJob(CPU_JOB, 1);
            delete pop();
        }
        for (const auto& [type, period] : row.jobs) pushJob(type, period);
        testing::internal::CaptureStderr();
        RC rc = decrmentPeriods(queue, row.n);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, row.rc);
        // The message contains a source line number; the helper turns it into N, so edits to
        // queue.cpp do not break the comparison.
        EXPECT_EQ(withoutLineNumbers(err), row.err);
        EXPECT_EQ(contents(), row.expected);
    }
}

TEST_F(QueueTest, CreateInitialJobs) {
    struct Case {
        const char* name;
        int cpu, ram, disk, network;
        RC rc;
        std::vector<Entry> expected;
        std::string err;
    };
    const std::string allOff =
        "ERROR: queue.cpp:N createInitialJobs - All measurements disabled via command line period arguments.\n"
        "Exiting...\n";
    // The default result shows the order of insertion: CPU, RAM, DISK, NETWORK, with equal periods
    // reversed behind the head. A period of zero or below gives no job, and having no job at all
    // is an error.
    const std::vector<Case> cases = {
        {"defaults", 60, 60, 60, 60, RC_OK,
         {{CPU_JOB, 60}, {NETWORK_JOB, 60}, {DISK_JOB, 60}, {RAM_JOB, 60}}, ""},
        {"off and negative periods get no job", 30, 0, -1, 5, RC_OK, {{NETWORK_JOB, 5}, {CPU_JOB, 30}}, ""},
        {"one resource", 0, 0, 0, 1, RC_OK, {{NETWORK_JOB, 1}}, ""},
        {"all off", 0, 0, 0, 0, RC_ERROR, {}, allOff},
        {"all off or negative", -5, 0, -1, -2147483647, RC_ERROR, {}, allOff},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        releaseQueue();
        // The periods are passed by address. Copies are used so that the comparison at the end can
        // show that the call left them unchanged.
        int cpu = row.cpu, ram = row.ram, disk = row.disk, network = row.network;
        testing::internal::CaptureStderr();
        RC rc = createInitialJobs(&cpu, &ram, &disk, &network);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(withoutLineNumbers(err), row.err);
        EXPECT_EQ(contents(), row.expected);
        EXPECT_NE(queue, nullptr) << "the first node is made even when no job is";
        EXPECT_EQ(empty(), row.expected.empty());
        EXPECT_EQ((std::vector<int>{cpu, ram, disk, network}),
                  (std::vector<int>{row.cpu, row.ram, row.disk, row.network}));
    }
}

TEST_F(QueueTest, PrintsTheDefaultQueue) {
    int cpu = 60, ram = 60, disk = 60, network = 60;
    ASSERT_EQ(createInitialJobs(&cpu, &ram, &disk, &network), RC_OK);
    // Positions run from the head, and the types appear as 0, 3, 2, 1 because equal periods behind
    // the head are in reverse order of insertion.
    EXPECT_EQ(printed(), "queue: [ 0:{0, 60} 1:{3, 60} 2:{2, 60} 3:{1, 60} ]\n");
}

}  // namespace
