# Renders a man page with groff and fails on any warning (groff -ww), or
# when its title line does not name VERSION.
#   cmake -DGROFF=groff -DPAGE=build/docs/mpegidx.1 -DVERSION=1.1.0 -P check_manpage.cmake
cmake_minimum_required(VERSION 3.20)
file(STRINGS "${PAGE}" title REGEX "^[.]TH ")
if(NOT title MATCHES "\"vzmpegindex ${VERSION}\"")
  message(FATAL_ERROR "check_manpage: ${PAGE}: its title line (${title}) does not name "
                      "vzmpegindex ${VERSION}")
endif()
execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${PAGE}"
  RESULT_VARIABLE rc ERROR_VARIABLE warnings)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "check_manpage: ${PAGE}: groff exit ${rc}\n${warnings}")
endif()
message(STATUS "check_manpage: ${PAGE} renders without warnings")
