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

# hls.js from the npm registry, pinned by version and checksum in the script,
# put beside the tool and installed with it. Without npm or the registry the
# build goes on and serve says how to get it.
option(VZ_FETCH_HLSJS "Fetch hls.js for the page of mpegidx serve" ON)
if(VZ_FETCH_HLSJS)
  set(VZ_HLSJS ${CMAKE_CURRENT_BINARY_DIR}/hls.min.js)
  add_custom_command(OUTPUT ${VZ_HLSJS}
    COMMAND bash ${VZ_REPO_ROOT}/scripts/fetch-hlsjs.sh ${VZ_HLSJS}
    DEPENDS ${VZ_REPO_ROOT}/scripts/fetch-hlsjs.sh
    COMMENT "Fetching hls.js for mpegidx serve" VERBATIM)
  add_custom_target(mpegidx_player ALL DEPENDS ${VZ_HLSJS})
  install(FILES ${VZ_HLSJS} DESTINATION ${CMAKE_INSTALL_DATADIR}/mpegidx OPTIONAL COMPONENT tools)
endif()
