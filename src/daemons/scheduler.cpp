#include <time.h>

#include <cerrno>
#include <cstdio>

#include "client.h"
#include "daemon.h"
#include "errorline.h"
#include "logger.h"
#include "queue.h"
#include "settings.h"
#include "utils.h"

int numberOfMeasurementsTaken = 0;
Job* topJob = nullptr;
pthread_t my_measurements;
std::atomic<int> hasThreadCompleted{1};

static void sleepWholeSeconds(int seconds) {
    timespec left = {seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static RC rollOverToNewDay() {
    if (closeJSONCompliantQLFLogFile(previousLogFileNameFull) != RC_OK) {
        ERROR_LINE("Couldn't close JSON Compliant log file");
        return RC_ERROR;
    }
    if (sendQLFLogFile(&my_sender, &serverhostname, &serverportnum, &previousLogFileNameFull, &previousLogFileName,
                       false) != RC_OK) {
        ERROR_LINE("Sending QLF Log File");
        return RC_ERROR;
    }
    referToLatestReadingsForHeader();
    currentDate = getCurrentQuarlaneLogFileDate();
    quarlaneMachineID = getQuarlaneMachineID();
    if (verboseOutput) std::printf("Rolling over log file.\n");
    if (logHeaderOfLatestReadings() != RC_OK) {
        ERROR_LINE("Couldn't Log Header to QLF Log File");
        return RC_ERROR;
    }
    thresholdTimestamp = getCurrentTimestamp();
    if (logThresholdSettings() != RC_OK) {
        ERROR_LINE("Couldn't Log Thresholds to QLF Log File");
        return RC_ERROR;
    }
    previousLogFileNameFull = getQuarlaneLogFileName();
    previousLogFileName = getQuarlaneLogFileNameShort();
    return RC_OK;
}

static void runOnePass() {
    hasThreadCompleted.store(0);
    int code = pthread_create(&my_measurements, nullptr, takeMeasurementsThread, nullptr);
    if (code != 0) {
        ERROR_LINE(formatText("Return code from pthread_create() is %d\n", code));
        hasThreadCompleted.store(1);
        return;
    }
    code = pthread_join(my_measurements, nullptr);
    if (code != 0) ERROR_LINE(formatText("Return code from pthread_join() is %d\n", code));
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
        if (previousLogFileName != getQuarlaneLogFileNameShort() && rollOverToNewDay() != RC_OK) return RC_ERROR;
    }
    return RC_OK;
}
