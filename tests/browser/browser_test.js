#!/usr/bin/env node
// Debian's Chromium, headless and driven by puppeteer-core, plays recordings
// served by `mpegidx serve` through the page's hls.js: a finished recording
// (its duration, seeks that land within one keyframe interval and go on
// decoding) and one still being recorded (ffmpeg -re writing, mpegidx index
// --follow indexing) whose duration grows while it plays. The page says
// what it plays and what goes wrong in words, plays on after pieces of the
// recording fail to load, tells why a recording cannot be played, and shows
// a keyframe's thumbnail over the seek bar.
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

// The server and the recorders, stopped however the test ends: a failed
// test leaves none running (nor holding the output ctest waits on).
const children = [];
process.on('exit', () => children.forEach((child) => child.exitCode === null && child.kill('SIGKILL')));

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
  children.push(server);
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
  await checkPageSays(page, 'finished');
  await checkThumbnails(page, 'finished');
  await checkSeeks(page);
  await page.close();
  await checkRecovers(browser, url, 'finished');
}

function pageState(page) {
  return page.evaluate(() => ({
    status: document.getElementById('status').textContent,
    kind: document.getElementById('status').className,
    handling: document.getElementById('handling').textContent,
    said: window.mpegidxPage.said.slice(),
  }));
}

// The list item tells the duration and codecs; the page says what it does.
async function checkPageSays(page, name) {
  const item = await page.$eval(`li[data-recording="${name}"]`, (li) => li.textContent);
  for (const said of ['0:20', 'H.264 video', 'AAC audio']) {
    if (!item.includes(said)) fail(`the item of ${name} does not say ${said}: ${item}`);
  }
  const state = await waitFor('the page to say it plays', async () => {
    const now = await pageState(page);
    return now.status.startsWith(`Playing ${name}`) ? now : null;
  });
  if (!/passing the recording through/i.test(state.handling)) {
    fail(`the page does not say what it does with ${name}: ${JSON.stringify(state)}`);
  }
}

// Hovering the seek bar shows the thumbnail of the keyframe there, from a
// sprite sheet the server gives.
async function checkThumbnails(page, name) {
  await waitFor('the thumbnail track', () => page.evaluate(() => {
    const video = document.getElementById('video');
    return isFinite(video.duration) && video.duration > 0;
  }));
  const box = await page.$eval('#seekbar', (bar) => {
    bar.scrollIntoView({block: 'center'});
    const r = bar.getBoundingClientRect();
    return {x: r.left, y: r.top, width: r.width, height: r.height};
  });
  const shown = await waitFor('a thumbnail over the seek bar', async () => {
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2);
    await page.mouse.move(box.x + box.width * 0.61, box.y + box.height / 2);
    return page.evaluate(() => {
      const preview = document.getElementById('preview');
      const image = document.getElementById('preview-image');
      return preview.style.display === 'block' && !image.hidden && image.style.backgroundImage ?
        {image: image.style.backgroundImage, at: image.style.backgroundPosition,
          time: document.getElementById('preview-time').textContent} : null;
    });
  });
  const sheet = /url\("([^"]+)"\)/.exec(shown.image);
  if (!sheet || !sheet[1].includes(`${name}-thumbnails-1.jpg`)) fail(`thumbnail ${shown.image}`);
  // 60% of 20 s is 12 s: the keyframe at 12 s, the seventh of every 2 s.
  if (shown.time !== '0:12' || shown.at !== '-960px 0px') {
    fail(`the thumbnail at 60% of the seek bar: ${JSON.stringify(shown)}`);
  }
  const loaded = await page.evaluate((url) => new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve({width: image.naturalWidth, height: image.naturalHeight});
    image.onerror = () => resolve(null);
    image.src = url;
  }), sheet[1]);
  if (!loaded || loaded.width < 960 + 160) fail(`the sprite sheet ${sheet[1]}: ${JSON.stringify(loaded)}`);
  await page.mouse.move(0, 0);
  console.log(`thumbnail at ${shown.time}: ${sheet[1]} at ${shown.at} (${loaded.width}x${loaded.height})`);
}

// Pieces of the recording that fail to load at first are said in words,
// and playback goes on once they load.
async function checkRecovers(browser, url, name) {
  const page = await browser.newPage();
  page.on('pageerror', (error) => fail(`page error: ${error.message}`));
  await page.setRequestInterception(true);
  let failed = 0;
  page.on('request', (request) => {
    if (request.url().endsWith(`/${name}.ts`) && failed < 2) {
      failed += 1;
      request.abort('failed');
    } else {
      request.continue();
    }
  });
  await page.goto(`${url}?play=${encodeURIComponent(name)}`);
  await waitFor(`${name} to play after failed loads`, async () => {
    const state = await videoState(page);
    if (state.error) fail(`${name}: media error ${state.error}`);
    return state.time > 1 && state.frames > 25;
  });
  const said = (await pageState(page)).said;
  if (failed < 2 || !said.some((text) => text.includes('could not be loaded'))) {
    fail(`${failed} loads failed; the page said ${JSON.stringify(said)}`);
  }
  console.log(`recovered from ${failed} failed loads; the page said: ${said.join(' / ')}`);
  await page.close();
}

// A recording that cannot be played, and one whose playlist is missing,
// are said in words, with what to do.
async function checkRefusals(browser, url, directory, mpegidx) {
  const m2ts = path.join(directory, 'm2ts.ts');
  run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
    'testsrc=size=160x120:rate=25:duration=2', '-c:v', 'libx264', '-f', 'mpegts',
    '-mpegts_m2ts_mode', '1', m2ts]);
  run(mpegidx, ['index', m2ts, '--quiet']);
  const cases = [
    // [recording, words the status line ends with, words said on the way]
    ['m2ts', /Cannot play m2ts: .*M2TS.*remux it/, null],
    ['nosuch', /Cannot play nosuch: the playlist could not be loaded \(HTTP 404\)\. The server has no such recording/,
      /the playlist could not be loaded \(HTTP 404\); trying again \(1 of 3\)/],
  ];
  for (const [name, ends, onTheWay] of cases) {
    const page = await browser.newPage();
    page.on('pageerror', (error) => fail(`page error: ${error.message}`));
    await page.goto(`${url}?play=${encodeURIComponent(name)}`);
    const state = await waitFor(`the page to say why ${name} cannot play`, async () => {
      const now = await pageState(page);
      return now.kind === 'error' ? now : null;
    });
    if (!ends.test(state.status)) fail(`${name}: the page says ${state.status}`);
    if (onTheWay && !state.said.some((text) => onTheWay.test(text))) {
      fail(`${name}: the page said ${JSON.stringify(state.said)}`);
    }
    console.log(`${name}: ${state.status}`);
    await page.close();
  }
}

async function fetchText(url) {
  const response = await fetch(url);
  return {status: response.status, text: await response.text()};
}

async function checkLive(browser, url, directory, mpegidx) {
  const stream = path.join(directory, 'live.ts');
  const recorder = childProcess.spawn('ffmpeg', ffmpegArgs(LIVE_S, stream, true),
      {stdio: ['ignore', 'inherit', 'inherit']});
  children.push(recorder);
  const recorded = new Promise((resolve) => recorder.on('exit', resolve));
  await waitFor('the recording', () => fs.existsSync(stream) && fs.statSync(stream).size > 0);
  const indexer = childProcess.spawn(mpegidx,
      ['index', stream, '--follow', '--idle-timeout', '3', '--quiet'],
      {stdio: ['ignore', 'inherit', 'inherit']});
  children.push(indexer);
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
    await checkRefusals(browser, url, directory, mpegidx);
    await checkLive(browser, url, directory, mpegidx);
  } finally {
    await browser.close();
    server.removeAllListeners('exit');
    server.kill('SIGTERM');
    fs.rmSync(profile, {recursive: true, force: true});
  }
  console.log('browser: plays, seeks, recovers, shows thumbnails, says what is wrong, and ' +
      'follows a recording in progress');
}

main().catch((error) => fail(error.stack || String(error)));
