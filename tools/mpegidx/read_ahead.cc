/*
 * A reading thread and the parser share a ring of buffers, governed by three counters under one
 * mutex: filled, taken and released. The thread fills a slot when one is free, Next() hands slots
 * out in the same order, and Release() frees the oldest. An empty chunk or an error is the last
 * thing the thread delivers.
 */
#include "read_ahead.h"

#include "tool_error.h"

namespace vz::tool {

ReadAhead::ReadAhead(StreamFile &file, size_t chunk_size, size_t chunks, size_t room)
    : file_(file), chunk_size_(chunk_size), room_(room), sizes_(chunks, 0) {
  for (size_t i = 0; i < chunks; ++i) buffers_.emplace_back(room + chunk_size);
  // Started last, since ReadLoop() uses the buffers at once.
  thread_ = std::thread([this] { ReadLoop(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ReadAhead::ReadLoop() {
  while (true) {
    size_t slot = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Chunks still held by the caller count as occupied. With 3 buffers, 5 filled and 2
      // released, the thread waits.
      changed_.wait(lock, [this] { return stopping_ || filled_ - released_ < buffers_.size(); });
      if (stopping_) return;
      slot = filled_ % buffers_.size();
    }
    uint8_t *data = buffers_[slot].data() + room_;
    size_t size = 0;
    std::string error;
    try {
      // Whole chunks, so that a parser rarely meets a short one.
      while (size < chunk_size_) {
        // Read without the lock: the slot stays invisible to Next() until filled_ grows.
        const size_t count = file_.Read(data + size, chunk_size_ - size);
        if (count == 0) break;
        size += count;
      }
    } catch (const ToolError &failure) {
      error = failure.what();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sizes_[slot] = size;
      ++filled_;
      if (size == 0 || !error.empty()) {
        ended_ = true;
        error_ = error;
      }
    }
    changed_.notify_all();
    if (size == 0 || !error.empty()) return;
  }
}

ReadAhead::Chunk ReadAhead::Next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return taken_ < filled_; });
  // Chunks read before the failure are handed out first. taken_ does not advance, so a further
  // call throws again.
  if (!error_.empty() && taken_ + 1 == filled_) throw ToolError(error_);
  Chunk chunk;
  chunk.slot = taken_ % buffers_.size();
  chunk.data = buffers_[chunk.slot].data() + room_;
  chunk.size = sizes_[chunk.slot];
  ++taken_;
  return chunk;
}

void ReadAhead::Release(const Chunk & /*chunk*/) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a count is kept, so chunks must be released in the order they were taken.
    ++released_;
  }
  changed_.notify_all();
}

}  // namespace vz::tool
