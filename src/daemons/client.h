#pragma once

#include <pthread.h>

#include <string>

#include "config.h"

extern pthread_t my_sender;

// Compresses the finished log file next to itself and uploads it to the
// collection server on a thread of its own, which it joins. With
// sendImmediately false the thread first waits 1 to 3500 seconds. Always RC_OK.
RC sendQLFLogFile(pthread_t* my_sender, std::string* serverhostname, std::string* serverportnum,
                  std::string* fileNameToSend, std::string* fileNameToSendShort, bool sendImmediately);
