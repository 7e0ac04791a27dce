// An H.265 channel of the simulator (--h265 1: "camera 2") in the console
// and over HLS: ffprobe reads the HLS playlist as H.265 at the source size
// and rate; in the system Chromium the live cell either decodes it (when
// MediaSource takes hvc1) or says that this browser cannot decode H.265 and
// stops asking, never a black cell. Which of the two applies is asked of
// this Chromium at run time; an H.264 camera beside it plays either way.
// Usage: node hevc.test.mjs BIN_DIR SCREENSHOT_DIR
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PASSWORD, launchBrowser, loginPage, start, runChecks } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const HEVC_VDID = '4E56530000004000800000000000D001000001';
const HEVC_CODEC = 'hvc1.1.6.L63.90';  // the test clip's SPS: Main, level 2.1

function run(cmd, argv) {
  return new Promise((resolve) => {
    const p = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    p.on('exit', (code) => resolve({ code, out, err }));
  });
}

const env = await start(bin, { simArgs: ['--h265', '1'] });
let failed = 1;
let browser = null;
try {
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  const cells = () => page.evaluate(() => window.dozivoLive.players.map((p) => ({
    frames: p.video.getVideoPlaybackQuality().totalVideoFrames,
    connects: p.connects,
    note: p.cell.dataset.note || '',
    shown: getComputedStyle(p.cell, '::after').content,
    label: p.label.textContent,
  })));
  // Through the panel's own call once the panel is open (it may leave the
  // tree little room to click); the first camera is a real click.
  const playCamera = (name) => page.evaluate((n) => {
    for (const tr of document.querySelectorAll('#cam tr[data-vdid]'))
      if (tr.cells[0].textContent === n) return window.dozivoLive.play(tr.dataset.vdid, n);
    throw new Error('no ' + n);
  }, name);

  failed = await runChecks([
    ['ffprobe reads the HLS playlist of the H.265 channel: hevc 640x360 at 25 fps', async () => {
      await env.waitFor('the device tree', () => env.log().includes('data over'), 30000);
      const r = await fetch(env.base + '/api/login', { method: 'POST', body: new URLSearchParams({ user: '888888', pass: PASSWORD }),
        headers: { 'X-Dozivo': '1', Origin: env.base, 'Content-Type': 'application/x-www-form-urlencoded' } });
      const cookie = r.headers.get('set-cookie').split(';')[0];
      const url = env.base + '/hls/' + HEVC_VDID + '/index.m3u8';
      const p = await run('ffprobe', ['-v', 'error', '-headers', 'Cookie: ' + cookie + '\r\n', '-count_frames', '-read_intervals', '%+3',
        '-show_entries', 'stream=codec_name,codec_tag_string,width,height,nb_read_frames', '-of', 'default=noprint_wrappers=1', url]);
      for (const want of ['codec_name=hevc', 'codec_tag_string=hvc1', 'width=640', 'height=360'])
        if (!p.out.includes(want)) throw new Error(want + ' missing: ' + p.out + p.err);
      // The rate from the median spacing of the packets' times: the times
      // are the frames' own stamps, taken as the simulator sends, so on a
      // loaded machine a few come in bursts (which throws r_frame_rate off).
      const q = await run('ffprobe', ['-v', 'error', '-headers', 'Cookie: ' + cookie + '\r\n', '-read_intervals', '%+3',
        '-select_streams', 'v:0', '-show_entries', 'packet=pts_time', '-of', 'csv=p=0', url]);
      const t = q.out.split('\n').filter((l) => l.trim() !== '').map(Number).filter(Number.isFinite).sort((a, b) => a - b);
      const gaps = t.slice(1).map((x, i) => x - t[i]).sort((a, b) => a - b);
      const median = gaps[Math.floor(gaps.length / 2)];
      if (!(gaps.length >= 20 && Math.abs(1 / median - 25) < 1)) throw new Error('rate ' + 1 / median + ' from ' + gaps.length + ' gaps: ' + q.err);
      const frames = Number((p.out.match(/nb_read_frames=(\d+)/) || [])[1]);
      if (!(frames >= 25)) throw new Error('frames decoded ' + frames + ': ' + p.err);
    }],
    ['the H.265 cell plays where MediaSource takes hvc1, else says it cannot decode H.265', async () => {
      await loginPage(page, env.base, '888888', PASSWORD);
      await page.locator('#cam tr[data-vdid]', { hasText: 'camera 2' }).waitFor({ timeout: 20000 });
      const supported = await page.evaluate((c) => MediaSource.isTypeSupported('video/mp4; codecs="' + c + '"'), HEVC_CODEC);
      console.log('this Chromium ' + (supported ? 'decodes' : 'does not decode') + ' ' + HEVC_CODEC + ' in MSE');
      // Two cells (the panel's buttons show once it is open).
      await page.evaluate(() => { window.dozivoLive.layout(4); window.dozivoLive.select(0); });
      await page.locator('#cam tr[data-vdid]', { hasText: 'camera 2' }).first().click();
      await playCamera('camera 1');
      if (supported) {
        await env.waitFor('50 decoded H.265 frames', async () => (await cells())[0].frames >= 50, 20000);
      } else {
        await env.waitFor('the message in the cell', async () => (await cells())[0].note === '此浏览器无法解码 H.265', 20000);
        const [c] = await cells();
        // Drawn over the cell, not only kept in an attribute.
        if (!c.shown.includes('此浏览器无法解码 H.265')) throw new Error('cell shows ' + c.shown);
        if (!c.label.includes('camera 2')) throw new Error('label ' + c.label);
        // It does not retry a stream it cannot decode.
        await sleep(4000);
        const [later] = await cells();
        if (later.connects !== 1 || later.note !== c.note) throw new Error('retried: ' + JSON.stringify(later));
      }
      // The H.264 camera beside it plays either way.
      await env.waitFor('the H.264 cell playing', async () => (await cells())[1].frames >= 50, 20000);
      await page.screenshot({ path: path.join(shots, 'live-h265.png') });
    }],
    ['a cell that said so plays again when given an H.264 camera', async () => {
      await page.evaluate(() => window.dozivoLive.select(0));
      await playCamera('camera 3');
      await env.waitFor('the cell playing', async () => (await cells())[0].frames >= 25, 20000);
      const [c] = await cells();
      if (c.note !== '') throw new Error('message left: ' + c.note);
    }],
  ]);
} finally {
  if (browser) await browser.close();
  await env.stop(failed > 0);
}
process.exit(failed ? 1 : 0);
