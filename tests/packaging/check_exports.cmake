# The dynamic symbols of libvzmpegindex.so, from `nm -D`:
#   exported (defined): exactly the VZMpegSystemIndex_* calls that
#     vz_mpeg_system_index.h declares (and the VZMPEGINDEX_1 version node that
#     the version script defines);
#   imported (undefined): the platform functions declared in vz_platform.h;
#     the C library's memcpy, memmove, memset and memcmp, which compilers emit
#     for copies and clears of their own accord (GCC and Clang require them
#     even of freestanding code), and __stack_chk_fail, which a build with
#     -fstack-protector (a distribution's hardening flags) adds; and the weak
#     symbols every shared object references (__cxa_finalize, __gmon_start__,
#     _ITM_*). Nothing else: the source reaches memory, files and strings only
#     through the platform.
# It may need no shared library but the C library, which every host process
# has (DT_NEEDED libc.so.*, or none): no C++ runtime, no libm.
#
#   cmake -DNM=nm -DLIBRARY=libvzmpegindex.so -DPLATFORM_HEADER=vz_platform.h
#         -DPUBLIC_HEADER=vz_mpeg_system_index.h [-DREADELF=readelf]
#         -P check_exports.cmake
cmake_minimum_required(VERSION 3.20)
foreach(var IN ITEMS NM LIBRARY PLATFORM_HEADER PUBLIC_HEADER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_exports: ${var} not set")
  endif()
endforeach()

file(READ "${PLATFORM_HEADER}" header)
string(REGEX MATCHALL "[A-Za-z_]+[ *]+(VZ[A-Za-z]+)\\(" declarations "${header}")
set(platform_functions "")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*(VZ[A-Za-z]+)\\($" "\\1" name "${declaration}")
  list(APPEND platform_functions "${name}")
endforeach()
list(LENGTH platform_functions count)
if(count LESS 13)
  message(FATAL_ERROR "check_exports: found only ${count} platform functions in "
                      "${PLATFORM_HEADER}: ${platform_functions}")
endif()

set(libc_allowed memcpy memmove memset memcmp __stack_chk_fail)
set(weak_allowed __cxa_finalize __gmon_start__ _ITM_deregisterTMCloneTable
                 _ITM_registerTMCloneTable)

execute_process(COMMAND "${NM}" -D "${LIBRARY}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} -D ${LIBRARY} failed: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")

set(problems "")
set(exported_names "")
set(imported "")
set(imported_libc "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "[address] TYPE name[@version]"
  if(NOT line MATCHES "^([0-9a-fA-F]+)? *([A-Za-z]) ([^ @]+)(@.*)?$")
    list(APPEND problems "unparsed nm line: ${line}")
    continue()
  endif()
  set(type "${CMAKE_MATCH_2}")
  set(name "${CMAKE_MATCH_3}")
  if(type STREQUAL "U")
    if(name IN_LIST platform_functions)
      list(APPEND imported "${name}")
    elseif(name IN_LIST libc_allowed)
      list(APPEND imported_libc "${name}")
    else()
      list(APPEND problems
           "imports ${name}, neither a platform function nor a memory call compilers insert")
    endif()
  elseif(type STREQUAL "w" OR type STREQUAL "v")
    if(NOT name IN_LIST weak_allowed)
      list(APPEND problems "weak reference to ${name}")
    endif()
  elseif(type STREQUAL "A" AND name STREQUAL "VZMPEGINDEX_1")
    # The version node of src/vzmpegindex.map.
  elseif(name MATCHES "^VZMpegSystemIndex_")
    list(APPEND exported_names "${name}")
  else()
    list(APPEND problems "exports ${name} (type ${type})")
  endif()
endforeach()

# Every call the public header declares, and no other, is exported.
file(READ "${PUBLIC_HEADER}" public_header)
string(REGEX MATCHALL "VZMpegSystemIndex_[a-z_]+\\(" public_calls "${public_header}")
list(TRANSFORM public_calls REPLACE "\\($" "")
list(REMOVE_DUPLICATES public_calls)
if(NOT public_calls)
  list(APPEND problems "${PUBLIC_HEADER} declares no VZMpegSystemIndex_* call")
endif()
foreach(call IN LISTS public_calls)
  if(NOT call IN_LIST exported_names)
    list(APPEND problems "does not export ${call}, declared in the public header")
  endif()
endforeach()
foreach(name IN LISTS exported_names)
  if(NOT name IN_LIST public_calls)
    list(APPEND problems "exports ${name}, which the public header does not declare")
  endif()
endforeach()
list(LENGTH exported_names exported)

if(READELF)
  execute_process(COMMAND "${READELF}" -d "${LIBRARY}"
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND problems "${READELF} -d failed")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]*\\]" needed_lines "${dynamic}")
  foreach(needed_line IN LISTS needed_lines)
    string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" needed "${needed_line}")
    if(NOT needed MATCHES "^libc\\.so(\\.[0-9]+)*$")
      list(APPEND problems "needs a shared library other than the C library: ${needed}")
    endif()
  endforeach()
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "check_exports: ${LIBRARY}:\n  ${text}")
endif()
list(REMOVE_DUPLICATES imported)
list(LENGTH imported imported_count)
list(REMOVE_DUPLICATES imported_libc)
if(NOT imported_libc)
  set(imported_libc "none")
endif()
message(STATUS "check_exports: ${exported} VZMpegSystemIndex_* exports; "
               "${imported_count} platform imports: ${imported}; "
               "from the C library: ${imported_libc}")
