# mpegidx serve: cpp-httplib (Debian's libcpp-httplib-dev, built with the
# flags its pkg-config file gives) and the hls.js player for the page.
find_package(PkgConfig)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(CPP_HTTPLIB IMPORTED_TARGET cpp-httplib)
endif()
if(CPP_HTTPLIB_FOUND)
  find_package(Threads REQUIRED)
  target_sources(mpegidx PRIVATE mpegidx/serve_command.cc mpegidx/serve_page.cc)
  target_link_libraries(mpegidx PRIVATE PkgConfig::CPP_HTTPLIB Threads::Threads)
else()
  message(WARNING "cpp-httplib not found (apt-get install libcpp-httplib-dev): mpegidx serve is left out")
  target_sources(mpegidx PRIVATE mpegidx/serve_missing.cc)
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
