// The keyframes a cut is planned on: from the index beside the stream when
// it is finished and holds the stream, else from indexing the stream in
// memory first.
#pragma once

#include <string>

#include "common/stream_file.h"
#include "cut/plan.h"
#include "ts/stream_selection.h"

namespace vz::tool {

// quiet: no note on stderr when the stream is indexed first.
CutTimeline LoadCutTimeline(StreamFile &file, const ts::StreamChoice &video, bool quiet);

}  // namespace vz::tool
