// The byte ranges a Range header asks for, fitted to a body of known size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vz::tool {

struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;  // at least 1; first + length is at most the body's size
};

enum class RangeAnswer {
  kWhole,          // 200 with the whole body: no Range, another unit, or too many ranges
  kPartial,        // 206 with the ranges
  kUnsatisfiable,  // 416: a malformed range, or none within the body
};

struct RangePlan {
  RangeAnswer answer = RangeAnswer::kWhole;
  std::vector<ByteRange> ranges;  // kPartial: in the request's order
};

// More ranges than this get the whole body instead: a list of overlapping
// ranges must not multiply the bytes sent.
inline constexpr size_t kMaxRanges = 16;

// header: the Range field's value (nullptr when the request has none).
// Ends beyond the body are cut to it and ranges that start beyond it are
// left out, as RFC 9110 asks.
RangePlan PlanRanges(const char *header, uint64_t size);

// "bytes FIRST-LAST/SIZE"
std::string ContentRange(const ByteRange &range, uint64_t size);

}  // namespace vz::tool
