// Moves bytes from a source (a read()-like callable) through a ByteWindow
// into a PacketReader, in large reads, so the stream is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ts/byte_window.h"
#include "ts/packet_reader.h"

namespace vz::ts {

// Half a MiB: fewer reads than with less, while the window still fits a
// core's second-level cache, where the packets are parsed right after the
// kernel copied them (more is slower again).
inline constexpr size_t kDefaultReadSize = size_t{1} << 19;

class PacketPump {
 public:
  explicit PacketPump(size_t read_size = kDefaultReadSize)
      : window_(read_size + kReaderLookahead) {}

  // Reads with read(uint8_t *buffer, size_t size) -> size_t (0: nothing more
  // for now) until it returns 0 or stop() holds. Returns the bytes read.
  template <class Read, class Sink, class Stop>
  uint64_t Pump(Read &&read, Sink &sink, Stop &&stop);
  template <class Read, class Sink>
  uint64_t Pump(Read &&read, Sink &sink) {
    return Pump(read, sink, [] { return false; });
  }
  // No more bytes will come: parses what is left. Returns the bytes that did
  // not make a whole packet (a truncated last packet).
  template <class Sink>
  uint64_t Finish(Sink &sink);

  const PacketReader &reader() const { return reader_; }
  // Stream offset of the first byte not yet parsed.
  uint64_t position() const { return window_.position(); }

 private:
  ByteWindow window_;
  PacketReader reader_;
};

template <class Read, class Sink, class Stop>
uint64_t PacketPump::Pump(Read &&read, Sink &sink, Stop &&stop) {
  uint64_t total = 0;
  while (!stop()) {
    const size_t count = read(window_.WritePointer(), window_.WritableSize());
    if (count == 0) break;
    window_.Commit(count);
    total += count;
    window_.Consume(
        reader_.Process(window_.data(), window_.size(), window_.position(), false, sink));
  }
  return total;
}

template <class Sink>
uint64_t PacketPump::Finish(Sink &sink) {
  window_.Consume(reader_.Process(window_.data(), window_.size(), window_.position(), true, sink));
  const uint64_t trailing = window_.size();
  window_.Consume(window_.size());
  return trailing;
}

}  // namespace vz::ts
