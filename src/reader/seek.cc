// Seeking by PTS: choose candidate sections by PTS range, then two binary
// searches inside a section (coarse keys, then fine offsets).
#include "core/clock.h"
#include "core/file_io.h"
#include "core/format.h"
#include "core/handle.h"
#include "core/status.h"
#include "reader/section_search.h"
#include "reader/tables.h"

namespace {

using namespace vz::format;

constexpr uint64_t kRelativeBit = uint64_t{1} << 63;

// Not a public mode: a plain seek, nearest bucket first.
constexpr uint32_t kModeBucket = 0;

bool IsSeekMode(uint32_t mode) {
  return mode == VZ_SEEK_NEAREST || mode == VZ_SEEK_BEFORE || mode == VZ_SEEK_AFTER;
}

// Loads a section for searching. *empty is set when it holds no complete
// entry after all.
vz::Load LoadSearchable(VZMpegSystemIndex *handle, uint32_t section, vz::SearchableCoarse *coarse,
                        bool *empty) {
  *empty = false;
  handle->reader.cursor.section = static_cast<int32_t>(section);
  const vz::Load load = vz::LoadSection(handle, section);
  if (load.recreated()) {
    return load;
  }
  if (load.status() != VZ_OK) {
    return VZ_ERROR;
  }
  *coarse = vz::CollectSearchable(*handle);
  if (coarse->count == 0) {
    if (vz::SectionCameUpShort(*handle)) {
      return VZ_ERROR;  // not empty: its records could not be read
    }
    *empty = true;
  }
  return VZ_OK;
}

// Places the cursor in one section, by the plain rule or by a mode.
vz::Load FindInSection(VZMpegSystemIndex *handle, uint64_t relative_target, uint32_t section,
                       uint32_t mode, bool *empty) {
  vz::SearchableCoarse coarse;
  VZ_RETURN_IF_NOT_OK(LoadSearchable(handle, section, &coarse, empty));
  if (*empty) {
    return VZ_OK;
  }
  if (mode == kModeBucket) {
    vz::PlaceNearestInBucket(handle, coarse, relative_target);
  } else {
    vz::PlaceCursor(handle, coarse, vz::ChooseByMode(*handle, coarse, relative_target, mode));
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
  for (uint32_t s = 0; s < handle.reader.table.total; ++s) {
    if (!excluded[s] && vz::SectionClaimsEntries(handle.reader.table.sections[s])) {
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
    return handle.reader.table.sections[eligible.section[j]];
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

// How far the entry under the cursor lies from a position hint, and whether
// beyond it (the entries of later candidates lie further still).
uint64_t HintDistance(const VZMpegSystemIndex &handle, uint64_t hint_position, bool *beyond) {
  const uint64_t position =
      vz::FineAt(handle, static_cast<uint32_t>(handle.reader.cursor.fine)).position;
  *beyond = hint_position < position;
  return hint_position > position ? hint_position - position : position - hint_position;
}

// Evaluates the candidates; with a position hint the one whose entry lies
// nearest the hint wins. *empty names a candidate that turned out to hold no
// complete entry, so the caller can choose again without it.
vz::Load EvaluateCandidates(VZMpegSystemIndex *handle, const Candidates &candidates,
                            uint64_t target, bool relative, uint64_t hint_position, uint32_t mode,
                            int64_t *empty) {
  *empty = -1;
  uint32_t best = candidates.section[0];
  uint64_t best_distance = ~uint64_t{0};
  uint32_t searched = candidates.section[0];
  for (uint32_t i = 0; i < candidates.count; ++i) {
    const uint32_t s = candidates.section[i];
    searched = s;
    const uint64_t base = relative ? 0 : handle->reader.table.sections[s].base;
    bool is_empty = false;
    VZ_RETURN_IF_NOT_OK(FindInSection(handle, target - base, s, mode, &is_empty));
    if (is_empty) {
      *empty = s;
      return VZ_OK;
    }
    if (hint_position == 0) {
      return VZ_OK;
    }
    bool beyond = false;
    const uint64_t distance = HintDistance(*handle, hint_position, &beyond);
    if (distance < best_distance) {
      best = s;
      best_distance = distance;
    }
    if (beyond) {
      break;
    }
  }
  if (best == searched) {
    return VZ_OK;  // the cursor is already where the search put it
  }
  const uint64_t base = relative ? 0 : handle->reader.table.sections[best].base;
  bool is_empty = false;
  VZ_RETURN_IF_NOT_OK(FindInSection(handle, target - base, best, mode, &is_empty));
  return is_empty ? VZ_ERROR : VZ_OK;
}

// The best entry one side of the target found so far: its section and
// relative PTS.
struct Side {
  bool found = false;
  uint32_t section = 0;
  uint64_t pts = 0;
};

enum class Pick { kFloor, kCeilingFirst, kCeilingLast, kFirst, kLast };

// Puts the cursor on the picked entry of one section; reuses its records
// when this seek has just loaded them.
vz::Load PlacePick(VZMpegSystemIndex *handle, uint32_t section, Pick pick, uint64_t target,
                   bool loaded, int64_t *empty) {
  vz::SearchableCoarse coarse;
  bool is_empty = false;
  if (loaded && handle->reader.loaded.section == static_cast<int32_t>(section)) {
    handle->reader.cursor.section = static_cast<int32_t>(section);
    coarse = vz::CollectSearchable(*handle);
    is_empty = coarse.count == 0;
  } else {
    VZ_RETURN_IF_NOT_OK(LoadSearchable(handle, section, &coarse, &is_empty));
  }
  if (is_empty) {
    *empty = section;
    return VZ_OK;
  }
  const vz::Bracket bracket = vz::BracketTarget(*handle, coarse, target);
  vz::EntryRef entry = vz::FirstEntry(coarse);
  switch (pick) {
    case Pick::kFloor:
      entry = bracket.has_floor ? bracket.floor : vz::FirstEntry(coarse);
      break;
    case Pick::kCeilingFirst:
      entry = bracket.has_ceiling ? bracket.ceiling : vz::LastEntry(coarse);
      break;
    case Pick::kCeilingLast:
      entry = vz::LastWithSamePts(*handle, coarse,
                                  bracket.has_ceiling ? bracket.ceiling : vz::LastEntry(coarse));
      break;
    case Pick::kFirst:
      break;
    case Pick::kLast:
      entry = vz::LastEntry(coarse);
      break;
  }
  vz::PlaceCursor(handle, coarse, entry);
  return VZ_OK;
}

// On the relative timeline a mode looks at the whole stream. A section that
// lies wholly below or above the target offers its last or first entry,
// known from its record; only a section whose range holds the target is
// searched. Ties: the later of equally near entries, the last of entries at
// or before, the first of entries at or after.
vz::Load SeekWholeStream(VZMpegSystemIndex *handle, const Eligible &eligible, uint64_t target,
                         uint32_t mode, int64_t *empty) {
  *empty = -1;
  Side floor;
  Side ceiling_first;
  Side ceiling_last;
  const auto offer_floor = [&](uint32_t s, uint64_t pts) {
    if (!floor.found || pts >= floor.pts) {
      floor = {true, s, pts};
    }
  };
  const auto offer_ceiling = [&](uint32_t s, uint64_t pts) {
    if (!ceiling_first.found || pts < ceiling_first.pts) {
      ceiling_first = {true, s, pts};
    }
    if (!ceiling_last.found || pts <= ceiling_last.pts) {
      ceiling_last = {true, s, pts};
    }
  };
  int64_t searched = -1;
  for (uint32_t j = 0; j < eligible.count; ++j) {
    const uint32_t s = eligible.section[j];
    const vz::SectionEntry &section = handle->reader.table.sections[s];
    if (section.last < target) {
      offer_floor(s, section.last);
      continue;
    }
    if (section.start > target) {
      offer_ceiling(s, section.start);
      continue;
    }
    vz::SearchableCoarse coarse;
    bool is_empty = false;
    VZ_RETURN_IF_NOT_OK(LoadSearchable(handle, s, &coarse, &is_empty));
    if (is_empty) {
      *empty = s;
      return VZ_OK;
    }
    searched = s;
    const vz::Bracket bracket = vz::BracketTarget(*handle, coarse, target);
    if (bracket.has_floor) {
      offer_floor(s, vz::RelativePtsOf(*handle, coarse, bracket.floor));
    }
    if (bracket.has_ceiling) {
      offer_ceiling(s, vz::RelativePtsOf(*handle, coarse, bracket.ceiling));
    }
  }
  Pick pick = Pick::kFloor;
  uint32_t section = floor.section;
  if (mode == VZ_SEEK_BEFORE) {
    if (!floor.found) {
      pick = Pick::kFirst;
      section = eligible.section[0];
    }
  } else if (mode == VZ_SEEK_AFTER) {
    pick = ceiling_first.found ? Pick::kCeilingFirst : Pick::kLast;
    section = ceiling_first.found ? ceiling_first.section : eligible.section[eligible.count - 1];
  } else if (!floor.found || ceiling_last.found) {
    const uint64_t below = floor.found ? target - floor.pts : ~uint64_t{0};
    const uint64_t above = ceiling_last.pts - target;
    const bool both_exact = below == 0 && above == 0;
    const bool ceiling_wins =
        both_exact ? ceiling_last.section > floor.section : below != 0 && above <= below;
    if (ceiling_wins) {
      pick = Pick::kCeilingLast;
      section = ceiling_last.section;
    }
  }
  return PlacePick(handle, section, pick, target, searched == static_cast<int64_t>(section), empty);
}

// A maximal run of consecutive eligible sections that share one base: one
// continuous timeline, on which absolute PTS ascend.
struct Stretch {
  uint32_t first = 0;  // into Eligible
  uint32_t count = 0;
  uint64_t base = 0;
  uint64_t start = 0;  // absolute PTS of its first and last entries
  uint64_t end = 0;
};

struct Stretches {
  uint32_t count = 0;
  Stretch stretch[kMaxSections];
};

Stretches CollectStretches(const VZMpegSystemIndex &handle, const Eligible &eligible) {
  Stretches out;
  for (uint32_t j = 0; j < eligible.count; ++j) {
    const vz::SectionEntry &section = handle.reader.table.sections[eligible.section[j]];
    if (out.count == 0 || out.stretch[out.count - 1].base != section.base) {
      out.stretch[out.count++] = {j, 0, section.base, section.base + section.start, 0};
    }
    Stretch &stretch = out.stretch[out.count - 1];
    stretch.count += 1;
    stretch.end = section.base + section.last;
  }
  return out;
}

Eligible SectionsOf(const Eligible &eligible, const Stretch &stretch) {
  Eligible out;
  for (uint32_t j = 0; j < stretch.count; ++j) {
    out.section[out.count++] = eligible.section[stretch.first + j];
  }
  return out;
}

// On the absolute timeline a mode looks at the stretch that holds the target
// (between its first and last entries), chosen among several as a plain seek
// chooses a section: the first, or with a position hint the one whose entry
// lies nearest it. Where none holds it, BEFORE takes the nearest stretch
// ending below the target, AFTER the nearest starting above it, NEAREST the
// nearer of the two (the one above on a tie); only when there is none on the
// mode's side does the cursor go to the first or last entry.
vz::Load SeekStretches(VZMpegSystemIndex *handle, const Eligible &eligible, uint64_t target,
                       uint64_t hint_position, uint32_t mode, int64_t *empty) {
  *empty = -1;
  const Stretches stretches = CollectStretches(*handle, eligible);
  int64_t best = -1;
  uint64_t best_distance = ~uint64_t{0};
  int64_t placed = -1;
  for (uint32_t k = 0; k < stretches.count; ++k) {
    const Stretch &stretch = stretches.stretch[k];
    if (target < stretch.start || target > stretch.end) {
      continue;
    }
    VZ_RETURN_IF_NOT_OK(
        SeekWholeStream(handle, SectionsOf(eligible, stretch), target - stretch.base, mode, empty));
    if (*empty >= 0) {
      return VZ_OK;
    }
    placed = k;
    if (hint_position == 0) {
      return VZ_OK;
    }
    bool beyond = false;
    const uint64_t distance = HintDistance(*handle, hint_position, &beyond);
    if (distance < best_distance) {
      best = k;
      best_distance = distance;
    }
    if (beyond) {
      break;
    }
  }
  if (best >= 0) {
    if (best == placed) {
      return VZ_OK;  // the cursor is already where the search put it
    }
    const Stretch &stretch = stretches.stretch[best];
    return SeekWholeStream(handle, SectionsOf(eligible, stretch), target - stretch.base, mode,
                           empty);
  }
  // Nearest below: the latest end, the later stretch on a tie; nearest
  // above: the earliest start, the earlier stretch on a tie.
  int64_t below = -1;
  int64_t above = -1;
  for (uint32_t k = 0; k < stretches.count; ++k) {
    const Stretch &stretch = stretches.stretch[k];
    if (stretch.end < target && (below < 0 || stretch.end >= stretches.stretch[below].end)) {
      below = k;
    }
    if (stretch.start > target && (above < 0 || stretch.start < stretches.stretch[above].start)) {
      above = k;
    }
  }
  // No stretch on the mode's side: the first entry of all for BEFORE, the
  // last for AFTER, as a seek beyond the ends does.
  if (mode == VZ_SEEK_BEFORE && below < 0) {
    return SeekWholeStream(handle, SectionsOf(eligible, stretches.stretch[0]), 0, VZ_SEEK_AFTER,
                           empty);
  }
  if (mode == VZ_SEEK_AFTER && above < 0) {
    return SeekWholeStream(handle, SectionsOf(eligible, stretches.stretch[stretches.count - 1]),
                           ~uint64_t{0}, VZ_SEEK_BEFORE, empty);
  }
  const bool take_above =
      mode == VZ_SEEK_AFTER ||
      (mode == VZ_SEEK_NEAREST &&
       (below < 0 || (above >= 0 && stretches.stretch[above].start - target <=
                                        target - stretches.stretch[below].end)));
  // The whole stretch lies above or below the target: the mode lands on its
  // first entry or its last.
  const Stretch &chosen = stretches.stretch[take_above ? above : below];
  return SeekWholeStream(handle, SectionsOf(eligible, chosen), take_above ? 0 : ~uint64_t{0}, mode,
                         empty);
}

// With from_first_entry the target counts from the first entry's place on
// the relative timeline (its PTS minus the first section's base).
vz::Load SeekOnce(VZMpegSystemIndex *handle, uint64_t target, uint64_t hint, bool from_first_entry,
                  uint32_t mode) {
  const bool relative = (hint & kRelativeBit) != 0;
  const uint64_t hint_position = hint & ~kRelativeBit;
  if (handle->reader.selection.restarted != 0) {
    bool found = false;
    VZ_RETURN_IF_ERROR(vz::RereadSelectedStream(handle, &found));
    if (!found) {
      return VZ_ERROR;  // the new file has no record of the stream yet
    }
  }
  VZ_RETURN_IF_NOT_OK(vz::ReadSectionTable(handle, 0));
  if (from_first_entry) {
    target += handle->streams[handle->reader.selection.stream].first_pts -
              handle->reader.table.sections[0].base;
  }
  const vz::Cursor saved = handle->reader.cursor;
  bool excluded[kMaxSections];
  for (bool &flag : excluded) {
    flag = false;
  }
  vz::Load status = VZ_OK;
  // Each round either settles or excludes one more section.
  for (;;) {
    const Eligible eligible = CollectEligible(*handle, excluded);
    int64_t empty = -1;
    if (mode != kModeBucket && eligible.count > 0) {
      status = relative ? SeekWholeStream(handle, eligible, target, mode, &empty)
                        : SeekStretches(handle, eligible, target, hint_position, mode, &empty);
      if (!status.ok() || empty < 0) {
        break;
      }
      excluded[empty] = true;
      continue;
    }
    Candidates candidates;
    if (eligible.count > 0) {
      candidates = ChooseCandidates(*handle, eligible, target, relative);
    }
    if (candidates.count == 0) {
      handle->reader.cursor = saved;
      status = VZ_ERROR;
      break;
    }
    status = EvaluateCandidates(handle, candidates, target, relative, hint_position, mode, &empty);
    if (!status.ok() || empty < 0) {
      break;
    }
    excluded[empty] = true;
  }
  if (status.recreated()) {
    return status;
  }
  // End on the current section's latest records, also after a failed search.
  if (handle->reader.cursor.section >= 0) {
    const auto current = static_cast<uint32_t>(handle->reader.cursor.section);
    VZ_RETURN_IF_NOT_OK(status.ok() ? vz::RefreshSection(handle, current, false)
                                    : vz::LoadSection(handle, current));
  }
  return status;
}

// A seek that finds the index re-created under the reader starts afresh on
// the new file.
VZStatus Seek(VZMpegSystemIndex *handle, uint64_t target, uint64_t hint, bool from_first_entry,
              uint32_t mode) {
  const vz::Load first = SeekOnce(handle, target, hint, from_first_entry, mode);
  if (!first.recreated()) {
    return first.status();
  }
  VZ_RETURN_IF_ERROR(vz::RestartOnNewFile(handle));
  const vz::Load again = SeekOnce(handle, target, hint, from_first_entry, mode);
  if (!again.recreated()) {
    return again.status();
  }
  // Re-created once more while it was read: nothing found holds; the next
  // call starts on the newest file.
  VZ_RETURN_IF_ERROR(vz::RestartOnNewFile(handle));
  return VZ_ERROR;
}

VZStatus CheckSelected(const VZMpegSystemIndex *handle) {
  if (handle == nullptr) {
    return VZ_INVALID_POINTER;
  }
  return handle->state == vz::kStateSelected ? VZ_OK : VZ_ERROR;
}

// Milliseconds count from the first entry on the relative timeline.
uint64_t MsToTicks(uint64_t ms) { return vz::clock::TicksFromMs(ms); }

}  // namespace

extern "C" VZStatus VZMpegSystemIndex_seek(VZMpegSystemIndex *handle, uint64_t target_pts,
                                           uint64_t hint) {
  VZ_RETURN_IF_ERROR(CheckSelected(handle));
  return Seek(handle, target_pts, hint, false, kModeBucket);
}

extern "C" VZStatus VZMpegSystemIndex_seek_ms(VZMpegSystemIndex *handle, uint64_t ms) {
  VZ_RETURN_IF_ERROR(CheckSelected(handle));
  return Seek(handle, MsToTicks(ms), kRelativeBit, true, kModeBucket);
}

extern "C" VZStatus VZMpegSystemIndex_seek_with_mode(VZMpegSystemIndex *handle, uint64_t target_pts,
                                                     uint64_t hint, uint32_t mode) {
  VZ_RETURN_IF_ERROR(CheckSelected(handle));
  if (!IsSeekMode(mode)) {
    return VZ_ERROR;
  }
  return Seek(handle, target_pts, hint, false, mode);
}

extern "C" VZStatus VZMpegSystemIndex_seek_ms_with_mode(VZMpegSystemIndex *handle, uint64_t ms,
                                                        uint32_t mode) {
  VZ_RETURN_IF_ERROR(CheckSelected(handle));
  if (!IsSeekMode(mode)) {
    return VZ_ERROR;
  }
  return Seek(handle, MsToTicks(ms), kRelativeBit, true, mode);
}
