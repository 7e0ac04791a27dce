// The live cell's controls in the system Chromium: pressing and releasing a
// PTZ arrow (or an arrow key on the selected cell) makes the NVS simulator
// receive the start and stop commands of that channel; a preset from the
// device's list is gone to; a move stops when the cell's live socket ends;
// a user without the PTZ right sees no arrows and the server refuses the
// command (403, logged); a snapshot is a PNG of the frame's size;
// fullscreen enters and leaves for a cell and for the grid.
// Usage: node ptz.test.mjs BIN_DIR SCREENSHOT_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PASSWORD, launchBrowser, loginPage, pageApi, runChecks, start } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A second user whose group has every right but PTZ (camera block, right 8:
// character 28), stored before the start (so the server makes no default users).
const NO_PTZ = 'noptz', NO_PTZ_PW = 'noptz-test-pw';
const prepare = (run) => execFileSync('python3', ['-c',
  'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); ' +
  'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("Admin", "admin", "1"*256)); ' +
  'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("NoPtz", "test", "1"*28+"0"+"1"*227)); ' +
  'ids=[r[0] for r in c.execute("select Id from VDUserGroup order by Id")]; ' +
  'c.execute("insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)", ("888888", sys.argv[2], "admin", ids[0])); ' +
  'c.execute("insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)", (sys.argv[3], sys.argv[4], "test", ids[1])); ' +
  'c.commit()', path.join(run, 'DozivoDb.dat'), PASSWORD, NO_PTZ, NO_PTZ_PW]);

const env = await start(bin, { prepare, simArgs: ['--presets', '4'] });
const simLog = () => fs.readFileSync(path.join(env.run, 'sim-log.txt'), 'utf8');
// The simulator's PTZ lines since `from` (a length of its log).
const ptzLines = (from) => simLog().slice(from).split('\n').filter((l) => l.includes('ptz cmd '));
const waitPtz = (what, from, re) => env.waitFor(what, () => ptzLines(from).find((l) => re.test(l)), 10000);

let failed = 1;
let browser = null;
try {
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 720 });
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png') });
  const cell = page.locator('#liveGrid .liveCell').first();
  let ch = -1;  // the channel number of camera 2, as the simulator logs it

  // Plays camera 2 in the first cell and waits for decoded frames.
  async function playCamera() {
    const row = page.locator('#cam tr[data-vdid]', { hasText: 'camera 2' }).first();
    await row.waitFor({ timeout: 20000 });
    ch = Number((await row.getAttribute('data-vdid')).slice(-6));
    await page.evaluate(() => window.dozivoLive.select(0));
    await row.click();
    await page.waitForFunction(() => {
      const p = window.dozivoLive.players[0];
      return p.vdid && p.video.getVideoPlaybackQuality().totalVideoFrames > 10;
    }, null, { timeout: 20000 });
    await page.evaluate(() => window.dozivoLive.select(0));
  }

  failed = await runChecks([
    ['pressing and releasing an arrow sends the start and the stop of that channel', async () => {
      await loginPage(page, env.base, '888888', PASSWORD);
      await playCamera();
      await cell.hover();
      const up = cell.locator('.ptzPad button[data-move="up"]');
      await up.waitFor({ state: 'visible', timeout: 5000 });
      // The speed control decides the speed byte.
      await cell.locator('.ptzSpeed input').fill('7');
      let from = simLog().length;
      await up.hover();
      await page.mouse.down();
      await waitPtz('the start', from, new RegExp(`ptz cmd 144 sub 2 data 7 dev 0 ch ${ch} `));
      if (ptzLines(from).some((l) => l.includes('ptz cmd 145'))) throw new Error('stopped while held: ' + ptzLines(from));
      await shot('ptz-cell');
      await page.mouse.up();
      await waitPtz('the stop', from, new RegExp(`ptz cmd 145 sub 2 data 7 dev 0 ch ${ch} `));
      // Zoom, focus and iris alike; a diagonal is both directions at once.
      for (const [move, subs] of [['zoomin', [12]], ['irisclose', [14]], ['downright', [8, 6]]]) {
        from = simLog().length;
        await cell.locator(`.ptzPad button[data-move="${move}"]`).hover();
        await page.mouse.down();
        for (const s of subs) await waitPtz(move + ' start', from, new RegExp(`ptz cmd 144 sub ${s} data 7 dev 0 ch ${ch} `));
        // Leaving the button while pressed releases it too.
        await cell.locator('video').hover({ position: { x: 10, y: 10 } });
        for (const s of subs) await waitPtz(move + ' stop', from, new RegExp(`ptz cmd 145 sub ${s} data 7 dev 0 ch ${ch} `));
        await page.mouse.up();
      }
    }],
    ['an arrow key moves the selected cell\'s camera until it is let go', async () => {
      await cell.click({ position: { x: 10, y: 10 } });
      const from = simLog().length;
      await page.keyboard.down('ArrowLeft');
      await waitPtz('the key\'s start', from, new RegExp(`ptz cmd 144 sub 4 data 7 dev 0 ch ${ch} `));
      await sleep(700);  // the key repeats meanwhile: one start only
      await page.keyboard.up('ArrowLeft');
      await waitPtz('the key\'s stop', from, new RegExp(`ptz cmd 145 sub 4 data 7 dev 0 ch ${ch} `));
      const starts = ptzLines(from).filter((l) => l.includes('ptz cmd 144 sub 4'));
      if (starts.length !== 1) throw new Error('starts: ' + starts.length);
    }],
    ['the preset list comes from the device, a preset is gone to and one is stored', async () => {
      await cell.hover();
      const list = cell.locator('.ptzPad select');
      await list.focus();
      await page.waitForFunction(() => document.querySelectorAll('#liveGrid .ptzPad select option').length === 4,
        null, { timeout: 10000 });
      const names = await list.locator('option').allTextContents();
      if (names[2] !== '3 preset 3') throw new Error('presets ' + JSON.stringify(names));
      await list.selectOption('3');
      const from = simLog().length;
      await cell.locator('.ptzPad button.ptzGoto').click();
      await waitPtz('go to preset 3', from, new RegExp(`ptz cmd 144 sub 15 data 3 dev 0 ch ${ch} `));
      // Storing a preset asks first.
      await cell.locator('.ptzPad input[type="number"]').fill('4');
      const setFrom = simLog().length;
      page.once('dialog', (d) => d.accept());
      await cell.locator('.ptzPad button.ptzSet').click();
      await waitPtz('set preset 4', setFrom, new RegExp(`ptz cmd 144 sub 17 data 4 dev 0 ch ${ch} `));
      // The README's picture: the cell playing, its pad with the device's presets.
      await page.waitForFunction(() => /帧/.test(document.querySelector('#liveGrid .liveLabel').textContent));
      await cell.hover();
      await shot('ptz-presets');
    }],
    ['a move stops when the cell\'s live socket ends', async () => {
      await cell.hover();
      const from = simLog().length;
      await cell.locator('.ptzPad button[data-move="right"]').hover();
      await page.mouse.down();
      await waitPtz('the start', from, new RegExp(`ptz cmd 144 sub 6 data 7 dev 0 ch ${ch} `));
      await page.evaluate(() => window.dozivoLive.players[0].ws.close());
      await waitPtz('the stop', from, new RegExp(`ptz cmd 145 sub 6 data 7 dev 0 ch ${ch} `));
      await page.mouse.up();
      await sleep(500);
      // The page and the server may both stop it; nothing starts it again.
      const starts = ptzLines(from).filter((l) => l.includes('ptz cmd 144 sub 6'));
      if (starts.length !== 1) throw new Error('starts: ' + starts.length);
      // The cell connects again by itself.
      await page.waitForFunction(() => !!window.dozivoLive.players[0].ws, null, { timeout: 10000 });
    }],
    ['each session has a budget of PTZ commands, a release always passes, an unknown camera is told', async () => {
      const vdid = await page.evaluate(() => window.dozivoLive.players[0].vdid);
      const from = simLog().length;
      const statuses = await page.evaluate(async (v) => {
        const me = await (await fetch('/api/me')).json();
        const headers = { 'X-Dozivo': '1', 'X-CSRF-Token': me.csrf, 'Content-Type': 'application/x-www-form-urlencoded' };
        const send = async (fields) => (await fetch('/api/ptz', { method: 'POST', headers, body: new URLSearchParams(fields) })).status;
        const out = { starts: [] };
        for (let i = 0; i < 30; ++i) out.starts.push(await send({ vdid: v, move: 'up', action: 'start' }));
        out.stop = await send({ vdid: v, move: 'up', action: 'stop' });
        out.unknown = await send({ vdid: v.slice(0, 32) + '000077', move: 'up', action: 'stop' });
        out.bad = await send({ vdid: v, move: 'spin', action: 'start' });
        return out;
      }, vdid);
      const ok = statuses.starts.filter((s) => s === 200).length;
      const over = statuses.starts.filter((s) => s === 429).length;
      // 20 at once, 10 a second after that: a quick 30 cannot all pass.
      if (ok < 20 || over < 1 || ok + over !== 30) throw new Error('starts ' + JSON.stringify(statuses.starts));
      if (statuses.stop !== 200) throw new Error('stop after the budget: ' + statuses.stop);
      if (statuses.unknown !== 404 || statuses.bad !== 400) throw new Error(JSON.stringify(statuses));
      await waitPtz('the stop', from, new RegExp(`ptz cmd 145 sub 2 data 5 dev 0 ch ${ch} `));
      const starts = ptzLines(from).filter((l) => l.includes('ptz cmd 144 sub 2')).length;
      if (starts !== ok) throw new Error('starts at the simulator ' + starts + ', accepted ' + ok);
    }],
    ['a snapshot is a PNG of the frame\'s size named after the camera', async () => {
      await page.waitForFunction(() => window.dozivoLive.players[0].video.videoWidth > 0, null, { timeout: 15000 });
      const size = await page.evaluate(() => {
        const v = window.dozivoLive.players[0].video;
        return [v.videoWidth, v.videoHeight];
      });
      await cell.hover();
      const [download] = await Promise.all([page.waitForEvent('download'), cell.locator('.cellShot').click()]);
      const name = download.suggestedFilename();
      if (!/^camera_2_\d{8}_\d{6}\.png$/.test(name)) throw new Error('file name ' + name);
      const file = path.join(env.run, name);
      await download.saveAs(file);
      const png = fs.readFileSync(file);
      if (png.subarray(1, 4).toString() !== 'PNG') throw new Error('not a PNG');
      const got = [png.readUInt32BE(16), png.readUInt32BE(20)];
      if (got[0] !== size[0] || got[1] !== size[1]) throw new Error('PNG ' + got + ', frame ' + size);
    }],
    ['fullscreen enters and leaves for a cell and for the grid', async () => {
      const full = () => page.evaluate(() => {
        const e = document.fullscreenElement;
        return e ? (e.id || e.className) : null;
      });
      await cell.hover();
      await cell.locator('.cellFull').click();
      await page.waitForFunction(() => document.fullscreenElement?.classList.contains('liveCell'), null, { timeout: 5000 });
      await cell.hover();
      await cell.locator('.cellFull').click();
      await page.waitForFunction(() => !document.fullscreenElement, null, { timeout: 5000 });
      await page.click('#liveBar .gridFull');
      await page.waitForFunction(() => document.fullscreenElement?.id === 'liveGrid', null, { timeout: 5000 });
      await page.evaluate(() => document.exitFullscreen());
      await page.waitForFunction(() => !document.fullscreenElement, null, { timeout: 5000 });
      if (await full()) throw new Error('still fullscreen');
    }],
    ['a user without the PTZ right sees no arrows and the server refuses the command', async () => {
      await page.context().clearCookies();
      await loginPage(page, env.base, NO_PTZ, NO_PTZ_PW);
      await playCamera();
      await cell.hover();
      // The cell plays, with fullscreen and snapshot, but no PTZ control.
      await cell.locator('.cellShot').waitFor({ state: 'visible', timeout: 5000 });
      if (await page.locator('#liveGrid .ptzPad').count() !== 0) throw new Error('PTZ controls shown');
      const vdid = await page.evaluate(() => window.dozivoLive.players[0].vdid);
      const from = simLog().length;
      await page.keyboard.down('ArrowUp');
      await page.keyboard.up('ArrowUp');
      const r = await pageApi(page, 'POST', '/api/ptz', { vdid, move: 'up', action: 'start' });
      if (r.status !== 403) throw new Error('status ' + r.status + ' ' + r.text);
      await env.waitFor('the refusal in the log', () =>
        /console: POST \/api\/ptz refused for user "noptz" from 127\.0\.0\.1: no right 摄像机\/云台控制 \(right 1\.8\)/.test(env.log()), 5000);
      await sleep(500);
      if (ptzLines(from).length) throw new Error('reached the device: ' + ptzLines(from));
    }],
    ['a page that crashes while a move runs leaves no camera moving', async () => {
      await page.context().clearCookies();
      await loginPage(page, env.base, '888888', PASSWORD);
      await playCamera();
      await cell.hover();
      const from = simLog().length;
      await cell.locator('.ptzPad button[data-move="down"]').hover();
      await page.mouse.down();
      await waitPtz('the start', from, new RegExp(`ptz cmd 144 sub 8 data 5 dev 0 ch ${ch} `));
      // The renderer dies: no pointer up, no page hide, no request of its
      // own (the browser goes with it here, so this check comes last).
      const cdp = await browser.context.newCDPSession(page);
      cdp.send('Page.crash').catch(() => {});
      await waitPtz('the server\'s stop', from, new RegExp(`ptz cmd 145 sub 8 data 5 dev 0 ch ${ch} `));
      await env.waitFor('the log line', () => /stopped: the live view it was started from ended/.test(env.log()), 5000);
    }],
  ]);
} finally {
  if (browser) await browser.close().catch(() => {});
  await env.stop(failed > 0);
}
process.exit(failed ? 1 : 0);
