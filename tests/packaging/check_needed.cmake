# Checks the DT_NEEDED entries of a binary: REQUIRED must be among them,
# FORBIDDEN must not.
#   cmake -DREADELF=readelf -DBINARY=file -DREQUIRED=libx -DFORBIDDEN=liby -P check_needed.cmake
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND "${READELF}" -d "${BINARY}"
  OUTPUT_VARIABLE dynamic ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_needed: ${READELF} -d ${BINARY} failed: ${err}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]*\\]" entries "${dynamic}")
set(needed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" library "${entry}")
  list(APPEND needed "${library}")
endforeach()
message(STATUS "check_needed: ${BINARY} needs: ${needed}")
if(REQUIRED AND NOT needed MATCHES "(^|;)${REQUIRED}\\.so")
  message(FATAL_ERROR "check_needed: ${BINARY} does not need ${REQUIRED}")
endif()
if(FORBIDDEN AND needed MATCHES "(^|;)${FORBIDDEN}\\.so")
  message(FATAL_ERROR "check_needed: ${BINARY} needs ${FORBIDDEN}")
endif()
