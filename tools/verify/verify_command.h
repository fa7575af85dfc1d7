// mpegidx verify: whether an index, and the stream beside it, can be trusted.
// Returns the exit status or throws ToolError.
#pragma once

#include <string>

namespace vz::tool {

struct VerifyOptions {
  std::string index;
  std::string stream;  // empty: the one beside the index, if any
  bool json = false;
};
// 0 when everything holds, 1 when something does not.
int RunVerify(const VerifyOptions &options);

}  // namespace vz::tool
