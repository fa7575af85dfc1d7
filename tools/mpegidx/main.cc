// mpegidx: builds and reads seek indexes of MPEG transport-stream recordings.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include "common/time_text.h"
#include "common/tool_error.h"
#include "cut/cut_command.h"
#include "hls/hls_command.h"
#include "indexing/index_command.h"
#include "read/read_commands.h"
#include "serve/launch.h"
#include "verify/verify_command.h"

#ifndef MPEGIDX_VERSION
// The fallback when the build passes no version: --version then prints "mpegidx 0".
#define MPEGIDX_VERSION "0"
#endif

namespace {

using vz::tool::kExitError;
using vz::tool::kExitOk;
using vz::tool::kExitUsage;
using vz::tool::ToolError;

// A PID is a 13-bit field in the packet header, so the largest is 0x1FFF, 8191.
constexpr unsigned long kMaxPid = 0x1FFF;

// A PID in decimal or 0x-hex, at most 0x1FFF.
uint16_t ParsePid(const std::string &text) {
  // Stays at the first character strtoul could not use, which is how trailing text is noticed: for
  // "12x" it points at the x.
  char *end = nullptr;
  // Base 0 lets the prefix choose the radix, so "0x100" and "256" both give 256. A number too
  // large for unsigned long comes back as ULONG_MAX and fails the kMaxPid test below, so errno
  // needs no look.
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // Empty text needs its own test: strtoul returns 0 for it with end on the terminator, which
  // would pass as PID 0.
  if (text.empty() || end == nullptr || *end != '\0' || value > kMaxPid) {
    throw ToolError("--pid " + text + ": not a PID (0 to 8191, or 0x0 to 0x1FFF)", kExitUsage);
  }
  // The narrowing loses nothing, since value is at most 0x1FFF here.
  return static_cast<uint16_t>(value);
}

// Empty text stands for an option that was not given and becomes nullopt, which keeps that case
// apart from PID 0. A text that is there but malformed still throws from ParsePid.
std::optional<uint16_t> OptionalPid(const std::string &text) {
  if (text.empty()) return std::nullopt;
  return ParsePid(text);
}

}  // namespace

// Works in three steps: declare the subcommands with their options bound to locals, parse the
// command line once into those locals, then hand the filled struct to the Run function of the
// parsed command. The bindings are references, so the locals must stay in scope until parsing is
// over.
int main(int argc, char **argv) {
  CLI::App app{"Builds and reads seek indexes of MPEG transport-stream recordings.", "mpegidx"};
  app.set_version_flag("--version", std::string("mpegidx ") + MPEGIDX_VERSION);
  // Exactly one subcommand must be given; a bare "mpegidx" is a parse error and ends with
  // kExitUsage.
  app.require_subcommand(1);

  vz::tool::IndexOptions index;
  // The PID is taken as text and converted after parsing, so ParsePid sets the accepted forms and
  // the error message.
  std::string index_pid;
  CLI::App *index_cmd = app.add_subcommand("index", "Index a transport stream (.ts or .m2ts)");
  index_cmd->add_option("stream", index.stream, "The stream file")->required();
  index_cmd->add_option("-o,--output", index.output,
                        "The index file (default: the stream's name with .idx)");
  index_cmd->add_option(
      "--pid", index_pid,
      "The video PID to index (default: the first video stream of the first program)");
  index_cmd->add_flag("--all-frames", index.all_frames,
                      "An entry for every frame with a PTS, not only random-access points");
  index_cmd->add_flag(
      "--follow", index.follow,
      "Keep indexing while the stream grows; stop when it stops growing or on SIGINT/SIGTERM");
  // The default shown in the help is read from the struct itself, so the two cannot drift apart.
  // Zero is accepted, negative numbers are refused.
  index_cmd
      ->add_option("--idle-timeout", index.idle_timeout_s,
                   "With --follow: seconds without growth that end the recording")
      ->default_val(index.idle_timeout_s)
      ->check(CLI::NonNegativeNumber);
  // Zero is refused, so there is at least 1 ms between looks; the upper bound is one minute.
  index_cmd
      ->add_option("--poll-ms", index.poll_ms,
                   "With --follow: milliseconds between looks at the file")
      ->default_val(index.poll_ms)
      ->check(CLI::Range(1u, 60000u));
  index_cmd->add_flag("--flush", index.flush,
                      "Make every write to the index durable at once (fdatasync)");
  index_cmd->add_flag("-q,--quiet", index.quiet, "No progress bar and no summary");

  vz::tool::InfoOptions info;
  CLI::App *info_cmd = app.add_subcommand("info", "Summarise an index");
  info_cmd->add_option("index", info.index, "The index file")->required();
  info_cmd->add_flag("--json", info.json, "One JSON object");

  vz::tool::DumpOptions dump;
  std::string dump_pid;
  CLI::App *dump_cmd = app.add_subcommand("dump", "Print every entry of a stream");
  dump_cmd->add_option("index", dump.index, "The index file")->required();
  dump_cmd->add_option("--pid", dump_pid, "The stream (default: the first)");
  dump_cmd->add_flag("--json", dump.json, "One JSON object per entry per line");
  dump_cmd->add_flag(
      "--follow", dump.follow,
      "Wait for new entries until the writer finishes the index (or SIGINT/SIGTERM)");
  dump_cmd
      ->add_option("--poll-ms", dump.poll_ms,
                   "With --follow: milliseconds between looks at the index")
      ->default_val(dump.poll_ms)
      ->check(CLI::Range(1u, 60000u));

  vz::tool::SeekOptions seek;
  std::string seek_pid;
  // The seek values land in plain locals first and are copied into seek only when their option was
  // given. That keeps "--ms 0", a real position, apart from no --ms at all.
  uint64_t seek_ms = 0;
  std::string seek_time;
  uint64_t seek_pts = 0;
  uint64_t near_byte = 0;
  CLI::App *seek_cmd = app.add_subcommand("seek", "Print the entry a seek lands on");
  seek_cmd->add_option("index", seek.index, "The index file")->required();
  CLI::Option *ms_opt = seek_cmd->add_option("--ms", seek_ms, "Milliseconds after the first entry");
  CLI::Option *time_opt = seek_cmd->add_option(
      "--time", seek_time, std::string("Time after the first entry: ") + vz::tool::kTimeSyntax);
  CLI::Option *pts_opt = seek_cmd->add_option("--pts", seek_pts, "A PTS (90 kHz)");
  CLI::Option *relative_opt =
      seek_cmd->add_flag("--relative", seek.relative, "--pts is on the relative timeline");
  // The upper bound is 2^63 - 1, the largest value a signed 64-bit file offset can hold.
  CLI::Option *near_opt =
      seek_cmd
          ->add_option("--near-byte", near_byte, "Prefer the stretch nearest this byte position")
          ->check(CLI::Range(uint64_t{0}, (uint64_t{1} << 63) - 1));
  seek_cmd->add_option("--pid", seek_pid, "The stream (default: the first)");
  const std::map<std::string, uint32_t> modes = {
      {"nearest", VZ_SEEK_NEAREST}, {"before", VZ_SEEK_BEFORE}, {"after", VZ_SEEK_AFTER}};
  // This starting value is not a mode of its own: it is copied to seek.mode only when --mode was
  // given, so without the option seek.mode keeps its default.
  uint32_t seek_mode = 0;
  // The transformer swaps the word for its VZ_SEEK value before the conversion to a number, and a
  // word outside the map is a parse error.
  CLI::Option *mode_opt =
      seek_cmd
          ->add_option("--mode", seek_mode,
                       "nearest: the nearest entry; before: the last at or before; after: the "
                       "first at or after (default: nearest bucket, then nearest entry in it)")
          ->transform(CLI::CheckedTransformer(modes));
  seek_cmd->add_flag("--json", seek.json, "One JSON object");
  // An exclusion works in both directions, so these two lines cover all three pairs: at most one
  // of --ms, --time and --pts gets through. That at least one is there is checked after parsing.
  ms_opt->excludes(time_opt)->excludes(pts_opt);
  time_opt->excludes(pts_opt);
  // --relative and --near-byte only qualify a PTS, so either one without --pts is a parse error.
  relative_opt->needs(pts_opt);
  near_opt->needs(pts_opt);

  vz::tool::HlsOptions hls;
  CLI::App *hls_cmd =
      app.add_subcommand("hls", "Write an HLS playlist of byte ranges of the indexed recording");
  hls_cmd->add_option("index", hls.index, "The index file")->required();
  hls_cmd->add_option("--stream", hls.stream,
                      "The recording (default: beside the index, same name with .ts)");
  hls_cmd->add_option("-o,--output", hls.output,
                      "The media playlist (default: the index's name with .m3u8)");
  hls_cmd->add_option("--iframes", hls.iframes, "Also write an I-frame playlist here");
  hls_cmd->add_option("--target-duration", hls.target_duration_s, "Seconds per segment, about")
      ->default_val(hls.target_duration_s)
      ->check(CLI::Range(1.0, 3600.0));
  hls_cmd->add_flag("-q,--quiet", hls.quiet, "No summary line");

  vz::tool::ServeOptions serve;
  CLI::App *serve_cmd =
      app.add_subcommand("serve", "Serve a folder's indexed recordings over HTTP as HLS");
  vz::tool::AddServeOptions(*serve_cmd, serve);

  vz::tool::VerifyOptions verify;
  CLI::App *verify_cmd =
      app.add_subcommand("verify", "Check an index, and the stream at every entry");
  verify_cmd->add_option("index", verify.index, "The index file")->required();
  verify_cmd->add_option("stream", verify.stream,
                         "The stream (default: the one beside the index, if any)");
  verify_cmd->add_flag("--json", verify.json, "One JSON object");

  vz::tool::CutOptions cut;
  std::string cut_pid;
  std::vector<std::string> cut_from;
  std::vector<std::string> cut_to;
  CLI::App *cut_cmd = app.add_subcommand(
      "cut", "Write time ranges of a stream, cut at keyframes, as a new stream with its index");
  cut_cmd->add_option("stream", cut.stream, "The stream file")->required();
  // --from may be repeated for several ranges. expected(1) gives each occurrence a single value,
  // and TakeAll keeps the values of all occurrences in command-line order, which the pairing after
  // parsing relies on.
  CLI::Option *from_opt =
      cut_cmd
          ->add_option("--from", cut_from,
                       std::string("Start of a range: ") + vz::tool::kTimeSyntax +
                           " (a bare number is seconds)")
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option *to_opt =
      cut_cmd->add_option("--to", cut_to, "End of the range (default for the last: the end)")
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cut_cmd->add_option("-o,--output", cut.output,
                      "The new stream (default: the stream's name with -cut before the extension)");
  cut_cmd->add_option("--pid", cut_pid,
                      "The video PID (default: the first video stream of the first program)");
  cut_cmd->add_flag("-q,--quiet", cut.quiet, "No notes and no summary");

  try {
    app.parse(argc, argv);
    // CLI11's exclusions cannot demand that one of the three is present, so it is checked here.
    // RequiredError is a ParseError, so the handler below reports it like any other usage mistake.
    if (seek_cmd->parsed() && ms_opt->count() + time_opt->count() + pts_opt->count() == 0) {
      throw CLI::RequiredError("one of --ms, --time, --pts");
    }
  } catch (const CLI::ParseError &error) {
    // --help and --version also arrive as exceptions, with the Success code; app.exit prints their
    // text and returns 0.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
    // Tells a mistyped command from a mistake in a known command's options. For "mpegidx indx
    // a.ts" no name matches and the commands are listed; for "mpegidx index" without a stream the
    // name matches and CLI11's own message is printed.
    bool unknown_command = argc > 1 && argv[1][0] != '-';
    for (const CLI::App *command :
         {index_cmd, info_cmd, dump_cmd, seek_cmd, hls_cmd, serve_cmd, verify_cmd, cut_cmd}) {
      // The flag is tested first, so argv[1] is not read when there are no arguments, and one
      // matching name settles it for the rest of the loop.
      unknown_command = unknown_command && !command->check_name(argv[1]);
    }
    if (unknown_command) {
      std::fprintf(
          stderr,
          "mpegidx: unknown command '%s' (index, info, dump, seek, verify, hls, serve, cut)\n",
          argv[1]);
      return kExitUsage;
    }
    std::fprintf(stderr, "mpegidx: %s\nRun 'mpegidx --help' for usage.\n", error.what());
    return kExitUsage;
  }

  try {
    if (index_cmd->parsed()) {
      // The conversion sits inside this try block so that a bad PID reaches the ToolError handler
      // and exits with kExitUsage.
      index.pid = OptionalPid(index_pid);
      return vz::tool::RunIndex(index);
    }
    if (info_cmd->parsed()) return vz::tool::RunInfo(info);
    if (hls_cmd->parsed()) return vz::tool::RunHls(hls);
    if (serve_cmd->parsed()) vz::tool::RunServe(serve);
    if (verify_cmd->parsed()) return vz::tool::RunVerify(verify);
    if (cut_cmd->parsed()) {
      cut.pid = OptionalPid(cut_pid);
      // The options' order pairs each --to with the --from before it.
      size_t from_at = 0;
      size_t to_at = 0;
      // parse_order lists the options as they were typed, while cut_from and cut_to each hold only
      // their own values; the two cursors merge them again. "--from 10 --to 20 --from 40" becomes
      // {false, "10"}, {true, "20"}, {false, "40"}. Other options in the list match neither test
      // and are passed over.
      for (const CLI::Option *option : cut_cmd->parse_order()) {
        if (option == from_opt && from_at < cut_from.size())
          cut.bounds.push_back({false, cut_from[from_at++]});
        if (option == to_opt && to_at < cut_to.size())
          cut.bounds.push_back({true, cut_to[to_at++]});
      }
      return vz::tool::RunCut(cut);
    }
    if (dump_cmd->parsed()) {
      if (!dump_pid.empty()) dump.pid = ParsePid(dump_pid);
      return vz::tool::RunDump(dump);
    }
    // From here only options that were given are copied, so the fields of the others keep the
    // defaults of SeekOptions.
    if (ms_opt->count() > 0) seek.ms = seek_ms;
    if (time_opt->count() > 0) seek.time = seek_time;
    if (pts_opt->count() > 0) seek.pts = seek_pts;
    if (near_opt->count() > 0) seek.near_byte = near_byte;
    if (!seek_pid.empty()) seek.pid = ParsePid(seek_pid);
    if (mode_opt->count() > 0) seek.mode = seek_mode;
    return vz::tool::RunSeek(seek);
  } catch (const ToolError &error) {
    // A ToolError carries its own exit code, so a usage mistake found after parsing still differs
    // from a failure at work.
    std::fprintf(stderr, "mpegidx: %s\n", error.what());
    return error.exit_code();
  } catch (const std::exception &error) {
    // Other standard exceptions, such as a failed allocation, end with the general error code
    // instead of terminating the process.
    std::fprintf(stderr, "mpegidx: %s\n", error.what());
    return kExitError;
  }
  return kExitOk;
}
