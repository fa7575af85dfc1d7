# The executables mpegidx and mpegidx-serve: a main each over the rooms'
# libraries. Included from tools/CMakeLists.txt once CLI11 and nlohmann_json
# are found.
add_executable(mpegidx mpegidx/main.cc)
target_link_libraries(mpegidx PRIVATE mpegidx_cut mpegidx_hls mpegidx_read mpegidx_serve_launch
                      mpegidx_verify CLI11::CLI11)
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
  set_target_properties(mpegidx PROPERTIES VZ_LINK_INDEX_STATIC ON)
  target_link_options(mpegidx PRIVATE -static-libstdc++ -static-libgcc)
endif()
target_compile_definitions(mpegidx PRIVATE MPEGIDX_VERSION="${PROJECT_VERSION}")
target_compile_options(mpegidx PRIVATE ${VZ_WARNINGS})
# The index library leaves the platform functions to the process: keep
# libvzplatform linked even where the linker drops unreferenced libraries.
target_link_options(mpegidx PRIVATE "LINKER:--no-as-needed")
# Installed by cmake/Packaging.cmake, in the "tools" component.

if(TARGET mpegidx_serve)
  add_executable(mpegidx-serve mpegidx/serve_main.cc)
  target_link_libraries(mpegidx-serve PRIVATE mpegidx_serve CLI11::CLI11)
  target_compile_options(mpegidx-serve PRIVATE ${VZ_WARNINGS})
  target_link_options(mpegidx-serve PRIVATE "LINKER:--no-as-needed")
endif()

# hls.js, the player of the page of mpegidx serve, pinned by version and
# checksum in scripts/fetch-hlsjs.sh, which puts it at VZ_HLSJS: the build
# contacts no package registry. When the file is there it goes beside the tool
# and is installed with it; without it serve says how to get the player.
set(VZ_HLSJS "${VZ_REPO_ROOT}/third_party/hls.js/hls.min.js" CACHE FILEPATH
    "hls.js for the page of mpegidx serve (scripts/fetch-hlsjs.sh writes it)")
if(EXISTS "${VZ_HLSJS}")
  set(_vz_player ${CMAKE_CURRENT_BINARY_DIR}/hls.min.js)
  add_custom_command(OUTPUT ${_vz_player}
    COMMAND ${CMAKE_COMMAND} -E copy ${VZ_HLSJS} ${_vz_player}
    DEPENDS ${VZ_HLSJS}
    COMMENT "hls.js for mpegidx serve" VERBATIM)
  add_custom_target(mpegidx_player ALL DEPENDS ${_vz_player})
  install(FILES ${_vz_player} DESTINATION ${CMAKE_INSTALL_DATADIR}/mpegidx COMPONENT tools)
else()
  message(STATUS "hls.js not at ${VZ_HLSJS}: mpegidx serve has no player "
          "(scripts/fetch-hlsjs.sh gets it; then configure again)")
endif()
