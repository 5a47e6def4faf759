// libFuzzer entry point of fuzzQlfContinuation (scripts/fuzz.sh builds it with clang).
#include <cstdlib>

#include "harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (fuzzQlfContinuation(data, size) != 0) std::abort();
    return 0;
}
