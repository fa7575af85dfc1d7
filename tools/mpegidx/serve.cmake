# mpegidx serve: `mpegidx serve` parses its options and runs the server
# executable mpegidx-serve with them, so that libmicrohttpd (Debian's
# libmicrohttpd-dev) and the TLS libraries it loads are loaded by serve
# alone. The hls.js player for the page is put beside them.
target_sources(mpegidx PRIVATE mpegidx/executable_path.cc mpegidx/serve_launch.cc
                               mpegidx/serve_options.cc)

find_package(PkgConfig)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(MICROHTTPD IMPORTED_TARGET libmicrohttpd>=0.9.73)
endif()
if(MICROHTTPD_FOUND)
  find_package(Threads REQUIRED)
  add_executable(mpegidx-serve
    mpegidx/executable_path.cc
    mpegidx/hls_source.cc
    mpegidx/index_reader.cc
    mpegidx/serve_catalog.cc
    mpegidx/serve_file_watch.cc
    mpegidx/serve_listen.cc
    mpegidx/serve_main.cc
    mpegidx/serve_multipart.cc
    mpegidx/serve_options.cc
    mpegidx/serve_page.cc
    mpegidx/serve_player.cc
    mpegidx/serve_ranges.cc
    mpegidx/serve_reply.cc
    mpegidx/serve_server.cc
    mpegidx/signals.cc
    mpegidx/tool_error.cc
  )
  target_link_libraries(mpegidx-serve PRIVATE mpegidx_hls mpegidx_indexing vzmpegindex vzplatform
                        CLI11::CLI11 PkgConfig::MICROHTTPD Threads::Threads)
  target_compile_options(mpegidx-serve PRIVATE ${VZ_WARNINGS})
  target_link_options(mpegidx-serve PRIVATE "LINKER:--no-as-needed")
  # Installed in libexec (cmake/Packaging.cmake); each finds the other, and
  # the server the player, by these paths relative to themselves.
  set(_vz_serve_dir "${CMAKE_INSTALL_FULL_LIBEXECDIR}/mpegidx")
  file(RELATIVE_PATH _vz_serve_from_bin "${CMAKE_INSTALL_FULL_BINDIR}" "${_vz_serve_dir}")
  file(RELATIVE_PATH _vz_data_from_serve "${_vz_serve_dir}" "${CMAKE_INSTALL_FULL_DATADIR}/mpegidx")
  target_compile_definitions(mpegidx PRIVATE MPEGIDX_SERVE_INSTALL_DIR="${_vz_serve_from_bin}")
  target_compile_definitions(mpegidx-serve PRIVATE MPEGIDX_SERVE_DATA_DIR="${_vz_data_from_serve}")
else()
  message(${_vz_tool_message_kind}
          "libmicrohttpd not found (apt-get install libmicrohttpd-dev): mpegidx serve is left out")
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
