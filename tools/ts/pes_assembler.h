// Follows the PES packets of one PID: collects each PES header, which may
// span packets, and hands on the elementary-stream bytes after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ts/pes.h"

namespace vz::ts {

class PesAssembler {
 public:
  struct Piece {
    bool header_done = false;  // header() holds a header completed in this packet
    const uint8_t *es = nullptr;
    size_t es_size = 0;
  };

  // One packet's payload; unit_start: a PES starts in it.
  Piece Push(const uint8_t *payload, size_t size, bool unit_start);
  // Bytes were lost: nothing goes on until the next PES starts.
  void Drop() { state_ = State::kWaiting; }
  // ES bytes of a PES with a sound header are flowing.
  bool in_body() const { return state_ == State::kBody; }
  const PesHeader &header() const { return collector_.header(); }

 private:
  enum class State : uint8_t { kWaiting, kHeader, kBody };

  PesHeaderCollector collector_;
  State state_ = State::kWaiting;
};

inline PesAssembler::Piece PesAssembler::Push(const uint8_t *payload, size_t size,
                                              bool unit_start) {
  Piece piece;
  if (unit_start) {
    collector_.Start();
    state_ = State::kHeader;
  }
  if (state_ == State::kWaiting) return piece;
  if (state_ == State::kHeader) {
    const size_t taken = collector_.Add(payload, size);
    if (!collector_.done()) return piece;
    piece.header_done = true;
    state_ = collector_.header().valid ? State::kBody : State::kWaiting;
    payload += taken;
    size -= taken;
    if (state_ != State::kBody) return piece;
  }
  piece.es = payload;
  piece.es_size = size;
  return piece;
}

}  // namespace vz::ts
