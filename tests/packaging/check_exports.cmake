# The dynamic symbols of libvzmpegindex.so, from `nm -D`:
#   exported (defined): only VZMpegSystemIndex_* (and the VZMPEGINDEX_1
#     version node that the version script defines), and with PUBLIC_HEADER
#     exactly the calls that header declares;
#   imported (undefined): only the platform functions declared in
#     vz_platform.h, and the weak symbols every shared object references
#     (__cxa_finalize, __gmon_start__, _ITM_*).
# It must also need no other shared library (no DT_NEEDED): all its outside
# world is the host's platform.
#
#   cmake -DNM=nm -DLIBRARY=libvzmpegindex.so -DPLATFORM_HEADER=vz_platform.h
#         [-DPUBLIC_HEADER=vz_mpeg_system_index.h] [-DREADELF=readelf]
#         -P check_exports.cmake
cmake_minimum_required(VERSION 3.20)
foreach(var IN ITEMS NM LIBRARY PLATFORM_HEADER)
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

set(weak_allowed __cxa_finalize __gmon_start__ _ITM_deregisterTMCloneTable
                 _ITM_registerTMCloneTable)

execute_process(COMMAND "${NM}" -D "${LIBRARY}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} -D ${LIBRARY} failed: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")

set(problems "")
set(exported 0)
set(exported_names "")
set(imported "")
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
    else()
      list(APPEND problems "imports ${name}, not a platform function of vz_platform.h")
    endif()
  elseif(type STREQUAL "w" OR type STREQUAL "v")
    if(NOT name IN_LIST weak_allowed)
      list(APPEND problems "weak reference to ${name}")
    endif()
  elseif(type STREQUAL "A" AND name STREQUAL "VZMPEGINDEX_1")
    # The version node of src/vzmpegindex.map.
  elseif(name MATCHES "^VZMpegSystemIndex_")
    math(EXPR exported "${exported} + 1")
    list(APPEND exported_names "${name}")
  else()
    list(APPEND problems "exports ${name} (type ${type})")
  endif()
endforeach()

if(exported EQUAL 0)
  list(APPEND problems "exports no VZMpegSystemIndex_* function")
endif()

if(DEFINED PUBLIC_HEADER AND NOT PUBLIC_HEADER STREQUAL "")
  file(READ "${PUBLIC_HEADER}" public)
  string(REGEX MATCHALL "VZ_MPEG_INDEX_API[^;]*(VZMpegSystemIndex_[a-z_]+)\\(" calls "${public}")
  set(declared "")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE ".*(VZMpegSystemIndex_[a-z_]+)\\($" "\\1" name "${call}")
    list(APPEND declared "${name}")
  endforeach()
  list(LENGTH declared declared_count)
  if(declared_count LESS 20)
    list(APPEND problems "found only ${declared_count} calls in ${PUBLIC_HEADER}: ${declared}")
  endif()
  foreach(name IN LISTS declared)
    if(NOT name IN_LIST exported_names)
      list(APPEND problems "does not export ${name}, declared in the public header")
    endif()
  endforeach()
  foreach(name IN LISTS exported_names)
    if(NOT name IN_LIST declared)
      list(APPEND problems "exports ${name}, which the public header does not declare")
    endif()
  endforeach()
endif()

if(READELF)
  execute_process(COMMAND "${READELF}" -d "${LIBRARY}"
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[([^]]*)\\]")
    list(APPEND problems "needs a shared library: ${CMAKE_MATCH_1}")
  endif()
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "check_exports: ${LIBRARY}:\n  ${text}")
endif()
list(REMOVE_DUPLICATES imported)
list(LENGTH imported imported_count)
message(STATUS "check_exports: ${exported} VZMpegSystemIndex_* exports; "
               "${imported_count} platform imports: ${imported}")
