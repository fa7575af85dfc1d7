/*
 * Shares made segments between threads: one mutex guards the kept segments, the table of those
 * being made and the job queue, while the making itself runs unlocked. Get looks among the kept,
 * then waits on a making under way, and otherwise makes the segment itself. Workers take queued
 * jobs through the same Get, so a player's request and a job for one key join into one making.
 */
#include "segment/segment_cache.h"

#include <exception>
#include <utility>

namespace vz::tool {

SegmentCache::SegmentCache(uint64_t byte_limit, unsigned workers)
    : byte_limit_(byte_limit), job_limit_(size_t{2} * workers) {
  // Started in the body, when the members that Work uses are all constructed.
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

SegmentCache::~SegmentCache() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Queued jobs are dropped, but one already running is finished before its thread can be
    // joined.
    jobs_.clear();
  }
  job_added_.notify_all();
  for (std::thread &worker : workers_) worker.join();
}

SegmentBytes SegmentCache::Find(const std::string &key) {
  const auto found = kept_.find(key);
  if (found == kept_.end()) return nullptr;
  // Moving the node leaves the iterator stored in kept_ valid.
  uses_.splice(uses_.begin(), uses_, found->second.use);
  return found->second.bytes;
}

void SegmentCache::Keep(const std::string &key, const SegmentBytes &bytes) {
  // A segment above the limit on its own would push out everything, itself included, so it is only
  // handed to its askers.
  if (bytes->size() > byte_limit_ || kept_.count(key) != 0) return;
  uses_.push_front(key);
  kept_[key] = {bytes, uses_.begin()};
  bytes_ += bytes->size();
  while (bytes_ > byte_limit_) {
    const auto oldest = kept_.find(uses_.back());
    bytes_ -= oldest->second.bytes->size();
    kept_.erase(oldest);
    uses_.pop_back();
  }
}

SegmentBytes SegmentCache::Get(const std::string &key, const SegmentMaker &make) {
  std::promise<SegmentBytes> promise;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (SegmentBytes bytes = Find(key)) return bytes;
    const auto being_made = making_.find(key);
    if (being_made != making_.end()) {
      std::shared_future<SegmentBytes> future = being_made->second;
      // Released before waiting, since the thread making the segment needs the mutex to finish.
      lock.unlock();
      return future.get();
    }
    making_.emplace(key, promise.get_future().share());
  }
  try {
    SegmentBytes bytes = std::make_shared<const std::string>(make());
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept and taken out of making_ under one lock, so that no asker in between finds it in
    // neither and makes it again.
    Keep(key, bytes);
    making_.erase(key);
    promise.set_value(bytes);
    return bytes;
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    making_.erase(key);
    promise.set_exception(std::current_exception());
    throw;
  }
}

void SegmentCache::MakeAhead(const std::string &key, SegmentMaker make) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (workers_.empty() || stopping_ || jobs_.size() >= job_limit_) return;
    if (kept_.count(key) != 0 || making_.count(key) != 0) return;
    for (const Job &job : jobs_) {
      if (job.key == key) return;
    }
    jobs_.push_back({key, std::move(make)});
  }
  job_added_.notify_one();
}

void SegmentCache::Work() {
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      job_added_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      Get(job.key, job.make);
    } catch (const std::exception &) {
      // Told to the player's own request, which makes it again.
    }
  }
}

uint64_t SegmentCache::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

}  // namespace vz::tool
