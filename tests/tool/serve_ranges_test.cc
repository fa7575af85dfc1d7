// The Range header of mpegidx serve: ranges fitted to the body as RFC 9110
// asks, refusals, too many ranges; and the multipart body of several.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serve/multipart.h"
#include "serve/ranges.h"

namespace vz::tool {
namespace {

// Checks how a Range header becomes a plan, and how several ranges become a multipart body. A
// table of headers goes through PlanRanges(), which answers with the whole body, with parts or
// with a refusal. The multipart tests hand ranges to MultipartBody and read it back through
// Copy(), which mixes headers held in memory with data fetched through a BodyReader. The readers
// here serve a string, nothing or an error, so no file is needed.
struct RangeCase {
  const char *header;  // nullptr: no Range
  uint64_t size;
  RangeAnswer answer;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // (first, length)
};

TEST(ServeRanges, FitsTheHeaderToTheBody) {
  const std::vector<RangeCase> cases = {
      {nullptr, 1000, RangeAnswer::kWhole, {}},
      {"bytes=0-99", 1000, RangeAnswer::kPartial, {{0, 100}}},
      {"bytes=990-", 1000, RangeAnswer::kPartial, {{990, 10}}},
      {"bytes=-10", 1000, RangeAnswer::kPartial, {{990, 10}}},
      {"bytes=-5000", 1000, RangeAnswer::kPartial, {{0, 1000}}},  // suffix beyond the start
      {"bytes=500-99999", 1000, RangeAnswer::kPartial, {{500, 500}}},
      {"bytes=999-999", 1000, RangeAnswer::kPartial, {{999, 1}}},
      {"bytes=500-99999999999999999999999", 1000, RangeAnswer::kPartial, {{500, 500}}},
      {"BYTES = 1-2", 1000, RangeAnswer::kPartial, {{1, 2}}},  // the unit is case-insensitive
      {"bytes=0-9, 20-29", 1000, RangeAnswer::kPartial, {{0, 10}, {20, 10}}},
      {"bytes=0-9,,20-29,", 1000, RangeAnswer::kPartial, {{0, 10}, {20, 10}}},
      {"bytes=20-29,0-9", 1000, RangeAnswer::kPartial, {{20, 10}, {0, 10}}},  // order kept
      // Ranges beyond the body are left out while another is within it.
      {"bytes=0-9,5000-", 1000, RangeAnswer::kPartial, {{0, 10}}},
      {"bytes=1000-", 1000, RangeAnswer::kUnsatisfiable, {}},
      {"bytes=99999999999999999999999-", 1000, RangeAnswer::kUnsatisfiable, {}},
      {"bytes=-0", 1000, RangeAnswer::kUnsatisfiable, {}},
      {"bytes=0-", 0, RangeAnswer::kUnsatisfiable, {}},
      {"bytes=-5", 0, RangeAnswer::kUnsatisfiable, {}},
      // Malformed ranges are refused, not guessed at.
      {"bytes=500-100", 1000, RangeAnswer::kUnsatisfiable, {}},
      {"bytes=0-9,x", 1000, RangeAnswer::kUnsatisfiable, {}},
      {"bytes=-", 1000, RangeAnswer::kUnsatisfiable, {}},
      {"bytes=1", 1000, RangeAnswer::kUnsatisfiable, {}},
      {"bytes=+1-2", 1000, RangeAnswer::kUnsatisfiable, {}},
      {"bytes=", 1000, RangeAnswer::kUnsatisfiable, {}},
      // Overlapping or adjacent ranges are joined into the first of them;
      // ranges adding up to more than the body get it whole, once.
      {"bytes=0-99,50-149", 1000, RangeAnswer::kPartial, {{0, 150}}},
      {"bytes=0-9,10-19", 1000, RangeAnswer::kPartial, {{0, 20}}},
      {"bytes=-10,990-999", 1000, RangeAnswer::kPartial, {{990, 10}}},
      {"bytes=100-199,0-9,5-150", 1000, RangeAnswer::kPartial, {{0, 200}}},
      {"bytes=500-599,0-9,300-309,5-", 1000, RangeAnswer::kWhole, {}},
      {"bytes=500-599,0-9,300-309,590-",
       1000,
       RangeAnswer::kPartial,
       {{500, 500}, {0, 10}, {300, 10}}},
      {"bytes=0-,0-", 1000, RangeAnswer::kWhole, {}},
      {"bytes=0-599,400-", 1000, RangeAnswer::kWhole, {}},
      {"bytes=0-0,0-", 1000, RangeAnswer::kWhole, {}},
      // Another unit, or no unit, is not ours to answer.
      {"items=0-1", 1000, RangeAnswer::kWhole, {}},
      {"0-1", 1000, RangeAnswer::kWhole, {}},
  };
  for (const RangeCase &c : cases) {
    SCOPED_TRACE(c.header == nullptr ? "(none)" : c.header);
    const RangePlan plan = PlanRanges(c.header, c.size);
    EXPECT_EQ(plan.answer, c.answer);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const ByteRange &range : plan.ranges) got.emplace_back(range.first, range.length);
    EXPECT_EQ(got, c.ranges);
  }
}

TEST(ServeRanges, TooManyRangesGetTheWholeBody) {
  // Apart from each other, so that none is joined to another.
  std::string header = "bytes=0-0";
  for (size_t i = 1; i < kMaxRanges; ++i) {
    const std::string at = std::to_string(i * 2);
    header.append(",").append(at).append("-").append(at);
  }
  EXPECT_EQ(PlanRanges(header.c_str(), 1000).ranges.size(), kMaxRanges);
  header += ",100-100";
  EXPECT_EQ(PlanRanges(header.c_str(), 1000).answer, RangeAnswer::kWhole);
  // Overlapping ones within the bound add up to more than the body.
  std::string overlapping = "bytes=0-";
  for (size_t i = 1; i < kMaxRanges; ++i) overlapping += ",0-";
  EXPECT_EQ(PlanRanges(overlapping.c_str(), 1000).answer, RangeAnswer::kWhole);
}

TEST(ServeRanges, IfRangeMatchesTheStrongTagOrTheDateExactly) {
  const std::string etag = "\"1a-2b-3c\"";
  const std::string date = "Sun, 03 Jan 2027 04:00:00 GMT";
  const struct {
    const char *if_range;
    bool holds;
  } cases[] = {
      {nullptr, true},
      {"\"1a-2b-3c\"", true},
      {" \"1a-2b-3c\" ", true},
      {"\"1a-2b-3d\"", false},
      {"W/\"1a-2b-3c\"", false},  // a weak tag never matches
      {"Sun, 03 Jan 2027 04:00:00 GMT", true},
      {"Sun, 03 Jan 2027 04:00:01 GMT", false},
      {"Sat, 02 Jan 2027 04:00:00 GMT", false},
      {"", false},
      {"nonsense", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.if_range == nullptr ? "(none)" : c.if_range);
    EXPECT_EQ(IfRangeHolds(c.if_range, etag, date), c.holds);
  }
  EXPECT_FALSE(IfRangeHolds("\"\"", "", ""));  // a body without validators never matches
}

TEST(ServeRanges, ContentRangeNamesTheLastByte) {
  // The pair is first byte and length, so the last byte is 5 + 10 - 1 = 14.
  EXPECT_EQ(ContentRange({5, 10}, 100), "bytes 5-14/100");
}

// The body read through Copy in steps of `step` bytes.
std::string ReadAll(const MultipartBody &body, const BodyReader &read, size_t step) {
  std::string out;
  std::vector<char> buffer(step);
  while (out.size() < body.size()) {
    const ssize_t count = body.Copy(out.size(), buffer.data(), buffer.size(), read);
    // An error or an early end must stop the loop, as the offset would no longer advance; the
    // caller then sees too short a text.
    if (count <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(count));
  }
  return out;
}

TEST(ServeMultipart, PartsHoldTheRangesUnderTheirHeaders) {
  const std::string data = "0123456789abcdefghij";
  const BodyReader read = [&](uint64_t offset, char *out, size_t length) {
    const std::string part = data.substr(offset, length);
    std::copy(part.begin(), part.end(), out);
    return static_cast<ssize_t>(part.size());
  };
  const MultipartBody body({{2, 3}, {15, 5}}, data.size(), "video/mp2t");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(body.content_type().compare(0, prefix.size(), prefix), 0);
  // Taken from the content type because the boundary differs between bodies, as the last check
  // shows.
  const std::string boundary = body.content_type().substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);
  const std::string expected =
      "--" + boundary +
      "\r\nContent-Type: video/mp2t\r\nContent-Range: bytes 2-4/20\r\n\r\n"
      "234\r\n--" +
      boundary +
      "\r\nContent-Type: video/mp2t\r\nContent-Range: bytes 15-19/20\r\n\r\n"
      "fghij\r\n--" +
      boundary + "--\r\n";
  // The size covers headers and delimiters too, and is known before any data is read; ReadAll()
  // relies on it to know when to stop.
  EXPECT_EQ(body.size(), expected.size());
  // Steps of 1 and 7 bytes make calls begin and end inside headers, data and delimiters; 4096 lets
  // one call cross from one into the next.
  for (const size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(ReadAll(body, read, step), expected);
  }
  EXPECT_NE(MultipartBody({{0, 1}}, 1, "x").content_type(), body.content_type());
}

TEST(ServeMultipart, AShortBodyEndsTheAnswer) {
  // The file was cut after the answer was planned: nothing reads there.
  const BodyReader nothing = [](uint64_t, char *, size_t) -> ssize_t { return 0; };
  const BodyReader failing = [](uint64_t, char *, size_t) -> ssize_t { return -1; };
  const MultipartBody body({{0, 10}, {50, 10}}, 100, "video/mp2t");
  std::vector<char> buffer(body.size());
  for (const BodyReader &read : {nothing, failing}) {
    // The buffer has room for the whole body, so Copy() meets the failing read after the header;
    // it returns the bytes it already has, not the error.
    const ssize_t header = body.Copy(0, buffer.data(), buffer.size(), read);
    ASSERT_GT(header, 0);  // the first part's header comes from memory
    // This call starts at the missing data and has nothing to return. A read of 0 counts as a
    // failure just like -1, since the promised size can no longer be met.
    EXPECT_EQ(body.Copy(static_cast<uint64_t>(header), buffer.data(), buffer.size(), read), -1);
  }
  // At the very end 0 means finished, distinct from the -1 above.
  EXPECT_EQ(body.Copy(body.size(), buffer.data(), buffer.size(), nothing), 0);
}

}  // namespace
}  // namespace vz::tool
