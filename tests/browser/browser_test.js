#!/usr/bin/env node
// Debian's Chromium, headless and driven by puppeteer-core, plays recordings
// served by `mpegidx serve` through the page's hls.js: a finished recording
// (its duration, seeks that land within one keyframe interval and go on
// decoding) and one still being recorded (ffmpeg -re writing, mpegidx index
// --follow indexing) whose duration grows while it plays.
//
//   node browser_test.js MPEGIDX WORKDIR
// Environment: CHROMIUM (default /usr/bin/chromium).
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const KEYFRAME_INTERVAL_S = 2;
const RECORDING_S = 20;
const LIVE_S = 24;
const SEEK_TARGETS_S = [12.0, 3.0, 17.5, 7.3];
const WAIT_LIMIT_MS = 45000;

function fail(message) {
  console.error(`browser_test: ${message}`);
  process.exit(1);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitFor(what, check, limitMs = WAIT_LIMIT_MS) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) fail(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

function ffmpegArgs(seconds, out, realtime) {
  return ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...(realtime ? ['-re'] : []),
    '-f', 'lavfi', '-i', `testsrc=size=320x240:rate=25:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'veryfast', '-g', String(25 * KEYFRAME_INTERVAL_S), '-bf', '2',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', ...(realtime ? ['-flush_packets', '1'] : []), out];
}

function run(command, args) {
  const result = childProcess.spawnSync(command, args, {encoding: 'utf8'});
  if (result.status !== 0) fail(`${command} ${args.join(' ')} failed: ${result.stderr}`);
  return result.stdout;
}

function startServer(mpegidx, directory) {
  const server = childProcess.spawn(mpegidx, ['serve', directory, '--listen', '127.0.0.1:0'],
      {stdio: ['ignore', 'pipe', 'inherit']});
  return new Promise((resolve) => {
    let seen = '';
    server.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(seen);
      if (match) resolve({server, url: match[0]});
    });
    server.on('exit', (code) => fail(`serve exited early (${code}): ${seen}`));
  });
}

async function launchBrowser(profile) {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required', `--user-data-dir=${profile}`];
  // Chromium's sandbox cannot start as root; anyone else keeps it.
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
    ignoreDefaultArgs: ['--user-data-dir'],
  });
}

function videoState(page) {
  return page.evaluate(() => {
    const video = document.getElementById('video');
    const quality = video.getVideoPlaybackQuality();
    const details = window.player && window.player.latestLevelDetails;
    return {
      time: video.currentTime,
      duration: video.duration,
      frames: quality.totalVideoFrames,
      ready: video.readyState,
      error: video.error ? video.error.message : null,
      playlistDuration: details ? details.totalduration : 0,
      live: details ? details.live : null,
    };
  });
}

async function openRecording(browser, url, name) {
  const page = await browser.newPage();
  page.on('pageerror', (error) => fail(`page error: ${error.message}`));
  await page.goto(`${url}?play=${encodeURIComponent(name)}`);
  await waitFor(`${name} to start playing`, async () => {
    const state = await videoState(page);
    if (state.error) fail(`${name}: media error ${state.error}`);
    return state.time > 0.5 && state.frames > 5;
  });
  return page;
}

// After a seek the position is within one keyframe interval of the target,
// and frames go on decoding from there.
async function checkSeeks(page) {
  for (const target of SEEK_TARGETS_S) {
    const before = await videoState(page);
    await page.evaluate((t) => new Promise((resolve) => {
      const video = document.getElementById('video');
      video.addEventListener('seeked', resolve, {once: true});
      video.currentTime = t;
    }), target);
    const landed = await videoState(page);
    if (Math.abs(landed.time - target) > KEYFRAME_INTERVAL_S) {
      fail(`seek to ${target} s landed at ${landed.time} s`);
    }
    const after = await waitFor(`frames after the seek to ${target} s`, async () => {
      const state = await videoState(page);
      return state.frames >= landed.frames + 10 && state.time > landed.time + 0.3 ? state : null;
    });
    if (after.error) fail(`after the seek to ${target} s: ${after.error}`);
    console.log(`seek to ${target} s: at ${landed.time.toFixed(3)} s, then ` +
        `${after.frames - before.frames} more frames decoded, now at ${after.time.toFixed(3)} s`);
  }
}

async function checkFinished(browser, url, directory, mpegidx) {
  const stream = path.join(directory, 'finished.ts');
  run('ffmpeg', ffmpegArgs(RECORDING_S, stream, false));
  run(mpegidx, ['index', stream, '--quiet']);
  const page = await openRecording(browser, url, 'finished');
  const state = await videoState(page);
  if (Math.abs(state.duration - RECORDING_S) > 0.5) {
    fail(`the finished recording lasts ${state.duration} s in the browser, not ${RECORDING_S}`);
  }
  await checkSeeks(page);
  await page.close();
}

async function fetchText(url) {
  const response = await fetch(url);
  return {status: response.status, text: await response.text()};
}

async function checkLive(browser, url, directory, mpegidx) {
  const stream = path.join(directory, 'live.ts');
  const recorder = childProcess.spawn('ffmpeg', ffmpegArgs(LIVE_S, stream, true),
      {stdio: ['ignore', 'inherit', 'inherit']});
  const recorded = new Promise((resolve) => recorder.on('exit', resolve));
  await waitFor('the recording', () => fs.existsSync(stream) && fs.statSync(stream).size > 0);
  const indexer = childProcess.spawn(mpegidx,
      ['index', stream, '--follow', '--idle-timeout', '3', '--quiet'],
      {stdio: ['ignore', 'inherit', 'inherit']});
  const indexed = new Promise((resolve) => indexer.on('exit', resolve));
  // A player is given the recording once its playlist lists a segment.
  await waitFor('the first published segment', async () => {
    const playlist = await fetchText(`${url}live.m3u8`);
    return playlist.status === 200 && playlist.text.includes('#EXTINF');
  });
  const first = await fetchText(`${url}live.m3u8`);
  if (!first.text.includes('#EXT-X-PLAYLIST-TYPE:EVENT') || first.text.includes('#EXT-X-ENDLIST')) {
    fail(`a recording in progress must give EVENT without ENDLIST:\n${first.text}`);
  }
  const page = await openRecording(browser, url, 'live');
  const start = await videoState(page);
  const grown = await waitFor('the duration to grow', async () => {
    const state = await videoState(page);
    if (state.error) fail(`live: media error ${state.error}`);
    return state.playlistDuration >= start.playlistDuration + 2 * KEYFRAME_INTERVAL_S &&
        state.duration >= start.duration + 2 * KEYFRAME_INTERVAL_S ? state : null;
  }, (LIVE_S + 10) * 1000);
  if (grown.time <= start.time) fail('live: the position did not advance while the duration grew');
  console.log(`live: duration ${start.duration.toFixed(2)} s -> ${grown.duration.toFixed(2)} s ` +
      `(playlist ${start.playlistDuration.toFixed(2)} -> ${grown.playlistDuration.toFixed(2)} s) ` +
      `while playing ${start.time.toFixed(2)} -> ${grown.time.toFixed(2)} s`);
  if ((await recorded) !== 0) fail('ffmpeg failed to record');
  if ((await indexed) !== 0) fail('mpegidx index --follow failed');
  const last = await fetchText(`${url}live.m3u8`);
  if (!last.text.includes('#EXT-X-PLAYLIST-TYPE:VOD') || !last.text.endsWith('#EXT-X-ENDLIST\n')) {
    fail(`a finished recording must give VOD with ENDLIST:\n${last.text}`);
  }
  const target = (text) => /#EXT-X-TARGETDURATION:(\d+)/.exec(text)[1];
  if (target(first.text) !== target(last.text)) {
    fail(`the target duration changed from ${target(first.text)} to ${target(last.text)}`);
  }
  await page.close();
}

async function main() {
  const [mpegidx, workdir] = process.argv.slice(2);
  if (!mpegidx || !workdir) fail('usage: browser_test.js MPEGIDX WORKDIR');
  const directory = path.join(workdir, 'recordings');
  fs.rmSync(directory, {recursive: true, force: true});
  fs.mkdirSync(directory, {recursive: true});
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mpegidx-chromium-'));
  const {server, url} = await startServer(mpegidx, directory);
  const browser = await launchBrowser(profile);
  try {
    await checkFinished(browser, url, directory, mpegidx);
    await checkLive(browser, url, directory, mpegidx);
  } finally {
    await browser.close();
    server.removeAllListeners('exit');
    server.kill('SIGTERM');
    fs.rmSync(profile, {recursive: true, force: true});
  }
  console.log('browser: plays, seeks and follows a recording in progress');
}

main().catch((error) => fail(error.stack || String(error)));
