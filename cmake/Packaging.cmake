# Install, export and package rules of VZMpegIndex, and the checks of what a
# host gets from them. Included once from the top-level CMakeLists.txt, after
# every add_subdirectory(), so that all targets exist.
#
# What `cmake --install` lays down (GNUInstallDirs places, components in []):
#   include/vz_mpeg_system_index.h, vz_platform.h, vz_platform_posix.h [development]
#   lib*/libvzmpegindex.so.X.Y.Z, .so.X (SONAME)                       [runtime]
#   lib*/libvzplatform.so.X.Y.Z, .so.X (SONAME)                        [runtime]
#   lib*/libvzmpegindex.so, libvzplatform.so (link-time names)         [development]
#   lib*/pkgconfig/vzmpegindex.pc, vzplatform.pc                       [development]
#   lib*/cmake/VZMpegIndex/ (Config, ConfigVersion, Targets)           [development]
#   bin/mpegidx, share/man/man1/mpegidx.1 (when the tool is built)     [tools]
#   libexec/mpegidx/mpegidx-serve, share/mpegidx/hls.min.js (serve)    [tools]
#   share/doc/vzmpegindex/ (format and calling-order docs, examples)   [documentation]
#
# `cpack -G DEB` (or TGZ) in the build tree packs all of it into one package.

include(CMakePackageConfigHelpers)

set(VZ_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")
# Install places relative to the prefix; each may be given with -D. Left
# unset they follow GNUInstallDirs' libdir, which changes with the prefix
# (lib/<multiarch> for /usr on Debian, lib elsewhere).
if(NOT VZ_INSTALL_CMAKEDIR)
  set(VZ_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/VZMpegIndex")
endif()
if(NOT VZ_INSTALL_PKGCONFIGDIR)
  set(VZ_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
if(NOT VZ_INSTALL_DOCDIR)
  set(VZ_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/vzmpegindex")
endif()

# ---- Headers ------------------------------------------------------------------
# All four go flat into the include directory: that is what the targets'
# INSTALL_INTERFACE names, vz_platform_posix.h includes "vz_platform.h", and
# both of the others include "vz_status.h".
install(FILES
    "${PROJECT_SOURCE_DIR}/include/vz_mpeg_system_index.h"
    "${PROJECT_SOURCE_DIR}/platform/vz_platform.h"
    "${PROJECT_SOURCE_DIR}/platform/vz_status.h"
    "${PROJECT_SOURCE_DIR}/platform/posix/vz_platform_posix.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  COMPONENT development)

# ---- Libraries and their CMake package ---------------------------------------------
install(TARGETS vzmpegindex vzplatform
  EXPORT VZMpegIndexTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT runtime
    NAMELINK_COMPONENT development)

install(EXPORT VZMpegIndexTargets
  NAMESPACE VZMpegIndex::
  FILE VZMpegIndexTargets.cmake
  DESTINATION "${VZ_INSTALL_CMAKEDIR}"
  COMPONENT development)

configure_package_config_file(
  "${VZ_PACKAGING_DIR}/VZMpegIndexConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/packaging/VZMpegIndexConfig.cmake"
  INSTALL_DESTINATION "${VZ_INSTALL_CMAKEDIR}")
# One major version keeps its ABI (the SONAME carries the major version).
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/packaging/VZMpegIndexConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/packaging/VZMpegIndexConfig.cmake"
    "${PROJECT_BINARY_DIR}/packaging/VZMpegIndexConfigVersion.cmake"
  DESTINATION "${VZ_INSTALL_CMAKEDIR}"
  COMPONENT development)

# ---- pkg-config -------------------------------------------------------------------
# Written at install time (WritePkgConfig.cmake), for the prefix actually
# installed to: `cmake --install --prefix` and CPack's /usr both come out right.
set(VZ_PC_OUTPUT_DIR "${PROJECT_BINARY_DIR}/packaging/pkgconfig")
install(CODE "
  set(VZ_PC_TEMPLATES \"${VZ_PACKAGING_DIR}/vzmpegindex.pc.in;${VZ_PACKAGING_DIR}/vzplatform.pc.in\")
  set(VZ_PC_OUTPUT_DIR \"${VZ_PC_OUTPUT_DIR}\")
  set(VZ_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VZ_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VZ_PC_PKGCONFIGDIR \"${VZ_INSTALL_PKGCONFIGDIR}\")
  set(VZ_PC_VERSION \"${PROJECT_VERSION}\")
  include(\"${VZ_PACKAGING_DIR}/WritePkgConfig.cmake\")
" COMPONENT development)
install(FILES "${VZ_PC_OUTPUT_DIR}/vzmpegindex.pc" "${VZ_PC_OUTPUT_DIR}/vzplatform.pc"
  DESTINATION "${VZ_INSTALL_PKGCONFIGDIR}"
  COMPONENT development)

# ---- The mpegidx tool ---------------------------------------------------------------
# The man page, with the version the header gives (docs/mpegidx.1.in).
set(VZ_MANPAGE "${PROJECT_BINARY_DIR}/docs/mpegidx.1")
configure_file("${PROJECT_SOURCE_DIR}/docs/mpegidx.1.in" "${VZ_MANPAGE}" @ONLY)
if(TARGET mpegidx)
  install(TARGETS mpegidx
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
    COMPONENT tools)
  install(FILES "${VZ_MANPAGE}"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
    COMPONENT tools)
endif()
# Run by `mpegidx serve`, which finds it by the same relative path.
if(TARGET mpegidx-serve)
  install(TARGETS mpegidx-serve
    RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/mpegidx"
    COMPONENT tools)
endif()

# ---- Documentation and example sources -------------------------------------------
foreach(_vz_doc IN ITEMS index-format.md calling-order.md mpegidx.md python.md)
  if(EXISTS "${PROJECT_SOURCE_DIR}/docs/${_vz_doc}")
    install(FILES "${PROJECT_SOURCE_DIR}/docs/${_vz_doc}"
      DESTINATION "${VZ_INSTALL_DOCDIR}"
      COMPONENT documentation)
  endif()
endforeach()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/"
  DESTINATION "${VZ_INSTALL_DOCDIR}/examples"
  COMPONENT documentation)

# ---- Package (CPack) -------------------------------------------------------------------
set(VZ_PACKAGE_MAINTAINER "VZMpegIndex maintainers <vzmpegindex@example.invalid>" CACHE STRING
    "Maintainer field of the packages CPack makes")
set(CPACK_PACKAGE_NAME "vzmpegindex")
set(CPACK_PACKAGE_VENDOR "VZMpegIndex")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VZ_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "libvzmpegindex builds and reads seek indexes for MPEG transport-stream\n\
recordings: recorders append entries (PTS, byte position, tag), players step\n\
through them, follow an index that is still growing, and seek by PTS or time.\n\
The library calls host platform functions (vz_platform.h); libvzplatform is\n\
a POSIX implementation of them. Includes the headers, pkg-config files,\n\
a CMake package and, when built, the mpegidx command-line tool.")
set(CPACK_PACKAGE_FILE_NAME "vzmpegindex-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/;/build[^/]*/;/out/")
# The package gets stripped binaries; their debug information goes to a
# separate vzmpegindex-dbgsym .ddeb (when the build type has any).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEBIAN_PACKAGE_NAME "vzmpegindex")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VZ_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Depends from dpkg-shlibdeps (libc6, libstdc++6, ...); plain libc6 without it.
find_program(VZ_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(VZ_DPKG_SHLIBDEPS)
if(VZ_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # mpegidx needs the package's own libraries: let dpkg-shlibdeps find them in
  # the staging tree (a relative path: it runs in the staging directory).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "./usr/${CMAKE_INSTALL_LIBDIR}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()
# A shlibs control file, so that packages built against ours get a Depends on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Packaging is the business of the project at the top: inside another project
# the install rules stay (the host's install takes our libraries along), but
# its CPack settings are the host's own.
if(VZ_IS_TOP_LEVEL)
  include(CPack)
endif()

# ---- Checks of the installed interface (CTest) -------------------------------------
if(VZ_TESTING)
  include("${VZ_PACKAGING_DIR}/PackagingTests.cmake")
endif()
