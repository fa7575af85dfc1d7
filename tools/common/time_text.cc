#include "common/time_text.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace vz::tool {
namespace {

constexpr uint64_t kMsPerSecond = 1000;
constexpr uint64_t kSecondsPerMinute = 60;
constexpr uint64_t kMinutesPerHour = 60;
constexpr uint64_t kMsPerMinute = kMsPerSecond * kSecondsPerMinute;
constexpr uint64_t kMsPerHour = kMsPerMinute * kMinutesPerHour;

// Digits only, as a number; nullopt for anything else or overflow.
std::optional<uint64_t> ParseDigits(const std::string &text) {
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
    if (fraction.empty() || fraction.size() > kMaxFractionDigits) return std::nullopt;
    fraction.resize(kMaxFractionDigits, '0');
    const std::optional<uint64_t> value = ParseDigits(fraction);
    if (!value) return std::nullopt;
    fraction_ms = *value;
  }
  std::vector<uint64_t> fields;
  size_t start = 0;
  while (true) {
    const size_t colon = whole.find(':', start);
    const std::optional<uint64_t> value = ParseDigits(whole.substr(start, colon - start));
    if (!value) return std::nullopt;
    fields.push_back(*value);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (fields.size() > kMaxFields) return std::nullopt;
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i] >= kSecondsPerMinute) return std::nullopt;  // minutes and seconds below 60
  }
  uint64_t seconds = 0;
  for (const uint64_t field : fields) seconds = seconds * kSecondsPerMinute + field;
  return seconds * kMsPerSecond + fraction_ms;
}

}  // namespace vz::tool
