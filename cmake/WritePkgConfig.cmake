# Runs at install time (from an install(CODE) rule of Packaging.cmake): writes
# the pkg-config files for the prefix the files are being installed to, so that
# `cmake --install build --prefix DIR` yields .pc files that point into DIR,
# and a DESTDIR or CPack staging install yields ones that point into the final
# prefix (DESTDIR is never part of CMAKE_INSTALL_PREFIX).
#
# Set by the caller: VZ_PC_TEMPLATES (list of .pc.in files), VZ_PC_OUTPUT_DIR,
# VZ_PC_LIBDIR, VZ_PC_INCLUDEDIR and VZ_PC_PKGCONFIGDIR (as configured: relative
# to the prefix, or absolute) and VZ_PC_VERSION.

set(VZ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
# CPack's archive generators (TGZ, ...) install into a staging directory that
# is not where the files end up, and their archives unpack anywhere: there the
# prefix is found from the .pc file's own place. (The DEB generator installs
# with DESTDIR and the real prefix, /usr, which CMAKE_INSTALL_PREFIX then is.)
if(CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/" AND NOT IS_ABSOLUTE "${VZ_PC_PKGCONFIGDIR}")
  string(REGEX REPLACE "[^/]+" ".." _vz_up "${VZ_PC_PKGCONFIGDIR}")
  set(VZ_PC_PREFIX "\${pcfiledir}/${_vz_up}")
endif()
string(REGEX REPLACE "(.)/+$" "\\1" VZ_PC_PREFIX "${VZ_PC_PREFIX}")

foreach(_vz_var IN ITEMS VZ_PC_LIBDIR VZ_PC_INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${${_vz_var}}")
    set(${_vz_var} "\${prefix}/${${_vz_var}}")
  endif()
endforeach()

foreach(_vz_template IN LISTS VZ_PC_TEMPLATES)
  get_filename_component(_vz_name "${_vz_template}" NAME)
  string(REGEX REPLACE "\\.in$" "" _vz_name "${_vz_name}")
  configure_file("${_vz_template}" "${VZ_PC_OUTPUT_DIR}/${_vz_name}" @ONLY)
endforeach()
