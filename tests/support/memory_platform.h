// In-memory, fault-injecting implementation of the VZ platform functions for
// tests. A test binary links this instead of libvzplatform; the library under
// test then reads and writes named in-memory files, and any chosen platform
// call can be made to fail, come up short, or (for VZMalloc) return null.
//
// Not thread-safe: one test at a time drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vz_platform.h"

namespace vz::test {

// Statuses this platform produces on its own; distinct from the library's.
inline constexpr VZStatus kTestIoError = 1001;      // an injected failure
inline constexpr VZStatus kTestBadHandle = 1002;    // unknown or closed VZFile
inline constexpr VZStatus kTestBadOrigin = 1003;    // seek origin not 0 or 2
inline constexpr VZStatus kTestNotWritable = 1004;  // write on a mode-0 file
inline constexpr VZStatus kTestBadArgument = 1005;  // null buffer (size > 0), count or position
inline constexpr VZStatus kTestTooLarge = 1006;     // a write would grow a file past 1 GiB

enum class Op { kOpen, kClose, kRead, kWrite, kSeek, kFlush, kPosition, kMalloc, kCount };

enum class FaultKind {
  kFail,   // the call returns `status` (VZMalloc: null; VZOpenFile: 0) and moves nothing
  kShort,  // reads/writes only: moves `moved` bytes (fewer than asked) and returns VZ_OK
};

struct Fault {
  Op op = Op::kWrite;
  uint64_t nth = 1;  // 1-based: the nth call of `op` counted from ArmFault
  FaultKind kind = FaultKind::kFail;
  VZStatus status = kTestIoError;
  uint32_t moved = 0;       // for kShort; clamped below the size asked
  bool persistent = false;  // also every later call of `op`
};

// Drops every file, handle, fault, observer and counter, and frees the VZMalloc
// blocks still live. Call in SetUp.
void ResetPlatform();

// Arms a fault; replaces any armed fault. Disarm with ClearFault.
void ArmFault(const Fault &fault);
void ClearFault();
// True once the armed fault has fired at least once.
bool FaultFired();

// Calls of `op` since ResetPlatform (failed ones included).
uint64_t CallCount(Op op);

// One record per platform file call, in order, for tests that pin the exact
// sequence of writes and flushes.
struct Call {
  Op op;
  VZFile file;        // open: the handle returned (0 on failure)
  uint64_t offset;    // seek: the offset; read/write/flush: the file position before the call
  uint32_t origin;    // seek only; open: the mode
  std::string bytes;  // write: the bytes moved; open: the name
};
void SetTracing(bool on);
const std::vector<Call> &Trace();
void ClearTrace();

// The contents of a named file; created empty when missing.
std::string &FileBytes(const std::string &name);
bool FileExists(const std::string &name);
void RemoveFile(const std::string &name);

// Handles opened and not yet closed, and VZMalloc blocks not yet freed.
size_t OpenHandleCount();
size_t LiveAllocationCount();
// The largest size asked of VZMalloc since ResetPlatform; requests above
// kLargestServedAllocation are refused (null).
size_t LargestAllocation();
inline constexpr size_t kLargestServedAllocation = size_t{1} << 30;

// Called after every successful VZWriteFile that moved at least one byte,
// with the call's index among all writes since ResetPlatform (1-based). The
// observer may itself call platform functions (a reader following the file).
void SetWriteObserver(std::function<void(uint64_t write_index)> observer);

// Called before every VZReadFile with the file and its position; may call
// platform functions itself (a writer acting between a reader's reads).
void SetReadObserver(std::function<void(VZFile file, uint64_t offset)> observer);

// Called before every VZSeekFile with its arguments; may call platform
// functions itself (a writer acting before a reader takes the file's size).
void SetSeekObserver(std::function<void(VZFile file, uint64_t offset, uint32_t origin)> observer);

}  // namespace vz::test
