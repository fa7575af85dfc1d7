// mpegidx serve in a build without cpp-httplib.
#include "commands.h"
#include "tool_error.h"

namespace vz::tool {

int RunServe(const ServeOptions &) {
  throw ToolError(
      "serve: this mpegidx was built without cpp-httplib (apt-get install "
      "libcpp-httplib-dev, then rebuild)");
}

}  // namespace vz::tool
