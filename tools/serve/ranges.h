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
  kWhole,          // 200 with the whole body: no Range, another unit, too many ranges, or
                   // ranges adding up to more than the body
  kPartial,        // 206 with the ranges
  kUnsatisfiable,  // 416: a malformed range, or none within the body
};

struct RangePlan {
  RangeAnswer answer = RangeAnswer::kWhole;
  // kPartial: in the request's order, overlapping or adjacent ones joined
  // into the first of them (so none overlaps another).
  std::vector<ByteRange> ranges;
};

// More ranges than this get the whole body instead: a list of overlapping
// ranges must not multiply the bytes sent, nor many small ones the parts.
inline constexpr size_t kMaxRanges = 16;

// header: the Range field's value (nullptr when the request has none).
// Ends beyond the body are cut to it and ranges that start beyond it are
// left out, as RFC 9110 asks. Ranges whose lengths add up to more than the
// body get it whole, once.
RangePlan PlanRanges(const char *header, uint64_t size);

// Whether a request's If-Range (nullptr: none) lets its Range apply to a
// body of this entity tag and Last-Modified date (empty: none, or not a
// strong validator): an exact match of a strong tag or of the date.
// Otherwise the body may have changed and goes whole.
bool IfRangeHolds(const char *if_range, const std::string &etag, const std::string &last_modified);

// "bytes FIRST-LAST/SIZE"
std::string ContentRange(const ByteRange &range, uint64_t size);

}  // namespace vz::tool
