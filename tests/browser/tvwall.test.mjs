// The console's TV-wall view in the system Chromium, with a decoder row whose
// library is our recording test library: a camera shown on an output reaches
// the library's call log and the page follows without a reload; a screen
// linked, a scene saved from the wall, applied (clear, then show) and
// deleted; a user whose group lacks the TV-wall right gets 403 and the
// library sees nothing.
// Usage: node tvwall.test.mjs BIN_DIR SCREENSHOT_DIR FAKE_DECODER_LIBRARY
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PASSWORD, launchBrowser, start, runChecks, loginPage, pageApi } from './harness.mjs';

const [bin, shots, fakeLib] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const NO_WALL_USER = 'nowall';
const NO_WALL_PASSWORD = 'nowall-test-pw';

// The library's call log (inherited by the server through its environment).
const callDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dozivo-wall-calls-'));
const calls = path.join(callDir, 'decoder-calls.txt');
process.env.DOZIVO_FAKE_DECODER_LOG = calls;
const callLog = () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8') : '');

const env = await start(bin, {
  limitedUser: true,
  ini: `DecoderLibHik=${fakeLib}\n`,
  prepare: (run) => execFileSync('python3', ['-c',
    'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); ' +
    // A decoder of type 2 (devtype 102) that the test library serves.
    'c.execute("insert into VDDev(ip,port,guid,user,pass,name,devtype,vdWallID,vdwndID,vdsubwndID) values(?,?,?,?,?,?,?,?,?,?)", ' +
    '("127.0.0.1", 8000, "{44454300-0000-4000-8000-000000000001}", "admin", "decpw", "wall", 102, 1, 3, 2)); ' +
    // Every right but the TV wall's (block 4, right 1).
    'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("NoWall", "test", "1"*81+"0"+"1"*174)); ' +
    'g=[r[0] for r in c.execute("select Id from VDUserGroup where fname=?", ("NoWall",))][0]; ' +
    'c.execute("insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)", (sys.argv[2], sys.argv[3], "test", g)); ' +
    'c.commit()',
    path.join(run, 'DozivoDb.dat'), NO_WALL_USER, NO_WALL_PASSWORD]),
});
let failed = 1;
let browser = null;
try {
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  page.on('dialog', (d) => d.accept());
  page.on('pageerror', (e) => console.log('page error: ' + e.message));
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  const row0 = () => page.locator('#wallOutputs tbody tr').first();
  const untilLog = (what, pred) => env.waitFor(what, () => pred(callLog()), 10000);
  let vdid = '';

  failed = await runChecks([
    ['the view lists the decoder output, idle, and the cameras', async () => {
      await loginPage(page, env.base, '888888', PASSWORD);
      await page.click('#toolWall');
      await page.waitForFunction(() => document.querySelectorAll('#wallCam option').length === 4, null, { timeout: 20000 });
      await row0().locator('td', { hasText: '空闲' }).waitFor();
      if (await page.locator('#wallOutputs tbody tr').count() !== 1) throw new Error('outputs');
    }],
    ['a camera shown on the output reaches the library and the page follows', async () => {
      vdid = await page.$eval('#wallCam', (s) => s.options[1].value);
      await page.selectOption('#wallCam', vdid);
      await row0().locator('button.wallShow').click();
      await page.locator('#wallMsg', { hasText: '已发送' }).waitFor();
      await untilLog('the show call', (l) => l.includes('NET_DVR_MatrixStartDynamic_V41') && l.includes(vdid));
      await row0().locator('td', { hasText: '在线' }).waitFor({ timeout: 10000 });
      await shot('tvwall');
    }],
    ['a screen linked to the output shows in the grid', async () => {
      await page.selectOption('#wallScreen', '0');
      await page.selectOption('#wallScreenOut', '0');
      await page.click('#wallLink');
      await page.locator('#wallScreens .wallCell.linked', { hasText: '0: 输出 0' }).waitFor({ timeout: 10000 });
    }],
    ['a scene saved from the wall, applied after a clear, then deleted', async () => {
      await page.fill('#wallSceneName', '早班');
      await page.click('#wallSceneSave');
      const scene = page.locator('#wallScenes tbody tr', { hasText: '早班' });
      await scene.waitFor({ timeout: 10000 });
      if ((await scene.innerText()).split('\t')[1] !== '1') throw new Error('windows ' + await scene.innerText());
      await row0().locator('button.wallClear').click();
      await untilLog('the stop call', (l) => l.includes('NET_DVR_MatrixStopDynamic'));
      await row0().locator('td', { hasText: '空闲' }).waitFor({ timeout: 10000 });
      const before = callLog().length;
      await scene.locator('button.sceneDo').click();
      // Applying clears the window, then shows the scene's camera.
      await untilLog('the scene', (l) => l.slice(before).includes(vdid));
      const applied = callLog().slice(before);
      if (applied.indexOf('NET_DVR_MatrixStopDynamic') < 0 ||
          applied.indexOf('NET_DVR_MatrixStopDynamic') > applied.indexOf(vdid)) throw new Error('order ' + applied);
      await scene.locator('button.sceneDel').click();
      await scene.waitFor({ state: 'detached', timeout: 10000 });
    }],
    ['forms the server refuses', async () => {
      for (const [what, form] of [['show', { out: '0', vdid: 'nonsense' }], ['show', { out: '256', vdid }],
        ['clear', { out: 'x' }], ['screen', { screen: '128', out: '0' }], ['scene-save', { name: '', entries: '0=' + vdid }],
        ['scene-save', { name: 'a', entries: '0=' + vdid + ',0=' + vdid }], ['scene-do', { id: '-1' }]]) {
        const r = await pageApi(page, 'POST', '/api/tvwall/' + what, form);
        if (r.status !== 400) throw new Error(what + ' ' + JSON.stringify(form) + ': ' + r.status + ' ' + r.text);
      }
    }],
    ['a user without the TV-wall right gets 403 and nothing happens', async () => {
      await page.click('#logout');
      await page.locator('#login').waitFor({ state: 'visible' });
      await loginPage(page, env.base, NO_WALL_USER, NO_WALL_PASSWORD);
      const view = await pageApi(page, 'GET', '/api/tvwall');
      if (view.status !== 200) throw new Error('view ' + view.status);
      const before = callLog();
      for (const [what, form] of [['show', { out: '0', vdid }], ['clear', { out: '-1' }], ['scene-save', { name: 'x', entries: '0=' + vdid }]]) {
        const r = await pageApi(page, 'POST', '/api/tvwall/' + what, form);
        if (r.status !== 403 || !r.text.includes('当前用户没有“电视墙 - ')) throw new Error(what + ': ' + r.status + ' ' + r.text);
      }
      await new Promise((r) => setTimeout(r, 1000));
      if (callLog() !== before) throw new Error('the library was called: ' + callLog().slice(before.length));
      if (!env.log().includes('console: TV wall show (44/5) by 888888')) throw new Error('no log line');
    }],
  ]);
} finally {
  if (browser) await browser.close();
  await env.stop(failed > 0);
  fs.rmSync(callDir, { recursive: true, force: true });
}
console.log(failed ? `${failed} check(s) failed` : 'all checks passed');
process.exit(failed ? 1 : 0);
