/*
 * Finds entries by relative PTS in the coarse and fine records already loaded into the handle.
 * CollectSearchable runs first; the searches work on its result, whose indexes refer to the loaded
 * section and so hold only until another is loaded. A plain seek then goes through
 * PlaceNearestInBucket, which writes the cursor itself, while the seek modes get an entry back and
 * hand it to PlaceCursor. Neither path sets the cursor's section; the caller does.
 */
#include "reader/section_search.h"

#include "reader/tables.h"
#include "vz_mpeg_system_index.h"

namespace vz {
namespace {

using namespace format;

uint32_t Distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// The halving search both levels of a plain seek share: lo ends at the first
// element not below the target; an exact match is reported through *exact.
template <typename ValueAt>
uint32_t HalvingSearch(uint32_t lo, uint32_t n, uint32_t target, ValueAt value_at, bool *exact,
                       uint32_t *match) {
  *exact = false;
  while (n > 0) {
    const uint32_t half = n / 2;
    const uint32_t mid = lo + half;
    const uint32_t value = value_at(mid);
    if (value < target) {
      // The next window is half entries long. With n = 5 two entries follow mid, so mid is
      // dropped; with n = 4 only one does, so mid stays in to fill the window.
      lo = (n % 2 == 1) ? mid + 1 : mid;
    } else if (value == target) {
      *exact = true;
      *match = mid;
      // Among equal values the match is whichever one was probed first, not necessarily the first
      // or last of them.
      return lo;
    }
    if (half == 0) {
      break;
    }
    n = half;
  }
  return lo;
}

void SearchFine(VZMpegSystemIndex *handle, uint32_t first, uint32_t last, uint32_t offset) {
  const auto offset_at = [handle](uint32_t i) { return FineOffsetAt(*handle, i); };
  bool exact = false;
  uint32_t match = 0;
  uint32_t lo = HalvingSearch(first, last - first + 1, offset, offset_at, &exact, &match);
  if (exact) {
    handle->reader.cursor.fine = static_cast<int32_t>(match);
    return;
  }
  // Every offset is below the target, so lo is one past the run.
  if (lo > last) {
    lo = last;
  }
  const uint32_t d = Distance(offset, offset_at(lo));
  uint32_t c = (lo < last && offset_at(lo + 1) - offset < d) ? lo + 1 : lo;
  // The strict comparison leaves a tie with the later entry: for offsets 10 and 20, a target of 15
  // stays on 20 and 14 steps back to 10.
  if (c > first && offset - offset_at(c - 1) < d) {
    c -= 1;
  }
  handle->reader.cursor.fine = static_cast<int32_t>(c);
}

uint64_t RelativePtsAt(const VZMpegSystemIndex &handle, const SearchableCoarse &coarse,
                       uint32_t slot, uint32_t fine) {
  return RelativePts(handle.reader.loaded.coarse[coarse.index[slot]].key, 0) +
         FineOffsetAt(handle, fine);
}

// The first entry for which `holds` is true, where it is false for a prefix
// of the entries and true from there on.
template <typename Holds>
bool FirstWhere(const VZMpegSystemIndex &handle, const SearchableCoarse &coarse, Holds holds,
                EntryRef *found) {
  // One probe per bucket is enough: if its last entry fails, so do all entries before it.
  for (uint32_t k = 0; k < coarse.count; ++k) {
    if (!holds(RelativePtsAt(handle, coarse, k, coarse.last[k]))) {
      continue;
    }
    uint32_t lo = coarse.first[k];
    uint32_t hi = coarse.last[k];
    // holds is true at hi throughout, so the loop closes on the first such entry. For entries 4 to
    // 7, true from 6 on: mid 5 moves lo to 6, then mid 6 moves hi to 6.
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (holds(RelativePtsAt(handle, coarse, k, mid))) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    *found = {k, lo};
    return true;
  }
  return false;
}

bool Previous(const SearchableCoarse &coarse, EntryRef entry, EntryRef *previous) {
  if (entry.fine > coarse.first[entry.slot]) {
    *previous = {entry.slot, entry.fine - 1};
    return true;
  }
  // Stepping back over a bucket boundary goes through the slots, because buckets without complete
  // entries have none. The very first entry has no predecessor, and *previous is then left
  // untouched.
  if (entry.slot == 0) {
    return false;
  }
  *previous = {entry.slot - 1, coarse.last[entry.slot - 1]};
  return true;
}

}  // namespace

SearchableCoarse CollectSearchable(const VZMpegSystemIndex &handle) {
  SearchableCoarse found;
  const uint32_t complete = CompleteFineCount(handle);
  for (uint32_t c = 0; c < handle.reader.loaded.coarse_loaded; ++c) {
    const CoarseEntry &coarse = handle.reader.loaded.coarse[c];
    // Added in 64 bits so that a large first_fine plus fine_count cannot wrap past the clip below.
    const uint64_t end = uint64_t{coarse.first_fine} + coarse.fine_count;
    const uint32_t clipped = static_cast<uint32_t>(end < complete ? end : complete);
    // Also keeps clipped - 1 from wrapping. A bucket with first_fine 8 and fine_count 4 yields 8
    // to 9 when 10 records are complete, and is skipped when only 8 are.
    if (coarse.first_fine < clipped) {
      found.index[found.count] = c;
      found.first[found.count] = coarse.first_fine;
      found.last[found.count] = clipped - 1;
      found.count += 1;
    }
  }
  return found;
}

void PlaceCursor(VZMpegSystemIndex *handle, const SearchableCoarse &coarse, EntryRef entry) {
  handle->reader.cursor.coarse = static_cast<int32_t>(coarse.index[entry.slot]);
  handle->reader.cursor.fine = static_cast<int32_t>(entry.fine);
}

uint64_t RelativePtsOf(const VZMpegSystemIndex &handle, const SearchableCoarse &coarse,
                       EntryRef entry) {
  return RelativePtsAt(handle, coarse, entry.slot, entry.fine);
}

EntryRef FirstEntry(const SearchableCoarse &coarse) { return {0, coarse.first[0]}; }

// Needs count > 0; otherwise count - 1 wraps.
EntryRef LastEntry(const SearchableCoarse &coarse) {
  return {coarse.count - 1, coarse.last[coarse.count - 1]};
}

void PlaceNearestInBucket(VZMpegSystemIndex *handle, const SearchableCoarse &coarse,
                          uint64_t relative_target) {
  const uint32_t key = CoarseKey(relative_target);
  const uint32_t n = coarse.count;
  const auto key_at = [&](uint32_t i) { return handle->reader.loaded.coarse[coarse.index[i]].key; };
  bool exact = false;
  uint32_t e = 0;
  uint32_t lo = HalvingSearch(0, n, key, key_at, &exact, &e);
  if (!exact) {
    if (lo == n) {
      lo = n - 1;
    }
    const uint32_t d = Distance(key, key_at(lo));
    if (lo < n - 1 && key_at(lo + 1) - key < d) {
      e = lo + 1;
    } else if (lo > 0 && key - key_at(lo - 1) < d) {
      e = lo - 1;
    } else {
      e = lo;
    }
    // If the keys do not ascend, the halving search can miss an equal key that the neighbour check
    // then finds, so equality is tested again.
    exact = key_at(e) == key;
  }
  handle->reader.cursor.coarse = static_cast<int32_t>(coarse.index[e]);
  // Only this bucket's entries are compared, even if one in the next bucket lies closer to the
  // target.
  if (exact) {
    SearchFine(handle, coarse.first[e], coarse.last[e], FineOffset(relative_target));
  } else {
    // Nearest bucket: its first entry when it lies after the target, its last otherwise.
    const bool after = key < key_at(e);
    handle->reader.cursor.fine = static_cast<int32_t>(after ? coarse.first[e] : coarse.last[e]);
  }
}

Bracket BracketTarget(const VZMpegSystemIndex &handle, const SearchableCoarse &coarse,
                      uint64_t relative_target) {
  Bracket bracket;
  bracket.has_ceiling = FirstWhere(
      handle, coarse, [&](uint64_t rel) { return rel >= relative_target; }, &bracket.ceiling);
  // The floor is the entry just before the first one above the target, so it is the last of equal
  // PTS. For 10, 20, 20, 30 and target 20 the ceiling is the first 20 and the floor the second.
  EntryRef above = {};
  if (FirstWhere(
          handle, coarse, [&](uint64_t rel) { return rel > relative_target; }, &above)) {
    bracket.has_floor = Previous(coarse, above, &bracket.floor);
  } else {
    bracket.has_floor = true;
    bracket.floor = LastEntry(coarse);
  }
  return bracket;
}

EntryRef LastWithSamePts(const VZMpegSystemIndex &handle, const SearchableCoarse &coarse,
                         EntryRef entry) {
  const uint64_t pts = RelativePtsOf(handle, coarse, entry);
  EntryRef above = {};
  if (!FirstWhere(
          handle, coarse, [&](uint64_t rel) { return rel > pts; }, &above)) {
    return LastEntry(coarse);
  }
  EntryRef last = entry;
  return Previous(coarse, above, &last) ? last : entry;
}

EntryRef ChooseByMode(const VZMpegSystemIndex &handle, const SearchableCoarse &coarse,
                      uint64_t relative_target, uint32_t mode) {
  const Bracket bracket = BracketTarget(handle, coarse, relative_target);
  if (mode == VZ_SEEK_BEFORE) {
    return bracket.has_floor ? bracket.floor : FirstEntry(coarse);
  }
  if (mode == VZ_SEEK_AFTER) {
    return bracket.has_ceiling ? bracket.ceiling : LastEntry(coarse);
  }
  // With nothing at or after the target, nothing is above it either, so BracketTarget has set the
  // floor to the last entry.
  if (!bracket.has_ceiling) {
    return bracket.floor;
  }
  const EntryRef ceiling = LastWithSamePts(handle, coarse, bracket.ceiling);
  if (!bracket.has_floor) {
    return ceiling;
  }
  // Neither difference can wrap, since the floor is at or before the target and the ceiling at or
  // after it. Equal distances go to the ceiling: between 10 and 20, target 15 lands on 20.
  const uint64_t below = relative_target - RelativePtsOf(handle, coarse, bracket.floor);
  const uint64_t above = RelativePtsOf(handle, coarse, ceiling) - relative_target;
  // An exact floor is already the last entry at the target.
  return below != 0 && above <= below ? ceiling : bracket.floor;
}

}  // namespace vz
