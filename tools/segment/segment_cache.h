// Made segments, kept up to a number of bytes (the least recently used go
// first), each made once however many ask for it at the same time; and a
// few threads that make the segments a player will ask for next.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vz::tool {

using SegmentBytes = std::shared_ptr<const std::string>;
using SegmentMaker = std::function<std::string()>;

class SegmentCache {
 public:
  // workers: threads making segments ahead; 0 for none.
  SegmentCache(uint64_t byte_limit, unsigned workers);
  SegmentCache(const SegmentCache &) = delete;
  SegmentCache &operator=(const SegmentCache &) = delete;
  ~SegmentCache();

  // The segment of `key`, made by `make` on this thread unless it is kept
  // or being made; what make throws is thrown to every asker.
  SegmentBytes Get(const std::string &key, const SegmentMaker &make);
  // Has a worker make it when it is neither kept nor being made; dropped
  // when the workers are busy with as many already.
  void MakeAhead(const std::string &key, SegmentMaker make);

  uint64_t bytes() const;

 private:
  struct Kept {
    SegmentBytes bytes;
    std::list<std::string>::iterator use;
  };
  struct Job {
    std::string key;
    SegmentMaker make;
  };

  // Under mutex_: the kept segment, freshly used, or null.
  SegmentBytes Find(const std::string &key);
  void Keep(const std::string &key, const SegmentBytes &bytes);
  void Work();

  uint64_t byte_limit_;
  mutable std::mutex mutex_;
  std::map<std::string, Kept> kept_;
  std::list<std::string> uses_;  // most recent first
  uint64_t bytes_ = 0;
  std::map<std::string, std::shared_future<SegmentBytes>> making_;

  std::deque<Job> jobs_;
  std::condition_variable job_added_;
  bool stopping_ = false;
  size_t job_limit_;
  std::vector<std::thread> workers_;
};

}  // namespace vz::tool
