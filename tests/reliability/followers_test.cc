// One writer process appending as fast as it can while eight reader processes
// follow the index: each must see every entry once, in order and exact, and
// end with VZ_NO_MORE_ENTRIES once the writer closed. The count comes from
// VZ_FOLLOW_ENTRIES.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace vz::reliability {
namespace {

constexpr int kFollowers = 8;

// The figure after `key` on the helper's line of figures.
double Figure(const std::string &line, const std::string &key) {
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    if (word == key) {
      double value = 0;
      in >> value;
      return value;
    }
  }
  return -1;
}

TEST(Followers, EightFollowersSeeEveryEntryOnceInOrderWhileOneWriterAppends) {
  const uint64_t count = EnvCount("VZ_FOLLOW_ENTRIES", 100000);
  const uint64_t seed = EnvCount("VZ_FOLLOW_SEED", 0x5EED);
  const uint64_t timeout_s = EnvCount("VZ_FOLLOW_TIMEOUT_S", 240);
  ScratchDir dir;
  const std::string index = dir.Path("rec.idx");
  const std::string progress = dir.Path("progress");
  std::ofstream(progress, std::ios::binary) << std::string(16, '\0');

  // The followers start first and wait for the file.
  std::vector<Child> followers;
  for (int i = 0; i < kFollowers; ++i) {
    followers.emplace_back(
        std::vector<std::string>{VZ_RELIABILITY_HELPER, "follow", index, std::to_string(seed),
                                 std::to_string(count), std::to_string(timeout_s)},
        true);
    ASSERT_TRUE(followers.back().started());
  }
  Child writer({VZ_RELIABILITY_HELPER, "write", index, std::to_string(seed), std::to_string(count),
                "0", "0", progress},
               true);
  ASSERT_TRUE(writer.started());

  const auto timeout = std::chrono::seconds(timeout_s + 10);
  const int writer_status = writer.Wait(timeout);
  EXPECT_TRUE(WIFEXITED(writer_status) && WEXITSTATUS(writer_status) == 0)
      << "writer wait status " << writer_status;
  const double writer_rate = Figure(writer.output(), "entries/s");
  double slowest = -1;
  for (int i = 0; i < kFollowers; ++i) {
    const int status = followers[i].Wait(timeout);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "follower " << i << " wait status " << status;
    const double rate = Figure(followers[i].output(), "entries/s");
    EXPECT_EQ(Figure(followers[i].output(), "entries"), static_cast<double>(count))
        << "follower " << i << ": " << followers[i].output();
    if (rate >= 0 && (slowest < 0 || rate < slowest)) {
      slowest = rate;
    }
    std::printf("[ figures  ] follower %d: %s", i, followers[i].output().c_str());
  }
  std::printf(
      "[ figures  ] followers: %d followers of %llu entries; writer %.0f entries/s, "
      "slowest follower %.0f entries/s\n",
      kFollowers, static_cast<unsigned long long>(count), writer_rate, slowest);
}

}  // namespace
}  // namespace vz::reliability
