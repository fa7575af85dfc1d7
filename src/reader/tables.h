// The reader's in-memory tables: one stream's section table and one section's
// coarse and fine records, loaded on demand. Everything read is bounded by
// what was actually loaded, whatever counts the file claims.
#pragma once

#include <cstdint>

#include "core/handle.h"

namespace vz {

// What a loader found: its status, and whether the file is still the one
// the reader has been reading. A kept section, coarse or last fine record
// that differs, a count that went down, or a file shorter than bytes already
// read means the index was re-created under the reader: nothing kept holds
// any more, and the caller must start over on the new file
// (RestartOnNewFile). Returned, not kept in the handle, so that no caller
// goes on with tables of another file by overlooking it.
class [[nodiscard]] Load {
 public:
  // A status alone: the file is the same.
  constexpr Load(VZStatus status) : status_(status) {}  // NOLINT(google-explicit-constructor)
  static constexpr Load Recreated() {
    Load load(VZ_OK);
    load.recreated_ = true;
    return load;
  }
  constexpr VZStatus status() const { return status_; }
  constexpr bool recreated() const { return recreated_; }
  constexpr bool ok() const { return status_ == VZ_OK && !recreated_; }

 private:
  VZStatus status_;
  bool recreated_ = false;
};

// In a function returning Load: returns a failed or re-created outcome.
#define VZ_RETURN_IF_NOT_OK(expr)       \
  do {                                  \
    const ::vz::Load vz_load_ = (expr); \
    if (!vz_load_.ok()) {               \
      return vz_load_;                  \
    }                                   \
  } while (0)

// Reads the selected stream's section records from `from` on, up to the first
// absent one, in one read. Records before `from` keep their values (a
// follower only ever sees the current section and later ones change).
// VZ_ERROR when `from` is 0 and the first record is absent.
Load ReadSectionTable(VZMpegSystemIndex *handle, uint32_t from);

// Loads the coarse and fine records of a section. Records already loaded for
// the same section and still covered by its counts are kept, so that a
// follower re-reads only what the writer has added.
Load LoadSection(VZMpegSystemIndex *handle, uint32_t section);

// After LoadSection: true when the file ended before the records the
// section's counts claim. The section then cannot be passed over as empty:
// its entries may only be missing for now.
bool SectionCameUpShort(const VZMpegSystemIndex &handle);

// LoadSection, skipped when the section's counts have not changed since;
// with `verify` the last kept fine record is then compared with the file.
Load RefreshSection(VZMpegSystemIndex *handle, uint32_t section, bool verify);

// LoadSection for a section whose record was read by an earlier call: the
// record is read again first and compared with the kept one.
Load LoadKeptSection(VZMpegSystemIndex *handle, uint32_t section);

// Compares the last complete fine record kept with the file.
Load VerifyLastFineRecord(VZMpegSystemIndex *handle);

// Drops everything kept and puts the cursor before the first entry, for a
// loader that found the file re-created.
void ForgetTables(VZMpegSystemIndex *handle);

// ForgetTables, then takes the new file's record of the selected stream when
// it has one. Later steps begin at the new file's first entry; while it has
// no section yet, a step reports VZ_PENDING (or VZ_NO_MORE_ENTRIES once it
// is finished) rather than VZ_ERROR.
[[nodiscard]] VZStatus RestartOnNewFile(VZMpegSystemIndex *handle);

// Takes the file's record of the stream the selection asked for, when it has
// one (*found). A new file's first PTS may be stored only after the restart,
// and its record of the stream may come only after other streams' records:
// until then the old record would lead to another stream's sections.
[[nodiscard]] VZStatus RereadSelectedStream(VZMpegSystemIndex *handle, bool *found);

// Entries of the loaded section a reader may report: fine records that were
// read and that both the section's and the last coarse record's counts cover.
// A record the writer has not finished counting is not one of them.
uint32_t CompleteFineCount(const VZMpegSystemIndex &handle);

// True when the section's record claims entries (it may still hold none).
bool SectionClaimsEntries(const SectionEntry &section);

// True when the cursor names a complete entry of the loaded tables.
bool CursorNamesEntry(const VZMpegSystemIndex &handle);

// Keeps `cursor.coarse` on the coarse record that owns `cursor.fine`, skipping
// coarse records without entries.
void SettleCoarseForward(VZMpegSystemIndex *handle);
void SettleCoarseBackward(VZMpegSystemIndex *handle);

// Fine record `fine` of the loaded section, decoded from its bytes.
FineEntry FineAt(const VZMpegSystemIndex &handle, uint32_t fine);
uint32_t FineOffsetAt(const VZMpegSystemIndex &handle, uint32_t fine);

// The base of the selected stream's first section, 0 when there is none yet.
[[nodiscard]] VZStatus ReadFirstSectionBase(VZMpegSystemIndex *handle, uint64_t *base);

}  // namespace vz
