# The mpegidx executable; included from tools/CMakeLists.txt once the index
# library and the platform are targets. Without its two libraries the tool is
# left out (and said so), so that a host's build of the libraries goes on.
find_package(CLI11 QUIET)
find_package(nlohmann_json 3 QUIET)
set(_vz_tool_missing "")
if(NOT CLI11_FOUND)
  list(APPEND _vz_tool_missing "CLI11 (Debian: libcli11-dev)")
endif()
if(NOT nlohmann_json_FOUND)
  list(APPEND _vz_tool_missing "nlohmann_json 3 (Debian: nlohmann-json3-dev)")
endif()
# What is missing is a warning in our own build, a note inside another's.
if(VZ_IS_TOP_LEVEL)
  set(_vz_tool_message_kind WARNING)
else()
  set(_vz_tool_message_kind STATUS)
endif()
if(_vz_tool_missing)
  list(JOIN _vz_tool_missing ", " _vz_tool_missing)
  message(${_vz_tool_message_kind} "mpegidx is not built: ${_vz_tool_missing} not found "
          "(-DVZ_BUILD_TOOLS=OFF leaves the tool out without this message)")
  return()
endif()

add_executable(mpegidx
  mpegidx/cut_access_unit.cc
  mpegidx/cut_audio_frames.cc
  mpegidx/cut_command.cc
  mpegidx/cut_output.cc
  mpegidx/cut_plan.cc
  mpegidx/cut_program.cc
  mpegidx/cut_range.cc
  mpegidx/cut_stretch.cc
  mpegidx/cut_timeline.cc
  mpegidx/cut_timestamps.cc
  mpegidx/cut_window.cc
  mpegidx/entry_format.cc
  mpegidx/hls_command.cc
  mpegidx/hls_source.cc
  mpegidx/index_check.cc
  mpegidx/entry_writer.cc
  mpegidx/index_command.cc
  mpegidx/index_lock.cc
  mpegidx/index_reader.cc
  mpegidx/index_writer.cc
  mpegidx/main.cc
  mpegidx/program_follower.cc
  mpegidx/progress.cc
  mpegidx/read_commands.cc
  mpegidx/signals.cc
  mpegidx/stream_check.cc
  mpegidx/stream_file.cc
  mpegidx/temp_index.cc
  mpegidx/tool_error.cc
  mpegidx/verify_command.cc
)
target_link_libraries(mpegidx PRIVATE mpegidx_hls mpegidx_indexing CLI11::CLI11 nlohmann_json::nlohmann_json)
# Linked in, the index library, the platform and the C++ runtime save the
# loader about a millisecond at each start: a sizeable part of indexing a
# short recording, and of the time over `cat` on a long one. Hosts keep the
# shared libraries. Not under the sanitizers, whose runtime must provide the
# C++ allocation functions.
include(CheckLinkerFlag)
check_linker_flag(CXX "-static-libstdc++" VZ_HAVE_STATIC_LIBSTDCXX)
if(VZ_HAVE_STATIC_LIBSTDCXX AND NOT VZ_SANITIZE AND NOT VZ_FUZZ)
  set(_vz_tool_static_default ON)
else()
  set(_vz_tool_static_default OFF)
endif()
option(VZ_TOOL_STATIC "Link mpegidx with the index library and the C++ runtime built in"
       ${_vz_tool_static_default})
if(VZ_TOOL_STATIC)
  target_link_libraries(mpegidx PRIVATE vzmpegindex_static vzplatform_static)
  target_link_options(mpegidx PRIVATE -static-libstdc++ -static-libgcc)
else()
  target_link_libraries(mpegidx PRIVATE vzmpegindex vzplatform)
endif()
# verify reads index records directly, with the library's own layout.
target_include_directories(mpegidx PRIVATE ${VZ_REPO_ROOT}/src/core)
target_compile_definitions(mpegidx PRIVATE MPEGIDX_VERSION="${PROJECT_VERSION}")
target_compile_options(mpegidx PRIVATE ${VZ_WARNINGS})
# The index library leaves the platform functions to the process: keep
# libvzplatform linked even where the linker drops unreferenced libraries.
target_link_options(mpegidx PRIVATE "LINKER:--no-as-needed")
# Installed by cmake/Packaging.cmake, in the "tools" component.
include(${CMAKE_CURRENT_LIST_DIR}/serve.cmake)
