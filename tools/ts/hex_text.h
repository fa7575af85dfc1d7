// PIDs, stream types and such in messages: "0x1FFF".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vz::ts {

inline std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace vz::ts
