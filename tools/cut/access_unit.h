// Where the random-access picture's access unit starts in the elementary-
// stream bytes of the PES an index entry names: that PES may open with the
// tail of the picture before, which a cut drops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ts/stream_type.h"

namespace vz::tool {

// The offset of the access unit's first byte (an access unit delimiter, a
// sequence or parameter set header, or the picture itself) in es[0..size);
// nullopt when the bytes seen do not show it yet.
std::optional<size_t> FindKeyframeStart(ts::VideoCodec codec, const uint8_t *es, size_t size);

// The offset of the first access unit that starts in es[0..size) (whatever
// its picture): the bytes before it end the picture before. nullopt when
// the bytes seen do not show it yet.
std::optional<size_t> FindAccessUnitStart(ts::VideoCodec codec, const uint8_t *es, size_t size);

// Makes the keyframe's access unit at es[begin] start afresh, as after a
// splice: in HEVC an end-of-sequence NAL unit goes before it (a CRA picture
// then starts its picture order counts anew instead of continuing the
// pictures before); an MPEG-2 open GOP gets broken_link. Returns the bytes
// inserted at `begin`; nullopt, with es unchanged, when the bytes seen do
// not show yet what to change.
std::optional<size_t> StartAfterSplice(ts::VideoCodec codec, std::vector<uint8_t> &es,
                                       size_t begin);

}  // namespace vz::tool
