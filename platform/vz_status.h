/*
 * vz_status.h - the status type, its codes and the platform file type, which
 * the index library (vz_mpeg_system_index.h) and the platform functions
 * (vz_platform.h) share. Both headers include this one; the codes are
 * defined here only.
 *
 * A status is one of the codes below, or a status of the platform passed
 * through unchanged by the library (libvzplatform's are in
 * vz_platform_posix.h). VZMpegSystemIndex_get_status_name names the codes.
 */
#ifndef VZ_STATUS_H
#define VZ_STATUS_H

#include <stdint.h>

/* Hosts that spelled these out themselves before this header existed
 * define VZ_STATUS_TYPES_DEFINED first; theirs are then kept. */
#ifndef VZ_STATUS_TYPES_DEFINED
#define VZ_STATUS_TYPES_DEFINED
/** A status: one of the codes below, or a platform status passed through. */
typedef int32_t VZStatus;

/** A platform file, opaque and non-zero; 0 stands for no file. */
typedef uint32_t VZFile;

#define VZ_OK 6               /* success */
#define VZ_PENDING 7          /* at the end of an index a writer still extends */
#define VZ_ERROR 9            /* wrong state, bad format, no such stream, limit */
#define VZ_INVALID_POINTER 15 /* a required pointer argument is null */
#define VZ_NO_MEMORY 40       /* VZMalloc returned null */
#define VZ_OPEN_FAILED 44     /* VZOpenFile returned 0 */
#define VZ_NO_MORE_ENTRIES                             \
  49 /* before the first entry, or past the last entry \
        of a finished index */
#endif

#endif /* VZ_STATUS_H */
