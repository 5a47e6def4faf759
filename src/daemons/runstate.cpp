/*
 * Gives the state shared by start-up and the passes its storage and its first values.
 */
#include "daemons/runstate.h"

std::string previousLogFileNameFull;
std::string previousLogFileName;
int measurementFlags = 0;
float totalCPU = 0;
long long totalRAM = 0;
long long previousPageFaults = 0;
long long* previousDataBus = nullptr;
std::string* previousDataBusDeviceNames = nullptr;
int previousDataBusNum = 0;
NetworkInterfaceInformation previousNetworkInterfaceInformation;
std::string* totalDataBus = nullptr;
std::string* totalNetwork = nullptr;
int totalNetworkNum = 0;
long long currentDate = 0;
long long timestamp = 0;
long long thresholdTimestamp = 0;

int numberOfMeasurementsTaken = 0;
Job* topJob = nullptr;
// Starts at 1 because no pass is running yet; runOnePass sets 0 before it starts a thread.
std::atomic<int> hasThreadCompleted{1};
