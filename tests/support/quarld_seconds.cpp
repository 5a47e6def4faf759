// quarld whose --ship-every counts seconds instead of minutes and whose
// retry pauses are a second or two, so that a test sees many partial copies
// and retries within a short run. Otherwise the daemon itself.
#include "daemons/RocketRAID.h"
#include "daemons/daemon.h"
#include "daemons/shipping.h"
#include "utilities/processend.h"

int main(int argc, char** argv) {
    int status = runDaemon(argc, argv, {.retryFirstSeconds = 1, .retryMaxSeconds = 2, .minuteSeconds = 1});
    if (isRocketRAIDMonitorRunning() || isShippingEnabled()) endProcessWithoutDestructors(status);
    return status;
}
