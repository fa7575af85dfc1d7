// The library's version, as the header it was built from gives it.
#include "vz_mpeg_system_index.h"

extern "C" VZStatus VZMpegSystemIndex_get_version(uint32_t *major_out, uint32_t *minor_out,
                                                  uint32_t *patch_out) {
  if (major_out == nullptr || minor_out == nullptr || patch_out == nullptr) {
    return VZ_INVALID_POINTER;
  }
  *major_out = VZ_MPEG_SYSTEM_INDEX_VERSION_MAJOR;
  *minor_out = VZ_MPEG_SYSTEM_INDEX_VERSION_MINOR;
  *patch_out = VZ_MPEG_SYSTEM_INDEX_VERSION_PATCH;
  return VZ_OK;
}
