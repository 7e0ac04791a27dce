// The "国标级联" tab in the system Chromium against the real server and
// dozivo-gb-sim as the superior platform: a platform added in the tab
// registers without a restart, the catalog it is asked for lists the cells'
// cameras; its password changed to a wrong one shows the platform's refusal
// and the hint; the right password and a share of one channel make the
// platform's next Catalog answer list that channel alone, a share of the
// cell through the API both cameras again; disabling and
// deleting the row say unREGISTER, and disabling ends the platform's live
// video (our BYE) and catalog subscription (a last NOTIFY). No answer
// carries the password.
// Usage: node gb.test.mjs BIN_DIR SCREENSHOT_DIR
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PASSWORD, launchBrowser, start, runChecks, loginPage, pageApi, waitFor, freeUdpPort } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const PLATFORM_ID = '34020000002000000002';
const DEVICE_ID = '34020000001180000001';
const PLATFORM_PASSWORD = 'gb-platform-pw-7';
const SIP_IDS = ['34020000001320000011', '34020000001320000012'];

const simDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dozivo-gbsim-'));
const sim = spawn(path.join(bin, 'dozivo-gb-sim'),
  ['--listen', '127.0.0.1:0', '--id', PLATFORM_ID, '--pass', PLATFORM_PASSWORD],
  { stdio: ['pipe', 'pipe', fs.openSync(path.join(simDir, 'err.txt'), 'w')] });
let simOut = '';
sim.stdout.on('data', (d) => { simOut += d; });
const count = (re) => (simOut.match(re) || []).length;

// The items of the catalog answer the platform received last (every page
// of that SN), once it is complete.
async function nextCatalog() {
  const done = count(/^gb-sim: catalog complete from /gm);
  sim.stdin.write('catalog\n');
  const sn = await waitFor('the catalog answer', () => {
    const all = [...simOut.matchAll(/^gb-sim: catalog complete from \d+ sn (\d+):/gm)];
    return all.length > done ? all[all.length - 1][1] : null;
  }, 20000);
  const items = [];
  for (const m of simOut.matchAll(new RegExp('^gb-sim: catalog page from \\d+ sn ' + sn + ' .* items (\\S*)$', 'gm')))
    items.push(...m[1].split(',').filter((x) => x));
  return items;
}

let failed = 1;
let env = null;
let browser = null;
try {
  const simPort = await waitFor('the platform simulator', () => (simOut.match(/listening 127\.0\.0\.1:(\d+)/) || [])[1]);
  env = await start(bin, { ini: `GbSipPort=${await freeUdpPort()}\nClientsipid=34020000002000000001\n` });
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  page.on('dialog', (d) => d.accept());
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  const api = (method, p, body) => pageApi(page, method, p, body);
  const row = () => page.locator('#gbList tbody tr', { hasText: PLATFORM_ID });
  const state = (text, timeout = 20000) => row().locator('td.gbState', { hasText: text }).waitFor({ timeout });
  const answers = [];  // every JSON the tab's calls got: none may hold the password
  page.on('response', async (r) => {
    if (r.url().includes('/api/gb')) answers.push(await r.text().catch(() => ''));
  });
  let vdids = [];

  failed = await runChecks([
    ['the catalog has a cell of two cameras with SIP ids', async () => {
      await loginPage(page, env.base, '888888', PASSWORD);
      const chans = await waitFor('the channels', async () => {
        const c = JSON.parse((await api('GET', '/api/cells')).text).chans || [];
        return c.length >= 4 ? c : null;
      });
      const keys = chans.map((c) => c.key).slice(0, 2);
      vdids = keys.map((k) => k.split(':')[0] + String(Number(k.split(':')[1])).padStart(6, '0'));
      const r = await api('POST', '/api/cells', new URLSearchParams({ op: 'add', id: '0', name: '东区', cams: keys.join(',') }).toString());
      if (r.status !== 200) throw new Error('cell ' + r.status + ' ' + r.text);
      const m = await api('POST', '/api/catalog/mode', 'mode=8');
      if (m.status !== 200) throw new Error('mode ' + m.status + ' ' + m.text);
      for (let i = 0; i < 2; ++i) {
        const a = await api('POST', '/api/sipids/assign', new URLSearchParams({ vdid: vdids[i], sipid: SIP_IDS[i] }).toString());
        if (a.status !== 200) throw new Error('assign ' + a.status + ' ' + a.text);
      }
    }],
    ['a platform added in the tab registers without a restart and is asked for the whole catalog', async () => {
      await page.click('#tabs button[data-tab="gb"]');
      await page.click('#gbAdd');
      await page.fill('#gbName', '省级平台');
      await page.fill('#gbPlatformId', PLATFORM_ID);
      await page.fill('#gbIp', '127.0.0.1');
      await page.fill('#gbPort', simPort);
      await page.fill('#gbDeviceId', DEVICE_ID);
      await page.fill('#gbPass', PLATFORM_PASSWORD);
      await page.fill('#gbKeepalive', '5');
      await page.click('#gbOk');
      await page.locator('#gbMsg', { hasText: '已添加' }).waitFor({ timeout: 10000 });
      await state('registered with ' + PLATFORM_ID);
      if (!simOut.includes('gb-sim: registered ' + DEVICE_ID)) throw new Error('sim: ' + simOut.slice(-500));
      const text = await row().innerText();
      for (const want of ['省级平台', '127.0.0.1:' + simPort + '/UDP', DEVICE_ID, '全部'])
        if (!text.includes(want)) throw new Error('row lacks ' + want + ': ' + text);
      const items = await nextCatalog();
      for (const id of SIP_IDS) if (!items.includes(id)) throw new Error('catalog ' + items.join(','));
      // A keep-alive answered shows with its time.
      await waitFor('a keep-alive', () => /keepalive from/.test(simOut), 15000);
      await page.waitForFunction(() => /\d\d:\d\d:\d\d/.test(
        document.querySelector('#gbList tbody tr td:nth-child(7)').textContent), null, { timeout: 10000 });
      await shot('gb-registered');
    }],
    ['a wrong password shows the platform\'s refusal and the hint', async () => {
      await row().locator('button.gbEdit').click();
      if (await page.inputValue('#gbPass') !== '') throw new Error('the form shows a password');
      await page.fill('#gbPass', 'not-the-password');
      await page.click('#gbOk');
      await page.locator('#gbMsg', { hasText: '已保存' }).waitFor({ timeout: 10000 });
      await state('403 Forbidden from ' + PLATFORM_ID + ': wrong password?');
      if (!simOut.includes('gb-sim: unregistered ' + DEVICE_ID)) throw new Error('no unREGISTER before the change');
      if (!simOut.includes('gb-sim: auth bad user ' + DEVICE_ID)) throw new Error('sim: ' + simOut.slice(-500));
      await shot('gb-refused');
    }],
    ['shared one channel only, the platform\'s Catalog answer lists that channel alone', async () => {
      await row().locator('button.gbEdit').click();
      await page.fill('#gbPass', PLATFORM_PASSWORD);
      await page.check('#gbSharePick');
      await page.locator(`#gbChans input[value="${vdids[1]}"]`).check({ timeout: 10000 });
      await shot('gb-share-form');
      await page.click('#gbOk');
      await page.locator('#gbMsg', { hasText: '已保存' }).waitFor({ timeout: 10000 });
      await state('registered with ' + PLATFORM_ID);
      const listed = JSON.parse((await api('GET', '/api/gb')).text).platforms[0];
      if (listed.share !== 'channels:' + vdids[1]) throw new Error('share ' + listed.share);
      const items = await nextCatalog();
      if (!items.includes(SIP_IDS[1]) || items.includes(SIP_IDS[0])) throw new Error('catalog ' + items.join(','));
      // A channel not shared is not known to the platform either.
      sim.stdin.write('devicestatus ' + SIP_IDS[0] + '\n');
      const line = await waitFor('the device status', () =>
        simOut.split('\n').find((l) => l.startsWith('gb-sim: devicestatus from ' + SIP_IDS[0])));
      if (line.includes('online ONLINE')) throw new Error('an unshared channel answered: ' + line);
      await shot('gb-shared');
    }],
    ['shared by its cell through the API, the catalog lists the cell\'s cameras again', async () => {
      const cell = JSON.parse((await api('GET', '/api/cells')).text).cells.find((c) => c.name === '东区');
      const index = JSON.parse((await api('GET', '/api/v1/gb-platforms')).text).platforms[0].index;
      const r = await api('PUT', '/api/v1/gb-platforms/' + index, JSON.stringify({
        name: '省级平台', platformid: PLATFORM_ID, ip: '127.0.0.1', port: Number(simPort), deviceid: DEVICE_ID,
        keepalive: 5, share: 'cells:' + cell.id }));
      if (r.status !== 200) throw new Error('put ' + r.status + ' ' + r.text);
      await page.click('#gbReload');
      await row().locator('td:nth-child(5)', { hasText: '区域/群组 1' }).waitFor({ timeout: 10000 });
      await state('registered with ' + PLATFORM_ID);
      const items = await nextCatalog();
      for (const id of SIP_IDS) if (!items.includes(id)) throw new Error('catalog ' + items.join(','));
    }],
    ['disabled, then deleted: the platform hears unREGISTER each time; a disabled row ends its video and subscriptions', async () => {
      sim.stdin.write('invite ' + SIP_IDS[0] + ' udp\n');
      await waitFor('the INVITE answer', () => count(/^gb-sim: invite \S+ answered 200 /gm) > 0, 20000);
      sim.stdin.write('subscribe catalog\n');
      await waitFor('the subscription', () => count(/^gb-sim: answer 200 to subscribe catalog /gm) > 0, 10000);
      const before = count(/^gb-sim: unregistered /gm);
      await row().locator('button.gbEnable').click();
      await state('已停用');
      await waitFor('the unREGISTER', () => count(/^gb-sim: unregistered /gm) > before, 10000);
      await waitFor('our BYE', () => count(new RegExp('^gb-sim: bye from device for ' + SIP_IDS[0], 'gm')) > 0, 10000);
      await waitFor('the last NOTIFY', () => count(/^gb-sim: notify \S+ state terminated;reason=deactivated/gm) > 0,
        10000);
      await row().locator('button.gbEnable').click();
      await state('registered with ' + PLATFORM_ID);
      const again = count(/^gb-sim: unregistered /gm);
      await row().locator('button.gbDelete').click();
      await row().waitFor({ state: 'detached', timeout: 10000 });
      await waitFor('the unREGISTER', () => count(/^gb-sim: unregistered /gm) > again, 10000);
      for (const a of answers) if (a.includes(PLATFORM_PASSWORD)) throw new Error('an answer holds the password');
      if (env.log().includes(PLATFORM_PASSWORD)) throw new Error('the log holds the password');
    }],
  ]);
} catch (e) {
  console.log('FAIL setup: ' + (e && e.stack || e));
  failed = 1;
} finally {
  if (browser) await browser.close();
  if (env) await env.stop(failed > 0);
  if (sim.exitCode === null && sim.signalCode === null) sim.kill('SIGTERM');
  if (failed) console.log('platform simulator output:\n' + simOut.slice(-3000));
  fs.rmSync(simDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
