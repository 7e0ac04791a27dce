// The operator console in the system Chromium: login with a wrong and the
// right password, the simulator's cameras in the camera tree, a state change
// on the simulator reaching the page without a reload, the log box filling,
// its level and text filters and the log file's download.
// Usage: node console.test.mjs BIN_DIR SCREENSHOT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { PASSWORD, launchBrowser, start, runChecks } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });

const env = await start(bin);
let failed = 1;
let browser = null;
try {
  browser = await launchBrowser();
  const context = browser.context;
  const page = context.pages()[0] || await context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  const camText = () => page.locator('#cam').innerText();
  // Waits until column col of the camera-tree row named `row` reads `text`.
  const cellIs = (row, col, text) => page.waitForFunction(([r, c, t]) => {
    for (const tr of document.querySelectorAll('#cam tbody tr'))
      if (tr.cells[0].textContent === r) return tr.cells[c].textContent === t;
    return false;
  }, [row, col, text], { timeout: 10000 });

  failed = await runChecks([
    ['a wrong password is refused with the console message', async () => {
      await page.goto(env.base + '/');
      await page.locator('#loginForm').waitFor();
      await page.fill('#loginUser', '888888');
      await page.fill('#loginPass', 'not-the-password');
      await page.click('#loginOk');
      await page.locator('#loginError', { hasText: '验证失败，检查用户名称及密码。' }).waitFor({ timeout: 10000 });
      if (await page.locator('#main').isVisible()) throw new Error('main window shown after a wrong password');
      await shot('login-refused');
    }],
    ['the right password opens the main window', async () => {
      await page.fill('#loginPass', PASSWORD);
      await page.click('#loginOk');
      await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
      if ((await page.title()) !== '中心服务器') throw new Error('title ' + await page.title());
      const tabs = await page.locator('#tabs button').allInnerTexts();
      if (tabs.join('|') !== '摄像机|报警输入|报警输出|Sip级联|国标级联|联动') throw new Error('tabs ' + tabs);
      // The session cookie is not readable by the page.
      if ((await page.evaluate(() => document.cookie)).includes('dozivo_session')) throw new Error('cookie readable');
    }],
    ['the camera tree shows the simulator\'s cameras', async () => {
      await env.waitFor('four cameras', async () => {
        const t = await camText();
        return ['camera 1', 'camera 2', 'camera 3', 'camera 4'].every((c) => t.includes(c));
      });
      await page.locator('#started', { hasText: '程序启动于：' }).waitFor();
      await shot('cameras');
    }],
    ['a state change on the simulator appears without a reload', async () => {
      await page.evaluate(() => { window.__sameDocument = true; });
      await cellIs('camera 2', 2, '未开启');
      env.simCommand('report83 0 1 9');  // motion alarm on channel 2
      await cellIs('camera 2', 2, '报警');
      if (!(await page.evaluate(() => window.__sameDocument === true))) throw new Error('the page was reloaded');
      await shot('state-change');
    }],
    ['the log box receives lines', async () => {
      await env.waitFor('the login line in the log box', async () =>
        (await page.locator('#logBox').innerText()).includes('console: login 888888'));
      const before = (await page.locator('#logBox').innerText()).split('\n').length;
      env.simCommand('report83 0 1 12');
      await cellIs('camera 2', 2, '开启');  // the alarm's end
      await shot('log-box');
      if (before > 501) throw new Error('log box holds ' + before + ' lines');
    }],
    ['the log box filters by level and by text, one time stamp a line', async () => {
      const box = page.locator('#logBox');
      const stamp = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d console: login 888888/m;
      if (!stamp.test(await box.innerText())) throw new Error('login line without its one stamp: ' + await box.innerText());
      if ((await box.innerText()).includes('---')) throw new Error('a second stamp in the box');
      // The failed login of the first check is a warning, the login info.
      await page.selectOption('#logLevel', 'warn');
      let t = await box.innerText();
      if (!t.includes('console: failed login') || t.includes('console: login 888888'))
        throw new Error('warn filter shows: ' + t);
      if (await box.locator('div.line.info').count() !== 0) throw new Error('info lines under the warn filter');
      await page.selectOption('#logLevel', 'error');
      if ((await box.innerText()).includes('failed login')) throw new Error('a warning under the error filter');
      await page.selectOption('#logLevel', 'info');
      await page.fill('#logFilter', 'FAILED LOGIN');
      t = await box.innerText();
      if (!t.includes('console: failed login') || t.includes('console: login 888888'))
        throw new Error('text filter shows: ' + t);
      await shot('log-filter');
      await page.fill('#logFilter', '');
      await env.waitFor('the unfiltered box', async () => (await box.innerText()).includes('console: login 888888'));
    }],
    ['the log file downloads as an attachment with a level on every line', async () => {
      const href = await page.locator('#logDownload').getAttribute('href');
      const r = await page.evaluate(async (u) => {
        const res = await fetch(u, { credentials: 'same-origin' });
        return { status: res.status, cd: res.headers.get('content-disposition'), body: await res.text() };
      }, href);
      if (r.status !== 200) throw new Error('download status ' + r.status);
      if (!/^attachment; filename="DozivoLog.txt"$/.test(r.cd || '')) throw new Error('content-disposition ' + r.cd);
      const lines = r.body.split('\r\n').filter((l) => l);
      const bad = lines.filter((l) => !/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (ERROR|WARN |INFO |DEBUG) /.test(l));
      if (bad.length) throw new Error('lines without stamp and level: ' + bad.slice(0, 3).join(' | '));
      if (!lines.some((l) => / WARN  console: failed login/.test(l))) throw new Error('no failed-login warning');
      if (!lines.some((l) => / INFO  console: login 888888/.test(l))) throw new Error('no login line');
      if (lines.some((l) => l.includes(PASSWORD))) throw new Error('the password is in the log');
      // Without a login: refused.
      const anon = await fetch(env.base + href);
      if (anon.status !== 401) throw new Error('anonymous download ' + anon.status);
    }],
    ['the SIP tab shows the platform list (the cascade is part of this build)', async () => {
      await page.click('#tabs button[data-tab="sip"]');
      await page.locator('#sipList th', { hasText: '上级SIPID' }).waitFor({ state: 'visible' });
      if (await page.locator('#sipAbsent').isVisible()) throw new Error('the module is reported absent');
      await shot('sip-tab');
      await page.click('#tabs button[data-tab="cam"]');
    }],
    ['logout ends the session', async () => {
      await page.click('#logout');
      await page.locator('#login').waitFor({ state: 'visible' });
      const r = await page.evaluate(async () => (await fetch('/api/me')).status);
      if (r !== 401) throw new Error('session still valid: ' + r);
    }],
  ]);
} finally {
  if (browser) await browser.close();
  await env.stop(failed > 0);
}
console.log(failed ? `${failed} check(s) failed` : 'all checks passed');
process.exit(failed ? 1 : 0);
