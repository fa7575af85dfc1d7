/*
 * Implements the platform layer directly on POSIX calls, with no buffering, so that each file
 * operation costs one system call. The file functions raise their counter before the call, so
 * failed calls count too, and VZNaiveGetCounts hands out a copy from which callers take
 * differences. Reads and writes work at the descriptor's own position, which VZSeekFile moves.
 */
#include "naive_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vz_platform.h"

namespace {

// Benchmarks run single-threaded; plain counters suffice.
VZNaiveCounts g_counts = {};

// Undoes the shift by one made in VZOpenFile.
int Descriptor(VZFile file) { return static_cast<int>(file) - 1; }

}  // namespace

extern "C" {

VZNaiveCounts VZNaiveGetCounts(void) { return g_counts; }

VZFile VZOpenFile(const char *name, uint32_t mode) {
  ++g_counts.opens;
  const int flags = mode == VZ_OPEN_WRITE ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY;
  const int fd = open(name, flags | O_CLOEXEC, 0644);
  // Descriptor 0 is valid but handle 0 means failure, so handles are one higher: descriptor 3
  // becomes handle 4.
  return fd < 0 ? 0 : static_cast<VZFile>(fd + 1);
}

void VZCloseFile(VZFile file) {
  ++g_counts.closes;
  close(Descriptor(file));
}

VZStatus VZReadFile(VZFile file, void *buffer, uint32_t size, uint32_t *count) {
  ++g_counts.reads;
  const ssize_t moved = read(Descriptor(file), buffer, size);
  if (moved < 0) {
    return VZ_ERROR;
  }
  // Adds what was really moved, which at the end of the file can be less than size.
  g_counts.bytes_read += static_cast<uint64_t>(moved);
  *count = static_cast<uint32_t>(moved);
  return VZ_OK;
}

VZStatus VZWriteFile(VZFile file, const void *buffer, uint32_t size, uint32_t *count) {
  ++g_counts.writes;
  const ssize_t moved = write(Descriptor(file), buffer, size);
  if (moved < 0) {
    return VZ_ERROR;
  }
  *count = static_cast<uint32_t>(moved);
  return VZ_OK;
}

VZStatus VZSeekFile(VZFile file, uint64_t offset, uint32_t origin) {
  ++g_counts.seeks;
  const int whence = origin == VZ_SEEK_END ? SEEK_END : SEEK_SET;
  return lseek(Descriptor(file), static_cast<off_t>(offset), whence) < 0 ? VZ_ERROR : VZ_OK;
}

void VZFlushFile(VZFile file) {
  ++g_counts.flushes;
  fdatasync(Descriptor(file));
}

VZStatus VZGetCurrentPositionOfFile(VZFile file, uint64_t *position) {
  ++g_counts.positions;
  const off_t at = lseek(Descriptor(file), 0, SEEK_CUR);
  if (at < 0) {
    return VZ_ERROR;
  }
  *position = static_cast<uint64_t>(at);
  return VZ_OK;
}

void *VZMalloc(size_t size) { return std::malloc(size); }
void VZFree(void *pointer) { std::free(pointer); }
void VZMemset(void *pointer, uint8_t value, size_t size) { std::memset(pointer, value, size); }

uint32_t VZasciiLength(const char *string) { return static_cast<uint32_t>(std::strlen(string)); }

void VZNCopyAscii(char *destination, const char *source, uint32_t n) {
  uint32_t i = 0;
  for (; i < n && source[i] != '\0'; ++i) {
    destination[i] = source[i];
  }
  // The terminator comes on top of the n characters, so destination needs up to n + 1 bytes: n = 3
  // turns "abcd" into "abc" plus a zero.
  destination[i] = '\0';
}

void VZAppendAscii(char *destination, const char *source) { std::strcat(destination, source); }

}  // extern "C"
