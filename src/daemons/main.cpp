#include "RocketRAID.h"
#include "daemon.h"
#include "processend.h"

int main(int argc, char** argv) {
    int status = runDaemon(argc, argv);
    // The RAID monitor thread is never joined and may be inside a notification
    // right now: end the process without destroying the globals it uses.
    if (isRocketRAIDMonitorRunning()) endProcessWithoutDestructors(status);
    return status;
}
