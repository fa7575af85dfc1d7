#include "memory_platform.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace vz::test {
namespace {

// Handles start well above small integers, so a library that invents a
// handle instead of keeping the one it was given does not hit a real file.
constexpr VZFile kFirstHandle = 0x100;
constexpr uint64_t kMaxFileSize = uint64_t{1} << 30;
constexpr uint8_t kFreshMemoryByte = 0xA5;  // makes reliance on zeroed blocks visible

struct OpenFile {
  // Shared with the name table, so a file removed or truncated by name
  // behaves as on POSIX for handles still open.
  std::shared_ptr<std::string> data;
  bool writable = false;
  uint64_t position = 0;
};

enum class Outcome { kNormal, kFail, kShort };

struct State {
  std::map<std::string, std::shared_ptr<std::string>> files;
  std::map<VZFile, OpenFile> handles;
  VZFile next_handle = kFirstHandle;
  std::unordered_map<void *, size_t> allocations;
  size_t largest_allocation = 0;  // largest size asked of VZMalloc
  std::array<uint64_t, static_cast<size_t>(Op::kCount)> calls{};
  std::optional<Fault> fault;
  uint64_t fault_calls = 0;  // calls of fault->op since arming
  bool fault_fired = false;
  bool tracing = false;
  std::vector<Call> trace;
  std::function<void(uint64_t)> observer;
  std::function<void(VZFile, uint64_t)> read_observer;
  std::function<void(VZFile, uint64_t, uint32_t)> seek_observer;
};

// Never destroyed: static destructors elsewhere may still free blocks.
State &S() {
  static State *state = new State;
  return *state;
}

// Counts the call and tells whether the armed fault hits it.
Outcome Enter(Op op) {
  State &s = S();
  ++s.calls[static_cast<size_t>(op)];
  if (!s.fault || s.fault->op != op) return Outcome::kNormal;
  ++s.fault_calls;
  const uint64_t nth = std::max<uint64_t>(s.fault->nth, 1);
  if (s.fault_calls == nth || (s.fault->persistent && s.fault_calls > nth)) {
    s.fault_fired = true;
    return s.fault->kind == FaultKind::kShort ? Outcome::kShort : Outcome::kFail;
  }
  return Outcome::kNormal;
}

uint32_t ShortLimit(uint32_t size) { return size == 0 ? 0 : std::min(S().fault->moved, size - 1); }

void Record(Op op, VZFile file, uint64_t offset, uint32_t origin = 0, std::string bytes = {}) {
  State &s = S();
  if (s.tracing) s.trace.push_back(Call{op, file, offset, origin, std::move(bytes)});
}

OpenFile *Find(VZFile file) {
  auto it = S().handles.find(file);
  return it == S().handles.end() ? nullptr : &it->second;
}

}  // namespace

void ResetPlatform() {
  State &s = S();
  for (auto &[pointer, size] : s.allocations) std::free(pointer);
  s = State{};
}

void ArmFault(const Fault &fault) {
  if (fault.op == Op::kCount) throw std::invalid_argument("ArmFault: Op::kCount is no operation");
  if (fault.kind == FaultKind::kShort && fault.op != Op::kRead && fault.op != Op::kWrite) {
    throw std::invalid_argument("ArmFault: kShort applies to reads and writes only");
  }
  State &s = S();
  s.fault = fault;
  s.fault_calls = 0;
  s.fault_fired = false;
}

void ClearFault() { S().fault.reset(); }

bool FaultFired() { return S().fault_fired; }

uint64_t CallCount(Op op) { return S().calls.at(static_cast<size_t>(op)); }

void SetTracing(bool on) { S().tracing = on; }
const std::vector<Call> &Trace() { return S().trace; }
void ClearTrace() { S().trace.clear(); }

std::string &FileBytes(const std::string &name) {
  auto &data = S().files[name];
  if (!data) data = std::make_shared<std::string>();
  return *data;
}

bool FileExists(const std::string &name) { return S().files.count(name) != 0; }

void RemoveFile(const std::string &name) { S().files.erase(name); }

size_t OpenHandleCount() { return S().handles.size(); }
size_t LiveAllocationCount() { return S().allocations.size(); }
size_t LargestAllocation() { return S().largest_allocation; }

void SetReadObserver(std::function<void(VZFile file, uint64_t offset)> observer) {
  S().read_observer = std::move(observer);
}

void SetSeekObserver(std::function<void(VZFile file, uint64_t offset, uint32_t origin)> observer) {
  S().seek_observer = std::move(observer);
}

void SetWriteObserver(std::function<void(uint64_t write_index)> observer) {
  S().observer = std::move(observer);
}

}  // namespace vz::test

using vz::test::Enter;
using vz::test::Find;
using vz::test::Op;
using vz::test::Outcome;
using vz::test::Record;
using vz::test::S;

extern "C" {

VZFile VZOpenFile(const char *name, uint32_t mode) {
  const Outcome outcome = Enter(Op::kOpen);
  const std::string shown = name == nullptr ? std::string() : std::string(name);
  auto &s = S();
  std::shared_ptr<std::string> data;
  if (outcome == Outcome::kNormal && name != nullptr) {
    auto it = s.files.find(shown);
    if (mode == VZ_OPEN_READ && it != s.files.end()) {
      data = it->second;
    } else if (mode == VZ_OPEN_WRITE) {
      if (it == s.files.end()) it = s.files.emplace(shown, std::make_shared<std::string>()).first;
      it->second->clear();
      data = it->second;
    }
  }
  VZFile handle = 0;
  if (data) {
    handle = s.next_handle++;
    s.handles.emplace(handle, vz::test::OpenFile{std::move(data), mode == VZ_OPEN_WRITE, 0});
  }
  Record(Op::kOpen, handle, 0, mode, shown);
  return handle;
}

// A failure injected here only counts: the handle is released all the same, as
// POSIX close releases the descriptor even when it reports an error.
void VZCloseFile(VZFile file) {
  Enter(Op::kClose);
  Record(Op::kClose, file, 0);
  S().handles.erase(file);
}

VZStatus VZReadFile(VZFile file, void *buffer, uint32_t size, uint32_t *count) {
  if (S().read_observer) {
    // Before the read: the observer plays another party acting just then.
    auto observer = S().read_observer;
    auto *at = Find(file);
    observer(file, at == nullptr ? 0 : at->position);
  }
  const Outcome outcome = Enter(Op::kRead);
  auto *open = Find(file);
  Record(Op::kRead, file, open == nullptr ? 0 : open->position);
  if (count != nullptr) *count = 0;
  if (outcome == Outcome::kFail) return S().fault->status;
  if (count == nullptr || (buffer == nullptr && size != 0)) return vz::test::kTestBadArgument;
  if (open == nullptr) return vz::test::kTestBadHandle;
  const uint32_t limit = outcome == Outcome::kShort ? vz::test::ShortLimit(size) : size;
  const std::string &data = *open->data;
  const uint64_t available = open->position < data.size() ? data.size() - open->position : 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(limit, available));
  if (n != 0) std::memcpy(buffer, data.data() + open->position, n);
  open->position += n;
  *count = n;
  return VZ_OK;
}

VZStatus VZWriteFile(VZFile file, const void *buffer, uint32_t size, uint32_t *count) {
  const Outcome outcome = Enter(Op::kWrite);
  const uint64_t write_index = vz::test::CallCount(Op::kWrite);
  auto *open = Find(file);
  const uint64_t before = open == nullptr ? 0 : open->position;
  if (count != nullptr) *count = 0;
  VZStatus status = VZ_OK;
  if (outcome == Outcome::kFail) {
    status = S().fault->status;
  } else if (count == nullptr || (buffer == nullptr && size != 0)) {
    status = vz::test::kTestBadArgument;
  } else if (open == nullptr) {
    status = vz::test::kTestBadHandle;
  } else if (!open->writable) {
    status = vz::test::kTestNotWritable;
  }
  if (status != VZ_OK) {
    Record(Op::kWrite, file, before);
    return status;
  }
  const uint32_t n = outcome == Outcome::kShort ? vz::test::ShortLimit(size) : size;
  if (n != 0 && (before >= vz::test::kMaxFileSize || n > vz::test::kMaxFileSize - before)) {
    Record(Op::kWrite, file, before);
    return vz::test::kTestTooLarge;
  }
  const std::string moved(static_cast<const char *>(buffer), n);
  if (n != 0) {
    std::string &data = *open->data;
    // resize fills a gap before the write with zeros, as POSIX does.
    if (data.size() < before + n) data.resize(before + n);
    data.replace(before, n, moved);
  }
  open->position = before + n;
  *count = n;
  Record(Op::kWrite, file, before, 0, moved);
  if (n != 0 && S().observer) {
    // A copy: the observer may replace itself, and nothing of ours is held across the call.
    auto observer = S().observer;
    observer(write_index);
  }
  return VZ_OK;
}

VZStatus VZSeekFile(VZFile file, uint64_t offset, uint32_t origin) {
  if (S().seek_observer) {
    // Before the seek: a seek from the end is where a file's size is taken.
    auto observer = S().seek_observer;
    observer(file, offset, origin);
  }
  const Outcome outcome = Enter(Op::kSeek);
  Record(Op::kSeek, file, offset, origin);
  if (outcome == Outcome::kFail) return S().fault->status;
  auto *open = Find(file);
  if (open == nullptr) return vz::test::kTestBadHandle;
  if (origin == VZ_SEEK_START) {
    open->position = offset;
  } else if (origin == VZ_SEEK_END) {
    open->position = open->data->size() + offset;
  } else {
    return vz::test::kTestBadOrigin;
  }
  return VZ_OK;
}

// As with close, an injected failure only counts: there is no result to spoil.
void VZFlushFile(VZFile file) {
  Enter(Op::kFlush);
  auto *open = Find(file);
  Record(Op::kFlush, file, open == nullptr ? 0 : open->position);
}

VZStatus VZGetCurrentPositionOfFile(VZFile file, uint64_t *position) {
  const Outcome outcome = Enter(Op::kPosition);
  auto *open = Find(file);
  Record(Op::kPosition, file, open == nullptr ? 0 : open->position);
  if (outcome == Outcome::kFail) return S().fault->status;
  if (position == nullptr) return vz::test::kTestBadArgument;
  if (open == nullptr) return vz::test::kTestBadHandle;
  *position = open->position;
  return VZ_OK;
}

void *VZMalloc(size_t size) {
  if (Enter(Op::kMalloc) != Outcome::kNormal) return nullptr;
  S().largest_allocation = std::max(S().largest_allocation, size);
  // A request no test needs is a sizing fault in the caller; refuse it
  // rather than exhaust the machine.
  if (size > vz::test::kLargestServedAllocation) return nullptr;
  void *pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) return nullptr;
  if (size != 0) std::memset(pointer, vz::test::kFreshMemoryByte, size);
  S().allocations.emplace(pointer, size);
  return pointer;
}

void VZFree(void *pointer) {
  if (pointer == nullptr) return;
  auto &allocations = S().allocations;
  auto it = allocations.find(pointer);
  if (it == allocations.end()) {
    std::fprintf(stderr, "VZFree(%p): not a live VZMalloc block (freed twice?)\n", pointer);
    std::abort();
  }
  allocations.erase(it);
  std::free(pointer);
}

void VZMemset(void *pointer, uint8_t value, size_t size) {
  if (pointer != nullptr && size != 0) std::memset(pointer, value, size);
}

uint32_t VZasciiLength(const char *string) {
  return string == nullptr ? 0 : static_cast<uint32_t>(std::strlen(string));
}

void VZNCopyAscii(char *destination, const char *source, uint32_t n) {
  if (destination == nullptr) return;
  uint32_t i = 0;
  if (source != nullptr) {
    for (; i < n && source[i] != '\0'; ++i) destination[i] = source[i];
  }
  destination[i] = '\0';
}

void VZAppendAscii(char *destination, const char *source) {
  if (destination == nullptr || source == nullptr) return;
  std::strcat(destination, source);
}

}  // extern "C"
