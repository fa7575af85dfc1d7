// Where the running executable is, to find what was installed beside it.
#pragma once

#include <optional>
#include <string>

namespace vz::tool {

// The folder of the running executable (links resolved); none when the
// system does not say.
std::optional<std::string> ExecutableDirectory();

}  // namespace vz::tool
