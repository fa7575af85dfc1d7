#include "serve/ranges.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace vz::tool {
namespace {

constexpr std::string_view kUnit = "bytes";
constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

// A run of digits; larger than any size saturates, so that it still
// compares beyond every body.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  constexpr uint64_t kBase = 10;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    value = value > (kSaturated - digit) / kBase ? kSaturated : value * kBase + digit;
  }
  return value;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsUnit(std::string_view text) {
  if (text.size() != kUnit.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kUnit[i]) return false;
  }
  return true;
}

// One item of the range list: "FIRST-LAST", "FIRST-" or "-SUFFIX".
struct Item {
  std::optional<uint64_t> first;  // none: a suffix
  std::optional<uint64_t> last;   // with first: none means to the end; else the suffix length
};

std::optional<Item> ParseItem(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = text.substr(0, dash);
  const std::string_view last = text.substr(dash + 1);
  Item item;
  if (first.empty()) {
    item.last = ParseNumber(last);
    if (!item.last) return std::nullopt;
    return item;
  }
  item.first = ParseNumber(first);
  if (!item.first) return std::nullopt;
  if (!last.empty()) {
    item.last = ParseNumber(last);
    if (!item.last || *item.last < *item.first) return std::nullopt;
  }
  return item;
}

// The item within a body of `size` bytes; none when nothing of it is there.
std::optional<ByteRange> Fit(const Item &item, uint64_t size) {
  if (!item.first) {
    if (*item.last == 0 || size == 0) return std::nullopt;
    const uint64_t length = std::min(*item.last, size);
    return ByteRange{size - length, length};
  }
  if (*item.first >= size) return std::nullopt;
  const uint64_t last = item.last ? std::min(*item.last, size - 1) : size - 1;
  return ByteRange{*item.first, last - *item.first + 1};
}

uint64_t End(const ByteRange &range) { return range.first + range.length; }

// Joins range into the first of ranges it overlaps or touches, then that
// one into any later one it now reaches, so that no two overlap or touch.
void Coalesce(std::vector<ByteRange> &ranges, ByteRange range) {
  const auto reaches = [](const ByteRange &a, const ByteRange &b) {
    return a.first <= End(b) && b.first <= End(a);
  };
  const auto into = std::find_if(ranges.begin(), ranges.end(),
                                 [&](const ByteRange &other) { return reaches(other, range); });
  if (into == ranges.end()) {
    ranges.push_back(range);
    return;
  }
  const auto join = [](ByteRange &a, const ByteRange &b) {
    const uint64_t end = std::max(End(a), End(b));
    a.first = std::min(a.first, b.first);
    a.length = end - a.first;
  };
  join(*into, range);
  for (auto later = into + 1; later != ranges.end();) {
    if (!reaches(*into, *later)) {
      ++later;
      continue;
    }
    join(*into, *later);
    later = ranges.erase(later);
  }
}

}  // namespace

RangePlan PlanRanges(const char *header, uint64_t size) {
  RangePlan plan;
  if (header == nullptr) return plan;
  const std::string_view value = TrimSpace(header);
  const size_t equals = value.find('=');
  // Another unit than bytes is not ours to answer: the whole body.
  if (equals == std::string_view::npos || !IsUnit(TrimSpace(value.substr(0, equals)))) {
    return plan;
  }
  std::vector<Item> items;
  std::string_view rest = value.substr(equals + 1);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view text = TrimSpace(rest.substr(0, comma));
    if (!text.empty()) {  // a list may have empty elements
      const std::optional<Item> item = ParseItem(text);
      if (!item) {
        plan.answer = RangeAnswer::kUnsatisfiable;
        return plan;
      }
      items.push_back(*item);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (items.empty()) {
    plan.answer = RangeAnswer::kUnsatisfiable;
    return plan;
  }
  if (items.size() > kMaxRanges) return plan;
  uint64_t asked = 0;
  for (const Item &item : items) {
    const std::optional<ByteRange> range = Fit(item, size);
    if (!range) continue;
    asked += range->length;  // each at most size, at most kMaxRanges of them
    if (asked > size) {
      plan.ranges.clear();
      return plan;
    }
    Coalesce(plan.ranges, *range);
  }
  plan.answer = plan.ranges.empty() ? RangeAnswer::kUnsatisfiable : RangeAnswer::kPartial;
  return plan;
}

bool IfRangeHolds(const char *if_range, const std::string &etag, const std::string &last_modified) {
  if (if_range == nullptr) return true;
  const std::string_view value = TrimSpace(if_range);
  // A weak tag never matches (RFC 9110 13.1.5).
  if (value.starts_with("W/")) return false;
  if (value.starts_with("\"")) return !etag.empty() && value == etag;
  return !last_modified.empty() && value == last_modified;
}

std::string ContentRange(const ByteRange &range, uint64_t size) {
  return "bytes " + std::to_string(range.first) + "-" +
         std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}

}  // namespace vz::tool
