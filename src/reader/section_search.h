// Searches inside the loaded section: the bucket-first search of a plain
// seek, and the floor and ceiling of a target that the seek modes build on.
// Only complete entries are searched, so the cursor always lands on a real
// entry while a writer is between writes or when counts in a damaged file
// disagree.
#pragma once

#include <cstdint>

#include "core/format.h"
#include "core/handle.h"

namespace vz {

// The coarse records of the loaded section that own complete entries, with
// each one's run of fine records clipped to the complete ones.
struct SearchableCoarse {
  uint32_t count = 0;
  uint32_t index[format::kMaxCoarse];
  uint32_t first[format::kMaxCoarse];
  uint32_t last[format::kMaxCoarse];
};

SearchableCoarse CollectSearchable(const VZMpegSystemIndex &handle);

// One complete entry of the loaded section: its place among the searchable
// coarse records and its fine index.
struct EntryRef {
  uint32_t slot;
  uint32_t fine;
};

// Puts the cursor on the entry.
void PlaceCursor(VZMpegSystemIndex *handle, const SearchableCoarse &coarse, EntryRef entry);

// Relative PTS of the entry.
uint64_t RelativePtsOf(const VZMpegSystemIndex &handle, const SearchableCoarse &coarse,
                       EntryRef entry);

EntryRef FirstEntry(const SearchableCoarse &coarse);
EntryRef LastEntry(const SearchableCoarse &coarse);

// Nearest bucket first, then the nearest entry in it (a plain seek).
// REQUIRES: coarse.count > 0.
void PlaceNearestInBucket(VZMpegSystemIndex *handle, const SearchableCoarse &coarse,
                          uint64_t relative_target);

// What the entries of a section whose PTS ascend hold around a target.
struct Bracket {
  bool has_floor = false;  // floor: the last entry at or before the target
  EntryRef floor = {};
  bool has_ceiling = false;  // ceiling: the first entry at or after the target
  EntryRef ceiling = {};
};

// REQUIRES: coarse.count > 0.
Bracket BracketTarget(const VZMpegSystemIndex &handle, const SearchableCoarse &coarse,
                      uint64_t relative_target);

// The last entry holding the same relative PTS as `entry` (equal PTS may
// repeat; the later of equally near entries wins).
EntryRef LastWithSamePts(const VZMpegSystemIndex &handle, const SearchableCoarse &coarse,
                         EntryRef entry);

// Within one section: the entry a seek mode lands on, the first or last
// entry when the target lies beyond the section's ends.
EntryRef ChooseByMode(const VZMpegSystemIndex &handle, const SearchableCoarse &coarse,
                      uint64_t relative_target, uint32_t mode);

}  // namespace vz
