#include "RocketRAID.h"
#include "daemon.h"
#include "processend.h"
#include "shipping.h"

int main(int argc, char** argv) {
    int status = runDaemon(argc, argv);
    // The RAID monitor thread is never joined and may be inside a notification
    // right now, and a run that ends on an error leaves the shipping thread
    // where it is: end the process without destroying the globals they use.
    if (isRocketRAIDMonitorRunning() || isShippingEnabled()) endProcessWithoutDestructors(status);
    return status;
}
