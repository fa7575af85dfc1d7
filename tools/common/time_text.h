// Times as people write them: printed in milliseconds, parsed in ffmpeg's
// time-duration syntax.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vz::tool {

// The syntax ParseTimeMs takes, for messages and help.
inline constexpr char kTimeSyntax[] = "[-][HH:]MM:SS[.m...], or S[.m...] with s, ms or us";

// "1:02:03.456" (hours not padded).
std::string FormatMs(uint64_t ms);
// "[-][HH:]MM:SS[.m...]" ("1:02:03.456", "02:03"), or "[-]S[.m...]" with an
// optional unit "s", "ms" or "us" ("90", "3.5", "1500ms"): a bare number is
// seconds. Fractions of a millisecond are dropped. nullopt when malformed,
// before 0, or 2^50 ms or more.
std::optional<uint64_t> ParseTimeMs(const std::string &text);

}  // namespace vz::tool
