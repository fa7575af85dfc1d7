// The files that go with one another by name: the index beside a stream,
// the stream beside an index, the playlist beside an index.
#pragma once

#include <string>

namespace vz::tool {

// The index's name beside a stream, as the library names it
// (`rec/a.ts` -> `rec/a.idx`); throws ToolError.
std::string IndexBeside(const std::string &stream);

// The stream an index was written beside: the index's name with the first
// of the usual stream extensions that names a regular file; `.ts` if none.
std::string StreamBeside(const std::string &index);

// The media playlist's name beside an index (`rec/a.idx` -> `rec/a.m3u8`).
std::string PlaylistBeside(const std::string &index);

}  // namespace vz::tool
