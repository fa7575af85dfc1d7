# Renders a man page with groff and fails on any warning (groff -ww).
#   cmake -DGROFF=groff -DPAGE=docs/mpegidx.1 -P check_manpage.cmake
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${PAGE}"
  RESULT_VARIABLE rc ERROR_VARIABLE warnings)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "check_manpage: ${PAGE}: groff exit ${rc}\n${warnings}")
endif()
message(STATUS "check_manpage: ${PAGE} renders without warnings")
