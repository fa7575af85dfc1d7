// POSIX implementation of the host platform functions (libvzplatform).
#include "vz_platform_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "vz_platform.h"

#define VZ_EXPORT __attribute__((visibility("default")))

namespace {

static_assert(sizeof(off_t) == 8, "64-bit file offsets required");

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
// Small reads go through a buffer this large; larger ones straight into the
// caller's. The library reads whole records and runs of them, so a large
// fill would mostly copy bytes nobody asked for.
constexpr uint32_t kReadBufferSize = 4 * 1024;
// Linux moves at most this much per pread/pwrite; asking for more only costs a short result.
constexpr size_t kMaxTransfer = 0x7ffff000;

// A handle is (reuse count << 16) | (slot index + 1): never 0, and a closed
// handle's value comes back only after its slot has been reused 65536 times.
constexpr uint32_t kIndexBits = 16;
constexpr uint32_t kMaxSlots = (1u << kIndexBits) - 1;
constexpr uint32_t kChunkSize = 256;
constexpr uint32_t kChunkCount = (kMaxSlots + kChunkSize) / kChunkSize;
constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

std::atomic<uint64_t> g_system_calls{0};
thread_local int t_last_error = 0;

struct Slot {
  std::mutex mutex;
  // Guarded by mutex.
  uint32_t handle = 0;  // 0 while free
  uint16_t generation = 0;
  int fd = -1;
  bool writable = false;
  uint64_t position = 0;
  uint8_t *buffer = nullptr;   // allocated on the first buffered read
  uint64_t buffer_start = 0;   // file offset of buffer[0]
  uint32_t buffer_length = 0;  // valid bytes; 0 = empty
  // Guarded by Table::mutex.
  uint32_t next_free = kNoSlot;
};

// Slots live in chunks that are never freed, so a lookup needs no table lock
// and a stale handle can always be checked against its slot. Freed slots are
// reused first-in first-out, so the table grows only to the peak number of
// files open at once.
struct Table {
  std::mutex mutex;
  std::atomic<Slot *> chunks[kChunkCount] = {};
  // Guarded by mutex.
  uint32_t slot_count = 0;
  uint32_t free_head = kNoSlot;
  uint32_t free_tail = kNoSlot;
};

constinit Table g_table;

void Counted() { g_system_calls.fetch_add(1, std::memory_order_relaxed); }

VZStatus Fail(VZStatus status, int error) {
  t_last_error = error;
  return status;
}

Slot *SlotAt(uint32_t index) {
  Slot *chunk = g_table.chunks[index / kChunkSize].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[index % kChunkSize];
}

// kNoSlot with *error set when no slot can be had.
uint32_t AcquireSlotIndex(int *error) {
  std::lock_guard lock(g_table.mutex);
  if (g_table.free_head != kNoSlot) {
    uint32_t index = g_table.free_head;
    Slot *slot = SlotAt(index);
    g_table.free_head = slot->next_free;
    if (g_table.free_head == kNoSlot) g_table.free_tail = kNoSlot;
    slot->next_free = kNoSlot;
    return index;
  }
  if (g_table.slot_count == kMaxSlots) {
    *error = EMFILE;
    return kNoSlot;
  }
  uint32_t index = g_table.slot_count;
  std::atomic<Slot *> &chunk = g_table.chunks[index / kChunkSize];
  if (chunk.load(std::memory_order_relaxed) == nullptr) {
    Slot *fresh = new (std::nothrow) Slot[kChunkSize];
    if (fresh == nullptr) {
      *error = ENOMEM;
      return kNoSlot;
    }
    chunk.store(fresh, std::memory_order_release);
  }
  ++g_table.slot_count;
  return index;
}

void ReleaseSlotIndex(uint32_t index) {
  std::lock_guard lock(g_table.mutex);
  if (g_table.free_tail == kNoSlot) {
    g_table.free_head = index;
  } else {
    SlotAt(g_table.free_tail)->next_free = index;
  }
  g_table.free_tail = index;
}

// The slot of an open handle, locked; empty when the handle is not open.
class OpenSlot {
 public:
  explicit OpenSlot(VZFile file) {
    uint32_t low = file & ((1u << kIndexBits) - 1);
    if (low == 0) return;
    Slot *slot = SlotAt(low - 1);
    if (slot == nullptr) return;
    std::unique_lock lock(slot->mutex);
    if (slot->handle != file) return;
    slot_ = slot;
    lock_ = std::move(lock);
  }
  explicit operator bool() const { return slot_ != nullptr; }
  Slot *operator->() const { return slot_; }
  Slot &operator*() const { return *slot_; }
  void Unlock() { lock_.unlock(); }

 private:
  Slot *slot_ = nullptr;
  std::unique_lock<std::mutex> lock_;
};

int OpenRetrying(const char *name, int flags) {
  int fd;
  do {
    Counted();
    fd = ::open(name, flags, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Linux releases the descriptor even when close reports EINTR, so no retry.
void CloseOnce(int fd) {
  Counted();
  ::close(fd);
}

template <typename Call>
int Retrying(Call call) {
  int result;
  do {
    Counted();
    result = call();
  } while (result != 0 && errno == EINTR);
  return result;
}

enum class Access { kRead, kWrite, kLockOnly };

// An index is a regular file. Opened without blocking, a FIFO (which would
// wait for a peer), a device or a directory is turned away at once.
int OpenRegular(const char *name, Access access, int *error) {
  const int flags =
      (access == Access::kWrite ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const int fd = OpenRetrying(name, flags);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat info;
  if (Retrying([&] { return ::fstat(fd, &info); }) != 0) {
    *error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    *error = S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
  } else if (Retrying([&] { return ::fcntl(fd, F_SETFL, 0); }) != 0) {
    // Clears O_NONBLOCK: local regular files ignore it, but a network or FUSE
    // file system may not.
    *error = errno;
  } else {
    return fd;
  }
  CloseOnce(fd);
  return -1;
}

// One writer per file: an exclusive flock on the open file description,
// so that a second open in the same process is refused as well as one in
// another. Readers take no lock and are never held up. The lock ends with
// the descriptor: at VZCloseFile, or with the process.
bool LockForWriting(int fd, int *error) {
  if (Retrying([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return true;
  *error = errno == EAGAIN ? EWOULDBLOCK : errno;
  return false;
}

// Truncating a file that is empty already is not free: on some file
// systems (ext4) it marks the file to be written out when it is closed.
bool EmptyFile(int fd) {
  struct stat info;
  if (Retrying([&] { return ::fstat(fd, &info); }) != 0) return false;
  return info.st_size == 0 || Retrying([&] { return ::ftruncate(fd, 0); }) == 0;
}

// A writer's open: the file is emptied only once its lock is held, so a
// refused second writer leaves the first one's bytes alone.
int OpenFile(const char *name, Access access, int *error) {
  const int fd = OpenRegular(name, access, error);
  if (fd < 0 || access == Access::kRead) return fd;
  if (LockForWriting(fd, error)) {
    if (access == Access::kLockOnly || EmptyFile(fd)) return fd;
    *error = errno;
  }
  CloseOnce(fd);
  return -1;
}

VZFile IssueHandle(const char *name, Access access) {
  if (name == nullptr) {
    Fail(0, EINVAL);
    return 0;
  }
  int error = 0;
  const int fd = OpenFile(name, access, &error);
  if (fd < 0) {
    Fail(0, error);
    return 0;
  }
  const uint32_t index = AcquireSlotIndex(&error);
  if (index == kNoSlot) {
    CloseOnce(fd);
    Fail(0, error);
    return 0;
  }
  Slot &slot = *SlotAt(index);
  std::lock_guard lock(slot.mutex);
  ++slot.generation;
  slot.handle = (static_cast<uint32_t>(slot.generation) << kIndexBits) | (index + 1);
  slot.fd = fd;
  slot.writable = access == Access::kWrite;
  slot.position = 0;
  slot.buffer_length = 0;
  return slot.handle;
}

ssize_t PreadRetrying(int fd, void *to, size_t size, uint64_t offset) {
  ssize_t n;
  do {
    Counted();
    n = ::pread(fd, to, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

// The buffer starts empty after any seek or write; it holds what a pread at
// buffer_start returned.
bool EnsureBuffer(Slot &slot) {
  if (slot.buffer == nullptr) slot.buffer = new (std::nothrow) uint8_t[kReadBufferSize];
  return slot.buffer != nullptr;
}

// Moves up to size bytes from the slot's position; stops short only where a
// pread reports the end of the file.
VZStatus ReadLocked(Slot &slot, uint8_t *to, uint32_t size, uint32_t *count) {
  uint32_t done = 0;
  VZStatus status = VZ_OK;
  while (done < size) {
    const uint64_t position = slot.position;
    const uint32_t wanted = size - done;
    if (slot.buffer_length != 0 && position >= slot.buffer_start &&
        position - slot.buffer_start < slot.buffer_length) {
      const uint32_t offset = static_cast<uint32_t>(position - slot.buffer_start);
      const uint32_t n = std::min(wanted, slot.buffer_length - offset);
      std::memcpy(to + done, slot.buffer + offset, n);
      done += n;
      slot.position += n;
      continue;
    }
    if (position >= kMaxOffset) break;  // nothing can be stored that far
    const size_t room =
        static_cast<size_t>(std::min<uint64_t>(kMaxOffset - position, kMaxTransfer));
    if (wanted >= kReadBufferSize || !EnsureBuffer(slot)) {
      // Large reads gain nothing from a copy through the buffer.
      ssize_t n = PreadRetrying(slot.fd, to + done, std::min<size_t>(wanted, room), position);
      if (n < 0) {
        status = Fail(VZ_POSIX_IO_ERROR, errno);
        break;
      }
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
      slot.position += static_cast<uint64_t>(n);
      continue;
    }
    ssize_t n =
        PreadRetrying(slot.fd, slot.buffer, std::min<size_t>(kReadBufferSize, room), position);
    if (n < 0) {
      status = Fail(VZ_POSIX_IO_ERROR, errno);
      break;
    }
    if (n == 0) break;
    slot.buffer_start = position;
    slot.buffer_length = static_cast<uint32_t>(n);
  }
  *count = done;
  return status;
}

VZStatus WriteLocked(Slot &slot, const uint8_t *from, uint32_t size, uint32_t *count) {
  slot.buffer_length = 0;
  uint32_t done = 0;
  VZStatus status = VZ_OK;
  while (done < size) {
    const size_t wanted = std::min<size_t>(size - done, kMaxTransfer);
    Counted();
    ssize_t n = ::pwrite(slot.fd, from + done, wanted, static_cast<off_t>(slot.position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A regular file never takes 0 bytes of a non-empty write without an error.
      status = Fail(VZ_POSIX_IO_ERROR, n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<uint32_t>(n);
    slot.position += static_cast<uint64_t>(n);
  }
  *count = done;
  return status;
}

}  // namespace

extern "C" {

VZ_EXPORT uint64_t VZPosixSystemCallCount(void) {
  return g_system_calls.load(std::memory_order_relaxed);
}

VZ_EXPORT int VZPosixLastError(void) { return t_last_error; }

VZ_EXPORT VZFile VZOpenFile(const char *name, uint32_t mode) {
  if (mode == VZ_OPEN_READ) return IssueHandle(name, Access::kRead);
  if (mode == VZ_OPEN_WRITE) return IssueHandle(name, Access::kWrite);
  Fail(0, EINVAL);
  return 0;
}

VZ_EXPORT VZFile VZPosixHoldWriterLock(const char *name) {
  return IssueHandle(name, Access::kLockOnly);
}

VZ_EXPORT void VZCloseFile(VZFile file) {
  OpenSlot slot(file);
  if (!slot) return;
  const int fd = slot->fd;
  const uint32_t index = (file & ((1u << kIndexBits) - 1)) - 1;
  slot->handle = 0;
  slot->fd = -1;
  delete[] slot->buffer;
  slot->buffer = nullptr;
  slot->buffer_length = 0;
  slot.Unlock();
  // The handle no longer matches, so no other call can reach fd any more.
  CloseOnce(fd);
  ReleaseSlotIndex(index);
}

VZ_EXPORT VZStatus VZReadFile(VZFile file, void *buffer, uint32_t size, uint32_t *count) {
  if (count == nullptr || (buffer == nullptr && size != 0)) return Fail(VZ_POSIX_BAD_ARGUMENT, 0);
  *count = 0;
  OpenSlot slot(file);
  if (!slot) return Fail(VZ_POSIX_BAD_HANDLE, 0);
  return ReadLocked(*slot, static_cast<uint8_t *>(buffer), size, count);
}

VZ_EXPORT VZStatus VZWriteFile(VZFile file, const void *buffer, uint32_t size, uint32_t *count) {
  if (count == nullptr || (buffer == nullptr && size != 0)) return Fail(VZ_POSIX_BAD_ARGUMENT, 0);
  *count = 0;
  OpenSlot slot(file);
  if (!slot) return Fail(VZ_POSIX_BAD_HANDLE, 0);
  if (!slot->writable) return Fail(VZ_POSIX_NOT_WRITABLE, 0);
  return WriteLocked(*slot, static_cast<const uint8_t *>(buffer), size, count);
}

VZ_EXPORT VZStatus VZSeekFile(VZFile file, uint64_t offset, uint32_t origin) {
  OpenSlot slot(file);
  if (!slot) return Fail(VZ_POSIX_BAD_HANDLE, 0);
  uint64_t base = 0;
  if (origin == VZ_SEEK_END) {
    struct stat info;
    Counted();
    if (::fstat(slot->fd, &info) != 0) return Fail(VZ_POSIX_IO_ERROR, errno);
    base = static_cast<uint64_t>(info.st_size);
  } else if (origin != VZ_SEEK_START) {
    return Fail(VZ_POSIX_BAD_ORIGIN, 0);
  }
  if (offset > kMaxOffset - base) return Fail(VZ_POSIX_BAD_OFFSET, 0);
  slot->position = base + offset;
  // What another writer added shows from here on.
  slot->buffer_length = 0;
  return VZ_OK;
}

VZ_EXPORT void VZFlushFile(VZFile file) {
  OpenSlot slot(file);
  if (!slot || !slot->writable) return;
  int result;
  do {
    Counted();
    result = ::fdatasync(slot->fd);
  } while (result != 0 && errno == EINTR);
  if (result != 0) t_last_error = errno;
}

VZ_EXPORT VZStatus VZGetCurrentPositionOfFile(VZFile file, uint64_t *position) {
  if (position == nullptr) return Fail(VZ_POSIX_BAD_ARGUMENT, 0);
  OpenSlot slot(file);
  if (!slot) return Fail(VZ_POSIX_BAD_HANDLE, 0);
  *position = slot->position;
  return VZ_OK;
}

// A zero-size request still gets a unique block, so null always means no memory.
VZ_EXPORT void *VZMalloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

VZ_EXPORT void VZFree(void *pointer) { std::free(pointer); }

VZ_EXPORT void VZMemset(void *pointer, uint8_t value, size_t size) {
  if (pointer != nullptr && size != 0) std::memset(pointer, value, size);
}

VZ_EXPORT uint32_t VZasciiLength(const char *string) {
  if (string == nullptr) return 0;
  const size_t length = std::strlen(string);
  return static_cast<uint32_t>(std::min<size_t>(length, std::numeric_limits<uint32_t>::max()));
}

// Unlike strncpy: no padding beyond the terminator, and always terminated.
VZ_EXPORT void VZNCopyAscii(char *destination, const char *source, uint32_t n) {
  if (destination == nullptr) return;
  uint32_t i = 0;
  if (source != nullptr) {
    for (; i < n && source[i] != '\0'; ++i) destination[i] = source[i];
  }
  destination[i] = '\0';
}

VZ_EXPORT void VZAppendAscii(char *destination, const char *source) {
  if (destination == nullptr || source == nullptr) return;
  std::strcat(destination, source);
}

}  // extern "C"
