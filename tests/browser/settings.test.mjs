// The node page of the system settings in the system Chromium: the list of
// downstream nodes without passwords, a node added through the page (after its
// login test, "获取参数", against a second simulator) lands in VDDev with the
// name and kind that server reported, bad input is refused, and a login whose group lacks the
// basic-settings right is refused by the server (403), not only by the page.
// Then the toolbar's exit: a wrong password leaves the server running, the
// right one ends it in order.
// Usage: node settings.test.mjs BIN_DIR SCREENSHOT_DIR
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PASSWORD, LIMITED_USER, LIMITED_PASSWORD, launchBrowser, start, runChecks, loginPage, pageApi } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const NODE_PASSWORD = 'node-secret-pw';

// VDDev rows as the database holds them (name decoded from GBK).
function vddev(run) {
  const out = execFileSync('python3', ['-c',
    'import sqlite3,sys,json; c=sqlite3.connect(sys.argv[1]); c.text_factory=bytes; ' +
    'print(json.dumps([[r[0].decode("gbk"), r[1].decode(), r[2], r[3].decode(), r[4].decode(), r[5]] for r in ' +
    'c.execute("select name, ip, port, user, pass, devtype from VDDev order by Id")]))',
    path.join(run, 'DozivoDb.dat')], { encoding: 'utf8' });
  return JSON.parse(out);
}

const env = await start(bin, { limitedUser: true });
let failed = 1;
let browser = null;
// A second server to add: a cascaded one (node kind 8) named in GBK.
const east = spawn(path.join(bin, 'dozivo-nvs-sim'), ['--listen', '127.0.0.1:0', '--name', '东区节点',
  '--node-kind', '8', '--guid', '4E565300000040008000000000000E57', '--user', 'admin', '--pass', NODE_PASSWORD],
{ stdio: ['ignore', 'pipe', 'ignore'] });
let eastOut = '';
east.stdout.on('data', (d) => { eastOut += d; });
try {
  const eastPort = await env.waitFor('the second simulator', () => (eastOut.match(/^listening \S+:(\d+)/m) || [])[1]);
  browser = await launchBrowser();
  const context = browser.context;
  const page = context.pages()[0] || await context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  const login = (user, pass) => loginPage(page, env.base, user, pass);
  // The node form; with test, "获取参数" first (the add needs its answer).
  const fillNode = async (n, test) => {
    await page.fill('#nodeIp', n.ip);
    await page.fill('#nodePort', n.port);
    await page.fill('#nodeUser', n.user);
    await page.fill('#nodePass', n.pass);
    if (test) {
      await page.click('#nodeTest');
      await page.locator('#nodeMsg', { hasText: '获取服务器参数成功.' }).waitFor({ timeout: 10000 });
    }
    await page.click('#nodeAdd');
  };
  const openNodePage = async () => {
    await page.click('#toolSettings');
    await page.click('#settingsNav button[data-page="nodePage"]');
  };
  // A request from the page itself: the session cookie and its CSRF token.
  const apiFromPage = (method, body) => pageApi(page, method, '/api/nodes', body);

  failed = await runChecks([
    ['the node page lists the configured node without its password', async () => {
      await login('888888', PASSWORD);
      await openNodePage();
      await page.locator('#nodeList td', { hasText: 'browser-nvs' }).waitFor({ timeout: 10000 });
      const row = await page.locator('#nodeList tbody tr').first().innerText();
      if (!row.includes('127.0.0.1') || !row.includes(String(env.simPort)) || !row.includes('VDNvs'))
        throw new Error('row ' + row);
      const r = await apiFromPage('GET');
      if (r.status !== 200 || r.text.includes('pass')) throw new Error('list ' + r.status + ' ' + r.text);
      await shot('settings-node');
    }],
    ['a bad address or port is refused and stores nothing', async () => {
      const before = vddev(env.run).length;
      await fillNode({ ip: '10.0.0.256', port: '16688', user: 'a', pass: 'b' });
      await page.locator('#nodeMsg', { hasText: 'IP地址不正确(只支持IPv4)。' }).waitFor({ timeout: 10000 });
      const r = await apiFromPage('POST', 'name=x&ip=10.0.0.1&port=70000&user=a&pass=b&type=0');
      if (r.status !== 400 || !r.text.includes('端口不正确')) throw new Error('port ' + r.status + ' ' + r.text);
      if (vddev(env.run).length !== before) throw new Error('a row was stored');
    }],
    ['a node added through the page appears in VDDev and in the list', async () => {
      await fillNode({ ip: '127.0.0.1', port: eastPort, user: 'admin', pass: NODE_PASSWORD }, true);
      await page.locator('#nodeMsg', { hasText: '节点已添加，重启服务后生效。' }).waitFor({ timeout: 10000 });
      await page.locator('#nodeList td', { hasText: '东区节点' }).waitFor();
      const rows = vddev(env.run).filter((r) => r[2] === Number(eastPort));
      if (rows.length !== 1) throw new Error('VDDev ' + JSON.stringify(vddev(env.run)));
      const [name, , port, user, pass, devtype] = rows[0];
      if (name !== '东区节点' || port !== Number(eastPort) || user !== 'admin' || pass !== NODE_PASSWORD || devtype !== 1)
        throw new Error('row ' + JSON.stringify(rows[0]));
      if (await page.inputValue('#nodePass') !== '') throw new Error('password field kept its value');
      const r = await apiFromPage('GET');
      if (r.text.includes(NODE_PASSWORD)) throw new Error('the password went to the page');
      await shot('settings-node-added');
    }],
    ['the same address and port again is refused', async () => {
      await fillNode({ ip: '127.0.0.1', port: eastPort, user: 'admin', pass: NODE_PASSWORD }, true);
      await page.locator('#nodeMsg', { hasText: '该节点已存在' }).waitFor({ timeout: 10000 });
      if (vddev(env.run).filter((r) => r[2] === Number(eastPort)).length !== 1) throw new Error('stored twice');
    }],
    ['a change without the CSRF token is refused', async () => {
      const status = await page.evaluate(async () => (await fetch('/api/nodes', {
        method: 'POST', headers: { 'X-Dozivo': '1', 'Content-Type': 'application/x-www-form-urlencoded' },
        body: 'ip=10.9.9.9&port=1&type=0' })).status);
      if (status !== 403) throw new Error('status ' + status);
      if (vddev(env.run).some((r) => r[1] === '10.9.9.9')) throw new Error('stored');
    }],
    ['a group without the basic-settings right is refused by the server', async () => {
      await page.click('#logout');
      await page.locator('#login').waitFor({ state: 'visible' });
      await login(LIMITED_USER, LIMITED_PASSWORD);
      // The page offers no settings button; opened anyway, the server refuses
      // and says which right is missing.
      if (await page.locator('#toolSettings').isVisible()) throw new Error('settings button shown');
      await page.evaluate(() => window.openSettings());
      await page.click('#settingsNav button[data-page="nodePage"]');
      await page.locator('#nodeMsg', { hasText: '当前用户没有“系统 - 基本设置”权限' }).waitFor({ timeout: 10000 });
      if (await page.locator('#nodeList td').count() !== 0) throw new Error('the list was shown');
      const before = vddev(env.run).length;
      const list = await apiFromPage('GET');
      const add = await apiFromPage('POST', 'name=y&ip=10.4.4.4&port=16688&user=a&pass=b&type=0');
      if (list.status !== 403 || add.status !== 403) throw new Error('statuses ' + list.status + ' ' + add.status);
      if (vddev(env.run).length !== before) throw new Error('a row was stored');
      await shot('settings-refused');
    }],
    ['exit with a wrong password does not stop the server', async () => {
      await page.click('#toolExit');
      await page.fill('#exitUser', '888888');
      await page.fill('#exitPass', 'not-the-password');
      await page.click('#exitOk');
      await page.locator('#exitMsg', { hasText: '验证失败，检查用户名称及密码。' }).waitFor({ timeout: 10000 });
      await shot('exit-refused');
      await new Promise((r) => setTimeout(r, 1000));  // past the delay a good exit would take
      const r = await page.evaluate(async () => (await fetch('/api/me')).status);
      if (r !== 200 || env.server.exitCode !== null || env.server.signalCode !== null)
        throw new Error('server gone: ' + r + ' ' + env.server.exitCode);
      if (env.log().includes('exit command')) throw new Error('shut-down started');
    }],
    ['exit confirmed by a login without the exit right is refused', async () => {
      await page.fill('#exitUser', LIMITED_USER);
      await page.fill('#exitPass', LIMITED_PASSWORD);
      await page.click('#exitOk');
      await page.locator('#exitMsg', { hasText: '当前用户没有“系统 - 退出程序”权限' }).waitFor({ timeout: 10000 });
      await new Promise((r) => setTimeout(r, 1000));
      if (env.server.exitCode !== null || env.log().includes('exit command')) throw new Error('shut-down started');
    }],
    ['exit without the CSRF token is refused', async () => {
      const status = await page.evaluate(async (p) => (await fetch('/api/exit', {
        method: 'POST', headers: { 'X-Dozivo': '1', 'Content-Type': 'application/x-www-form-urlencoded' },
        body: 'user=888888&pass=' + encodeURIComponent(p) })).status, PASSWORD);
      if (status !== 403) throw new Error('status ' + status);
    }],
    ['exit with a good login runs the orderly shut-down', async () => {
      await page.fill('#exitUser', '888888');
      await page.fill('#exitPass', PASSWORD);
      await page.click('#exitOk');
      await page.locator('#exitMsg', { hasText: '服务器正在退出。' }).waitFor({ timeout: 10000 });
      await shot('exit-confirmed');
      const code = await env.waitFor('the server to exit', () =>
        env.server.exitCode !== null ? String(env.server.exitCode) : null, 30000);
      if (code !== '0') throw new Error('exit code ' + code);
      const log = env.log();
      for (const line of ['console: exit confirmed by 888888', 'exit command (Terminated)', 'gClientDb.Free'])
        if (!log.includes(line)) throw new Error('log lacks ' + line);
    }],
  ]);
} finally {
  east.kill('SIGTERM');
  if (browser) await browser.close();
  await env.stop(failed > 0);
}
console.log(failed ? `${failed} check(s) failed` : 'all checks passed');
process.exit(failed ? 1 : 0);
