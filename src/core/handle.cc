#include "core/handle.h"

#include <new>

#include "core/file_io.h"

namespace vz {

VZMpegSystemIndex *MakeHandle(Role role) {
  void *memory = AllocateCleared(sizeof(VZMpegSystemIndex));
  if (memory == nullptr) {
    return nullptr;
  }
  // The handle and then the role's state begin their lifetimes here, so that
  // only the member the role uses is ever read (the first one, the reader's,
  // is the one value-initialization starts).
  auto *handle = ::new (memory) VZMpegSystemIndex{};
  if (role == Role::kWriter) {
    ::new (&handle->writer) WriterState{};
  }
  return handle;
}

}  // namespace vz
