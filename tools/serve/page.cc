#include "serve/page.h"

#include "hls/source.h"

namespace vz::tool {
namespace {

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

// The segment playlist of a recording, telling serve which of the codecs
// it may meet this browser plays (MediaSource.isTypeSupported): serve
// transcodes the others. MPEG-2 video, MP2 and DTS audio never play here.
constexpr char kPlayableScript[] = R"JS(
function segmentPlaylistUrl(name) {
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
  return '/' + encodeURIComponent(name) + '/segments.m3u8?plays=' + plays.join(',');
}
)JS";

// Plays the segment playlist with hls.js (or natively where the browser can), for
// the clicked recording or ?play=NAME. window.player exposes the hls.js
// instance to whoever drives the page.
constexpr char kScript[] = R"JS(
function play(name) {
  const video = document.getElementById('video');
  const url = segmentPlaylistUrl(name);
  document.getElementById('now').textContent = name;
  if (window.player) window.player.destroy();
  window.player = null;
  if (window.Hls && Hls.isSupported()) {
    window.player = new Hls();
    window.player.loadSource(url);
    window.player.attachMedia(video);
  } else if (video.canPlayType('application/vnd.apple.mpegurl')) {
    video.src = url;
  } else {
    document.getElementById('now').textContent = 'this browser cannot play HLS';
    return;
  }
  video.play().catch(() => {});
}
for (const link of document.querySelectorAll('a[data-name]')) {
  link.addEventListener('click', (event) => { event.preventDefault(); play(link.dataset.name); });
}
const wanted = new URLSearchParams(location.search).get('play');
if (wanted) play(wanted);
)JS";

}  // namespace

std::string ListingPage(const std::vector<std::string> &recordings,
                        const std::string &missing_player, const std::string &missing_transcoder) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>mpegidx recordings</title>\n"
      "<style>body{font-family:sans-serif;margin:2em}video{width:100%;max-width:960px;"
      "background:#000}li{margin:.3em 0}</style>\n";
  if (missing_player.empty()) page += "<script src=\"/hls.min.js\"></script>\n";
  page += "</head><body>\n<h1>Recordings</h1>\n";
  if (!missing_player.empty())
    page += "<p><strong>" + EscapeHtml(missing_player) + "</strong></p>\n";
  if (!missing_transcoder.empty()) page += "<p>" + EscapeHtml(missing_transcoder) + "</p>\n";
  page += "<video id=\"video\" controls muted playsinline></video>\n<p id=\"now\"></p>\n<ul>\n";
  for (const std::string &name : recordings) {
    const std::string text = EscapeHtml(name);
    const std::string url = PercentEncode(name, false);
    page += "<li><a href=\"?play=" + url + "\" data-name=\"" + text + "\">" + text +
            "</a> <small>(<a href=\"" + url + ".m3u8\">playlist</a>, <a href=\"" + url +
            "-iframes.m3u8\">I-frames</a>, <a href=\"" + url + ".ts\">stream</a>)</small></li>\n";
  }
  if (recordings.empty()) page += "<li>no indexed recordings in this folder</li>\n";
  page += "</ul>\n<script>" + std::string(kPlayableScript) + std::string(kScript) +
          "</script>\n</body></html>\n";
  return page;
}

}  // namespace vz::tool
