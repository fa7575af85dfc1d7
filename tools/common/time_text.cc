#include "common/time_text.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <vector>

namespace vz::tool {
namespace {

constexpr uint64_t kMsPerSecond = 1000;
constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kUsPerSecond = kUsPerMs * kMsPerSecond;
constexpr uint64_t kSecondsPerMinute = 60;
constexpr uint64_t kMinutesPerHour = 60;
constexpr uint64_t kMsPerMinute = kMsPerSecond * kSecondsPerMinute;
constexpr uint64_t kMsPerHour = kMsPerMinute * kMinutesPerHour;
// Keeps a time in 90 kHz ticks, and sums of such times, far from overflow.
constexpr uint64_t kMaxUs = (uint64_t{1} << 50) * kUsPerMs;

// Digits only, as a number; nullopt for anything else or above kMaxUs.
std::optional<uint64_t> ParseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > kMaxUs) return std::nullopt;
  }
  return value;
}

// whole * unit_us plus the fraction's digits in units of unit_us, in
// microseconds; digits below a microsecond are dropped.
std::optional<uint64_t> ToUs(uint64_t whole, std::string_view fraction, uint64_t unit_us) {
  if (whole > kMaxUs / unit_us) return std::nullopt;
  uint64_t us = whole * unit_us;
  uint64_t scale = unit_us;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    scale /= 10;
    us += static_cast<uint64_t>(c - '0') * scale;
  }
  return us;
}

// "[HH:]MM:SS" as seconds: minutes and seconds below 60 after the first field.
std::optional<uint64_t> ParseClockSeconds(std::string_view whole) {
  constexpr size_t kMaxFields = 3;  // hours, minutes, seconds
  std::vector<uint64_t> fields;
  while (true) {
    const size_t colon = whole.find(':');
    const std::optional<uint64_t> value = ParseDigits(whole.substr(0, colon));
    if (!value) return std::nullopt;
    if (!fields.empty() && *value >= kSecondsPerMinute) return std::nullopt;
    fields.push_back(*value);
    if (colon == std::string_view::npos) break;
    whole.remove_prefix(colon + 1);
  }
  if (fields.size() > kMaxFields) return std::nullopt;
  uint64_t seconds = 0;
  for (const uint64_t field : fields) {
    if (seconds > kMaxUs / kSecondsPerMinute) return std::nullopt;
    seconds = seconds * kSecondsPerMinute + field;
  }
  return seconds;
}

// The unit suffix of "S[.m...]" in microseconds, removed from text; 0 for
// an unknown suffix.
uint64_t TakeUnit(std::string_view &text) {
  const std::pair<std::string_view, uint64_t> units[] = {
      {"ms", kUsPerMs}, {"us", 1}, {"s", kUsPerSecond}};
  for (const auto &[suffix, us] : units) {
    if (text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
      text.remove_suffix(suffix.size());
      return us;
    }
  }
  const char last = text.empty() ? '0' : text.back();
  return last >= '0' && last <= '9' ? kUsPerSecond : 0;
}

}  // namespace

std::string FormatMs(uint64_t ms) {
  char text[48];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64,
                ms / kMsPerHour, ms / kMsPerMinute % kMinutesPerHour,
                ms / kMsPerSecond % kSecondsPerMinute, ms % kMsPerSecond);
  return text;
}

std::optional<uint64_t> ParseTimeMs(const std::string &given) {
  std::string_view text = given;
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const bool clock = text.find(':') != std::string_view::npos;
  const uint64_t unit_us = clock ? kUsPerSecond : TakeUnit(text);
  if (unit_us == 0) return std::nullopt;
  std::string_view whole = text;
  std::string_view fraction;
  if (const size_t dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    if (fraction.empty()) return std::nullopt;
  }
  const std::optional<uint64_t> units = clock ? ParseClockSeconds(whole) : ParseDigits(whole);
  if (!units) return std::nullopt;
  const std::optional<uint64_t> us = ToUs(*units, fraction, unit_us);
  if (!us || *us >= kMaxUs) return std::nullopt;
  // A cut or a seek has nothing before the start; "-0" is the start.
  if (negative && *us / kUsPerMs != 0) return std::nullopt;
  return *us / kUsPerMs;
}

}  // namespace vz::tool
