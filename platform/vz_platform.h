/*
 * vz_platform.h - the host platform functions the index library calls.
 *
 * The library never touches files, memory or strings on its own: it calls
 * these functions, which the host process defines (libvzmpegindex.so leaves
 * them undefined). Hosts without a platform of their own link our POSIX
 * implementation, libvzplatform.
 *
 * What the library relies on:
 *   VZOpenFile      mode 0: an existing file, for reading; mode 1: a file for
 *                   writing that starts empty at position 0. 0 on failure.
 *                   Mode 1 is only ever asked by a writer of the index, so
 *                   it is where a platform keeps a second writer off a file
 *                   (docs/calling-order.md); ours takes a lock there.
 *   VZCloseFile     no result.
 *   VZReadFile      a status; on VZ_OK *count holds the bytes moved, fewer
 *                   than size only at the end of the file.
 *   VZWriteFile     a status; on VZ_OK *count holds the bytes moved.
 *   VZSeekFile      origin 0 counts from the start, 2 from the end (offset 0).
 *   VZFlushFile     makes written data durable; no result.
 *   VZGetCurrentPositionOfFile  a status and the current position.
 *   VZMalloc/VZFree memory or null / release. VZMemset fills memory.
 *   VZasciiLength   characters before the terminating NUL.
 *   VZNCopyAscii    destination holds the first n characters, NUL-terminated.
 *   VZAppendAscii   source appended to destination.
 */
#ifndef VZ_PLATFORM_H
#define VZ_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* VZStatus, VZFile and the status codes, shared with vz_mpeg_system_index.h. */
#include "vz_status.h"

#define VZ_OPEN_READ 0u  /* existing file, read-only */
#define VZ_OPEN_WRITE 1u /* create or truncate, for writing (the index's writer) */

#define VZ_SEEK_START 0u
#define VZ_SEEK_END 2u

VZFile VZOpenFile(const char *name, uint32_t mode);
void VZCloseFile(VZFile file);
VZStatus VZReadFile(VZFile file, void *buffer, uint32_t size, uint32_t *count);
VZStatus VZWriteFile(VZFile file, const void *buffer, uint32_t size, uint32_t *count);
VZStatus VZSeekFile(VZFile file, uint64_t offset, uint32_t origin);
void VZFlushFile(VZFile file);
VZStatus VZGetCurrentPositionOfFile(VZFile file, uint64_t *position);

void *VZMalloc(size_t size);
void VZFree(void *pointer);
void VZMemset(void *pointer, uint8_t value, size_t size);

uint32_t VZasciiLength(const char *string);
void VZNCopyAscii(char *destination, const char *source, uint32_t n);
void VZAppendAscii(char *destination, const char *source);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VZ_PLATFORM_H */
