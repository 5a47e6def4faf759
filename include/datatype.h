#pragma once

// Fixed-width scalar types of the RocketRAID management interface (hptintf.h).
// The records of that interface are laid out with these types only, so their
// sizes do not depend on the compiler's idea of int or long.

#include <stdint.h>

typedef uint8_t HPT_U8;
typedef uint16_t HPT_U16;
typedef uint32_t HPT_U32;
typedef uint64_t HPT_U64;

// Identifier of a logical device (a disk or an array) on a controller.
typedef HPT_U32 DEVICEID;

// Neither value names a device; both are seen as "no parent array".
#define INVALID_DEVICEID ((DEVICEID)0xFFFFFFFF)
