// The files that go with one another by name: the index beside a stream,
// the stream beside an index, the playlist beside an index, the program
// packets beside a playlist.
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

// The file of program packets beside a playlist, for a stream that has
// none at its start (`rec/a.m3u8` -> `rec/a-init.ts`); the playlist's name
// is cut short where the whole would be longer than a name may be.
std::string InitSegmentBeside(const std::string &playlist);

}  // namespace vz::tool
