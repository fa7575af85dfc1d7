// What serve does with a recording's segments for one browser, in words
// for the page: passing them through, or transcoding which stream, from
// which codec to which, and why.
#pragma once

#include <set>
#include <string>

#include "segment/codecs.h"

namespace vz::tool {

struct HandlingFacts {
  ProgramCodecs codecs;
  std::set<std::string> playable;  // what the browser said it plays
  Conversion conversion = Conversion::kNone;
  // Segments with recovery points are transcoded even where the codecs
  // pass through.
  bool recovery_points = false;
  // Why serve cannot transcode; empty when it can.
  std::string cannot_transcode;
};

std::string DescribeHandling(const HandlingFacts &facts);

}  // namespace vz::tool
