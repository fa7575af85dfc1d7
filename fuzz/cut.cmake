# The cut fuzz target (fuzz/cut_fuzz.cc): its replay over the TS corpus and
# its own in every build, and with VZ_FUZZ the libFuzzer binary cut_fuzz.
# Included from fuzz/CMakeLists.txt, after tools/ made mpegidx_cut.
if(TARGET mpegidx_cut)
  add_executable(cut_fuzz_replay ${CMAKE_CURRENT_LIST_DIR}/cut_fuzz.cc
                                 ${CMAKE_CURRENT_LIST_DIR}/replay_main.cc)
  target_link_libraries(cut_fuzz_replay PRIVATE mpegidx_cut)
  target_compile_options(cut_fuzz_replay PRIVATE ${VZ_WARNINGS})
  add_test(NAME fuzz.cut_corpus_replay
           COMMAND cut_fuzz_replay ${CMAKE_CURRENT_LIST_DIR}/corpus/cut ${CMAKE_CURRENT_LIST_DIR}/corpus/ts)

  if(VZ_FUZZ)
    add_executable(cut_fuzz ${CMAKE_CURRENT_LIST_DIR}/cut_fuzz.cc)
    target_link_libraries(cut_fuzz PRIVATE mpegidx_cut)
    target_compile_options(cut_fuzz PRIVATE ${VZ_WARNINGS} -fsanitize=fuzzer)
    target_link_options(cut_fuzz PRIVATE -fsanitize=fuzzer)
  endif()
endif()
