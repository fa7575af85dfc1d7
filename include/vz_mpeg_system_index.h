/*
 * vz_mpeg_system_index.h - seek index for MPEG transport-stream recordings.
 *
 * A writer (a recorder) appends one entry per random-access point while the
 * recording grows: the entry's PTS (90 kHz ticks), its byte position in the
 * stream file and a 32-bit tag of the writer's choosing. A reader (a player)
 * opens the index, selects a stream by PID, steps through the entries, follows
 * the index while a writer still extends it, and seeks to the entry nearest a
 * PTS or a time in milliseconds.
 *
 * The library does all file, memory and string work through the host's
 * platform functions (vz_platform.h), which are resolved from the host
 * process. It starts no threads, keeps no global state, and every call
 * returns a status. A handle is used by one thread at a time; a writer
 * handle and any number of reader handles may be open on the same file, in
 * one process or several.
 *
 * Writer calling order:
 *   VZMpegSystemIndex_create (caller's file) or VZMpegSystemIndex_create_file
 *   -> VZMpegSystemIndex_prepare_stream_pid
 *   -> VZMpegSystemIndex_load_partial_index (only after create_file, to keep
 *      the entries of the index that create_file replaced)
 *   -> VZMpegSystemIndex_add_next_entry, repeatedly, with
 *      VZMpegSystemIndex_set_first_last_pts after the first entry (first PTS)
 *      and whenever wished (last PTS); VZMpegSystemIndex_get_pts_base after
 *      a failed add_next_entry
 *   -> VZMpegSystemIndex_close
 *
 * Reader calling order:
 *   VZMpegSystemIndex_load (caller's file) or VZMpegSystemIndex_load_file
 *   -> VZMpegSystemIndex_select_stream_pid
 *   -> get_info, get_current_entry(_extended), get_next_entry,
 *      get_next_entries, get_previous_entry, seek, seek_ms, seek_with_mode,
 *      seek_ms_with_mode in any order
 *   -> VZMpegSystemIndex_close
 *
 * Statuses: every call returns one of the VZ_ codes below, or a status of the
 * platform passed through unchanged. Pointer arguments are checked first
 * (VZ_INVALID_POINTER), the handle's state second (VZ_ERROR).
 */
#ifndef VZ_MPEG_SYSTEM_INDEX_H
#define VZ_MPEG_SYSTEM_INDEX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ------------------------------------------------------------ */
/* The version of this header. A host built against one minor version runs
 * on any later library of the same major version (the SONAME carries the
 * major version); VZMpegSystemIndex_get_version tells the one loaded. */
#define VZ_MPEG_SYSTEM_INDEX_VERSION_MAJOR 1
#define VZ_MPEG_SYSTEM_INDEX_VERSION_MINOR 1
#define VZ_MPEG_SYSTEM_INDEX_VERSION_PATCH 0
/* clang-format off */
#define VZ_MPEG_SYSTEM_INDEX_VERSION_NUMBER (VZ_MPEG_SYSTEM_INDEX_VERSION_MAJOR * 10000 + VZ_MPEG_SYSTEM_INDEX_VERSION_MINOR * 100 + VZ_MPEG_SYSTEM_INDEX_VERSION_PATCH)
/* clang-format on */

#if defined(VZ_MPEG_INDEX_BUILDING) && defined(__GNUC__)
#define VZ_MPEG_INDEX_API __attribute__((visibility("default")))
#else
#define VZ_MPEG_INDEX_API
#endif

/* ---- Status codes and platform file ------------------------------------ */
/* VZStatus, VZFile and the VZ_ codes (VZ_OK, VZ_PENDING, VZ_ERROR,
 * VZ_INVALID_POINTER, VZ_NO_MEMORY, VZ_OPEN_FAILED, VZ_NO_MORE_ENTRIES) are
 * defined in vz_status.h, which vz_platform.h includes too. */
#include "vz_status.h"

/* ---- Records ------------------------------------------------------------ */

/** The opaque handle. One record serves writers and readers. */
typedef struct VZMpegSystemIndex VZMpegSystemIndex;

/** Summary of an index for the selected stream, filled by get_info. */
typedef struct VZMpegSystemIndexInfo {
  uint32_t version;      /* header version as read at load (0 if too short) */
  uint8_t finished;      /* 1 once the writer closed the index, as read at load */
  uint32_t stream_count; /* number of streams in the index, 0 to 32 */
  uint32_t pids[32];     /* their PIDs in table order; the rest untouched */
  uint64_t duration_ms;  /* length of the selected stream, whole seconds, in ms */
  uint64_t first_pts;    /* first PTS of the selected stream, as stored */
  uint64_t last_pts;     /* last PTS of the selected stream, as stored (it is
                            relative to the PTS base in force when stored) */
} VZMpegSystemIndexInfo;

/** One entry, filled by get_current_entry_extended. */
typedef struct VZMpegSystemIndexEntry {
  uint64_t pts;          /* the PTS appended by the writer */
  uint64_t relative_pts; /* pts minus its section's PTS base: the position on
                            the stream's continuous timeline */
  uint64_t position;     /* byte position in the stream file */
  uint32_t tag;          /* the writer's 32-bit value, unchanged */
} VZMpegSystemIndexEntry;

/* ---- Writer ------------------------------------------------------------- */

/**
 * Creates an index on a file the caller opened for writing (empty, at
 * offset 0): writes the header and an empty stream table. Never flushes.
 *   handle_out: receives the new writer handle, only on VZ_OK.
 *   file: the caller's file; it stays the caller's to close after close().
 *   flush_flag: non-zero flushes after every write from prepare_stream_pid on
 *     and is stored in the header.
 * Returns VZ_OK; VZ_INVALID_POINTER (handle_out null or file 0); VZ_ERROR
 * when a write moves fewer bytes than asked; VZ_NO_MEMORY; a platform status.
 * On failure no handle is made (bytes already written stay in the file).
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_create(VZMpegSystemIndex **handle_out, VZFile file,
                                                    uint8_t flush_flag);

/**
 * Creates (or recreates) an index by file name. When a readable index exists
 * under that name, the entries of its first stream are read into memory
 * first; load_partial_index then appends them to the new index. A missing,
 * empty or damaged earlier index means nothing is carried. The handle owns
 * the file and closes it in close().
 * Returns VZ_OK; VZ_INVALID_POINTER; VZ_OPEN_FAILED when the file cannot be
 * created (with libvzplatform also when the name is no regular file, or while
 * another writer, in this process or another, has the index: its file is then
 * left as it is); the status of create. On failure handle_out is left
 * untouched.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_create_file(VZMpegSystemIndex **handle_out,
                                                         const char *index_name,
                                                         uint8_t flush_flag);

/**
 * Adds a stream to the index and makes it the one entries are appended to.
 * Up to 32 streams; each gets its own table of 256 sections.
 * REQUIRES: a writer handle (after create, or after an earlier prepare).
 * Returns VZ_OK; VZ_INVALID_POINTER; VZ_ERROR for a reader handle, a PID
 * already prepared, a 33rd stream, or a write that moved fewer bytes than
 * asked; a platform status.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_prepare_stream_pid(VZMpegSystemIndex *handle,
                                                                uint32_t pid);

/**
 * Appends the entries carried over by create_file to the new index, storing
 * the first PTS along the way, and from then on adds the returned offset
 * (last carried position + 1) to the position of every appended entry.
 * A carried entry that cannot be appended ends the carry quietly.
 *   position_offset_out: receives that offset (0 when nothing was appended).
 * REQUIRES: the writer of create_file, after prepare_stream_pid and before
 * the first add_next_entry.
 * Returns VZ_OK; VZ_INVALID_POINTER; VZ_ERROR when nothing is carried, the
 * first PTS was already stored, or add_next_entry has already been called
 * (calls it refused without writing aside): then nothing changes, neither
 * the index nor position_offset_out.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_load_partial_index(VZMpegSystemIndex *handle,
                                                                uint64_t *position_offset_out);

/**
 * Appends one entry to the stream prepared last. When the call returns, the
 * file describes every entry appended so far (readers following the file see
 * it at once).
 *   pts: the entry's PTS. position: its byte position in the stream file.
 *   tag: stored with the entry and returned unchanged to readers.
 *   base_increment: added to the PTS base before the entry is placed; give
 *     it at a timeline discontinuity (PTS wrap, splice) so that the relative
 *     timeline (pts minus base) stays continuous. 0 when the timeline goes on.
 *     A non-zero increment opens a new section.
 * REQUIRES: a writer handle with a prepared stream.
 * Returns VZ_OK; VZ_INVALID_POINTER; VZ_ERROR for a wrong state, when a new
 * section is needed and all 256 are in use, when pts minus the PTS base (the
 * relative PTS) does not fit in 51 bits, e.g. a PTS below the base (in these
 * cases nothing is written and the increment is not taken), or when a write
 * moved fewer bytes than asked; a platform status (after a failed or short
 * write the increment is taken). Both kinds of failure can give VZ_ERROR:
 * get_pts_base tells them apart. After a failure the writer can go on:
 * entries appended before and after stay exact; only the failed call's own
 * entry may be missing.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_add_next_entry(VZMpegSystemIndex *handle, uint64_t pts,
                                                            uint64_t position, uint32_t tag,
                                                            uint64_t base_increment);

/**
 * Reports the PTS base in force for the stream prepared last: the sum of
 * the base increments that add_next_entry has taken for it (modulo 2^64),
 * after a carry-over starting from the base the carried entries ended with.
 * A recorder tells with it what an add_next_entry that failed did with its
 * base_increment, which the status alone does not say: when the base
 * afterwards equals the base before plus the increment, the increment was
 * taken (a failed or short write: give the next entry base_increment 0, and
 * the section it opened is opened again); when it equals the base before,
 * the entry was refused with nothing written (give the increment again, or
 * leave it out on purpose).
 *   base_out: receives the base.
 * REQUIRES: a writer handle. Writes nothing to the file.
 * Returns VZ_OK; VZ_INVALID_POINTER; VZ_ERROR for a reader handle.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_get_pts_base(VZMpegSystemIndex *handle,
                                                          uint64_t *base_out);

/**
 * Stores the stream's first PTS (is_first non-zero; only the first such call
 * writes) or its last PTS (is_first zero; stored minus the PTS base in force,
 * and after a carry-over never below the last carried PTS). The value not
 * selected by is_first is ignored.
 * REQUIRES: a writer handle with a prepared stream.
 * Returns VZ_OK; VZ_INVALID_POINTER; VZ_ERROR for a wrong state or a short
 * write; a platform status.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_set_first_last_pts(VZMpegSystemIndex *handle,
                                                                uint64_t first_pts,
                                                                uint64_t last_pts,
                                                                uint8_t is_first);

/* ---- Both --------------------------------------------------------------- */

/**
 * Releases a handle. For a writer it first sets the file's finished byte.
 * A file the handle opened by name is closed; a caller's file stays open.
 * Returns VZ_OK (the handle no longer exists); VZ_INVALID_POINTER for null;
 * the platform status of a failed finished-byte write, in which case the
 * handle stays valid and close can be called again.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_close(VZMpegSystemIndex *handle);

/**
 * Derives an index file name from a stream file name: the extension of the
 * last path component is replaced by ".idx" ("/rec/a.ts" -> "/rec/a.idx",
 * "/rec.d/a" -> "/rec.d/a.idx").
 *   index_name: a buffer of at least strlen(stream_name) + 5 bytes.
 * Returns VZ_OK; VZ_INVALID_POINTER when either argument is null.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_get_index_name(const char *stream_name,
                                                            char *index_name);

/**
 * Reports the version of the library actually loaded, which may be later
 * than the VZ_MPEG_SYSTEM_INDEX_VERSION_* of the header the host was built
 * with. Needs no handle and calls no platform function.
 *   major_out, minor_out, patch_out: receive the three numbers.
 * Returns VZ_OK; VZ_INVALID_POINTER when any of the three is null (then none
 * is written).
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_get_version(uint32_t *major_out, uint32_t *minor_out,
                                                         uint32_t *patch_out);

/* ---- Reader ------------------------------------------------------------- */

/**
 * Opens a reader on a file the caller opened for reading. A file too short to
 * hold a whole header still yields a handle (with version 0).
 * Returns VZ_OK; VZ_INVALID_POINTER (handle_out null or file 0); VZ_ERROR for
 * a bad magic number or version (handle_out set to null); VZ_NO_MEMORY
 * (handle_out set to null); a platform status (handle_out set to null).
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_load(VZMpegSystemIndex **handle_out, VZFile file);

/**
 * Opens a reader by file name; the handle owns the file. Readers never wait
 * for a writer.
 * Returns as load, and VZ_OPEN_FAILED when the file cannot be opened (with
 * libvzplatform also when the name is no regular file).
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_load_file(VZMpegSystemIndex **handle_out,
                                                       const char *index_name);

/**
 * Selects a stream by PID (0: the first stream), re-reading the stream table,
 * and puts the cursor before the first entry.
 * REQUIRES: a reader handle.
 * Returns VZ_OK; VZ_INVALID_POINTER; VZ_ERROR for a writer handle or when no
 * stream has the PID; a platform status. A failure leaves the earlier
 * selection and cursor in place.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_select_stream_pid(VZMpegSystemIndex *handle,
                                                               uint32_t pid);

/**
 * Fills info with the summary of the index for the selected stream.
 * REQUIRES: a selected reader.
 * Returns VZ_OK; VZ_INVALID_POINTER; VZ_ERROR; a platform status.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_get_info(VZMpegSystemIndex *handle,
                                                      VZMpegSystemIndexInfo *info);

/**
 * Reports the entry under the cursor.
 * REQUIRES: a selected reader whose cursor names an entry (after a
 * successful step or seek).
 * Returns VZ_OK; VZ_INVALID_POINTER for a null handle or output; VZ_ERROR
 * when the state is wrong or the cursor names no entry (outputs untouched).
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_get_current_entry(VZMpegSystemIndex *handle,
                                                               uint64_t *pts_out,
                                                               uint64_t *position_out,
                                                               uint32_t *tag_out);

/** As get_current_entry, adding the entry's relative PTS. */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_get_current_entry_extended(
    VZMpegSystemIndex *handle, VZMpegSystemIndexEntry *entry);

/**
 * Moves the cursor to the next entry and reports it. Right after selection
 * this is the first entry. At the end it re-reads the index to pick up what
 * a writer has appended since.
 * REQUIRES: a selected reader.
 * Returns VZ_OK; VZ_PENDING at the end of an index still being written (the
 * cursor stays; call again later); VZ_NO_MORE_ENTRIES at the end of a
 * finished index; VZ_ERROR when the stream has no entries yet;
 * VZ_INVALID_POINTER; VZ_NO_MEMORY; a platform status.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_get_next_entry(VZMpegSystemIndex *handle,
                                                            uint64_t *pts_out,
                                                            uint64_t *position_out,
                                                            uint32_t *tag_out);

/**
 * Reads up to capacity entries from the cursor on, as that many calls of
 * get_next_entry would, into entries (with their relative PTS, as
 * get_current_entry_extended gives them), so that a host or a binding walks
 * an index with one call per thousand entries rather than one per entry.
 * The entries and the cursor afterwards are exactly those of the same
 * number of get_next_entry calls; the cursor stays on the last entry filled.
 *   entries: room for capacity records; those past *count_out are untouched.
 *   capacity: the most entries to read; 0 reads none and returns VZ_OK.
 *   count_out: receives how many entries were filled (0 on any failure
 *     before the first).
 * REQUIRES: a selected reader.
 * Returns VZ_OK when capacity entries were filled; otherwise the status of
 * the step that stopped it, as get_next_entry returns it: VZ_PENDING at the
 * end of an index still being written (call again later for more),
 * VZ_NO_MORE_ENTRIES at the end of a finished index, VZ_ERROR (also for a
 * wrong state), VZ_NO_MEMORY or a platform status; the entries filled before
 * it are valid whatever the status. VZ_INVALID_POINTER when handle, entries
 * or count_out is null (nothing is read).
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_get_next_entries(VZMpegSystemIndex *handle,
                                                              VZMpegSystemIndexEntry *entries,
                                                              uint32_t capacity,
                                                              uint32_t *count_out);

/**
 * Moves the cursor to the previous entry and reports it.
 * REQUIRES: a selected reader.
 * Returns VZ_OK; VZ_NO_MORE_ENTRIES at the first entry or right after
 * selection (cursor unchanged); VZ_ERROR; VZ_INVALID_POINTER; VZ_NO_MEMORY;
 * a platform status.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_get_previous_entry(VZMpegSystemIndex *handle,
                                                                uint64_t *pts_out,
                                                                uint64_t *position_out,
                                                                uint32_t *tag_out);

/** Bit 63 of seek's hint: the target is on the relative timeline. */
#define VZ_SEEK_RELATIVE 0x8000000000000000ull

/**
 * Puts the cursor near target_pts in two steps: first the nearest coarse
 * bucket (2^19 ticks of relative PTS, about 5.8 s) of the chosen stretch of
 * the index, then the entry nearest target_pts within that bucket (on equal
 * distance, the one after it). When the target's own bucket holds entries,
 * the cursor stays in it even if an entry of a neighbouring bucket lies
 * nearer: with entries at 500000 and 600000, a seek to 524300 (bucket 1)
 * lands on 600000. When it holds none, the cursor goes to the nearer end of
 * the nearest bucket that does. For the truly nearest entry, or the last
 * entry before or first after the target, use seek_with_mode. Read the entry
 * with get_current_entry.
 *   target_pts: an absolute PTS, or with VZ_SEEK_RELATIVE in hint a PTS on
 *     the relative timeline.
 *   hint: VZ_SEEK_RELATIVE or 0, ORed with a byte position (0 for none). When
 *     after timeline changes several stretches of the index hold the absolute
 *     target, the one whose found entry lies nearest that byte position wins;
 *     without a position, the first. On the relative timeline the stretch is
 *     the first whose relative PTS range reaches the target (else the last).
 * REQUIRES: a selected reader.
 * Returns VZ_OK; VZ_ERROR when the stream has no entries or a section cannot
 * be loaded (cursor unchanged when there is no entry); VZ_INVALID_POINTER;
 * VZ_NO_MEMORY; a platform status.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_seek(VZMpegSystemIndex *handle, uint64_t target_pts,
                                                  uint64_t hint);

/**
 * Seeks as seek does on the relative timeline to ms milliseconds after the
 * stream's first entry (seek_ms 0 lands on the first entry): nearest bucket
 * first, then the nearest entry in it.
 * REQUIRES: a selected reader. Returns as seek.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_seek_ms(VZMpegSystemIndex *handle, uint64_t ms);

/* Modes of seek_with_mode and seek_ms_with_mode. */
#define VZ_SEEK_NEAREST 1 /* the truly nearest entry; on equal distance the later */
#define VZ_SEEK_BEFORE 2  /* the last entry at or before the target */
#define VZ_SEEK_AFTER 3   /* the first entry at or after the target */

/**
 * Puts the cursor on the entry a mode names for target_pts; read it with
 * get_current_entry. VZ_SEEK_BEFORE is what a player needs to decode from a
 * random-access point up to a time.
 *   target_pts, hint: as for seek. On the relative timeline (VZ_SEEK_RELATIVE
 *     in hint) the mode applies to the whole stream.
 *   mode: VZ_SEEK_NEAREST, VZ_SEEK_BEFORE or VZ_SEEK_AFTER. Entries of equal
 *     PTS: BEFORE takes the last of them, AFTER the first, NEAREST the last.
 * On the absolute timeline the index falls into stretches: a stretch is a
 * maximal run of consecutive sections that share one PTS base (one
 * continuous timeline; a base increment starts the next stretch), and within
 * it PTS compare as absolute values.
 *   - Where stretches hold the target (it lies between their first and last
 *     entries' PTS), one is chosen as seek chooses among sections: the first,
 *     or with a byte position in hint the one whose entry lies nearest it.
 *   - Where none holds it, BEFORE takes the nearest stretch that ends below
 *     the target, AFTER the nearest that starts above it, NEAREST the nearer
 *     of those two (the one above on equal distance).
 *   - Within the chosen stretch BEFORE gives the last entry at or before the
 *     target, AFTER the first at or after it, NEAREST the nearest.
 * Only when no entry lies on the mode's side of the target at all does the
 * cursor go to the first entry (BEFORE) or the last (AFTER); VZ_OK is
 * returned then too, as seek does. Examples:
 *   - 200 entries one second apart on one base: BEFORE 93.6 s lands on 93 s,
 *     although 93 s and 94 s lie in different sections.
 *   - Entries at PTS i x 2^19 (i = 0..16): BEFORE 8126564 lands on entry 15.
 *   - An entry at 1000 and one at 1002000 given a base increment of 1000000:
 *     AFTER 1500 lands on 1002000.
 *   - Entries 1000005 and 1000009 after a base increment of 1000000: NEAREST
 *     0 lands on 1000005.
 * REQUIRES: a selected reader.
 * Returns VZ_OK; VZ_ERROR for a mode that is none of the three (cursor
 * unchanged) and as seek; VZ_INVALID_POINTER; VZ_NO_MEMORY; a platform
 * status.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_seek_with_mode(VZMpegSystemIndex *handle,
                                                            uint64_t target_pts, uint64_t hint,
                                                            uint32_t mode);

/**
 * seek_with_mode on the relative timeline, to ms milliseconds after the
 * stream's first entry as seek_ms counts them; the mode applies to the whole
 * stream.
 * REQUIRES: a selected reader. Returns as seek_with_mode.
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_seek_ms_with_mode(VZMpegSystemIndex *handle,
                                                               uint64_t ms, uint32_t mode);

/* ---- Statuses ----------------------------------------------------------- */

/**
 * Names one of the library's status codes: "VZ_OK", "VZ_PENDING",
 * "VZ_ERROR", "VZ_INVALID_POINTER", "VZ_NO_MEMORY", "VZ_OPEN_FAILED" or
 * "VZ_NO_MORE_ENTRIES".
 *   name_out: receives a NUL-terminated string owned by the library, valid
 *     for as long as the library is loaded; untouched on any failure.
 * Needs no handle.
 * Returns VZ_OK; VZ_INVALID_POINTER for a null name_out; VZ_ERROR for any
 * other value (a platform status, for instance).
 */
VZ_MPEG_INDEX_API VZStatus VZMpegSystemIndex_get_status_name(VZStatus status,
                                                             const char **name_out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VZ_MPEG_SYSTEM_INDEX_H */
