// Load for serve_bench.py: N threads read the same random byte ranges of a
// file, once with pread from the file and once as HTTP range requests to
// each server on 127.0.0.1 (each thread on one kept-alive connection); one
// thread also reads all of those ranges with pread. Prints the throughputs,
// each round measuring every side in turn. Each reader reuses one buffer,
// so every side pays the same copy of each byte into the reader's memory.
//   range_clients FILE PORT[,PORT...] URL_PATH CLIENTS REQUESTS RANGE_BYTES
// The first port is the server measured, the others baselines beside it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each side keeps its shortest time over these rounds, so one slow round does not lower its
// reported throughput.
constexpr int kRounds = 3;
// Tested only after a received chunk has been added without the blank line turning up, so the text
// held can pass this by up to one 4096-byte chunk before the read fails.
constexpr size_t kHeaderLimit = 16384;

using Plan = std::vector<std::vector<uint64_t>>;

// The distribution includes both ends, so size - range is the last offset at which a full range
// still fits: with size 1000 and range 100, offsets run from 0 to 900 and the last read ends at
// byte 1000. One generator fills the clients in order, and its seed fixes the offsets.
Plan MakePlan(uint64_t size, size_t clients, size_t requests, uint64_t range, unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<uint64_t> offset(0, size - range);
  Plan plan(clients);
  for (auto &offsets : plan) {
    for (size_t i = 0; i < requests; ++i) offsets.push_back(offset(random));
  }
  return plan;
}

// Runs work(i) on one thread per client, all released together; seconds.
double Timed(size_t clients, const std::function<bool(size_t)> &work) {
  // The extra place is for the calling thread. No worker passes the barrier until all of them
  // exist and the caller has arrived, which keeps thread creation out of the measured time.
  std::barrier start(static_cast<std::ptrdiff_t>(clients + 1));
  std::atomic<size_t> failures{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (!work(i)) failures.fetch_add(1);
    });
  }
  start.arrive_and_wait();
  const auto begin = std::chrono::steady_clock::now();
  for (std::thread &thread : threads) thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // Checked after every join, so no worker is still running at the exit. A failed client did less
  // work, and its shorter time would look like a faster side.
  if (failures.load() != 0) {
    std::fprintf(stderr, "range_clients: %zu clients failed\n", failures.load());
    std::exit(1);
  }
  return seconds;
}

// pread takes its own offset and leaves the descriptor's position alone, which lets all threads
// share one fd. A short read counts as a failure.
bool ReadRanges(int fd, const std::vector<uint64_t> &offsets, uint64_t range) {
  std::vector<char> buffer(range);
  for (const uint64_t offset : offsets) {
    if (pread(fd, buffer.data(), range, static_cast<off_t>(offset)) != static_cast<ssize_t>(range))
      return false;
  }
  return true;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may accept only part of the text, so the loop continues from what was taken. MSG_NOSIGNAL
// turns a connection closed by the peer into an error return; otherwise SIGPIPE would by default
// end the whole process.
bool SendAll(int fd, const std::string &text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t count = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

// One response: a 206 whose body is exactly `range` bytes.
bool ReadResponse(int fd, std::vector<char> &buffer, uint64_t range) {
  std::string header;
  char byte_buffer[4096];
  size_t body_in_header = 0;
  while (true) {
    const ssize_t count = recv(fd, byte_buffer, sizeof byte_buffer, 0);
    if (count <= 0) return false;
    header.append(byte_buffer, static_cast<size_t>(count));
    const size_t end = header.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The chunk that completes the header may already carry the start of the body. With 200
      // bytes held and the blank line found at 150, 46 body bytes have arrived and must count
      // towards the range. Cutting the header at the blank line also keeps the field search out of
      // the body.
      body_in_header = header.size() - end - 4;
      header.resize(end);
      break;
    }
    if (header.size() > kHeaderLimit) return false;
  }
  if (header.compare(0, 12, "HTTP/1.1 206") != 0) return false;
  // The 16 added below is the length of this search text, so the number parsing starts at the
  // value and stops at the first character that is not a digit.
  const size_t length_at = header.find("Content-Length: ");
  if (length_at == std::string::npos ||
      std::strtoull(header.c_str() + length_at + 16, nullptr, 10) != range)
    return false;
  uint64_t got = body_in_header;
  // Asking for no more than range - got stops this loop at the end of the body, leaving later
  // bytes on the kept-alive connection unread. Each recv writes to the start of the buffer, since
  // only the byte count matters.
  while (got < range) {
    const ssize_t count =
        recv(fd, buffer.data(), std::min<uint64_t>(buffer.size(), range - got), 0);
    if (count <= 0) return false;
    got += static_cast<uint64_t>(count);
  }
  return true;
}

bool RequestRanges(int port, const std::string &path, const std::vector<uint64_t> &offsets,
                   uint64_t range) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  std::vector<char> buffer(range);
  bool ok = true;
  for (const uint64_t offset : offsets) {
    // The end of an HTTP byte range is inclusive, hence the - 1: offset 4096 with a range of 1024
    // asks for bytes 4096-5119. The next request is sent only after this response has been read in
    // full.
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(offset) +
        "-" + std::to_string(offset + range - 1) + "\r\n\r\n";
    ok = SendAll(fd, request) && ReadResponse(fd, buffer, range);
    if (!ok) break;
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 7) {
    std::fprintf(
        stderr, "usage: range_clients FILE PORT[,PORT...] URL_PATH CLIENTS REQUESTS RANGE_BYTES\n");
    return 2;
  }
  const std::string file = argv[1];
  std::vector<int> ports;
  // strtok writes terminators into argv[2] and skips empty pieces, so "8080,,8081" gives two
  // ports. Their order matters, as index 0 is the server the ratios are about.
  for (char *port = std::strtok(argv[2], ","); port != nullptr; port = std::strtok(nullptr, ",")) {
    ports.push_back(std::atoi(port));
  }
  if (ports.empty()) return 2;
  const std::string path = argv[3];
  const size_t clients = std::strtoul(argv[4], nullptr, 10);
  const size_t requests = std::strtoul(argv[5], nullptr, 10);
  const uint64_t range = std::strtoull(argv[6], nullptr, 10);
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  const auto size = static_cast<uint64_t>(lseek(fd, 0, SEEK_END));
  const Plan plan = MakePlan(size, clients, requests, range, 7);
  const auto serve = [&](int port) {
    return Timed(clients, [&](size_t i) { return RequestRanges(port, path, plan[i], range); });
  };
  // Warm the page cache and the servers' threads.
  Timed(clients, [&](size_t i) { return ReadRanges(fd, plan[i], range); });
  for (const int port : ports) serve(port);
  // Joining the clients' offsets gives the single reader the same total bytes as the threads
  // together: 4 clients with 100 requests each become 400 reads.
  std::vector<uint64_t> all;
  for (const auto &offsets : plan) all.insert(all.end(), offsets.begin(), offsets.end());
  // Starting values in seconds, far above a real run, so the first round's time replaces them
  // through std::min.
  double plain = 1e9;
  double single = 1e9;
  std::vector<double> served(ports.size(), 1e9);
  for (int round = 0; round < kRounds; ++round) {
    single = std::min(single, Timed(1, [&](size_t) { return ReadRanges(fd, all, range); }));
    plain =
        std::min(plain, Timed(clients, [&](size_t i) { return ReadRanges(fd, plan[i], range); }));
    for (size_t i = 0; i < ports.size(); ++i) served[i] = std::min(served[i], serve(ports[i]));
  }
  // Every side moves this same number of bytes, so dividing it by each time gives comparable
  // throughputs, and a ratio of two times is the inverse ratio of their throughputs.
  const double total = static_cast<double>(clients * requests * range);
  std::printf("%zu clients x %zu ranges of %llu KiB (%.0f MB), best of %d:\n", clients, requests,
              static_cast<unsigned long long>(range >> 10), total / 1e6, kRounds);
  std::printf("  pread, %3zu threads:        %9.0f MB/s (%.3f s)\n", clients, total / plain / 1e6,
              plain);
  std::printf("  pread, one thread:          %9.0f MB/s (%.3f s)\n", total / single / 1e6, single);
  for (size_t i = 0; i < ports.size(); ++i) {
    std::printf("  HTTP ranges, %3zu clients, port %d: %9.0f MB/s (%.3f s)\n", clients, ports[i],
                total / served[i] / 1e6, served[i]);
  }
  // The measured server's time is the divisor, so a higher ratio is better for it: 1 s for pread
  // against 2 s served prints 0.500, half of pread's throughput.
  std::printf("ratio_to_concurrent_pread %.3f\n", plain / served[0]);
  std::printf("ratio_to_one_reader %.3f\n", single / served[0]);
  for (size_t i = 1; i < ports.size(); ++i) {
    // Above 1 means the first port was faster than this one: 3 s here against 2 s there prints
    // 1.500.
    std::printf("ratio_to_port_%d %.3f\n", ports[i], served[i] / served[0]);
  }
  close(fd);
  return 0;
}
