# The splice fuzz target (fuzz/h264_slices_fuzz.cc): its corpus replay in
# every build, and with VZ_FUZZ the libFuzzer binary h264_slices_fuzz.
# Included from fuzz/CMakeLists.txt, after tools/ made mpegidx_splice.
if(TARGET mpegidx_splice)
  add_executable(h264_slices_fuzz_replay ${CMAKE_CURRENT_LIST_DIR}/h264_slices_fuzz.cc
                                         ${CMAKE_CURRENT_LIST_DIR}/replay_main.cc)
  target_link_libraries(h264_slices_fuzz_replay PRIVATE mpegidx_splice)
  target_compile_options(h264_slices_fuzz_replay PRIVATE ${VZ_WARNINGS})
  add_test(NAME fuzz.h264_slices_corpus_replay
           COMMAND h264_slices_fuzz_replay ${CMAKE_CURRENT_LIST_DIR}/corpus/h264_slices)

  if(VZ_FUZZ)
    add_executable(h264_slices_fuzz ${CMAKE_CURRENT_LIST_DIR}/h264_slices_fuzz.cc)
    target_link_libraries(h264_slices_fuzz PRIVATE mpegidx_splice)
    target_compile_options(h264_slices_fuzz PRIVATE ${VZ_WARNINGS} -fsanitize=fuzzer)
    target_link_options(h264_slices_fuzz PRIVATE -fsanitize=fuzzer)
  endif()
endif()
