// Reads a stretch of the input into a PacketReader sink, and finds where
// the last pictures of a stretch end on the presentation timeline.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/signals.h"
#include "common/stream_file.h"
#include "common/tool_error.h"
#include "ts/byte_window.h"
#include "ts/packet_pump.h"
#include "ts/packet_reader.h"

namespace vz::tool {

// Hands the sink the packets that start in [begin, end); begin is a packet
// start. Bytes past `end` are read only as far as the packet grid needs.
template <class Sink>
void ReadWindow(StreamFile &file, uint64_t begin, uint64_t end, Sink &sink) {
  const uint64_t file_size = file.Size();
  const uint64_t read_end =
      end + ts::kReaderLookahead < file_size ? end + ts::kReaderLookahead : file_size;
  file.Seek(begin);
  ts::ByteWindow window(ts::kDefaultReadSize + ts::kReaderLookahead, begin);
  ts::PacketReader reader;
  uint64_t read = begin;
  while (true) {
    if (StopRequested()) throw ToolError(file.path() + ": interrupted; nothing written");
    const uint64_t wanted = read_end - read;
    const size_t room = window.WritableSize();
    const size_t count =
        wanted == 0 ? 0 : file.Read(window.WritePointer(), wanted < room ? wanted : room);
    window.Commit(count);
    read += count;
    const bool at_end = count == 0 || read >= read_end;
    window.Consume(
        reader.Process(window.data(), window.size(), begin + window.position(), at_end, sink));
    if (at_end || begin + window.position() >= end) break;
  }
}

// The timestamps of a video PES, in decode order.
struct PictureTime {
  uint64_t pts = 0;
  uint64_t decode = 0;  // the DTS, or the PTS without one
};

// The pictures whose PES start in [begin, end) with a PTS; at most
// kMaxScannedPictures of them.
inline constexpr size_t kMaxScannedPictures = size_t{1} << 16;
std::vector<PictureTime> ScanPictureTimes(StreamFile &file, uint16_t video_pid, uint64_t begin,
                                          uint64_t end);

}  // namespace vz::tool
