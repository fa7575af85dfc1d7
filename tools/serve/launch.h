// mpegidx serve: runs the server executable with the parsed options.
#pragma once

#include "serve/options.h"

namespace vz::tool {

// Hands the options to the server executable (execv, the same process);
// returns only by throwing ToolError when that cannot be.
[[noreturn]] void RunServe(const ServeOptions &options);

}  // namespace vz::tool
