#pragma once

#include <pthread.h>

#include "config/config.h"

// The main loop: sleeps until the head job of the queue is due, runs a
// measurement pass on a thread of its own and joins it, and rolls the day's
// file over at local midnight.

// The thread of the pass being run (joined at once).
extern pthread_t my_measurements;

// Runs passes until the queue is empty or -i passes were taken. RC_ERROR when
// the periods cannot be decremented or a roll-over fails.
RC performMeasurements();

// For tests only:
// Replaces pthread_create as the start of each pass thread; null restores it.
using PassThreadStart = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void setPassThreadStartForTests(PassThreadStart start);
