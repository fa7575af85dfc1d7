/*
 * Converts index entries and times between their stored form and text or JSON. EntryJson and
 * EntryLine both split the tag with DecodeTag and count time with EntryMs, so the two outputs
 * agree on an entry. FormatMs and ParseTimeMs are the two directions for clock times, and neither
 * keeps state.
 */
#include "entry_format.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "tag.h"
#include "ts_constants.h"

namespace vz::tool {
namespace {

constexpr uint64_t kMsPerSecond = 1000;
constexpr uint64_t kSecondsPerMinute = 60;
constexpr uint64_t kMinutesPerHour = 60;
constexpr uint64_t kMsPerMinute = kMsPerSecond * kSecondsPerMinute;
constexpr uint64_t kMsPerHour = kMsPerMinute * kMinutesPerHour;

// Signed: a picture may be presented before the stream's first entry.
int64_t EntryMs(const VZMpegSystemIndexEntry &entry, uint64_t origin_relative) {
  // The unsigned difference wraps and the cast makes it negative: 900 with an origin of 1800 gives
  // -900 ticks. The divisor is cast as well, or the division would turn unsigned again.
  return static_cast<int64_t>(entry.relative_pts - origin_relative) /
         static_cast<int64_t>(ts::kPtsTicksPerMs);
}

std::string FormatSignedMs(int64_t ms) {
  // Negated as unsigned, so even the lowest int64_t has a magnitude; -1500 becomes 1500 and prints
  // as "-0:00:01.500".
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
  return flags.empty() ? "-" : flags;
}

// Digits only, as a number; nullopt for anything else or overflow.
std::optional<uint64_t> ParseDigits(const std::string &text) {
  // One below the tenth of the maximum, so that value * 10 + 9 cannot wrap; the price is that a
  // few numbers right at the limit are refused too.
  constexpr uint64_t kMaxBeforeDigit = UINT64_MAX / 10 - 1;
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > kMaxBeforeDigit) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::string FormatMs(uint64_t ms) {
  char text[48];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64,
                ms / kMsPerHour, ms / kMsPerMinute % kMinutesPerHour,
                ms / kMsPerSecond % kSecondsPerMinute, ms % kMsPerSecond);
  return text;
}

std::optional<uint64_t> ParseTimeMs(const std::string &text) {
  constexpr size_t kMaxFields = 3;  // hours, minutes, seconds
  constexpr size_t kMaxFractionDigits = 3;
  std::string whole = text;
  uint64_t fraction_ms = 0;
  if (const size_t dot = text.find('.'); dot != std::string::npos) {
    whole = text.substr(0, dot);
    std::string fraction = text.substr(dot + 1);
    // Digits beyond the milliseconds are refused, not rounded.
    if (fraction.empty() || fraction.size() > kMaxFractionDigits) return std::nullopt;
    // Padded on the right, since the digits are a fraction: "5" becomes "500", which is 500 ms and
    // not 5.
    fraction.resize(kMaxFractionDigits, '0');
    const std::optional<uint64_t> value = ParseDigits(fraction);
    if (!value) return std::nullopt;
    fraction_ms = *value;
  }
  std::vector<uint64_t> fields;
  size_t start = 0;
  while (true) {
    const size_t colon = whole.find(':', start);
    // Without a further colon the count is huge and substr stops at the end of the text. An empty
    // field, as in "1::2" or ".5", fails in ParseDigits.
    const std::optional<uint64_t> value = ParseDigits(whole.substr(start, colon - start));
    if (!value) return std::nullopt;
    fields.push_back(*value);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (fields.size() > kMaxFields) return std::nullopt;
  for (size_t i = 1; i < fields.size(); ++i) {
    // The first field is exempt, so "90:00" is accepted as ninety minutes.
    if (fields[i] >= kSecondsPerMinute) return std::nullopt;  // minutes and seconds below 60
  }
  uint64_t seconds = 0;
  // Each step moves the earlier fields up by a factor of 60: "1:02:03" runs through 1, 62 and 3723
  // seconds.
  for (const uint64_t field : fields) seconds = seconds * kSecondsPerMinute + field;
  return seconds * kMsPerSecond + fraction_ms;
}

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
  // The column widths must stay equal to those in EntryLine; the ten of the tag are "0x" and eight
  // hex digits.
  char text[160];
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
