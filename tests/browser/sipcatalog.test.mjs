// Operating the SIP cascade from the console alone, in the system Chromium:
// a platform added in "Sip级联" registers without a restart, a changed row
// restarts its client, a deleted one stops; the catalog mode is set on the
// system page (written to Dozivo.ini), a SIP id is assigned on the SIP-id
// page, and "推目录" then brings the platform every camera of the cells,
// with no VDIDTOSIPID.txt in the run directory.
// Usage: node sipcatalog.test.mjs BIN_DIR SCREENSHOT_DIR
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PASSWORD, launchBrowser, start, runChecks, loginPage, pageApi, waitFor, freeUdpPort } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const PLATFORM_PASSWORD = 'platform-pw-2';
const SERVER_SIPID = '34020000002000000001';
const ASSIGNED = '34020000001310000077';

const simDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dozivo-sipsim-'));
const simLogFile = path.join(simDir, 'sim.txt');
const sim = spawn(path.join(bin, 'dozivo-sip-sim'), ['--listen', '127.0.0.1:0', '--pass', PLATFORM_PASSWORD],
  { stdio: ['pipe', 'pipe', fs.openSync(simLogFile, 'w')] });
let simOut = '';
sim.stdout.on('data', (d) => { simOut += d; });
const simLog = () => fs.readFileSync(simLogFile, 'utf8');

let failed = 1;
let env = null;
let browser = null;
try {
  const simPort = await waitFor('the platform simulator', () => (simOut.match(/^listening 127\.0\.0\.1:(\d+)/m) || [])[1]);
  const localPort = await freeUdpPort();
  // No platform row and no VDIDTOSIPID.txt: everything comes from the console.
  env = await start(bin, { ini: `Clientsipid=${SERVER_SIPID}\nSipKeepAliveSeconds=1\nSipLiveTimeout=3\n` });
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  const api = (method, p, body) => pageApi(page, method, p, body);
  const row = (name) => page.locator('#sipList tbody tr', { hasText: name });
  const fill = async (e) => {
    for (const [id, v] of Object.entries(e)) await page.fill('#' + id, v);
    await page.click('#sipOk');
  };
  let cams = [];

  failed = await runChecks([
    ['a platform added in the tab is 在线 within 5 s, without a restart', async () => {
      await loginPage(page, env.base, '888888', PASSWORD);
      await page.click('#tabs button[data-tab="sip"]');
      await page.click('#sipAdd');
      await fill({ sipName: '模拟平台', sipIp: '127.0.0.1', sipPort: simPort, sipSipId: '34020000002000000002',
        sipLocal: String(localPort), sipUser: SERVER_SIPID, sipPass: PLATFORM_PASSWORD });
      await page.locator('#sipMsg', { hasText: '已添加并已启动' }).waitFor({ timeout: 10000 });
      await row('模拟平台').locator('td.sipState', { hasText: '在线' }).waitFor({ timeout: 5000 });
      if (!env.log().includes('started')) throw new Error('log');
      await shot('sipcatalog-online');
    }],
    ['修改 restarts the client with the new values: a wrong password goes 离线, the right one 在线 again', async () => {
      await row('模拟平台').locator('button.sipEdit').click();
      await fill({ sipPass: 'wrong-password' });
      await page.locator('#sipMsg', { hasText: '已修改并已重新启动' }).waitFor({ timeout: 10000 });
      await row('模拟平台').locator('td.sipState', { hasText: '离线' }).waitFor({ timeout: 10000 });
      await env.waitFor('the changed row', () => env.log().includes('" stopped (changed)'));
      // An empty password keeps the stored one: the name changes, the client registers again.
      await row('模拟平台').locator('button.sipEdit').click();
      await fill({ sipPass: PLATFORM_PASSWORD });
      await row('模拟平台').locator('td.sipState', { hasText: '在线' }).waitFor({ timeout: 10000 });
      await row('模拟平台').locator('button.sipEdit').click();
      await fill({ sipName: '改名平台' });
      await row('改名平台').locator('td.sipState', { hasText: '在线' }).waitFor({ timeout: 10000 });
    }],
    ['the catalog mode is set on the system page, written to Dozivo.ini and counted', async () => {
      await page.click('#toolAreas');
      await page.waitForFunction(() => document.querySelectorAll('#chanTree option').length >= 4, null, { timeout: 20000 });
      cams = await page.$$eval('#chanTree option', (os) => os.map((o) => o.value));
      await page.keyboard.press('Escape');
      const r = await api('POST', '/api/cells', new URLSearchParams({ op: 'add', id: '0', name: '东区', cams: cams.slice(0, 3).join(',') }).toString());
      if (r.status !== 200) throw new Error('cell ' + r.status + ' ' + r.text);
      const m = await api('POST', '/api/catalog/mode', 'mode=8');
      if (m.status !== 200) throw new Error('mode ' + m.status + ' ' + m.text);
      const j = JSON.parse(m.text);
      if (j.configured !== 8 || j.inUse !== 8 || j.cameras !== 3 || j.withSipId !== 0) throw new Error('mode ' + m.text);
      const ini = fs.readFileSync(path.join(env.run, 'Dozivo.ini'), 'utf8');
      if (!/^hascell=8\r?$/m.test(ini) || !ini.includes('Clientsipid=' + SERVER_SIPID)) throw new Error('ini ' + ini);
    }],
    ['a SIP id assigned on the SIP-id page: listed as from the database, counted, no file needed', async () => {
      await page.click('#tabs button[data-tab="sip"]');
      const vdid = cams[0].split(':')[0] + String(Number(cams[0].split(':')[1])).padStart(6, '0');
      const line = page.locator('#sipIdList tbody tr', { hasText: vdid });
      await line.waitFor({ timeout: 10000 });
      if (!(await line.innerText()).includes('缺失')) throw new Error('before ' + await line.innerText());
      await line.locator('input.sipIdValue').fill(ASSIGNED);
      await line.locator('button.sipIdSave').click();
      await page.locator('#sipIdMsg', { hasText: 'SIP目录已更新' }).waitFor({ timeout: 10000 });
      await line.locator('td.sipIdSource', { hasText: '数据库' }).waitFor({ timeout: 10000 });
      const m = JSON.parse((await api('GET', '/api/catalog/mode')).text);
      if (m.withSipId !== 1) throw new Error('count ' + JSON.stringify(m));
      if (fs.existsSync(path.join(env.run, 'VDIDTOSIPID.txt'))) throw new Error('a file appeared');
      await shot('sipcatalog-sipids');
    }],
    ['更新SIPID keeps the assignment; 推目录 brings every camera of the cells', async () => {
      const u = await api('POST', '/api/settings/sipid/update', '');
      if (u.status !== 200) throw new Error('update ' + u.status + ' ' + u.text);
      await page.click('#sipPush');
      await page.locator('#sipPushState', { hasText: '目录已推送' }).waitFor({ timeout: 30000 });
      const items = (simLog().match(/^sip-sim: catalog camera .*$/gm) || []).map((l) => l.split(' ')[3]);
      if (items.length !== 3 || !items.includes(ASSIGNED)) throw new Error('cameras ' + items.join(','));
    }],
    ['删除 stops the client at once: no more keep-alives reach the platform', async () => {
      await row('改名平台').locator('input[type=checkbox]').check();
      page.once('dialog', (d) => d.accept());
      await page.click('#sipDelete');
      await row('改名平台').waitFor({ state: 'detached', timeout: 10000 });
      await env.waitFor('the stop', () => env.log().includes('" stopped (deleted)'));
      await new Promise((r) => setTimeout(r, 1500));
      const before = (simLog().match(/keepalive from/g) || []).length;
      await new Promise((r) => setTimeout(r, 3000));
      const after = (simLog().match(/keepalive from/g) || []).length;
      if (after !== before) throw new Error('keep-alives after the delete: ' + before + ' -> ' + after);
    }],
  ]);
} catch (e) {
  console.log('FAIL setup: ' + (e && e.stack || e));
  failed = 1;
} finally {
  if (browser) await browser.close();
  if (env) await env.stop(failed > 0);
  if (sim.exitCode === null && sim.signalCode === null) sim.kill('SIGTERM');
  if (failed) console.log('platform simulator log:\n' + simLog().slice(-3000));
  fs.rmSync(simDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
