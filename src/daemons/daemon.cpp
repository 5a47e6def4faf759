#include "daemon.h"

int runDaemon(int, char**) { return 0; }
