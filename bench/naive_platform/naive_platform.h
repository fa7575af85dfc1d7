/*
 * naive_platform.h - a host platform of the simplest kind, for benchmarks
 * only: every file call of the platform is exactly one system call (open,
 * close, read, write, lseek, fdatasync), with no buffering and no caching,
 * as a host that writes its own platform in an afternoon has it. It counts
 * its calls, so a benchmark can print the platform calls an operation costs.
 * Not shipped.
 */
#ifndef VZ_NAIVE_PLATFORM_H
#define VZ_NAIVE_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VZNaiveCounts {
  uint64_t opens;
  uint64_t closes;
  uint64_t reads;
  uint64_t writes;
  uint64_t seeks;
  uint64_t flushes;
  uint64_t positions;
  uint64_t bytes_read;
} VZNaiveCounts;

/* The calls made since the process started. */
VZNaiveCounts VZNaiveGetCounts(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VZ_NAIVE_PLATFORM_H */
