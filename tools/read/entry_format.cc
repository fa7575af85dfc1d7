/*
 * Renders an index entry as a JSON object or as a row of text columns. Both forms unpack the tag
 * with DecodeTag and take their time from EntryMs, counted from an origin the caller passes, so
 * one origin must serve a whole listing. JSON keeps the time as a signed number of milliseconds,
 * while the row spells it out.
 */
#include "read/entry_format.h"

#include <cinttypes>
#include <cstdio>

#include "common/time_text.h"
#include "indexing/tag.h"
#include "ts/ts_constants.h"

namespace vz::tool {
namespace {

// Signed: a picture may be presented before the stream's first entry.
int64_t EntryMs(const VZMpegSystemIndexEntry &entry, uint64_t origin_relative) {
  // The unsigned difference wraps when the entry precedes the origin, and the cast makes it
  // negative: 9000 - 18000 gives -9000 ticks, or -100 ms at 90 ticks each. The divisor is cast as
  // well, since an unsigned 64-bit one would turn the quotient huge.
  return static_cast<int64_t>(entry.relative_pts - origin_relative) /
         static_cast<int64_t>(ts::kPtsTicksPerMs);
}

std::string FormatSignedMs(int64_t ms) {
  // Negating as unsigned also holds for the lowest int64_t, whose magnitude has no signed form.
  const uint64_t magnitude = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  std::string text = FormatMs(magnitude);
  if (ms < 0) {
    text.insert(text.begin(), '-');
  }
  return text;
}

std::string Flags(const TagFields &fields) {
  std::string flags;
  auto add = [&flags](bool set, const char *name) {
    if (!set) return;
    if (!flags.empty()) flags += ',';
    flags += name;
  };
  add(fields.new_section, "new-section");
  add(fields.random_access_indicator, "rai");
  add(fields.damaged, "damaged");
  // The dash keeps the last column filled for an entry without flags.
  return flags.empty() ? "-" : flags;
}

}  // namespace

nlohmann::json EntryJson(const VZMpegSystemIndexEntry &entry, uint64_t origin_relative) {
  const TagFields fields = DecodeTag(entry.tag);
  return {{"pts", entry.pts},
          {"relative_pts", entry.relative_pts},
          {"position", entry.position},
          {"tag", entry.tag},
          {"time_ms", EntryMs(entry, origin_relative)},
          {"picture", ts::PictureTypeName(fields.picture)},
          {"random_access", (entry.tag & kTagRandomAccessBit) != 0},
          {"rap_kind", ts::RapKindName(fields.rap)},
          {"new_section", fields.new_section},
          {"random_access_indicator", fields.random_access_indicator},
          {"damaged", fields.damaged},
          {"codec", ts::CodecName(fields.codec)},
          {"packets", fields.packets}};
}

std::string EntryHeaderLine() {
  char text[160];
  // The widths repeat those in EntryLine and must change with them; the tag takes 10, for "0x" and
  // eight hex digits.
  std::snprintf(text, sizeof text, "%12s %14s %14s %12s %10s %3s %-15s %7s %s", "pts",
                "relative_pts", "time", "position", "tag", "pic", "rap", "packets", "flags");
  return text;
}

std::string EntryLine(const VZMpegSystemIndexEntry &entry, uint64_t origin_relative) {
  const TagFields fields = DecodeTag(entry.tag);
  char text[256];
  std::snprintf(text, sizeof text,
                "%12" PRIu64 " %14" PRIu64 " %14s %12" PRIu64 " 0x%08X %3s %-15s %7u %s", entry.pts,
                entry.relative_pts, FormatSignedMs(EntryMs(entry, origin_relative)).c_str(),
                entry.position, entry.tag, ts::PictureTypeName(fields.picture),
                ts::RapKindName(fields.rap), fields.packets, Flags(fields).c_str());
  return text;
}

}  // namespace vz::tool
