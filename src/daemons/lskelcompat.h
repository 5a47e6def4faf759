#pragma once

// Included by the loaders of the light skeletons (pgfltload.c,
// tasktopload.c) before the generated header.

#include <bpf/skel_internal.h>

// Debian 12's bpftool (7.1) writes loaders for a newer skel_internal.h than
// its libbpf-dev (1.1) has: three calls take one more argument, whether the
// map is mapped into the process, which for the programs' global variables
// it always is. The calls are taken to the older functions here.
static void* prepareMappedData(const void* value, size_t mappedSize, int mapped, size_t valueSize) {
    return mapped ? skel_prep_map_data(value, mappedSize, valueSize) : NULL;
}
static void* finalizeMappedData(__u64* initialValue, size_t mappedSize, int mapped, int flags, int fd) {
    return mapped ? skel_finalize_map_data(initialValue, mappedSize, flags, fd) : NULL;
}
static void freeMappedData(void* data, __u64 address, size_t size, int mapped) {
    if (mapped) skel_free_map_data(data, address, size);
}
#define skel_prep_map_data(value, mappedSize, mapped, valueSize) \
    prepareMappedData(value, mappedSize, mapped, valueSize)
#define skel_finalize_map_data(initialValue, mappedSize, mapped, flags, fd) \
    finalizeMappedData(initialValue, mappedSize, mapped, flags, fd)
#define skel_free_map_data(data, address, size, mapped) freeMappedData(data, address, size, mapped)
