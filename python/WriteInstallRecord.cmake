# Run by `cmake --install --component python`: records, beside the installed
# package, the library directory of the prefix installed to (the package
# looks there for libvzmpegindex before the system's search path).
#   VZ_RECORD_FILE: where to write the record first (in the build tree)
#   VZ_RECORD_LIBDIR, VZ_RECORD_PYTHONDIR: relative to CMAKE_INSTALL_PREFIX
if(IS_ABSOLUTE "${VZ_RECORD_LIBDIR}")
  set(_libdir "${VZ_RECORD_LIBDIR}")
else()
  set(_libdir "${CMAKE_INSTALL_PREFIX}/${VZ_RECORD_LIBDIR}")
endif()
# A Python string literal: backslashes and quotes escaped.
string(REPLACE "\\" "\\\\" _libdir "${_libdir}")
string(REPLACE "\"" "\\\"" _libdir "${_libdir}")
file(WRITE "${VZ_RECORD_FILE}"
  "\"\"\"Where cmake --install put the libraries of this package.\"\"\"\n"
  "LIBDIR = \"${_libdir}\"\n")
file(INSTALL "${VZ_RECORD_FILE}"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/${VZ_RECORD_PYTHONDIR}/vzmpegindex")
