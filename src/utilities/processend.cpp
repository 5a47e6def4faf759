/*
 * Flushes stdio itself, since _Exit need not write out buffered output.
 */
#include "utilities/processend.h"

#include <cstdio>
#include <cstdlib>

void endProcessWithoutDestructors(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}
