// Status flow helpers: a status is checked where it is produced and returned unchanged.
#pragma once

#include "vz_mpeg_system_index.h"

#define VZ_RETURN_IF_ERROR(expr)        \
  do {                                  \
    const VZStatus vz_status_ = (expr); \
    if (vz_status_ != VZ_OK) {          \
      return vz_status_;                \
    }                                   \
  } while (0)
