// How entries are printed: text columns and JSON objects.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "vz_mpeg_system_index.h"

namespace vz::tool {

// One entry; origin_relative: the relative PTS of the stream's first entry,
// from which the entry's time is counted (as seek_ms counts).
nlohmann::json EntryJson(const VZMpegSystemIndexEntry &entry, uint64_t origin_relative);
std::string EntryHeaderLine();
std::string EntryLine(const VZMpegSystemIndexEntry &entry, uint64_t origin_relative);

}  // namespace vz::tool
