// The "Sip级联" tab in the system Chromium: a configured platform (the
// platform simulator) shows up with its live state and without its
// password; "添加" refuses an incomplete entry and stores a full one in
// RIZurUp; "删除" asks first and removes every selected row; the SIP echo
// toggle reaches the log; a media session the platform asks for is listed
// until its BYE; a login without the basic-settings right is
// refused by the server; a row's "推送报警" sends a test alarm in the
// platform's alarm subscription (and says so when there is none); the
// password field takes a stored HA1.
// Usage: node sip.test.mjs BIN_DIR SCREENSHOT_DIR
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PASSWORD, LIMITED_USER, LIMITED_PASSWORD, launchBrowser, start, runChecks, loginPage, pageApi, waitFor, freeUdpPort } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const PLATFORM_PASSWORD = 'platform-pw-1';
const SERVER_SIPID = '34020000002000000001';

// RIZurUp rows as the database holds them.
function rizurup(run) {
  const out = execFileSync('python3', ['-c',
    'import sqlite3,sys,json; c=sqlite3.connect(sys.argv[1]); c.text_factory=bytes; ' +
    'print(json.dumps([[r[0], r[1].decode("gbk"), r[2].decode(), r[3], r[4].decode(), r[5].decode(), r[6]] for r in ' +
    'c.execute("select Id, name, ip, port, UpSipID, pass, localport from RIZurUp order by Id")]))',
    path.join(run, 'DozivoDb.dat')], { encoding: 'utf8' });
  return JSON.parse(out);
}

// The platform: dozivo-sip-sim on a free port, its log in a file.
const simDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dozivo-sipsim-'));
const sim = spawn(path.join(bin, 'dozivo-sip-sim'), ['--listen', '127.0.0.1:0', '--pass', PLATFORM_PASSWORD],
  { stdio: ['pipe', 'pipe', fs.openSync(path.join(simDir, 'sim.txt'), 'w')] });
let simOut = '';
sim.stdout.on('data', (d) => { simOut += d; });
const stopSim = () => { if (sim.exitCode === null && sim.signalCode === null) sim.kill('SIGTERM'); };

let failed = 1;
let env = null;
let browser = null;
try {
  const simPort = await waitFor('the platform simulator', () => (simOut.match(/^listening 127\.0\.0\.1:(\d+)/m) || [])[1]);
  const localPort = await freeUdpPort();
  env = await start(bin, {
    limitedUser: true,
    // Two devices of six cameras: region North holds eleven (two pages), South one.
    simArgs: ['--devices', '2', '--channels', '6', '--regions',
      '2:0:North:0.0+0.1+0.2+0.3+0.4+0.5+1.0+1.1+1.2+1.3+1.4;3:0:South:1.5'],
    ini: `Clientsipid=${SERVER_SIPID}\nSipKeepAliveSeconds=1\nSipLiveTimeout=3\n`,
    prepare: (run) => execFileSync(path.join(bin, 'dozivo-addsip'), ['--dir', run, '--ip', '127.0.0.1', '--port', simPort,
      '--sipid', '34020000002000000002', '--user', SERVER_SIPID, '--pass', PLATFORM_PASSWORD, '--localport',
      String(localPort), '--name', '上级平台'], { stdio: 'ignore' }),
  });
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  const login = (user, pass) => loginPage(page, env.base, user, pass);
  const apiFromPage = (method, p, body) => pageApi(page, method, p, body);
  const row = (name) => page.locator('#sipList tbody tr', { hasText: name });
  const fill = async (e) => {
    await page.click('#sipAdd');
    for (const [id, v] of Object.entries(e)) await page.fill('#' + id, v);
    await page.click('#sipOk');
  };

  failed = await runChecks([
    ['the configured platform is listed with its live state and without its password', async () => {
      await login('888888', PASSWORD);
      await page.click('#tabs button[data-tab="sip"]');
      await row('上级平台').locator('td.sipState', { hasText: '在线' }).waitFor({ timeout: 30000 });
      const text = await row('上级平台').innerText();
      if (!text.includes('127.0.0.1') || !text.includes(simPort) || !text.includes(String(localPort)))
        throw new Error('row ' + text);
      if (text.includes(PLATFORM_PASSWORD)) throw new Error('the password is shown');
      const r = await apiFromPage('GET', '/api/sip');
      if (r.status !== 200 || r.text.includes(PLATFORM_PASSWORD) || r.text.includes('pass'))
        throw new Error('list ' + r.status + ' ' + r.text);
      const m = await apiFromPage('GET', '/metrics');
      if (!m.text.includes('dozivo_sip_platforms{state="registered"} 1')) throw new Error('metrics ' + m.text);
      // Per platform: the phase it is in is 1, the others 0; no refusal yet.
      for (const [state, want] of [['registered', 1], ['registering', 0], ['not_started', 0]])
        if (!new RegExp(`^dozivo_sip_platform_state\\{platform="上级平台",row="\\d+",state="${state}"\\} ${want}$`, 'm').test(m.text))
          throw new Error(state + ' ' + m.text);
      if (!/^dozivo_sip_platform_last_refusal\{platform="上级平台",row="\d+"\} 0$/m.test(m.text)) throw new Error('refusal ' + m.text);
      await shot('sip-online');
    }],
    ['a media session of the platform is listed with its camera and counts, and leaves with its BYE', async () => {
      const cam = '4E56530000004000800000000000D001000000';
      sim.stdin.write('invite ' + cam + '\n');
      const media = page.locator('#sipMedia tbody tr', { hasText: cam });
      await media.waitFor({ timeout: 30000 });
      const text = await media.innerText();
      if (!text.includes('127.0.0.1:')) throw new Error('row ' + text);
      const m = await apiFromPage('GET', '/metrics');
      if (!m.text.includes('\ndozivo_sip_media_sessions 1\n')) throw new Error('metrics ' + m.text);
      if (!/^dozivo_sip_platform_sessions\{platform="上级平台",row="\d+"\} 1$/m.test(m.text)) throw new Error('sessions ' + m.text);
      await shot('sip-media');
      const simLog = fs.readFileSync(path.join(simDir, 'sim.txt'), 'utf8');
      const id = (simLog.match(/^sip-sim: media answer call-id (\S+)/m) || [])[1];
      if (!id) throw new Error('no answer in the simulator log');
      sim.stdin.write('bye ' + id + '\n');
      await media.waitFor({ state: 'detached', timeout: 30000 });
    }],
    ['推送报警 on a row: refused without an alarm subscription, then sent in it', async () => {
      const simLog = () => fs.readFileSync(path.join(simDir, 'sim.txt'), 'utf8');
      await row('上级平台').locator('button.sipAlarm').click();
      await page.locator('#sipMsg.error', { hasText: '该上级平台未订阅报警。' }).waitFor({ timeout: 10000 });
      if (simLog().includes('alarm notify')) throw new Error('a notice without a subscription');
      sim.stdin.write('request SUBSCRIBE AlarmSubscribe ' + SERVER_SIPID +
        ' Address=34020000001310000007 AlarmType=VLost H-Expires=90\n');
      await env.waitFor('the subscription', () => simLog().includes('notify in subscription call-id'));
      await row('上级平台').locator('button.sipAlarm').click();
      await page.locator('#sipMsg', { hasText: '测试报警已推送。' }).waitFor({ timeout: 10000 });
      await env.waitFor('the notice', () => simLog().includes('alarm notify 34020000001310000007 VLost'));
      await env.waitFor('the log line', () => env.log().includes('console: test alarm to SIP platform row'));
      await shot('sip-alarm');
    }],
    ['the state follows the platform: silence turns it off-line, answers on-line again', async () => {
      sim.stdin.write('silent on\n');
      await row('上级平台').locator('td.sipState', { hasText: '离线' }).waitFor({ timeout: 30000 });
      const m = await apiFromPage('GET', '/metrics');
      if (!m.text.includes('dozivo_sip_platforms{state="unregistered"} 1')) throw new Error('metrics ' + m.text);
      sim.stdin.write('silent off\n');
      await row('上级平台').locator('td.sipState', { hasText: '在线' }).waitFor({ timeout: 30000 });
    }],
    ['推目录 pushes the catalog: pages of 10 cover every camera exactly once, with progress shown', async () => {
      await page.click('#sipPush');
      await page.locator('#sipPushState', { hasText: '目录已推送' }).waitFor({ timeout: 30000 });
      const simLog = fs.readFileSync(path.join(simDir, 'sim.txt'), 'utf8');
      const docs = simLog.match(/^sip-sim: catalog document .*$/gm) || [];
      // North's eleven cameras come in a page of 10 and a page of 1.
      const subnums = docs.map((d) => d.split(' subnum ')[1]);
      const shown = await page.locator('#sipPushState').innerText();
      if (!shown.includes(docs.length + ' 个文档') || !subnums.includes('10') || subnums.filter((n) => n === '1').length < 2)
        throw new Error('documents ' + shown + '\n' + docs.join('\n'));
      // Unmapped cameras go up under their VDID (device GUID + channel).
      const cams = (simLog.match(/^sip-sim: catalog camera .*$/gm) || []).map((l) => l.split(' ')[3]);
      const want = [];
      for (const d of ['D001', 'D002']) for (let c = 0; c < 6; ++c) want.push('4E56530000004000800000000000' + d + '00000' + c);
      if (JSON.stringify([...cams].sort()) !== JSON.stringify(want)) throw new Error('cameras ' + cams.join(','));
      if (simLog.includes('without the gb2312 declaration')) throw new Error('declaration');
      if (!env.log().includes(`catalog push ended, ${docs.length} of ${docs.length} documents sent`)) throw new Error('log');
      await shot('sip-pushed');
    }],
    ['an incomplete entry is refused and stores nothing', async () => {
      const before = rizurup(env.run).length;
      await fill({ sipName: '不完整', sipIp: '10.0.0.9', sipSipId: '3402', sipUser: 'u', sipPass: '' });
      await page.locator('#sipMsg', { hasText: '信息填充不完整，请重新输入！' }).waitFor({ timeout: 10000 });
      // The server checks too.
      const r = await apiFromPage('POST', '/api/sip', 'name=x&ip=10.0.0.9&port=5060&sipid=3402&localport=5060&user=u&pass=');
      if (r.status !== 400 || !r.text.includes('信息填充不完整')) throw new Error('server ' + r.status + ' ' + r.text);
      if (rizurup(env.run).length !== before) throw new Error('a row was stored');
      await page.click('#sipCancel');
    }],
    ['two platforms added through the page land in RIZurUp and in the list', async () => {
      for (const [name, ip] of [['省级平台', '10.0.0.9'], ['市级平台', '10.0.0.10']]) {
        await fill({ sipName: name, sipIp: ip, sipPort: '5061', sipSipId: '34020000002000000009', sipLocal: '5070',
          sipUser: SERVER_SIPID, sipPass: 'pw-' + ip });
        await row(name).waitFor({ timeout: 10000 });
        await page.locator('#sipMsg', { hasText: '已添加并已启动' }).waitFor({ timeout: 10000 });
      }
      const rows = rizurup(env.run);
      const added = rows.filter((r) => r[1] === '省级平台' || r[1] === '市级平台');
      if (added.length !== 2 || added[0][2] !== '10.0.0.9' || added[0][3] !== 5061 || added[0][5] !== 'pw-10.0.0.9' ||
          added[0][6] !== 5070) throw new Error('rows ' + JSON.stringify(rows));
      // Started at once: registering with a platform that does not answer.
      await row('省级平台').locator('td.sipState', { hasText: '离线' }).waitFor({ timeout: 10000 });
      await shot('sip-added');
    }],
    ['删除 asks first; No keeps the rows, Yes removes every selected one', async () => {
      await row('省级平台').locator('input[type=checkbox]').check();
      await row('市级平台').locator('input[type=checkbox]').check();
      let asked = '';
      page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
      await page.click('#sipDelete');
      await page.waitForTimeout(300);
      if (asked !== '删除后将无法恢复，你确定要删除吗？') throw new Error('confirm text ' + asked);
      if (rizurup(env.run).length !== 3) throw new Error('dismissed, yet deleted');
      page.once('dialog', (d) => d.accept());
      await page.click('#sipDelete');
      await row('省级平台').waitFor({ state: 'detached', timeout: 10000 });
      await row('市级平台').waitFor({ state: 'detached', timeout: 10000 });
      const left = rizurup(env.run);
      if (left.length !== 1 || left[0][1] !== '上级平台') throw new Error('rows ' + JSON.stringify(left));
    }],
    ['the password field takes a stored HA1, kept whole (in lower case) in RIZurUp', async () => {
      await fill({ sipName: '哈希平台', sipIp: '10.0.0.11', sipPort: '5062', sipSipId: '34020000002000000009',
        sipLocal: '5071', sipUser: SERVER_SIPID, sipPass: '{5D41402ABC4B2A76B9719D911017C592}' });
      await row('哈希平台').waitFor({ timeout: 10000 });
      const stored = rizurup(env.run).find((r) => r[1] === '哈希平台');
      if (!stored || stored[5] !== '{5d41402abc4b2a76b9719d911017c592}') throw new Error('row ' + JSON.stringify(stored));
      await row('哈希平台').locator('input[type=checkbox]').check();
      page.once('dialog', (d) => d.accept());
      await page.click('#sipDelete');
      await row('哈希平台').waitFor({ state: 'detached', timeout: 10000 });
    }],
    ['the SIP echo toggle writes the exchanged messages to the log', async () => {
      await page.check('#sipEcho');
      await env.waitFor('echo lines', () => env.log().includes('sip[0] send: DO sip:34020000002000000002@127.0.0.1'));
      // The answer's echo follows the request's: waited for, not assumed written already.
      await env.waitFor('the received echo', () => env.log().includes('sip[0] recv: SIP/2.0 200 OK'));
      await page.uncheck('#sipEcho');
      await env.waitFor('echo off', () => env.log().includes('SIP echo off'));
      if (env.log().includes(PLATFORM_PASSWORD)) throw new Error('the password reached the log');
    }],
    ['a login without the basic-settings right is refused by the server', async () => {
      await page.click('#logout');
      await login(LIMITED_USER, LIMITED_PASSWORD);
      for (const [m, p, b] of [['GET', '/api/sip'], ['POST', '/api/sip', 'name=x&ip=10.0.0.9&port=5060&sipid=1&localport=5060&user=u&pass=p'],
        ['POST', '/api/sip/delete', 'ids=1'], ['POST', '/api/sip/echo', 'on=1'], ['POST', '/api/sip/push', ''],
        ['POST', '/api/sip/alarm', 'id=1'],
        ['GET', '/api/sip/push']]) {
        const r = await apiFromPage(m, p, b);
        if (r.status !== 403) throw new Error(m + ' ' + p + ' ' + r.status);
      }
      if (rizurup(env.run).length !== 1) throw new Error('a row changed');
    }],
  ]);
} catch (e) {
  console.log('FAIL setup: ' + (e && e.stack || e));
  failed = 1;
} finally {
  if (browser) await browser.close();
  if (env) await env.stop(failed > 0);
  stopSim();
  if (failed) console.log('platform simulator log:\n' + fs.readFileSync(path.join(simDir, 'sim.txt'), 'utf8').slice(-3000));
  fs.rmSync(simDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
