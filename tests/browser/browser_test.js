#!/usr/bin/env node
// Debian's Chromium, headless and driven by puppeteer-core, plays recordings
// served by `mpegidx serve` through the page's hls.js: a finished recording
// (its duration, seeks that land within one keyframe interval and go on
// decoding) and one still being recorded (ffmpeg -re writing, mpegidx index
// --follow indexing) whose duration grows while it plays; and one recording
// of each kind broadcast users have (DVB PATs that list the NIT first,
// MPEG-2 with MP2, H.264 with AC-3 and E-AC-3, HEVC, the second of two
// programs, duplicate and flagged packets, open GOPs, a PMT change, audio
// first, a time-base jump), each of which starts, lasts as long as its
// video, seeks twice and goes on decoding. The page says what it plays and
// what goes wrong in words, plays on after pieces of the recording fail to
// load, tells why a recording cannot be played, and shows a keyframe's
// thumbnail over the seek bar.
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
const KIND_S = 10;
const KIND_SEEKS_S = [7.0, 3.0];
// A live recording plays this soon after it starts.
const LIVE_START_LIMIT_S = 5;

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
async function checkSeeks(page, targets = SEEK_TARGETS_S, what = '') {
  for (const target of targets) {
    const before = await videoState(page);
    const seeked = await page.evaluate((t, limit) => new Promise((resolve) => {
      const video = document.getElementById('video');
      video.addEventListener('seeked', () => resolve(true), {once: true});
      setTimeout(() => resolve(false), limit);
      video.currentTime = t;
    }), target, WAIT_LIMIT_MS / 3);
    if (!seeked) fail(`${what}the seek to ${target} s did not end: ${JSON.stringify(await videoState(page))}`);
    const landed = await videoState(page);
    if (Math.abs(landed.time - target) > KEYFRAME_INTERVAL_S) {
      fail(`${what}seek to ${target} s landed at ${landed.time} s`);
    }
    const after = await waitFor(`frames after the seek to ${target} s`, async () => {
      const state = await videoState(page);
      return state.frames >= landed.frames + 10 && state.time > landed.time + 0.3 ? state : null;
    });
    if (after.error) fail(`${what}after the seek to ${target} s: ${after.error}`);
    console.log(`${what}seek to ${target} s: at ${landed.time.toFixed(3)} s, then ` +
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
    // A piece of the recording: a byte range of NAME.ts or a segment NAME/SEQ.ts.
    const piece = new URL(request.url()).pathname;
    if ((piece === `/${name}.ts` || /^\/[^/]+\/\d+\.ts$/.test(piece)) && failed < 2) {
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


// MPEG CRC-32 of a PSI section.
function crc32(bytes) {
  let crc = 0xFFFFFFFF;
  for (const byte of bytes) {
    crc ^= byte << 24;
    for (let bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000) ? ((crc << 1) ^ 0x04C11DB7) : (crc << 1);
  }
  return crc >>> 0;
}

const PACKET = 188;
const pidOf = (data, at) => ((data[at + 1] & 0x1F) << 8) | data[at + 2];

// Rewrites each single-packet section on `pid` (payload_unit_start, no
// adaptation field) through change(sectionBytes) -> new section without CRC.
function rewriteSections(file, pid, change) {
  const data = fs.readFileSync(file);
  for (let at = 0; at + PACKET <= data.length; at += PACKET) {
    if (pidOf(data, at) !== pid || !(data[at + 1] & 0x40) || (data[at + 3] & 0x30) !== 0x10) continue;
    const start = at + 5 + data[at + 4];
    const length = ((data[start + 1] & 0x0F) << 8) | data[start + 2];
    const body = change(Buffer.from(data.subarray(start, start + 3 + length - 4)));
    const lengthField = body.length + 4 - 3;
    body[1] = (body[1] & 0xF0) | (lengthField >> 8);
    body[2] = lengthField & 0xFF;
    const crc = crc32(body);
    const section = Buffer.concat([body, Buffer.from([crc >>> 24, (crc >>> 16) & 0xFF, (crc >>> 8) & 0xFF, crc & 0xFF])]);
    if (start + section.length > at + PACKET) fail(`${file}: a section outgrows its packet`);
    data.fill(0xFF, start, at + PACKET);
    section.copy(data, start);
  }
  fs.writeFileSync(file, data);
}

// DVB: the PAT lists the NIT (program 0 on PID 0x10) before the services.
function nitFirst(file) {
  rewriteSections(file, 0, (pat) => Buffer.concat([pat.subarray(0, 8), Buffer.from([0, 0, 0xE0, 0x10]), pat.subarray(8)]));
}

// A later PMT version, as a broadcaster's PMT change sends it.
function pmtVersion(file, version) {
  rewriteSections(file, 0x1000, (pmt) => {
    pmt[5] = (pmt[5] & 0xC1) | (version << 1);
    return pmt;
  });
}

// Every 40th video packet sent twice, every 61st flagged in error (its
// bytes intact), as weak receptions and some recorders give them.
function duplicateAndFlag(file) {
  const data = fs.readFileSync(file);
  const out = [];
  let video = 0;
  for (let at = 0; at + PACKET <= data.length; at += PACKET) {
    const packet = Buffer.from(data.subarray(at, at + PACKET));
    if (pidOf(packet, 0) === 0x100) {
      ++video;
      if (video % 61 === 0) packet[1] |= 0x80;
      out.push(packet);
      if (video % 40 === 0) out.push(packet);
    } else {
      out.push(packet);
    }
  }
  fs.writeFileSync(file, Buffer.concat(out));
}

function lavfi(seconds, offset = 0) {
  return ['-f', 'lavfi', '-i', `testsrc=size=320x240:rate=25:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
    ...(offset ? ['-output_ts_offset', String(offset)] : [])];
}
const X264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-g', String(25 * KEYFRAME_INTERVAL_S),
  '-bf', '2', '-pix_fmt', 'yuv420p'];
const QUIET = ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y'];

// Each kind: how ffmpeg makes it, what is done to it after, how it is indexed.
const KINDS = [
  {name: 'dvb_nit_first', make: (out) => [...lavfi(KIND_S), ...X264, '-c:a', 'aac', out], after: nitFirst,
    handling: /^Passing the recording through: .*H\.264 video and AAC audio/},
  {name: 'mpeg2_mp2', make: (out) => [...lavfi(KIND_S), '-c:v', 'mpeg2video', '-g', '12', '-bf', '2',
    '-q:v', '4', '-c:a', 'mp2', '-b:a', '128k', out],
  handling: /^Transcoding the video from MPEG-2 to H\.264.*this browser cannot play MPEG-2 video/},
  {name: 'h264_ac3', make: (out) => [...lavfi(KIND_S), ...X264, '-c:a', 'ac3', out]},
  {name: 'h264_eac3', make: (out) => [...lavfi(KIND_S), ...X264, '-c:a', 'eac3', out]},
  {name: 'hevc', make: (out) => [...lavfi(KIND_S), '-c:v', 'libx265', '-preset', 'ultrafast',
    '-x265-params', `keyint=${25 * KEYFRAME_INTERVAL_S}:log-level=error`, '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', out]},
  {name: 'two_programs', index: ['--pid', '0x102'], make: (out) => [...lavfi(KIND_S),
    '-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=25:duration=${KIND_S}`,
    '-map', '0:v', '-map', '1:a', '-map', '2:v', '-map', '1:a', '-c:v:0', 'mpeg2video',
    '-c:v:1', 'libx264', '-preset', 'veryfast', '-g', String(25 * KEYFRAME_INTERVAL_S), '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-program', 'title=one:st=0:st=1', '-program', 'title=two:st=2:st=3', out]},
  {name: 'duplicates_flagged', make: (out) => [...lavfi(KIND_S), ...X264, '-c:a', 'aac', out],
    after: duplicateAndFlag},
  {name: 'open_gop', make: (out) => [...lavfi(KIND_S), ...X264, '-x264-params', 'open-gop=1',
    '-c:a', 'aac', out]},
  {name: 'audio_first', make: (out) => ['-itsoffset', '3', '-f', 'lavfi', '-i',
    `testsrc=size=320x240:rate=25:duration=${KIND_S - 3}`, '-f', 'lavfi', '-i',
    `sine=frequency=440:sample_rate=48000:duration=${KIND_S}`, ...X264, '-c:a', 'aac', out],
    videoS: KIND_S - 3, offsetS: 3},
];
// Two halves joined by cat: the second's PMT is a new version (pmt_change)
// or its clock starts afresh (time_base_jump).
const JOINED = [
  {name: 'pmt_change', second: (file) => pmtVersion(file, 1), offsetS: KIND_S / 2},
  {name: 'time_base_jump', second: () => {}, offsetS: 3000},
];

function makeKind(kind, directory) {
  const file = path.join(directory, `${kind.name}.ts`);
  run('ffmpeg', [...QUIET, ...kind.make(file)]);
  if (kind.after) kind.after(file);
  return file;
}

function makeJoined(joined, directory) {
  const file = path.join(directory, `${joined.name}.ts`);
  const halves = [0, 1].map((i) => path.join(directory, `${joined.name}.part${i}`));
  run('ffmpeg', [...QUIET, ...lavfi(KIND_S / 2), ...X264, '-c:a', 'aac', '-f', 'mpegts', halves[0]]);
  run('ffmpeg', [...QUIET, ...lavfi(KIND_S / 2, joined.offsetS), ...X264, '-c:a', 'aac',
    '-f', 'mpegts', halves[1]]);
  joined.second(halves[1]);
  fs.writeFileSync(file, Buffer.concat(halves.map((half) => fs.readFileSync(half))));
  halves.forEach((half) => fs.rmSync(half));
  return file;
}

// BROWSER_KINDS=name,name runs only those kinds ("finished" and "live"
// among them), when looking into one.
const ONLY_KINDS = process.env.BROWSER_KINDS ? process.env.BROWSER_KINDS.split(',') : null;
const wanted = (kind) => !ONLY_KINDS || ONLY_KINDS.includes(kind.name);

async function checkKinds(browser, url, directory, mpegidx) {
  const made = [...KINDS.filter(wanted).map((kind) => ({kind, file: makeKind(kind, directory)})),
    ...JOINED.filter(wanted).map((kind) => ({kind, file: makeJoined(kind, directory)}))];
  for (const {kind, file} of made) {
    run(mpegidx, ['index', file, '--quiet', ...(kind.index || [])]);
  }
  for (const {kind} of made) {
    const started = Date.now();
    const page = await openRecording(browser, url, kind.name);
    const state = await videoState(page);
    const expected = kind.videoS || KIND_S;
    if (Math.abs(state.duration - expected) > 0.6) {
      fail(`${kind.name} lasts ${state.duration} s in the browser, not ${expected}`);
    }
    const offset = kind.offsetS && kind.videoS ? 0 : 0;
    await checkSeeks(page, KIND_SEEKS_S.map((t) => Math.min(t, expected - 1.5) + offset), `${kind.name}: `);
    if (kind.handling) {
      // What serve does for this browser, as the page says it.
      const said = await waitFor(`${kind.name}: what serve does`, async () => {
        const now = await pageState(page);
        return now.handling.startsWith('Asking') ? null : now.handling;
      });
      if (!kind.handling.test(said)) fail(`${kind.name}: the page says "${said}", not ${kind.handling}`);
    }
    const text = await page.evaluate(() => document.getElementById('now').textContent);
    console.log(`${kind.name}: plays (${((Date.now() - started) / 1000).toFixed(1)} s) ${text}`);
    await page.close();
  }
}

async function fetchText(url) {
  const response = await fetch(url);
  return {status: response.status, text: await response.text()};
}

async function checkLive(browser, url, directory, mpegidx) {
  const stream = path.join(directory, 'live.ts');
  const recordingStarted = Date.now();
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
  // A player is given the recording once its segment playlist lists a
  // segment: 2-second segments while it is being recorded.
  await waitFor('the first published segment', async () => {
    const playlist = await fetchText(`${url}live/segments.m3u8`);
    return playlist.status === 200 && playlist.text.includes('#EXTINF');
  }, 1000 * LIVE_S);
  const page = await browser.newPage();
  page.on('pageerror', (error) => fail(`page error: ${error.message}`));
  await page.goto(`${url}?play=live`);
  await waitFor('live to show its first pictures', async () => {
    const state = await videoState(page);
    if (state.error) fail(`live: media error ${state.error}`);
    return state.frames > 0 && state.time > 0;
  });
  const startedAfter = (Date.now() - recordingStarted) / 1000;
  console.log(`live: plays ${startedAfter.toFixed(2)} s after the recording started`);
  if (startedAfter > LIVE_START_LIMIT_S) {
    fail(`live: plays ${startedAfter.toFixed(2)} s after the recording started, not within ${LIVE_START_LIMIT_S} s`);
  }
  for (const playlist of ['live.m3u8', 'live/segments.m3u8']) {
    const text = (await fetchText(url + playlist)).text;
    if (!text.includes('#EXT-X-PLAYLIST-TYPE:EVENT') || text.includes('#EXT-X-ENDLIST')) {
      fail(`a recording in progress must give EVENT without ENDLIST:\n${text}`);
    }
  }
  const first = await fetchText(`${url}live.m3u8`);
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
    if (wanted({name: 'finished'})) await checkFinished(browser, url, directory, mpegidx);
    await checkKinds(browser, url, directory, mpegidx);
    if (wanted({name: 'refusals'})) await checkRefusals(browser, url, directory, mpegidx);
    if (wanted({name: 'live'})) await checkLive(browser, url, directory, mpegidx);
  } finally {
    await browser.close();
    server.removeAllListeners('exit');
    server.kill('SIGTERM');
    fs.rmSync(profile, {recursive: true, force: true});
  }
  console.log('browser: plays every kind, seeks, recovers, shows thumbnails, says what is wrong, ' +
      'and follows a recording in progress');
}

main().catch((error) => fail(error.stack || String(error)));
