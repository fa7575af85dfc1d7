# CTest checks of what a host adopts: the examples built inside this tree,
# the byte-exact files of the own-platform example, the library's dynamic
# symbols, and the public headers compiled alone as C99 and C++11.
# Included from Packaging.cmake when the tests are built. Test names start
# with "packaging.".

set(VZ_PACKAGING_TEST_DIR "${PROJECT_SOURCE_DIR}/tests/packaging")
set(VZ_PACKAGING_WORK_DIR "${PROJECT_BINARY_DIR}/packaging/tests")
file(MAKE_DIRECTORY "${VZ_PACKAGING_WORK_DIR}")

# ---- Example (a): a host with its own platform, linking only vzmpegindex ---------
add_executable(vz_example_own_platform "${PROJECT_SOURCE_DIR}/examples/own_platform/own_platform.c")
set_target_properties(vz_example_own_platform PROPERTIES
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
  OUTPUT_NAME own_platform)
target_compile_options(vz_example_own_platform PRIVATE ${VZ_WARNINGS})
target_link_libraries(vz_example_own_platform PRIVATE vzmpegindex)

# Bytes laid out from the format's rules, independently of the library.
add_executable(vz_expected_index_bytes "${VZ_PACKAGING_TEST_DIR}/expected_index_bytes.c")
set_target_properties(vz_expected_index_bytes PROPERTIES
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(vz_expected_index_bytes PRIVATE ${VZ_WARNINGS})

set(VZ_OWN_PLATFORM_OUT "${VZ_PACKAGING_WORK_DIR}/own_platform")
add_test(NAME packaging.own_platform.outdir
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${VZ_OWN_PLATFORM_OUT}")
add_test(NAME packaging.own_platform.run
  COMMAND $<TARGET_FILE:vz_example_own_platform> "${VZ_OWN_PLATFORM_OUT}")
add_test(NAME packaging.own_platform.bytes
  COMMAND $<TARGET_FILE:vz_expected_index_bytes> --check
          "${VZ_OWN_PLATFORM_OUT}/empty.idx" "${VZ_OWN_PLATFORM_OUT}/three.idx")
set_tests_properties(packaging.own_platform.outdir PROPERTIES
  FIXTURES_SETUP vz_own_platform_dir)
set_tests_properties(packaging.own_platform.run PROPERTIES
  FIXTURES_REQUIRED vz_own_platform_dir FIXTURES_SETUP vz_own_platform_files)
set_tests_properties(packaging.own_platform.bytes PROPERTIES
  FIXTURES_REQUIRED vz_own_platform_files)
# The worked example of docs/index-format.md is that same file.
add_test(NAME packaging.docs.worked_example
  COMMAND "${CMAKE_COMMAND}" -DDOC=${PROJECT_SOURCE_DIR}/docs/index-format.md
          -DFILE=${VZ_OWN_PLATFORM_OUT}/three.idx
          -P "${VZ_PACKAGING_TEST_DIR}/check_doc_dump.cmake")
set_tests_properties(packaging.docs.worked_example PROPERTIES
  FIXTURES_REQUIRED vz_own_platform_files)

# The example must not need libvzplatform: its own definitions serve the library.
find_program(VZ_READELF NAMES readelf "${CMAKE_READELF}")
mark_as_advanced(VZ_READELF)
if(VZ_READELF)
  add_test(NAME packaging.own_platform.needs_only_vzmpegindex
    COMMAND "${CMAKE_COMMAND}" -DREADELF=${VZ_READELF}
            -DBINARY=$<TARGET_FILE:vz_example_own_platform>
            -DFORBIDDEN=libvzplatform -DREQUIRED=libvzmpegindex
            -P "${VZ_PACKAGING_TEST_DIR}/check_needed.cmake")
endif()

# ---- Example (b): a host on libvzplatform ----------------------------------------------
add_executable(vz_example_posix_platform
  "${PROJECT_SOURCE_DIR}/examples/posix_platform/posix_platform.cc")
set_target_properties(vz_example_posix_platform PROPERTIES
  CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
  OUTPUT_NAME posix_platform)
target_compile_options(vz_example_posix_platform PRIVATE ${VZ_WARNINGS})
target_link_libraries(vz_example_posix_platform PRIVATE vzmpegindex vzplatform)
add_test(NAME packaging.posix_platform.run
  COMMAND $<TARGET_FILE:vz_example_posix_platform>
          "${VZ_PACKAGING_WORK_DIR}/posix_platform.idx")

# ---- Dynamic symbols of libvzmpegindex.so ------------------------------------------
# Sanitizer runtimes (VZ_SANITIZE, and VZ_FUZZ which builds with them) add
# imports of their own, so the check means nothing there: it is disabled.
add_test(NAME packaging.library.symbols
  COMMAND "${CMAKE_COMMAND}" -DNM=${CMAKE_NM} -DREADELF=${VZ_READELF}
          -DLIBRARY=$<TARGET_FILE:vzmpegindex>
          -DPLATFORM_HEADER=${PROJECT_SOURCE_DIR}/platform/vz_platform.h
          -DPUBLIC_HEADER=${PROJECT_SOURCE_DIR}/include/vz_mpeg_system_index.h
          -P "${VZ_PACKAGING_TEST_DIR}/check_exports.cmake")
if(VZ_SANITIZE OR VZ_FUZZ)
  set_tests_properties(packaging.library.symbols PROPERTIES DISABLED TRUE)
endif()

# ---- The man page renders without warnings and carries the header's version -------
find_program(VZ_GROFF groff)
mark_as_advanced(VZ_GROFF)
if(VZ_GROFF)
  add_test(NAME packaging.docs.manpage
    COMMAND "${CMAKE_COMMAND}" -DGROFF=${VZ_GROFF} -DPAGE=${VZ_MANPAGE}
            -DVERSION=${PROJECT_VERSION} -P "${VZ_PACKAGING_TEST_DIR}/check_manpage.cmake")
endif()

# ---- Public headers compile alone: C99 and C++11, warnings as errors --------------
# Each translation unit includes headers in one order and uses a name of each.
set(VZ_HEADER_SETS
  "public:vz_mpeg_system_index.h"
  "platform:vz_platform.h"
  "posix:vz_platform_posix.h"
  "public_platform:vz_mpeg_system_index.h,vz_platform.h"
  "platform_public:vz_platform.h,vz_mpeg_system_index.h"
  "posix_public:vz_platform_posix.h,vz_mpeg_system_index.h"
  "status:vz_status.h")
set(VZ_HEADER_USES_vz_mpeg_system_index.h
  "#if VZ_MPEG_SYSTEM_INDEX_VERSION_NUMBER < 10100
#error the version macros do not reach the preprocessor
#endif
uint64_t vz_public_check(VZMpegSystemIndex *handle) {
  VZMpegSystemIndexInfo info;
  VZMpegSystemIndexEntry entry;
  VZStatus (*seek)(VZMpegSystemIndex *, uint64_t, uint64_t) = VZMpegSystemIndex_seek;
  VZStatus (*version)(uint32_t *, uint32_t *, uint32_t *) = VZMpegSystemIndex_get_version;
  uint32_t major, minor, patch;
  info.duration_ms = 0;
  entry.pts = 0;
  return (uint64_t)seek(handle, VZ_SEEK_RELATIVE, 0) + info.duration_ms + entry.pts +
         (uint64_t)VZ_PENDING + (uint64_t)version(&major, &minor, &patch);
}")
set(VZ_HEADER_USES_vz_status.h
  "int32_t vz_status_check(VZFile file) {
  VZStatus status = VZ_NO_MORE_ENTRIES;
  return file != 0 ? status : VZ_OK;
}")
set(VZ_HEADER_USES_vz_platform.h
  "uint32_t vz_platform_check(void) {
  VZFile (*open_file)(const char *, uint32_t) = VZOpenFile;
  return open_file(\"x\", VZ_OPEN_WRITE) + VZ_SEEK_END + (uint32_t)VZ_OK;
}")
set(VZ_HEADER_USES_vz_platform_posix.h
  "uint64_t vz_posix_check(void) {
  return VZPosixSystemCallCount() + (uint64_t)VZPosixLastError() + VZ_POSIX_IO_ERROR;
}")

set(VZ_HEADER_CHECK_DIR "${VZ_PACKAGING_WORK_DIR}/headers")
foreach(set_spec IN LISTS VZ_HEADER_SETS)
  string(REPLACE ":" ";" set_parts "${set_spec}")
  list(GET set_parts 0 set_name)
  list(GET set_parts 1 headers)
  string(REPLACE "," ";" headers "${headers}")
  set(source "/* Generated by cmake/PackagingTests.cmake: headers compile alone. */\n")
  foreach(header IN LISTS headers)
    string(APPEND source "#include \"${header}\"\n")
  endforeach()
  foreach(header IN LISTS headers)
    string(APPEND source "${VZ_HEADER_USES_${header}}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${VZ_HEADER_CHECK_DIR}/${set_name}.c" CONTENT "${source}")
  file(CONFIGURE OUTPUT "${VZ_HEADER_CHECK_DIR}/${set_name}.cc" CONTENT "${source}")
  list(APPEND VZ_HEADER_CHECK_NAMES "${set_name}")
endforeach()

set(VZ_HEADER_INCLUDES
  "-I${PROJECT_SOURCE_DIR}/include" "-I${PROJECT_SOURCE_DIR}/platform"
  "-I${PROJECT_SOURCE_DIR}/platform/posix")
set(VZ_HEADER_WARNINGS -Wall -Wextra -pedantic -Werror)
find_program(VZ_GCC NAMES gcc)
find_program(VZ_GXX NAMES g++)
find_program(VZ_CLANG NAMES clang clang-14)
find_program(VZ_CLANGXX NAMES clang++ clang++-14)
mark_as_advanced(VZ_GCC VZ_GXX VZ_CLANG VZ_CLANGXX)
foreach(compiler_spec IN ITEMS "gcc:VZ_GCC:c:-std=c99" "g++:VZ_GXX:cc:-std=c++11"
                               "clang:VZ_CLANG:c:-std=c99" "clang++:VZ_CLANGXX:cc:-std=c++11")
  string(REPLACE ":" ";" compiler_parts "${compiler_spec}")
  list(GET compiler_parts 0 compiler_name)
  list(GET compiler_parts 1 compiler_var)
  list(GET compiler_parts 2 extension)
  list(GET compiler_parts 3 standard)
  if(NOT ${compiler_var})
    message(STATUS "packaging tests: ${compiler_name} not found, its header checks are left out")
    continue()
  endif()
  string(REPLACE "-std=" "" standard_name "${standard}")
  foreach(set_name IN LISTS VZ_HEADER_CHECK_NAMES)
    add_test(NAME packaging.headers.${standard_name}.${compiler_name}.${set_name}
      COMMAND "${${compiler_var}}" ${standard} ${VZ_HEADER_WARNINGS} ${VZ_HEADER_INCLUDES}
              -c "${VZ_HEADER_CHECK_DIR}/${set_name}.${extension}"
              -o "${VZ_HEADER_CHECK_DIR}/${set_name}.${compiler_name}.o")
  endforeach()
endforeach()
