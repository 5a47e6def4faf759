#include <cstdio>
#include <cstdlib>

#include "RocketRAID.h"
#include "daemon.h"

int main(int argc, char** argv) {
    int status = runDaemon(argc, argv);
    // The RAID monitor thread is never joined and may be inside a notification
    // right now: end the process without destroying the globals it uses.
    if (isRocketRAIDMonitorRunning()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
