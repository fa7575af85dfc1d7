/*
 * Gathers what there is to say about each recording and builds the HTML page that lists and plays
 * them. DescribeRecording reads a recording's index and, through DescribeStreams, its codecs and
 * programs; the errors it catches become the recording's problem text. PageFacts keeps these
 * descriptions by name, behind one mutex, and gives them out again while the stamps of the stream
 * and index files stay the same. ListingPage turns the descriptions into markup through Item,
 * Facts and ProgramList, then appends the script, which finds its recordings in the attributes
 * that Item writes.
 */
#include "serve/page.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

#include "common/tool_error.h"
#include "hls/source.h"
#include "segment/codecs.h"
#include "segment/programs.h"
#include "segment/segment_service.h"
#include "ts/ts_constants.h"

namespace vz::tool {
namespace {

// Both kinds of quote are replaced because the result goes into attribute values as well as into
// text. Each character of the input is looked at once, so the "&" of a replacement is not escaped
// again: "a<b" becomes "a&lt;b". Bytes of UTF-8 sequences pass through unchanged.
std::string EscapeHtml(const std::string &text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "1:02:03", "4:05"
std::string DurationText(double seconds) {
  // Rounding comes before the split into fields, so 59.6 seconds reads "1:00" and 3599.6 reads
  // "1:00:00"; rounding the seconds field alone could give "0:60". Negative durations count as 0.
  const auto whole = static_cast<long long>(std::llround(std::max(seconds, 0.0)));
  char text[32];
  if (whole >= 3600) {
    // 3723 seconds: 3723 / 60 % 60 = 62 % 60 = 2 minutes and 3723 % 60 = 3 seconds, so "1:02:03".
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

// The ids and classes are those that the markup functions below write and those that the script
// sets on the status line (warn, error, note), so renaming one means changing it in each place.
// #preview sits 18px above the bottom of the 14px seek bar and is shifted left by half its width,
// which centres it on the pointer.
constexpr char kStyle[] = R"CSS(
body{font-family:sans-serif;margin:2em;max-width:1000px}
video{width:100%;max-width:960px;background:#000;display:block}
li{margin:.5em 0}.facts{color:#444}.live{color:#b00;font-weight:bold}
.problem{color:#900}.program{margin-left:.5em}
#status.warn{color:#a60}#status.error{color:#900;font-weight:bold}#status.note{color:#060}
#seekbar{position:relative;height:14px;max-width:960px;background:#ccc;cursor:pointer;margin:.3em 0}
#played{position:absolute;left:0;top:0;bottom:0;width:0;background:#36c}
#preview{position:absolute;bottom:18px;display:none;border:1px solid #000;background:#000;
color:#fff;font-size:12px;text-align:center;transform:translateX(-50%)}
#preview-image{background-repeat:no-repeat}
)CSS";

// The segment playlist of a recording, telling serve which of the codecs
// it may meet this browser plays (MediaSource.isTypeSupported): serve
// transcodes the others. MPEG-2 video, MP2 and DTS audio never play here.
// handlingUrl asks serve, in words, what it does for this browser.
constexpr char kPlayableScript[] = R"JS(
function playsQuery() {
  const types = {
    h264: 'video/mp4; codecs="avc1.640028"',
    hevc: 'video/mp4; codecs="hvc1.1.6.L120.90"',
    aac: 'audio/mp4; codecs="mp4a.40.2"',
    ac3: 'audio/mp4; codecs="ac-3"',
    eac3: 'audio/mp4; codecs="ec-3"',
  };
  const plays = [];
  const source = window.MediaSource || window.ManagedMediaSource;
  for (const [codec, type] of Object.entries(types)) {
    if (source && source.isTypeSupported(type)) plays.push(codec);
  }
  return '?plays=' + plays.join(',');
}
function segmentPlaylistUrl(name) {
  return '/' + encodeURIComponent(name) + '/segments.m3u8' + playsQuery();
}
function handlingUrl(name) {
  return '/' + encodeURIComponent(name) + '/handling' + playsQuery();
}
)JS";

// Plays NAME/segments.m3u8 with hls.js (or natively where the browser can)
// for the clicked recording or ?play=NAME, says in words what goes wrong and
// recovers where hls.js can (startLoad after a network error,
// recoverMediaError after a decoding one), offers the recording's audio
// tracks, and shows a thumbnail over the seek bar from NAME-thumbnails.vtt.
// window.player is the hls.js instance for whoever drives the page;
// window.mpegidxPage.setHandling(text) says what serve does with it (as
// serve says at handlingUrl), and window.mpegidxPage.said lists what the
// status line said.
constexpr char kScript[] = R"JS(
'use strict';
const video = document.getElementById('video');
const statusLine = document.getElementById('status');
const handlingLine = document.getElementById('handling');
const audioChoice = document.getElementById('audio');
let current = null;
let recovery = {network: 0, media: 0};
let thumbnails = [];

function say(text, kind) {
  statusLine.textContent = text;
  statusLine.className = kind || '';
  window.mpegidxPage.said.push(text);
}

const errorWords = {
  manifestLoadError: 'the playlist could not be loaded',
  manifestLoadTimeOut: 'the playlist took too long to load',
  manifestParsingError: 'the playlist could not be read',
  manifestIncompatibleCodecsError: 'this browser cannot play the codecs of the recording',
  levelLoadError: 'the playlist could not be loaded again',
  levelLoadTimeOut: 'the playlist took too long to load again',
  levelEmptyError: 'the playlist lists no segment yet',
  fragLoadError: 'a piece of the recording could not be loaded',
  fragLoadTimeOut: 'a piece of the recording took too long to load',
  fragParsingError: 'a piece of the recording could not be read as a transport stream',
  fragDecryptError: 'a piece of the recording could not be decrypted',
  bufferAddCodecError: 'this browser cannot play the codecs of the recording',
  bufferIncompatibleCodecsError: 'this browser cannot play the codecs of the recording',
  bufferAppendError: 'the browser refused a piece of the recording (its codec or its bytes)',
  bufferAppendingError: 'the browser refused a piece of the recording (its codec or its bytes)',
  bufferStalledError: 'playback is waiting for data',
  bufferFullError: 'the browser\'s buffer is full',
  bufferNudgeOnStall: 'playback was stuck and is nudged on',
  bufferSeekOverHole: 'playback jumped over a gap in the recording',
  levelParsingError: 'the playlist could not be read',
  remuxAllocError: 'the browser ran out of memory for the recording',
  aborted: 'a load was cut short',
  internalException: 'the player failed',
};

const mediaErrorWords = {
  1: 'playback was aborted',
  2: 'the recording could not be loaded',
  3: 'the browser could not decode the recording (a codec it cannot play, or damaged data)',
  4: 'the browser cannot play this recording\'s format or codecs',
};

function describe(data) {
  const words = errorWords[data.details] || ('the player reports ' + data.details);
  const code = data.response && data.response.code;
  return words + (code ? ' (HTTP ' + code + ')' : '');
}

function advice(data) {
  const problem = current && current.item && current.item.dataset.problem;
  if (problem) return ' ' + problem;
  if (data && data.response && data.response.code === 404) {
    return ' The server has no such recording: NAME.ts needs its index NAME.idx beside it ' +
        '(mpegidx index NAME.ts).';
  }
  return ' Try another browser, or play the playlist in mpv, VLC or ffplay.';
}

function giveUp(text, data) {
  say('Cannot play ' + current.name + ': ' + text + '.' + advice(data), 'error');
  if (window.player) window.player.destroy();
  window.player = null;
}

function onHlsError(event, data) {
  if (!data.fatal) {
    if (data.details !== 'bufferStalledError') say('Note: ' + describe(data) + '.', 'note');
    return;
  }
  const hls = window.player;
  if (data.type === Hls.ErrorTypes.NETWORK_ERROR && recovery.network < 3) {
    recovery.network += 1;
    say(describe(data) + '; trying again (' + recovery.network + ' of 3).', 'warn');
    // Without a playlist there is nothing to go on loading: it is asked again.
    const again = data.details.startsWith('manifest') ?
      () => hls.loadSource(segmentPlaylistUrl(current.name)) : () => hls.startLoad();
    setTimeout(() => { if (window.player === hls) again(); }, 500 * recovery.network);
    return;
  }
  if (data.type === Hls.ErrorTypes.MEDIA_ERROR && recovery.media < 2) {
    recovery.media += 1;
    say(describe(data) + '; recovering the decoder (' + recovery.media + ' of 2).', 'warn');
    if (recovery.media === 2) hls.swapAudioCodec();
    hls.recoverMediaError();
    return;
  }
  giveUp(describe(data), data);
}

function offerAudioTracks() {
  const tracks = window.player ? window.player.audioTracks : [];
  audioChoice.replaceChildren();
  audioChoice.hidden = tracks.length < 2;
  tracks.forEach((track, i) => {
    const option = new Option(track.name || track.lang || ('track ' + (i + 1)), String(i));
    option.selected = i === window.player.audioTrack;
    audioChoice.add(option);
  });
}
audioChoice.addEventListener('change', () => {
  if (window.player) window.player.audioTrack = Number(audioChoice.value);
});

function itemOf(name) {
  for (const item of document.querySelectorAll('li[data-recording]')) {
    if (item.dataset.recording === name) return item;
  }
  return null;
}

// What serve does with the recording for this browser, as serve says it.
function askHandling(name) {
  window.mpegidxPage.setHandling('Asking serve what it does with ' + name + '...');
  fetch(handlingUrl(name))
      .then((response) => (response.ok ? response.text() :
        'serve did not say what it does with ' + name + ' (HTTP ' + response.status + ').'))
      .catch(() => 'serve did not say what it does with ' + name + ' (no answer).')
      .then((text) => { if (current && current.name === name) window.mpegidxPage.setHandling(text); });
}

function play(name) {
  const item = itemOf(name);
  current = {name, item};
  recovery = {network: 0, media: 0};
  document.getElementById('now').textContent = name;
  if (window.player) window.player.destroy();
  window.player = null;
  audioChoice.hidden = true;
  thumbnails = [];
  if (item && item.dataset.problem) {
    handlingLine.textContent = '';
    say('Cannot play ' + name + ': ' + item.dataset.problem, 'error');
    return;
  }
  loadThumbnails(name);
  askHandling(name);
  const url = segmentPlaylistUrl(name);
  if (window.Hls && Hls.isSupported()) {
    const hls = new Hls();
    window.player = hls;
    hls.on(Hls.Events.ERROR, onHlsError);
    hls.on(Hls.Events.AUDIO_TRACKS_UPDATED, offerAudioTracks);
    hls.on(Hls.Events.FRAG_BUFFERED, () => {
      const said = statusLine.className;
      if ((said === 'warn' || said === 'note') && !video.paused) say('Playing ' + name + '.');
      recovery = {network: 0, media: 0};
    });
    hls.loadSource(url);
    hls.attachMedia(video);
  } else if (video.canPlayType('application/vnd.apple.mpegurl')) {
    video.src = url;
  } else {
    say('This browser cannot play HLS (no Media Source Extensions): try another browser, ' +
        'or open the playlist in mpv or VLC.', 'error');
    return;
  }
  say('Loading ' + name + '...');
  video.play().catch(() => {});
}

video.addEventListener('playing', () => {
  if (statusLine.className !== 'error') say('Playing ' + current.name + '.');
});
video.addEventListener('error', () => {
  const error = video.error;
  if (!error || !current) return;
  const words = mediaErrorWords[error.code] || 'playback failed';
  if (window.player && error.code === 3 && recovery.media < 2) {
    recovery.media += 1;
    say(words + '; recovering the decoder (' + recovery.media + ' of 2).', 'warn');
    window.player.recoverMediaError();
    return;
  }
  giveUp(words);
});

// Thumbnails: cues of [start, end) seconds, each a sheet and a rectangle.
function parseThumbnails(text) {
  const cues = [];
  const seconds = (t) => t.split(':').reduce((total, part) => total * 60 + Number(part), 0);
  for (const block of text.split(/\n\s*\n/)) {
    const lines = block.trim().split('\n');
    const timing = lines.findIndex((line) => line.includes('-->'));
    if (timing < 0 || timing + 1 >= lines.length) continue;
    const [start, end] = lines[timing].split('-->').map((t) => seconds(t.trim()));
    const [uri, fragment] = lines[timing + 1].trim().split('#xywh=');
    if (!fragment) continue;
    const [x, y, w, h] = fragment.split(',').map(Number);
    cues.push({start, end, url: new URL(uri, location.origin + '/').href, x, y, w, h});
  }
  return cues;
}

function loadThumbnails(name) {
  fetch('/' + encodeURIComponent(name) + '-thumbnails.vtt')
      .then((response) => (response.ok ? response.text() : ''))
      .then((text) => { if (current && current.name === name) thumbnails = parseThumbnails(text); })
      .catch(() => {});
}

const seekbar = document.getElementById('seekbar');
const preview = document.getElementById('preview');
const previewImage = document.getElementById('preview-image');
function timeAt(event) {
  const box = seekbar.getBoundingClientRect();
  const fraction = Math.min(Math.max((event.clientX - box.left) / box.width, 0), 1);
  return {fraction, time: fraction * (isFinite(video.duration) ? video.duration : 0)};
}
function clock(t) {
  const s = Math.floor(t);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}
seekbar.addEventListener('mousemove', (event) => {
  const {fraction, time} = timeAt(event);
  const cue = thumbnails.find((c) => time >= c.start && time < c.end) ||
      (thumbnails.length && time >= thumbnails[thumbnails.length - 1].start ?
        thumbnails[thumbnails.length - 1] : null);
  preview.style.left = (fraction * 100) + '%';
  preview.style.display = 'block';
  document.getElementById('preview-time').textContent = clock(time);
  if (cue) {
    previewImage.style.width = cue.w + 'px';
    previewImage.style.height = cue.h + 'px';
    previewImage.style.backgroundImage = 'url("' + cue.url + '")';
    previewImage.style.backgroundPosition = (-cue.x) + 'px ' + (-cue.y) + 'px';
    previewImage.hidden = false;
  } else {
    previewImage.hidden = true;
  }
});
seekbar.addEventListener('mouseleave', () => { preview.style.display = 'none'; });
seekbar.addEventListener('click', (event) => {
  if (isFinite(video.duration)) video.currentTime = timeAt(event).time;
});
video.addEventListener('timeupdate', () => {
  const fraction = isFinite(video.duration) && video.duration > 0 ?
    video.currentTime / video.duration : 0;
  document.getElementById('played').style.width = (fraction * 100) + '%';
});

window.mpegidxPage = {
  said: [],  // everything the status line said, in order
  setHandling(text) { handlingLine.textContent = text; },
};

for (const link of document.querySelectorAll('a[data-name]')) {
  link.addEventListener('click', (event) => {
    event.preventDefault();
    play(link.dataset.name);
  });
}
const wanted = new URLSearchParams(location.search);
if (wanted.get('play')) play(wanted.get('play'));
)JS";

// Returns markup, not text: the codecs are escaped here and the "live" span is a real element, so
// Item must insert the result without escaping it again. A fact that is not known is left out
// together with its separator: 245 seconds and the codecs A and B give "4:05 · A, B", and with
// nothing known the result is empty.
std::string Facts(const PageRecording &recording) {
  std::string facts;
  const auto add = [&](const std::string &text) { facts += (facts.empty() ? "" : " · ") + text; };
  if (recording.duration_s) add(DurationText(*recording.duration_s));
  std::string codecs;
  for (const std::string &codec : recording.codecs) {
    codecs += (codecs.empty() ? "" : ", ") + EscapeHtml(codec);
  }
  if (!codecs.empty()) add(codecs);
  if (recording.growing) add("<span class=\"live\">still being recorded</span>");
  return facts;
}

// 'it'\''s' for a POSIX shell.
std::string ShellQuoted(const std::string &text) {
  // Within single quotes a POSIX shell takes every character literally, so spaces, "$" and ";" in
  // a name need nothing more. Only the quote itself cannot appear there: the string is closed, an
  // escaped quote added, and the string opened again.
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// How to play another program: its own name, a link to the same stream,
// and an index of its video there.
std::string IndexAdvice(const std::string &name, const PageProgram &program) {
  // A transport stream PID has 13 bits, so the longest text is "0x1FFF", six characters and the
  // terminator.
  char pid[8];
  std::snprintf(pid, sizeof pid, "0x%X", static_cast<unsigned>(program.video_pid));
  // Program 2 of "rec" becomes "rec-program2". The index file is found by the recording's name
  // (see StampsOf), so a second index for the same stream needs a second name; the symbolic link
  // provides it without copying the stream.
  const std::string other = name + "-program" + std::to_string(program.number);
  // "--": a name may start with a dash.
  return "ln -s -- " + ShellQuoted(name + kStreamSuffix) + " " +
         ShellQuoted(other + kStreamSuffix) + " && mpegidx index --pid " + pid + " -- " +
         ShellQuoted(other + kStreamSuffix);
}

// The programs of a recording of several: which one plays, and how to play
// each other one (segments start at the indexed video's keyframes).
std::string ProgramList(const PageRecording &recording) {
  // With one program there is nothing to choose between. This also covers a recording whose
  // description stopped at an error before its programs were read.
  if (recording.programs.size() < 2) return {};
  std::string list = "<ul class=\"programs\">";
  for (const PageProgram &program : recording.programs) {
    list += "<li data-program=\"" + std::to_string(program.number) + "\">" +
            EscapeHtml(program.label) + ": ";
    // The order of the cases matters. DescribeStreams sets indexed only when there is a PMT, so
    // the first case needs no further test; has_pmt is asked before video_pid, because a PID of 0
    // tells that there is no video only when a PMT was there to name one.
    if (program.indexed) {
      list += "plays here (the program indexed)";
    } else if (!program.has_pmt) {
      list += "its program table is not at the start of the stream, so it does not play here";
    } else if (program.video_pid == 0) {
      list += "holds no video to index, so it does not play here";
    } else {
      // Two layers of quoting, in this order: IndexAdvice quotes for the shell, and EscapeHtml
      // then wraps the finished command for the page. The browser undoes only the outer one, so
      // what a user copies from the code element is still quoted for the shell.
      list +=
          "not indexed; to play it, index it under a name of its own, in the folder: "
          "<code class=\"index-advice\">" +
          EscapeHtml(IndexAdvice(recording.name, program)) + "</code>";
    }
    list += "</li>";
  }
  return list + "</ul>";
}

// The name appears in two encodings: escaped as HTML where it is shown or stored in an attribute,
// and percent-encoded where it is part of a link. The browser decodes data-recording and data-name
// back to the plain name, which is what lets the script's itemOf match an entry with the value of
// ?play=NAME.
std::string Item(const PageRecording &recording) {
  const std::string text = EscapeHtml(recording.name);
  const std::string url = PercentEncode(recording.name, false);
  std::string item = "<li data-recording=\"" + text + "\"";
  // The script's play() reads this attribute: when it is there, the page shows the problem and
  // does not start the player. It is therefore written only when there is a problem, while the
  // text further down is for readers who have not clicked.
  if (!recording.problem.empty()) item += " data-problem=\"" + EscapeHtml(recording.problem) + "\"";
  item += "><a href=\"?play=" + url + "\" data-name=\"" + text + "\">" + text + "</a> ";
  const std::string facts = Facts(recording);
  if (!facts.empty()) item += "<span class=\"facts\">" + facts + "</span> ";
  item += "<small>(<a href=\"" + url + ".m3u8\">playlist</a>, <a href=\"" + url +
          "-iframes.m3u8\">I-frames</a>, <a href=\"" + url + ".ts\">stream</a>)</small>";
  item += ProgramList(recording);
  if (!recording.problem.empty()) {
    item += "<div class=\"problem\">Cannot be played: " + EscapeHtml(recording.problem) + "</div>";
  }
  return item + "</li>\n";
}

// The codecs of the indexed program (its audio types as its frames say),
// and the recording's programs when several.
void DescribeStreams(PageRecording &recording, const HlsSource &source, const std::string &stream) {
  // The segment code works on a SegmentSource, so one is filled from the loaded index and the
  // resolved path. Its video PID is the indexed one, which is what ties the codecs found to the
  // program that plays.
  SegmentSource segments;
  segments.name = recording.name;
  segments.stream_path = stream;
  segments.video_pid = source.video_pid;
  segments.recording = source.recording;
  recording.codecs = CodecsInWords(RecordingCodecs(segments));
  for (const ListedProgram &listed : ReadPrograms(stream)) {
    PageProgram program;
    program.number = listed.number;
    program.video_pid = listed.codecs.video_pid;
    program.has_pmt = listed.has_pmt;
    // A program counts as indexed when its PMT names the video PID that the index was made from.
    // Without a PMT the listed PID says nothing, so such a program is not matched even if the
    // numbers agree. Programs that share the video PID are all marked.
    program.indexed = listed.has_pmt && listed.codecs.video_pid == source.video_pid;
    // The indexed program repeats the codecs found above, so that its label agrees with the facts
    // line of the same entry. The other programs show what ReadPrograms lists for them.
    const std::vector<std::string> words =
        program.indexed ? recording.codecs : CodecsInWords(listed.codecs.codecs);
    program.label = "program " + std::to_string(listed.number);
    // Gives "program 2: A, B", or just "program 2" when no codec is known.
    for (size_t i = 0; i < words.size(); ++i) program.label += (i == 0 ? ": " : ", ") + words[i];
    recording.programs.push_back(program);
  }
  // A single program would only repeat the facts line, so the list is kept for two or more.
  if (recording.programs.size() < 2) recording.programs.clear();
}

}  // namespace

// The errors caught below do not reach the caller: they become the problem text, and the recording
// is still listed, with the reason why it cannot be played. Whatever was filled in before the
// error stays, so an entry may show a duration and a problem together. Other exceptions pass
// through.
PageRecording DescribeRecording(const Catalog &catalog, const std::string &name,
                                const std::function<std::string(const std::string &)> &shown) {
  PageRecording recording;
  recording.name = name;
  try {
    const HlsSource source = catalog.Load(name);
    const hls::Recording &indexed = source.recording;
    recording.growing = !indexed.finished;
    // This has to return before the front() and back() below, which are undefined on an empty
    // vector. A recording still growing may get its first keyframe later, so it is told to wait; a
    // finished one will not, so it is told to index again.
    if (indexed.keyframes.empty()) {
      recording.problem = recording.growing
                              ? "no keyframe is indexed yet: wait for the recording's first "
                                "keyframe (a few seconds), then reload."
                              : "its index holds no keyframe, so there is nothing to start "
                                "playing from; index it again (mpegidx index " +
                                    name + ".ts) or check that it holds video.";
      return recording;
    }
    const uint64_t first = indexed.keyframes.front().relative_pts;
    // Only a finished index has its end taken as the end of the recording; while it grows, the
    // last keyframe stands in, so the duration shown leaves out what follows that keyframe.
    // std::max keeps last from falling below first: the values are unsigned, and an end of 0 with
    // a first keyframe at 900000 would otherwise wrap to an enormous duration instead of giving 0.
    const uint64_t last = indexed.finished ? std::max(indexed.end_relative_pts, first)
                                           : std::max(indexed.keyframes.back().relative_pts, first);
    // PTS values count a 90 kHz clock: a first keyframe at 90000 and an end at 22140000 are
    // 22050000 ticks apart, which is 245 seconds, shown as "4:05".
    recording.duration_s = static_cast<double>(last - first) / ts::kPtsClockHz;
    // When the stream does not resolve, the entry goes without codecs and programs but keeps its
    // duration, and no problem is set here.
    if (const std::optional<std::string> stream = catalog.Resolve(name + kStreamSuffix)) {
      DescribeStreams(recording, source, *stream);
    }
  } catch (const HlsSourceError &error) {
    // The message passes through the caller's function before it is stored, so the caller decides
    // how an error is worded on the page. It is stored unescaped; Item escapes it.
    recording.problem = shown(error.what());
  } catch (const ToolError &error) {
    recording.problem = shown(error.what());
  } catch (const std::out_of_range &) {
    // A fixed sentence, as the text of a std::out_of_range would mean nothing to someone reading
    // the page.
    recording.problem = "it is no longer in the folder.";
  }
  return recording;
}

// A file is identified by device, inode, size and modification time together: appending changes
// the size, and replacing the file by a rename changes the inode even if size and time agree. A
// file that is absent gives nullopt, so one that appears or vanishes also makes the stamps differ.
PageFacts::Stamps PageFacts::StampsOf(const Catalog &catalog, const std::string &name) {
  auto stamp = [&](const std::string &file) -> std::optional<FileStamp> {
    const std::optional<std::string> path = catalog.Resolve(file);
    struct stat info {};
    // stat follows symbolic links, so a name linked as IndexAdvice proposes is stamped by the real
    // stream file and notices when that one changes.
    if (!path || stat(path->c_str(), &info) != 0) return std::nullopt;
    constexpr int64_t kNsPerS = 1000000000;
    // Seconds and nanoseconds become one number that compares directly; present-day times are near
    // 1.8e18, well within the 9.2e18 of an int64_t.
    return FileStamp{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                     static_cast<uint64_t>(info.st_size),
                     static_cast<int64_t>(info.st_mtim.tv_sec) * kNsPerS + info.st_mtim.tv_nsec};
  };
  return {stamp(name + kStreamSuffix), stamp(name + kIndexSuffix)};
}

// Tells whether stamps are old enough to be relied on: both files exist and neither was modified
// in the last two seconds. File times advance in steps, so a file rewritten at the same size
// within one step can keep its stamp, and a description kept from between the two writes would
// never be renewed.
bool PageFacts::Settled(const Stamps &stamps) {
  constexpr int64_t kSettledNs = int64_t{2} * 1000000000;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  for (const std::optional<FileStamp> &file : {stamps.stream, stamps.index}) {
    // Modified at 10.0 s, a file is not settled at 11.5 s (1.5 s old) and is at 12.0 s. A
    // modification time in the future gives a negative age, so it is not settled either. A
    // recording being written to all the time is thus read anew for each page.
    if (!file || now_ns - file->modified_ns < kSettledNs) return false;
  }
  return true;
}

// Gives the kept description while both stamps match, and otherwise makes a new one. A description
// with a problem is kept like the others, so it too lasts until one of the files changes. shown is
// not part of the comparison: a kept problem text stays as it was worded when it was made.
PageRecording PageFacts::Describe(const Catalog &catalog, const std::string &name,
                                  const std::function<std::string(const std::string &)> &shown) {
  const Stamps stamps = StampsOf(catalog, name);
  {
    // Held for the lookup only and released before DescribeRecording, so that reading one
    // recording's files does not hold up threads asking for others. Two threads may therefore
    // describe the same recording at once; each has a valid result, and the later one to store it
    // replaces the entry.
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(name);
    // The copy for the caller is made before the lock is released, so another thread cannot change
    // or erase the entry halfway through.
    if (found != entries_.end() && found->second.stamps == stamps) return found->second.recording;
  }
  PageRecording recording = DescribeRecording(catalog, name, shown);
  // Stamped before it was read: a change while reading shows next time.
  if (Settled(stamps)) {
    // Taken anew because the lookup's lock is gone; operator[] adds the entry or replaces an
    // outdated one.
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_[name] = {stamps, recording};
  }
  return recording;
}

// Without this the entries of recordings that have left the folder would pile up for as long as
// the object lives. An empty list of names drops everything.
void PageFacts::KeepOnly(const std::vector<std::string> &names) {
  // Built before the lock is taken, so that other threads wait only for the erasing itself.
  const std::set<std::string> listed(names.begin(), names.end());
  const std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(entries_, [&](const auto &entry) { return listed.count(entry.first) == 0; });
}

// missing_player and missing_transcoder are messages to show, and empty when nothing is missing.
// The recordings appear in the order given, so any sorting is up to the caller.
std::string ListingPage(const std::vector<PageRecording> &recordings,
                        const std::string &missing_player, const std::string &missing_transcoder) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>mpegidx recordings</title>\n"
      "<style>" +
      std::string(kStyle) + "</style>\n";
  // Loaded in the head and without defer, so window.Hls exists by the time the script at the end
  // of the body runs. When it is left out, play() falls back to the browser's own HLS support, or
  // says that there is none.
  if (missing_player.empty()) page += "<script src=\"/hls.min.js\"></script>\n";
  page += "</head><body>\n<h1>Recordings</h1>\n";
  if (!missing_player.empty())
    page += "<p><strong>" + EscapeHtml(missing_player) + "</strong></p>\n";
  if (!missing_transcoder.empty()) page += "<p>" + EscapeHtml(missing_transcoder) + "</p>\n";
  // The script looks these elements up by id as it starts, so they have to come before it and keep
  // their ids. The video is muted because browsers commonly refuse to start playback with sound
  // without a click, and ?play=NAME starts it on loading.
  page +=
      "<video id=\"video\" controls muted playsinline></video>\n"
      "<div id=\"seekbar\" title=\"seek\"><div id=\"played\"></div><div id=\"preview\">"
      "<div id=\"preview-image\"></div><span id=\"preview-time\"></span></div></div>\n"
      "<p><strong id=\"now\"></strong> <select id=\"audio\" title=\"audio track\" hidden>"
      "</select></p>\n<p id=\"status\" role=\"status\"></p>\n<p id=\"handling\"></p>\n<ul>\n";
  for (const PageRecording &recording : recordings) page += Item(recording);
  if (recordings.empty()) page += "<li>no indexed recordings in this folder</li>\n";
  // The script comes after the list because it runs as soon as it is parsed: it attaches its click
  // handlers to the links that exist by then, and ?play=NAME looks up its list entry at once. Both
  // parts go in unescaped, so neither may contain a closing script tag, not even inside a string.
  page += "</ul>\n<script>" + std::string(kPlayableScript) + std::string(kScript) +
          "</script>\n</body></html>\n";
  return page;
}

}  // namespace vz::tool
