# The TS parser fuzz target (fuzz/ts_parser_fuzz.cc): its corpus replay in
# every build, and with VZ_FUZZ the libFuzzer binary ts_fuzz. Included from
# fuzz/CMakeLists.txt, after tools/ made mpegidx_indexing.
if(TARGET mpegidx_indexing)
  add_executable(ts_fuzz_replay ${CMAKE_CURRENT_LIST_DIR}/ts_parser_fuzz.cc
                                ${CMAKE_CURRENT_LIST_DIR}/replay_main.cc)
  target_link_libraries(ts_fuzz_replay PRIVATE mpegidx_indexing)
  target_compile_options(ts_fuzz_replay PRIVATE ${VZ_WARNINGS})
  add_test(NAME fuzz.ts_corpus_replay COMMAND ts_fuzz_replay ${CMAKE_CURRENT_LIST_DIR}/corpus/ts)

  if(VZ_FUZZ)
    add_executable(ts_fuzz ${CMAKE_CURRENT_LIST_DIR}/ts_parser_fuzz.cc)
    target_link_libraries(ts_fuzz PRIVATE mpegidx_indexing)
    target_compile_options(ts_fuzz PRIVATE ${VZ_WARNINGS} -fsanitize=fuzzer)
    target_link_options(ts_fuzz PRIVATE -fsanitize=fuzzer)
  endif()
endif()
