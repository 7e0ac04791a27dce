// Operating the server from the console alone, in the system Chromium: the
// "等待重启" badge after a port change, "重启服务" restarting the server in
// place (same process, new start time, the page back by itself, the badge
// gone), a limited user who is offered only what its group may do and told
// which right it lacks, and a node whose GUID is already in the tree.
// Usage: node ops.test.mjs BIN_DIR SCREENSHOT_DIR
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  LIMITED_PASSWORD, LIMITED_USER, PASSWORD, freePort, launchBrowser, loginPage, pageApi, runChecks, start,
} from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });

// The log of this run and of the one before it (a restart starts a new log).
const bothLogs = (run) => ['DozivoLog.txt.1', 'DozivoLog.txt']
  .map((f) => { try { return fs.readFileSync(path.join(run, f), 'utf8'); } catch { return ''; } }).join('');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const connects = (port) => new Promise((resolve) => {
  const s = net.connect({ host: '127.0.0.1', port }, () => { s.destroy(); resolve(true); });
  s.on('error', () => resolve(false));
});

let failed = 1;
let browser = null;
let env = null;
const sims = [];  // further simulators of this test, stopped by their ids
async function startSim(run, args) {
  const p = spawn(path.join(bin, 'dozivo-nvs-sim'), ['--listen', '127.0.0.1:0', '--devices', '1', '--channels', '4', ...args],
    { stdio: ['ignore', 'pipe', fs.openSync(path.join(run, 'sim-more-' + sims.length + '.txt'), 'w')] });
  sims.push(p);
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  const addr = await env.waitFor('a further simulator', () => (out.match(/^listening (\S+)/m) || [])[1]);
  return Number(addr.split(':').pop());
}

try {
  env = await start(bin, { limitedUser: true });
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  const api = (method, url, body) => pageApi(page, method, url, body);
  const serverPid = env.server.pid;
  let newPort = 0;
  let startedBefore = '';

  failed = await runChecks([
    ['a changed server port shows the "等待重启" badge', async () => {
      await loginPage(page, env.base, '888888', PASSWORD);
      await page.locator('#cam tr[data-vdid]').first().waitFor({ timeout: 20000 });
      await page.locator('#started', { hasText: '程序启动于：' }).waitFor();
      if (await page.locator('#pendingBadge').isVisible()) throw new Error('badge before any change');
      await page.click('#toolSettings');
      await page.waitForFunction(() => document.getElementById('sysServerPort').value !== '');
      newPort = await freePort();
      await page.fill('#sysServerPort', String(newPort));
      await page.click('#sysApply');
      const badge = page.locator('#pendingBadge', { hasText: `服务器端口: ${env.clientPort} → ${newPort}` });
      await badge.waitFor({ state: 'visible', timeout: 15000 });
      if (!(await badge.innerText()).includes('等待重启')) throw new Error('badge text ' + await badge.innerText());
      await page.click('#settingsClose');
      await shot('ops-pending');
    }],
    ['重启服务 restarts in place and the page comes back by itself with a new start time', async () => {
      startedBefore = await page.locator('#started').innerText();
      // The status bar shows whole seconds: a restart within the second it
      // started in would show the same time.
      await sleep(1100);
      page.once('dialog', (d) => d.accept());
      await page.click('#toolRestart');
      await env.waitFor('the restart', () => bothLogs(env.run).includes('restart command ('), 10000);
      await page.waitForFunction((before) => {
        const t = document.getElementById('started').textContent;
        return t !== before && t.startsWith('程序启动于：');
      }, startedBefore, { timeout: 30000 });
      await page.locator('#link', { hasText: '已连接' }).waitFor({ timeout: 10000 });
      await page.locator('#toolMsg', { hasText: '服务器已重启。' }).waitFor({ timeout: 10000 });
      if (!(await page.locator('#main').isVisible()) || await page.locator('#login').isVisible())
        throw new Error('the page asked for a login again');
      // The same process: its id is kept (a service manager keeps following it).
      if (env.server.exitCode !== null || env.server.signalCode !== null || env.server.pid !== serverPid)
        throw new Error('the server process ended');
      // The log is written twice a second: wait for the lines.
      await env.waitFor('the restart line with user and address',
        () => bothLogs(env.run).includes('console: restart by 888888 from 127.0.0.1'), 5000);
      await env.waitFor('the session kept', () => /console: [1-9]\d* sessions kept across the restart/.test(env.log()), 5000);
      await page.locator('#cam tr[data-vdid]').first().waitFor({ timeout: 20000 });
      await shot('ops-restarted');
    }],
    ['after the restart the badge is gone and the new port is in force', async () => {
      await env.waitFor('the client port', async () => await connects(newPort), 70000);
      await page.locator('#pendingBadge').waitFor({ state: 'hidden', timeout: 15000 });
      if (await connects(env.clientPort)) throw new Error('the old client port still answers');
    }],
    ['a limited user sees no settings button and is told which right it lacks', async () => {
      await page.click('#logout');
      await loginPage(page, env.base, LIMITED_USER, LIMITED_PASSWORD);
      await page.locator('#cam tr[data-vdid]').first().waitFor({ timeout: 20000 });
      if (await page.locator('#toolSettings').isVisible()) throw new Error('settings button shown');
      // Its group keeps the restart right (block 0, right 2).
      await page.locator('#toolRestart').waitFor({ state: 'visible' });
      await page.click('#tabs button[data-tab="sip"]');
      const add = page.locator('#sipAdd');
      if (!(await add.isDisabled())) throw new Error('SIP 添加 enabled without the right');
      if (!(await add.getAttribute('title') || '').includes('系统 - 基本设置')) throw new Error('hint ' + await add.getAttribute('title'));
      const r = await api('POST', '/api/settings/system', { serverPort: '1', natBuf: '0', webPort: '0', rtspPort: '0', name: 'x' });
      if (r.status !== 403 || !r.text.includes('“系统 - 基本设置”') || r.text.includes('退出程序换身份'))
        throw new Error('refusal ' + r.status + ' ' + r.text);
      await shot('ops-limited');
      await page.click('#logout');
      await loginPage(page, env.base, '888888', PASSWORD);
    }],
    ['a node whose GUID is already in the tree is refused at add, and its twin tree at load', async () => {
      // Reports the GUID of the first simulator's device as its own.
      const asDevice = await startSim(env.run, ['--guid', '4E565300000040008000000000000000'.slice(0, 28) + 'D001']);
      const form = (port) => ({ ip: '127.0.0.1', port: String(port), user: 'admin', pass: 'admin' });
      let r = await api('POST', '/api/nodes/test', form(asDevice));
      if (r.status !== 200) throw new Error('login test ' + r.status + ' ' + r.text);
      r = await api('POST', '/api/nodes', form(asDevice));
      if (r.status !== 409 || !r.text.includes('已在设备树中')) throw new Error('add ' + r.status + ' ' + r.text);
      // Another server GUID, but the same device GUIDs: added, its tree refused.
      const twin = await startSim(env.run, ['--guid', '4E565300000040008000000000000001']);
      r = await api('POST', '/api/nodes/test', form(twin));
      if (r.status !== 200) throw new Error('login test ' + r.status + ' ' + r.text);
      r = await api('POST', '/api/nodes', form(twin));
      if (r.status !== 200) throw new Error('add ' + r.status + ' ' + r.text);
      await page.locator('#notes', { hasText: '不能重复接入' }).waitFor({ timeout: 20000 });
      await sleep(500);
      const channels = await page.locator('#cam tr[data-vdid]').count();
      if (channels !== 4) throw new Error(channels + ' channel rows, not 4');
      await shot('ops-duplicate');
    }],
  ]);
} catch (e) {
  console.log('FAIL setup: ' + (e && e.stack || e));
  failed = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (env) await env.stop(failed > 0);
  for (const p of sims) if (p.exitCode === null && p.signalCode === null) p.kill('SIGTERM');
}
process.exit(failed > 0 ? 1 : 0);
