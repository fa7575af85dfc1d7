// Seeking by PTS: choose candidate sections by PTS range, then two binary
// searches inside a section (coarse keys, then fine offsets).
#include "core/file_io.h"
#include "core/format.h"
#include "core/handle.h"
#include "core/status.h"
#include "reader/tables.h"

namespace {

using namespace vz::format;

constexpr uint64_t kRelativeBit = uint64_t{1} << 63;
constexpr uint64_t kTicksPerSecond = 90000;
constexpr uint64_t kMillisecondsPerSecond = 1000;

// The coarse records of the loaded section that own complete entries, with
// each one's run of fine records clipped to the complete ones. Searching only
// these keeps the cursor on a real entry while a writer is between writes or
// when counts in a damaged file disagree.
struct SearchableCoarse {
  uint32_t count = 0;
  uint32_t index[kMaxCoarse];
  uint32_t first[kMaxCoarse];
  uint32_t last[kMaxCoarse];
};

SearchableCoarse CollectSearchable(const VZMpegSystemIndex &handle) {
  SearchableCoarse found;
  const uint32_t complete = vz::CompleteFineCount(handle);
  for (uint32_t c = 0; c < handle.coarse_loaded; ++c) {
    const vz::CoarseEntry &coarse = handle.coarse[c];
    const uint64_t end = uint64_t{coarse.first_fine} + coarse.fine_count;
    const uint32_t clipped = static_cast<uint32_t>(end < complete ? end : complete);
    if (coarse.first_fine < clipped) {
      found.index[found.count] = c;
      found.first[found.count] = coarse.first_fine;
      found.last[found.count] = clipped - 1;
      found.count += 1;
    }
  }
  return found;
}

uint32_t Distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// The halving search both levels share: lo ends at the first element not
// below the target; an exact match is reported through *exact.
template <typename ValueAt>
uint32_t HalvingSearch(uint32_t lo, uint32_t n, uint32_t target, ValueAt value_at, bool *exact,
                       uint32_t *match) {
  *exact = false;
  while (n > 0) {
    const uint32_t half = n / 2;
    const uint32_t mid = lo + half;
    const uint32_t value = value_at(mid);
    if (value < target) {
      lo = (n % 2 == 1) ? mid + 1 : mid;
    } else if (value == target) {
      *exact = true;
      *match = mid;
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
  const auto offset_at = [handle](uint32_t i) { return vz::FineOffsetAt(*handle, i); };
  bool exact = false;
  uint32_t match = 0;
  uint32_t lo = HalvingSearch(first, last - first + 1, offset, offset_at, &exact, &match);
  if (exact) {
    handle->cur_fine = static_cast<int32_t>(match);
    return;
  }
  if (lo > last) {
    lo = last;
  }
  const uint32_t d = Distance(offset, offset_at(lo));
  uint32_t c = (lo < last && offset_at(lo + 1) - offset < d) ? lo + 1 : lo;
  if (c > first && offset - offset_at(c - 1) < d) {
    c -= 1;
  }
  handle->cur_fine = static_cast<int32_t>(c);
}

// Places the cursor in one section. *empty is set when the section holds no
// complete entry after all.
VZStatus FindInSection(VZMpegSystemIndex *handle, uint64_t relative_target, uint32_t section,
                       bool *empty) {
  *empty = false;
  const uint32_t key = CoarseKey(relative_target);
  const uint32_t offset = FineOffset(relative_target);
  handle->cur_section = static_cast<int32_t>(section);
  if (vz::LoadSection(handle, section) != VZ_OK) {
    return VZ_ERROR;
  }
  const SearchableCoarse coarse = CollectSearchable(*handle);
  if (coarse.count == 0) {
    if (vz::SectionCameUpShort(*handle)) {
      return VZ_ERROR;  // not empty: its records could not be read
    }
    *empty = true;
    return VZ_OK;
  }
  const uint32_t n = coarse.count;
  const auto key_at = [&](uint32_t i) { return handle->coarse[coarse.index[i]].key; };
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
    exact = key_at(e) == key;
  }
  handle->cur_coarse = static_cast<int32_t>(coarse.index[e]);
  if (exact) {
    SearchFine(handle, coarse.first[e], coarse.last[e], offset);
  } else {
    // Nearest bucket: its first entry when it lies after the target, its last otherwise.
    const bool after = key < key_at(e);
    handle->cur_fine = static_cast<int32_t>(after ? coarse.first[e] : coarse.last[e]);
  }
  return VZ_OK;
}

// Arrays are filled up to count only.
struct Candidates {
  uint32_t count = 0;
  uint32_t section[kMaxSections];
  void Add(uint32_t s) { section[count++] = s; }
};

// Sections that claim entries, in order; the others cannot hold the cursor.
struct Eligible {
  uint32_t count = 0;
  uint32_t section[kMaxSections];
};

Eligible CollectEligible(const VZMpegSystemIndex &handle, const bool *excluded) {
  Eligible eligible;
  for (uint32_t s = 0; s < handle.section_total; ++s) {
    if (!excluded[s] && vz::SectionClaimsEntries(handle.sections[s])) {
      eligible.section[eligible.count++] = s;
    }
  }
  return eligible;
}

Candidates ChooseCandidates(const VZMpegSystemIndex &handle, const Eligible &eligible,
                            uint64_t target, bool relative) {
  Candidates candidates;
  const uint32_t n = eligible.count;
  const auto at = [&](uint32_t j) -> const vz::SectionEntry & {
    return handle.sections[eligible.section[j]];
  };
  if (relative) {
    for (uint32_t j = 0; j + 1 < n; ++j) {
      if (at(j).last >= target) {
        candidates.Add(eligible.section[j]);
        return candidates;
      }
    }
    candidates.Add(eligible.section[n - 1]);
    return candidates;
  }
  const auto start = [&](uint32_t j) { return at(j).base + at(j).start; };
  const auto end = [&](uint32_t j) { return at(j).base + at(j).last; };
  for (uint32_t j = 0; j < n; ++j) {
    if (j == 0 && target <= start(0)) {
      candidates.Add(eligible.section[0]);
    } else if (j == n - 1 && target > end(n - 1)) {
      candidates.Add(eligible.section[n - 1]);
    } else if (start(j) <= target && target <= end(j)) {
      candidates.Add(eligible.section[j]);
    } else if (j > 0 && end(j - 1) < target && target < start(j)) {
      const bool nearer_previous = target - end(j - 1) < start(j) - target;
      candidates.Add(eligible.section[nearer_previous ? j - 1 : j]);
    }
  }
  return candidates;
}

struct Cursor {
  int32_t section;
  int32_t coarse;
  int32_t fine;
};

// Evaluates the candidates; with a position hint the one whose entry lies
// nearest the hint wins. *empty names a candidate that turned out to hold no
// complete entry, so the caller can choose again without it.
VZStatus EvaluateCandidates(VZMpegSystemIndex *handle, const Candidates &candidates,
                            uint64_t target, bool relative, uint64_t hint_position,
                            int64_t *empty) {
  *empty = -1;
  uint32_t best = candidates.section[0];
  uint64_t best_distance = ~uint64_t{0};
  uint32_t searched = candidates.section[0];
  for (uint32_t i = 0; i < candidates.count; ++i) {
    const uint32_t s = candidates.section[i];
    searched = s;
    const uint64_t base = relative ? 0 : handle->sections[s].base;
    bool is_empty = false;
    VZ_RETURN_IF_ERROR(FindInSection(handle, target - base, s, &is_empty));
    if (is_empty) {
      *empty = s;
      return VZ_OK;
    }
    if (hint_position == 0) {
      return VZ_OK;
    }
    const uint64_t position = vz::FineAt(*handle, static_cast<uint32_t>(handle->cur_fine)).position;
    const uint64_t distance =
        hint_position > position ? hint_position - position : position - hint_position;
    if (distance < best_distance) {
      best = s;
      best_distance = distance;
    }
    if (hint_position < position) {
      break;
    }
  }
  if (best == searched) {
    return VZ_OK;  // the cursor is already where the search put it
  }
  const uint64_t base = relative ? 0 : handle->sections[best].base;
  bool is_empty = false;
  VZ_RETURN_IF_ERROR(FindInSection(handle, target - base, best, &is_empty));
  return is_empty ? VZ_ERROR : VZ_OK;
}

// With from_first_entry the target counts from the first entry's place on
// the relative timeline (its PTS minus the first section's base).
VZStatus Seek(VZMpegSystemIndex *handle, uint64_t target, uint64_t hint, bool from_first_entry) {
  const bool relative = (hint & kRelativeBit) != 0;
  const uint64_t hint_position = hint & ~kRelativeBit;
  VZ_RETURN_IF_ERROR(vz::ReadSectionTable(handle, 0));
  if (from_first_entry) {
    target += handle->streams[handle->selected_stream].first_pts - handle->sections[0].base;
  }
  const Cursor saved = {handle->cur_section, handle->cur_coarse, handle->cur_fine};
  bool excluded[kMaxSections];
  for (bool &flag : excluded) {
    flag = false;
  }
  VZStatus status = VZ_OK;
  // Each round either settles or excludes one more section.
  for (;;) {
    const Eligible eligible = CollectEligible(*handle, excluded);
    Candidates candidates;
    if (eligible.count > 0) {
      candidates = ChooseCandidates(*handle, eligible, target, relative);
    }
    if (candidates.count == 0) {
      handle->cur_section = saved.section;
      handle->cur_coarse = saved.coarse;
      handle->cur_fine = saved.fine;
      status = VZ_ERROR;
      break;
    }
    int64_t empty = -1;
    status = EvaluateCandidates(handle, candidates, target, relative, hint_position, &empty);
    if (status != VZ_OK || empty < 0) {
      break;
    }
    excluded[empty] = true;
  }
  // End on the current section's latest records, also after a failed search.
  if (handle->cur_section >= 0) {
    const auto current = static_cast<uint32_t>(handle->cur_section);
    VZ_RETURN_IF_ERROR(status == VZ_OK ? vz::RefreshSection(handle, current)
                                       : vz::LoadSection(handle, current));
  }
  return status;
}

}  // namespace

extern "C" VZStatus VZMpegSystemIndex_seek(VZMpegSystemIndex *handle, uint64_t target_pts,
                                           uint64_t hint) {
  if (handle == nullptr) {
    return VZ_INVALID_POINTER;
  }
  if (handle->state != vz::kStateSelected) {
    return VZ_ERROR;
  }
  return Seek(handle, target_pts, hint, false);
}

extern "C" VZStatus VZMpegSystemIndex_seek_ms(VZMpegSystemIndex *handle, uint64_t ms) {
  if (handle == nullptr) {
    return VZ_INVALID_POINTER;
  }
  if (handle->state != vz::kStateSelected) {
    return VZ_ERROR;
  }
  // Milliseconds count from the first entry on the relative timeline.
  return Seek(handle, ms * kTicksPerSecond / kMillisecondsPerSecond, kRelativeBit, true);
}
