# The TS parser fuzz target (fuzz/ts_parser_fuzz.cc). Its corpus replay
# runs in every build from tests/tool; this adds the libFuzzer binary.
# Included from fuzz/CMakeLists.txt, after tools/ made mpegidx_ts.
if(VZ_FUZZ AND TARGET mpegidx_ts)
  # Coverage for the parser itself, not only the target.
  target_compile_options(mpegidx_ts PRIVATE -fsanitize=fuzzer-no-link)
  add_executable(ts_parser_fuzz ${CMAKE_CURRENT_LIST_DIR}/ts_parser_fuzz.cc)
  target_link_libraries(ts_parser_fuzz PRIVATE mpegidx_ts)
  target_compile_options(ts_parser_fuzz PRIVATE ${VZ_WARNINGS})
  target_link_options(ts_parser_fuzz PRIVATE -fsanitize=fuzzer)
endif()
