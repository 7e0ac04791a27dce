// The "摄像机源" page in the system Chromium against the real server with the
// camera source module and GStreamer's RTSP server as the camera
// (tests/support/rtsp_camera.py): a camera added by its URL after the form's
// "测试", listed, tested from its row, edited, the password never sent back,
// deleted after the confirmation; a wrong address tested shows why.
// Usage: node cams.test.mjs BIN_DIR SCREENSHOT_DIR
// Exits 77 (skipped) when the server has no camera source module or GStreamer's
// RTSP bindings are missing.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PASSWORD, launchBrowser, start, runChecks, pageApi, freePort, waitFor } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const here = path.dirname(fileURLToPath(import.meta.url));
const CAM_PASS = 'cam-secret-42';
const PYTHON = '/usr/bin/python3';  // the system's, with GStreamer's bindings

try {
  execFileSync(PYTHON, ['-c', "import gi; gi.require_version('GstRtspServer','1.0'); from gi.repository import GstRtspServer"],
    { stdio: 'ignore' });
} catch {
  console.log('GStreamer RTSP server bindings not installed: skipped');
  process.exit(77);
}

// The camera: H.264 640×360, again and again, on a free loopback port.
const camPort = await freePort();
let camOut = '';
const camera = spawn(PYTHON, [path.join(here, '../support/rtsp_camera.py'), '--port', String(camPort),
  '--file', path.join(here, '../data/testsrc_640x360_25.h264'), '--codec', 'h264', '--loop'],
{ stdio: ['ignore', 'pipe', 'ignore'] });
camera.stdout.on('data', (d) => { camOut += d; });
const stopCamera = () => new Promise((r) => {
  if (camera.exitCode !== null || camera.signalCode !== null) return r();
  camera.once('exit', r);
  camera.kill('SIGTERM');
});

let env = null;
let browser = null;
let failed = 1;
try {
  await waitFor('the camera', () => camOut.includes('ready'));
  env = await start(bin);
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  page.on('dialog', (d) => d.accept());
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  const api = (method, url, body) => pageApi(page, method, url, body);
  const msg = (text, timeout = 20000) => page.locator('#camMsg', { hasText: text }).waitFor({ timeout });
  const url = `rtsp://127.0.0.1:${camPort}/cam`;
  const row = (name) => page.locator('#camList tbody tr', { hasText: name });

  await page.goto(env.base + '/');
  await page.fill('#loginPass', PASSWORD);
  await page.click('#loginOk');
  await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
  const probe = await api('GET', '/api/cams');
  if (probe.status === 404 && probe.text.includes('"absent":true')) {
    console.log('the server has no camera source module: skipped');
    failed = 77;
  } else {
    failed = await runChecks([
      ['a camera added by its URL after the form\'s test is listed', async () => {
        await page.click('#toolSettings');
        await page.click('#settingsNav button[data-page="camPage"]');
        await page.locator('#camPage').waitFor({ state: 'visible' });
        await page.click('#camAddOpen');
        await page.fill('#camName', '大门');
        await page.fill('#camUrl', url);
        await page.fill('#camUser', 'viewer');
        await page.fill('#camPass', CAM_PASS);
        await page.selectOption('#camTransport', 'tcp');
        await page.click('#camTestForm');
        await msg('H.264 640×360');
        await page.click('#camOk');
        await row('大门').waitFor({ timeout: 15000 });
        const text = await row('大门').textContent();
        if (!text.includes(url) || !text.includes('TCP') || !text.includes('否')) throw new Error('row: ' + text);
        await shot('cams-added');
      }],
      ['the row\'s test pulls the camera', async () => {
        await row('大门').locator('button.camTest').click();
        await msg('大门：H.264 640×360');
      }],
      ['the camera is in the channel tree as a device of its own', async () => {
        await waitFor('the camera in the tree', async () => (await api('GET', '/api/v1/channels')).text.includes('大门'), 20000);
      }],
      ['edited: new name and transport, the stored password kept and never sent back', async () => {
        await row('大门').locator('button.camEdit').click();
        if (await page.inputValue('#camPass') !== '') throw new Error('the password field is filled');
        await page.fill('#camName', '后门');
        await page.selectOption('#camTransport', 'auto');
        await page.click('#camOk');
        await row('后门').waitFor({ timeout: 15000 });
        if (!(await row('后门').textContent()).includes('自动')) throw new Error('transport not shown');
        const list = await api('GET', '/api/cams');
        if (list.status !== 200 || list.text.includes(CAM_PASS) || !list.text.includes('"hasPassword":true'))
          throw new Error('list: ' + list.text);
        if (env.log().includes(CAM_PASS)) throw new Error('the password is in the log');
      }],
      ['a wrong address tested says why', async () => {
        await page.click('#camAddOpen');
        await page.fill('#camName', 'nowhere');
        await page.fill('#camUrl', `rtsp://127.0.0.1:${await freePort()}/cam`);
        await page.click('#camTestForm');
        await msg('connection refused');
        await page.click('#camCancel');
      }],
      ['deleted after the confirmation', async () => {
        await row('后门').locator('button.camDelete').click();
        await row('后门').waitFor({ state: 'detached', timeout: 15000 });
        const list = await api('GET', '/api/cams');
        if (!list.text.includes('"cams":[]')) throw new Error('list: ' + list.text);
        await shot('cams-deleted');
      }],
    ]);
  }
} finally {
  if (browser) await browser.close();
  if (env) await env.stop(failed > 0 && failed !== 77);
  await stopCamera();
}
if (failed === 77) process.exit(77);
console.log(failed ? `${failed} check(s) failed` : 'all checks passed');
process.exit(failed ? 1 : 0);
