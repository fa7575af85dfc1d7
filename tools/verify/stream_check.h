// Checks an index's entries against the stream it was made from: every
// entry's position is the first packet of a PES of the stream's PID with
// the entry's PTS, and an entry tagged as a random-access point is one.
#pragma once

#include <string>
#include <vector>

#include "verify/index_check.h"

namespace vz::tool {

// Appends a line per problem; throws ToolError when the stream cannot be read.
void CheckAgainstStream(const std::string &stream_path, const IndexCheck &index,
                        std::vector<std::string> &problems);

}  // namespace vz::tool
