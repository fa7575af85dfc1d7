// Times as people write them: printed and parsed in milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vz::tool {

// "1:02:03.456" (hours not padded).
std::string FormatMs(uint64_t ms);
// "H:MM:SS.mmm", "MM:SS", "SS.mmm" and the like; nullopt when malformed.
std::optional<uint64_t> ParseTimeMs(const std::string &text);

}  // namespace vz::tool
