// Where the random-access picture's access unit starts in the elementary-
// stream bytes of the PES an index entry names: that PES may open with the
// tail of the picture before, which a cut drops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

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

}  // namespace vz::tool
