#include "daemons/scheduler.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "daemons/client.h"
#include "daemons/lifecycle.h"
#include "daemons/pass.h"
#include "daemons/runstate.h"
#include "daemons/settings.h"
#include "daemons/shipping.h"
#include "logger/logger.h"
#include "utilities/errorline.h"
#include "utilities/queue.h"
#include "utilities/utils.h"

pthread_t my_measurements;

// The roll-over and the pass threads' start are steps of the main loop and report as it.
#define SCHEDULER_ERROR(message) ERROR_LINE_AS("performMeasurements", (message))

static void sleepWholeSeconds(int seconds) {
    timespec left = {seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static RC rollOverToNewDay() {
    if (closeJSONCompliantQLFLogFile(previousLogFileNameFull) != RC_OK) {
        SCHEDULER_ERROR("Couldn't close JSON Compliant log file");
        return RC_ERROR;
    }
    // Queued for the shipping thread, which waits out the random delay and
    // uploads while the passes go on.
    shipDayFile(previousLogFileNameFull, drawRandomSleepInterval());
    referToLatestReadingsForHeader();
    currentDate = getCurrentQuarlaneLogFileDate();
    // The identity is cached since start-up; it is not written again here,
    // since the RAID monitor thread may be reading it right now.
    getQuarlaneMachineID();
    if (verboseOutput) std::printf("Rolling over log file.\n");
    if (logHeaderOfLatestReadings() != RC_OK) {
        SCHEDULER_ERROR("Couldn't Log Header to QLF Log File");
        return RC_ERROR;
    }
    thresholdTimestamp = getCurrentTimestamp();
    if (logThresholdSettings() != RC_OK) {
        SCHEDULER_ERROR("Couldn't Log Thresholds to QLF Log File");
        return RC_ERROR;
    }
    rememberDayFileBegun();
    shipCopiesOfTheDay(previousLogFileNameFull);
    return RC_OK;
}

// The pass thread runs on one stack mapped once and handed to every pass
// thread in turn (a pass starts only after the previous one was joined). A
// stack that the thread library allocates itself is released page by page
// when its thread ends (madvise), so every pass would fault its stack in
// again; this one keeps the pages a pass touched, and its cost is paid once.
// It is as large as the thread library's default (the stack limit, 8 MiB
// when unlimited), with a guard page below it as the library's own stacks
// have. Only touched pages take memory. Without it (mapping failed) passes
// get the library's default stack.
static pthread_attr_t passThreadAttributes;
static pthread_attr_t* passThreadAttributesInUse = nullptr;
static bool passStackTried = false;

static size_t passStackSize() {
    size_t size = 8u << 20;
    rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur >= static_cast<rlim_t>(PTHREAD_STACK_MIN))
        size = static_cast<size_t>(limit.rlim_cur);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

static pthread_attr_t* passThreadAttributesOnce() {
    if (passStackTried) return passThreadAttributesInUse;
    passStackTried = true;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = passStackSize();
    void* mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    if (mprotect(mapping, page, PROT_NONE) != 0 || pthread_attr_init(&passThreadAttributes) != 0) {
        munmap(mapping, size + page);
        return nullptr;
    }
    if (pthread_attr_setstack(&passThreadAttributes, static_cast<char*>(mapping) + page, size) != 0) {
        pthread_attr_destroy(&passThreadAttributes);
        munmap(mapping, size + page);
        return nullptr;
    }
    passThreadAttributesInUse = &passThreadAttributes;
    return passThreadAttributesInUse;
}

static PassThreadStart startPassThread = pthread_create;

void setPassThreadStartForTests(PassThreadStart start) { startPassThread = start ? start : pthread_create; }

static void runOnePass() {
    hasThreadCompleted.store(0);
    int code = startPassThread(&my_measurements, passThreadAttributesOnce(), takeMeasurementsThread, nullptr);
    if (code != 0) {
        SCHEDULER_ERROR(formatText("Return code from pthread_create() is %d\n", code));
        hasThreadCompleted.store(1);
        // The head job is still due and the loop tries again: a pause, not a
        // spin at full CPU while threads cannot be made.
        sleepWholeSeconds(1);
        return;
    }
    code = pthread_join(my_measurements, nullptr);
    if (code != 0) {
        SCHEDULER_ERROR(formatText("Return code from pthread_join() is %d\n", code));
        // That thread may still run on the kept stack: later passes get stacks of their own.
        passThreadAttributesInUse = nullptr;
    }
}

RC performMeasurements() {
    numberOfMeasurementsTaken = numberOfMeasurements == 0 ? -1 : 0;
    while (!empty() && numberOfMeasurementsTaken < numberOfMeasurements) {
        topJob = top();
        if (topJob->period <= 0) {
            runOnePass();
            continue;
        }
        int period = topJob->period;
        sleepWholeSeconds(period);
        RC result = decrmentPeriods(queue, period);
        if (result != RC_OK) {
            ERROR_LINE("Couldn't Decrement periods.");
            return result;
        }
        if (!isCurrentQuarlaneLogFileNameShort(previousLogFileName) && rollOverToNewDay() != RC_OK) return RC_ERROR;
    }
    return RC_OK;
}
