#include "daemons/RocketRAID.h"
#include "daemons/daemon.h"
#include "daemons/shipping.h"
#include "utilities/processend.h"

int main(int argc, char** argv) {
    int status = runDaemon(argc, argv);
    // The RAID monitor thread is never joined and may be inside a notification
    // right now, and a run that ends on an error leaves the shipping thread
    // where it is: end the process without destroying the globals they use.
    if (isRocketRAIDMonitorRunning() || isShippingEnabled()) endProcessWithoutDestructors(status);
    return status;
}
