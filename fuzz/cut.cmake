# The cut fuzz target (fuzz/cut_fuzz.cc): its replay over the TS corpus and
# its own in every build, and with VZ_FUZZ the libFuzzer binary cut_fuzz.
# Included from fuzz/CMakeLists.txt, after tools/ made mpegidx.
if(TARGET mpegidx)
  # The indexer, in the TS library or in a library of its own beside the tool.
  set(cut_indexer_library mpegidx_ts)
  if(TARGET mpegidx_indexing)
    set(cut_indexer_library mpegidx_indexing)
  endif()
  set(cut_fuzz_sources ${CMAKE_CURRENT_LIST_DIR}/cut_fuzz.cc)
  foreach(source cut_access_unit.cc cut_audio_frames.cc cut_output.cc cut_range.cc
                 cut_timestamps.cc)
    list(APPEND cut_fuzz_sources ${PROJECT_SOURCE_DIR}/tools/mpegidx/${source})
  endforeach()
  add_executable(cut_fuzz_replay ${cut_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/replay_main.cc)
  # The index library's header for its status type only; nothing is linked.
  set(cut_fuzz_includes ${PROJECT_SOURCE_DIR}/tools/mpegidx
                        $<TARGET_PROPERTY:vzmpegindex,INTERFACE_INCLUDE_DIRECTORIES>)
  target_include_directories(cut_fuzz_replay PRIVATE ${cut_fuzz_includes})
  target_link_libraries(cut_fuzz_replay PRIVATE ${cut_indexer_library})
  target_compile_options(cut_fuzz_replay PRIVATE ${VZ_WARNINGS})
  add_test(NAME fuzz.cut_corpus_replay
           COMMAND cut_fuzz_replay ${CMAKE_CURRENT_LIST_DIR}/corpus/cut ${CMAKE_CURRENT_LIST_DIR}/corpus/ts)

  if(VZ_FUZZ)
    add_executable(cut_fuzz ${cut_fuzz_sources})
    target_include_directories(cut_fuzz PRIVATE ${cut_fuzz_includes})
    target_link_libraries(cut_fuzz PRIVATE ${cut_indexer_library})
    target_compile_options(cut_fuzz PRIVATE ${VZ_WARNINGS} -fsanitize=fuzzer)
    target_link_options(cut_fuzz PRIVATE -fsanitize=fuzzer)
  endif()
endif()
