/*
 * Turns a status code into the text of its identifier, handing out a string literal that the
 * caller must not free.
 */
#include "vz_mpeg_system_index.h"

extern "C" VZStatus VZMpegSystemIndex_get_status_name(VZStatus status, const char **name_out) {
  if (name_out == nullptr) {
    return VZ_INVALID_POINTER;
  }
  const char *name = nullptr;
  switch (status) {
    case VZ_OK:
      name = "VZ_OK";
      break;
    case VZ_PENDING:
      name = "VZ_PENDING";
      break;
    case VZ_ERROR:
      name = "VZ_ERROR";
      break;
    case VZ_INVALID_POINTER:
      name = "VZ_INVALID_POINTER";
      break;
    case VZ_NO_MEMORY:
      name = "VZ_NO_MEMORY";
      break;
    case VZ_OPEN_FAILED:
      name = "VZ_OPEN_FAILED";
      break;
    case VZ_NO_MORE_ENTRIES:
      name = "VZ_NO_MORE_ENTRIES";
      break;
    // Returning here leaves *name_out as the caller had it, so the output is written only for a
    // listed code.
    default:
      return VZ_ERROR;
  }
  *name_out = name;
  return VZ_OK;
}
