// Live video in the console, in the system Chromium: a click on a camera
// plays it (Media Source Extensions fed by the /live/ WebSocket), a 3×3 grid
// plays nine cameras at once, and after the simulator is killed and started
// again the cells play on by themselves. Prints the glass-to-glass delay
// (wall clock minus the shown frame's time stamp).
// Usage: node live.test.mjs BIN_DIR SCREENSHOT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { PASSWORD, launchBrowser, loginPage, start, runChecks } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const env = await start(bin, { simArgs: ['--channels', '9'] });
let failed = 1;
let browser = null;
try {
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png') });
  // Frames shown and the playhead of every cell.
  const cells = () => page.evaluate(() => window.dozivoLive.players.map((p) => ({
    frames: p.video.getVideoPlaybackQuality().totalVideoFrames,
    time: p.video.currentTime,
    delay: p.delayMs(),
    connects: p.connects,
  })));
  const clickCamera = (name) => page.locator('#cam tr[data-vdid]', { hasText: name }).first().click();

  failed = await runChecks([
    ['this Chromium plays H.264 in Media Source Extensions', async () => {
      await loginPage(page, env.base, '888888', PASSWORD);
      const ok = await page.evaluate(() => MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01E"'));
      if (!ok) throw new Error('no H.264 in MSE');
    }],
    ['a click on a camera plays it: 100 frames in 5 s and the playhead moves', async () => {
      await page.locator('#cam tr[data-vdid]', { hasText: 'camera 9' }).waitFor({ timeout: 20000 });
      await clickCamera('camera 1');
      await sleep(5000);
      const [a] = await cells();
      if (a.frames < 100) throw new Error('frames after 5 s: ' + a.frames);
      await sleep(1000);
      const [b] = await cells();
      if (!(b.time > a.time + 0.5)) throw new Error('playhead ' + a.time + ' -> ' + b.time);
      await shot('live-camera');
    }],
    ['glass-to-glass delay is measured', async () => {
      const samples = [];
      for (let i = 0; i < 10; i++) {
        samples.push((await cells())[0].delay);
        await sleep(300);
      }
      samples.sort((x, y) => x - y);
      console.log('glass-to-glass delay ms: median ' + samples[5] + ', min ' + samples[0] + ', max ' + samples[9]);
      if (!(samples[5] < 2000)) throw new Error('delay ' + samples);
    }],
    ['a 3×3 grid plays nine cameras', async () => {
      await page.click('#liveBar button[data-n="9"]');
      await page.evaluate(() => window.dozivoLive.select(0));
      for (let c = 1; c <= 9; c++) await clickCamera('camera ' + c);
      await sleep(6000);
      const a = await cells();
      await sleep(2000);
      const b = await cells();
      if (a.length !== 9) throw new Error('cells ' + a.length);
      for (let i = 0; i < 9; i++) {
        if (b[i].frames < 100) throw new Error('cell ' + i + ' frames ' + b[i].frames);
        if (!(b[i].time > a[i].time + 1)) throw new Error('cell ' + i + ' playhead ' + a[i].time + ' -> ' + b[i].time);
      }
      await shot('live-grid');
    }],
    ['after the simulator is killed and started again the cells play on', async () => {
      await env.killSim();
      await sleep(3000);
      const during = await cells();
      await env.restartSim();
      await env.waitFor('every cell playing again', async () => {
        const now = await cells();
        return now.every((c, i) => c.frames >= during[i].frames + 50);
      }, 60000);
      const a = await cells();
      await sleep(1500);
      const b = await cells();
      for (let i = 0; i < 9; i++)
        if (!(b[i].time > a[i].time + 0.5)) throw new Error('cell ' + i + ' playhead ' + a[i].time + ' -> ' + b[i].time);
      await shot('live-grid-resumed');
    }],
  ]);
} finally {
  if (browser) await browser.close();
  await env.stop(failed > 0);
}
process.exit(failed ? 1 : 0);
