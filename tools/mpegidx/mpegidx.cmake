# The mpegidx executable; included from tools/CMakeLists.txt once the index
# library and the platform are targets.
find_package(CLI11 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

add_executable(mpegidx
  mpegidx/cut_access_unit.cc
  mpegidx/cut_audio_frames.cc
  mpegidx/cut_command.cc
  mpegidx/cut_output.cc
  mpegidx/cut_plan.cc
  mpegidx/cut_program.cc
  mpegidx/cut_range.cc
  mpegidx/cut_stretch.cc
  mpegidx/cut_timeline.cc
  mpegidx/cut_timestamps.cc
  mpegidx/cut_window.cc
  mpegidx/entry_format.cc
  mpegidx/entry_writer.cc
  mpegidx/index_command.cc
  mpegidx/index_reader.cc
  mpegidx/index_writer.cc
  mpegidx/main.cc
  mpegidx/progress.cc
  mpegidx/read_commands.cc
  mpegidx/signals.cc
  mpegidx/stream_file.cc
  mpegidx/temp_index.cc
  mpegidx/tool_error.cc
)
target_link_libraries(mpegidx PRIVATE mpegidx_ts vzmpegindex vzplatform CLI11::CLI11 nlohmann_json::nlohmann_json)
target_compile_definitions(mpegidx PRIVATE MPEGIDX_VERSION="${PROJECT_VERSION}")
target_compile_options(mpegidx PRIVATE ${VZ_WARNINGS})
# The index library leaves the platform functions to the process: keep
# libvzplatform linked even where the linker drops unreferenced libraries.
target_link_options(mpegidx PRIVATE "LINKER:--no-as-needed")
install(TARGETS mpegidx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
