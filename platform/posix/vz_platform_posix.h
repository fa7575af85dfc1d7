/*
 * vz_platform_posix.h - what our POSIX platform (libvzplatform) adds to
 * vz_platform.h: its own statuses and two diagnostics.
 *
 * Behaviour of the platform functions in this implementation:
 *   Open       only regular files (symbolic links to them included). A FIFO,
 *              socket, device or directory is refused at once (0, with
 *              VZPosixLastError ENXIO, or EISDIR for a directory); nothing
 *              blocks. Mode 1 (a writer) takes an exclusive lock on the file
 *              before emptying it; while another handle holds that lock, in
 *              this process or another, the open fails with EWOULDBLOCK and
 *              leaves the file as it is. The lock ends when the handle is
 *              closed or the process ends (a child made by fork shares it
 *              until it exits or execs). It is a flock(2) lock on the open
 *              file: advisory, so only writers that lock are kept out; on NFS
 *              Linux maps it to a whole-file fcntl lock, which keeps out other
 *              processes but not a second open in the same one. Mode 0 (a
 *              reader) takes no lock and is never held up by one.
 *   Handles    non-zero 32-bit values; a closed handle stays invalid for a
 *              long while (the low 16 bits pick a slot, the high 16 bits count
 *              the slot's reuses). At most 65535 files are open at once.
 *   Position   kept in the process, per handle. A seek from the start makes no
 *              system call; a seek from the end asks the file's size.
 *   Reads      of less than 4 KiB are served from a 4 KiB buffer per handle,
 *              filled at the current position; larger ones go straight into
 *              the caller's buffer. Every seek and every write empties the
 *              buffer, so a seek makes bytes another handle or process wrote
 *              before it visible.
 *   Writes     go straight to the file, none held back in the process.
 *   Flush      fdatasync on a handle opened for writing; nothing otherwise.
 *   VZMalloc   VZMalloc(0) returns a unique pointer, to be given to VZFree.
 *   Strings    a null pointer counts as an empty string; a null destination
 *              is left alone.
 *   On failure a read or write reports in *count the bytes moved before the
 *   failure, and the position has advanced by those.
 *
 * All functions may be called from any thread; calls on one handle are
 * serialised.
 */
#ifndef VZ_PLATFORM_POSIX_H
#define VZ_PLATFORM_POSIX_H

#include <stdint.h>

#include "vz_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses of this platform, beside VZ_OK; distinct from the library's. */
#define VZ_POSIX_STATUS_BASE 2000
#define VZ_POSIX_BAD_HANDLE 2001   /* 0, a closed handle, or one never issued */
#define VZ_POSIX_BAD_ORIGIN 2002   /* seek origin neither 0 nor 2 */
#define VZ_POSIX_BAD_OFFSET 2003   /* seek target beyond the largest file offset */
#define VZ_POSIX_NOT_WRITABLE 2004 /* write on a handle opened with mode 0 */
#define VZ_POSIX_BAD_ARGUMENT 2005 /* null buffer (with size > 0), count or position */
#define VZ_POSIX_IO_ERROR 2006     /* a system call failed: see VZPosixLastError */

/* System calls this platform has made so far in the process, all threads
 * (open, close, pread, pwrite, fstat, fcntl, flock, ftruncate, fdatasync;
 * retries included). */
uint64_t VZPosixSystemCallCount(void);

/* The errno of the calling thread's last failed platform call: that of the
 * failed system call; for an open refused by the platform EINVAL (null name,
 * unknown mode), ENXIO or EISDIR (not a regular file), EWOULDBLOCK (another
 * writer holds the file), EMFILE (all 65535 handles in use) or ENOMEM; 0 for
 * any other failure that involved no system call. Successful calls leave it
 * alone. */
int VZPosixLastError(void);

/* Takes the writers' lock of an existing regular file, as VZOpenFile with
 * mode 1 does, but leaves the file's bytes alone: the handle reads (writes
 * get VZ_POSIX_NOT_WRITABLE) and holds the lock until VZCloseFile. For a tool
 * that replaces the file by renaming another over it, and keeps writers off
 * the old one meanwhile. 0 on failure, with VZPosixLastError ENOENT (no such
 * file), EWOULDBLOCK (a writer holds it), or as for VZOpenFile. */
VZFile VZPosixHoldWriterLock(const char *name);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VZ_PLATFORM_POSIX_H */
