// Recordings in the live panel, in the system Chromium: a file found by
// "录像查询" plays in a cell over the /replay/ WebSocket (Media Source
// Extensions), pause stops the playhead, 2× fast doubles the fragments that
// reach the page, single frame steps, a timeline click seeks (the simulator
// logs the position control), the end of the recording shows, the day view
// plays from the time clicked and closing the cell releases the replay at
// once. Without the playback right, or for a file the session did not find,
// the socket is refused. The trees keep their height with both panels open,
// and the panels' sizes are kept per user.
// Usage: node replay.test.mjs BIN_DIR SCREENSHOT_DIR [DOCS_DIR]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { PASSWORD, launchBrowser, loginPage, start, runChecks } from './harness.mjs';

const [bin, shots, docs] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A user whose group lacks only the playback right (block 1, right 11).
const NO_PLAY = 'noplay', NO_PLAY_PW = 'noplay-test-pw';
const prepare = (run) => execFileSync('python3', ['-c',
  'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); ' +
  'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("Admin", "admin", "1"*256)); ' +
  'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("NoPlay", "test", "1"*31+"0"+"1"*224)); ' +
  'ids=[r[0] for r in c.execute("select Id from VDUserGroup order by Id")]; ' +
  'c.execute("insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)", ("888888", sys.argv[2], "admin", ids[0])); ' +
  'c.execute("insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)", (sys.argv[3], sys.argv[4], "test", ids[1])); ' +
  'c.commit()', path.join(run, 'DozivoDb.dat'), PASSWORD, NO_PLAY, NO_PLAY_PW]);

// The RFC 6455 handshake by hand: the status code of the answer.
function upgrade(port, target, headers) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    s.on('error', reject);
    s.on('data', (d) => {
      got += d.toString('latin1');
      const m = got.match(/^HTTP\/1\.1 (\d+)/);
      if (m && got.includes('\r\n\r\n')) { s.destroy(); resolve(Number(m[1])); }
    });
    const h = { Host: '127.0.0.1:' + port, Upgrade: 'websocket', Connection: 'Upgrade',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Version': '13', ...headers };
    s.write('GET ' + target + ' HTTP/1.1\r\n' + Object.entries(h).map(([k, v]) => k + ': ' + v + '\r\n').join('') + '\r\n');
  });
}
async function loginCookie(base, user, pass) {
  const r = await fetch(base + '/api/login', { method: 'POST', body: new URLSearchParams({ user, pass }),
    headers: { 'X-Dozivo': '1', Origin: base, 'Content-Type': 'application/x-www-form-urlencoded' } });
  if (!r.ok) throw new Error('login ' + user + ': ' + r.status);
  return r.headers.get('set-cookie').split(';')[0];
}

// Ten-minute files: a search of half an hour finds three.
const env = await start(bin, { simArgs: ['--record-seconds', '600'], prepare });
const CAM1 = '4E56530000004000800000000000D001000001';
const simLog = () => fs.readFileSync(path.join(env.run, 'sim-log.txt'), 'utf8');
let failed = 1;
let browser = null;
try {
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png') });
  // The replay playing in the panel (the last one opened).
  const state = () => page.evaluate(() => {
    const p = window.dozivoReplay.players[window.dozivoReplay.players.length - 1];
    if (!p) return null;
    return { frames: p.video.getVideoPlaybackQuality().totalVideoFrames, frags: p.frags, time: p.video.currentTime,
      paused: p.video.paused, label: p.label.textContent, ended: p.ended, pos: p.position() };
  });
  // The simulator's replay connection of the n-th replay ("replay on connection N from ...").
  const replayConn = (n) => [...simLog().matchAll(/replay on connection (\d+) from/g)].map((m) => m[1])[n];
  const treeHeight = () => page.evaluate(() => document.getElementById('panes').getBoundingClientRect().height);
  let conn = '';
  const search = async () => {
    await page.fill('#recFrom', '2026-12-13T10:00:00');
    await page.fill('#recTo', '2026-12-13T10:30:00');
    await page.click('#recSearch');
  };

  failed = await runChecks([
    ['a search lists the files with "播放" and draws the day view', async () => {
      await loginPage(page, env.base, '888888', PASSWORD);
      await page.locator(`#cam tr[data-vdid="${CAM1}"]`).waitFor({ timeout: 20000 });
      await page.click(`#cam tr[data-vdid="${CAM1}"]`);
      await search();
      await page.waitForFunction(() => document.querySelectorAll('#recList tbody tr .recPlay').length === 3, null, { timeout: 15000 });
      const bars = await page.$$eval('#recDayLine .replayBar', (b) => b.length);
      if (bars !== 3) throw new Error('day view bars ' + bars);
    }],
    ['"播放" plays the file in a cell: ≥ 50 decoded frames', async () => {
      await page.click('#recList tbody tr:nth-child(1) .recPlay');
      await page.waitForFunction(() => {
        const p = window.dozivoReplay.players[0];
        return p && p.video.getVideoPlaybackQuality().totalVideoFrames >= 50;
      }, null, { timeout: 20000 });
      await env.waitFor('the replay at the simulator', () => replayConn(0));
      conn = replayConn(0);
      if (!simLog().includes(`replay on connection ${conn} from 2026-12-13 10:00:00 to 2026-12-13 10:10:00`))
        throw new Error('replay window: ' + simLog().split('\n').filter((l) => l.includes('replay')).join('\n'));
      const s = await state();
      if (!/2026-12-13 10:00:0\d/.test(s.label)) throw new Error('label ' + s.label);
    }],
    ['pause stops currentTime; the simulator pauses', async () => {
      await page.click('.replayBarUi button[data-ctl="暂停"]');
      await env.waitFor('pause at the simulator', () => simLog().includes(`replay on connection ${conn}: pause`));
      const a = await state();
      await sleep(1500);
      const b = await state();
      if (!b.paused || Math.abs(b.time - a.time) > 0.001) throw new Error(`time ${a.time} -> ${b.time}`);
    }],
    ['single frame: one more frame while paused', async () => {
      const a = await state();
      await page.click('.replayBarUi button[data-ctl="单帧"]');
      await env.waitFor('single frame at the simulator', () => simLog().includes(`replay on connection ${conn}: single frame`));
      await page.waitForFunction((n) => window.dozivoReplay.players[0].frags > n, a.frags, { timeout: 5000 });
      await sleep(500);
      const b = await state();
      if (!b.paused || !(b.time > a.time)) throw new Error(`paused ${b.paused} time ${a.time} -> ${b.time}`);
      if (b.frags - a.frags > 3) throw new Error(`frames after one step: ${b.frags - a.frags}`);
    }],
    ['2× fast doubles the fragments reaching the page (4× quadruples, 1/2 halves)', async () => {
      await page.click('.replayBarUi button[data-ctl="播放"]');
      await env.waitFor('play at the simulator', () => simLog().includes(`replay on connection ${conn}: play`));
      await sleep(1000);
      const rate = async (ms) => {
        const a = await state();
        const t0 = Date.now();
        await sleep(ms);
        const b = await state();
        return { frags: (b.frags - a.frags) / ((Date.now() - t0) / 1000), frames: (b.frames - a.frames) / ((Date.now() - t0) / 1000) };
      };
      const normal = await rate(3000);
      // Each speed against normal play: what the simulator sends and what Chromium decodes.
      for (const [button, log, want, lo, hi] of [['快进2倍', 'fast 2', 2, 1.6, 2.5], ['快进4倍', 'fast 4', 4, 3.0, 5.0],
        ['慢放1/2', 'slow 2', 0.5, 0.38, 0.65]]) {
        const seen = simLog().split(`replay on connection ${conn}: ${log}`).length;
        await page.click(`.replayBarUi button[data-ctl="${button}"]`);
        await env.waitFor(log + ' at the simulator', () => simLog().split(`replay on connection ${conn}: ${log}`).length > seen);
        await sleep(1000);
        const got = await rate(3000);
        const r = got.frags / normal.frags, rf = got.frames / normal.frames;
        console.log(`     ${log}: fragments/s ${normal.frags.toFixed(1)} -> ${got.frags.toFixed(1)} (×${r.toFixed(2)}), ` +
          `decoded frames/s ${normal.frames.toFixed(1)} -> ${got.frames.toFixed(1)} (×${rf.toFixed(2)})`);
        if (!(r > lo && r < hi)) throw new Error(`${log}: fragment rate ratio ${r}, want about ${want}`);
        if (!(rf > lo * 0.8 && rf < hi * 1.2)) throw new Error(`${log}: decoded frame rate ratio ${rf}, want about ${want}`);
      }
      await page.click('.replayBarUi button[data-ctl="播放"]');
    }],
    ['a timeline click seeks; the end of the recording shows', async () => {
      // The cell's timeline spans the search window (half an hour): 10:09:56.
      const box = await page.locator('.replayUi .replayLine').boundingBox();
      await page.mouse.click(box.x + box.width * (596 / 1800), box.y + box.height / 2);
      await env.waitFor('the position control', () => new RegExp(`replay on connection ${conn}: seek 2026-12-13 10:09:5[4-8]`).test(simLog()));
      await page.waitForFunction(() => window.dozivoReplay.players[0].ended, null, { timeout: 15000 });
      const s = await state();
      if (!s.label.includes('录像结束')) throw new Error('label ' + s.label);
      if (!simLog().includes(`replay on connection ${conn} ended (EOF)`)) throw new Error('no EOF at the simulator');
    }],
    ['the day view plays from the time clicked; closing the cell releases the replay', async () => {
      const box = await page.locator('#recDayLine').boundingBox();
      // The pixel of 10:15:00 (the day is about a minute a pixel): the time it stands for goes down.
      const x = Math.round(box.x + box.width * ((10 * 3600 + 900) / 86400));
      const want = (x - box.x) / box.width * 86400 - 10 * 3600;  // seconds after 10:00:00
      await page.mouse.click(x, box.y + box.height / 2);
      await env.waitFor('the second replay', () => replayConn(1));
      const second = replayConn(1);
      const m = simLog().match(new RegExp(`replay on connection ${second} from 2026-12-13 10:(\\d\\d):(\\d\\d) to 2026-12-13 10:20:00`));
      if (!m || Math.abs(Number(m[1]) * 60 + Number(m[2]) - want) > 2)
        throw new Error(`want 10:00:00 + ${want} s\n` + simLog().split('\n').filter((l) => l.includes('replay')).join('\n'));
      await page.waitForFunction(() => {
        const ps = window.dozivoReplay.players;
        return ps.length && ps[ps.length - 1].video.getVideoPlaybackQuality().totalVideoFrames >= 10;
      }, null, { timeout: 15000 });
      // The screenshot of the README: a replay with its timeline, 1280×720.
      await page.setViewportSize({ width: 1280, height: 720 });
      await sleep(800);
      if (docs) await page.screenshot({ path: path.join(docs, 'replay.png') });
      await shot('replay-cell');
      await page.setViewportSize({ width: 1280, height: 860 });
      const before = Date.now();
      await page.locator('.replayBarUi button[data-ctl="关闭"]').last().click();
      await env.waitFor('the release at the simulator', () => simLog().includes(`replay on connection ${second} stopped after`), 5000);
      console.log(`     replay released ${Date.now() - before} ms after the close`);
    }],
    ['the trees keep their height with the record panel and the live panel open', async () => {
      for (const [w, h] of [[1280, 860], [1280, 720]]) {
        await page.setViewportSize({ width: w, height: h });
        await sleep(300);
        const live = await page.evaluate(() => !document.getElementById('live').hidden);
        const rec = await page.evaluate(() => !document.getElementById('recPanel').hidden);
        const tree = await treeHeight();
        if (!live || !rec || tree < 140) throw new Error(`${w}×${h}: live ${live} record panel ${rec} tree ${tree} px`);
        // The next camera can still be clicked.
        await page.locator(`#cam tr[data-vdid="${CAM1}"]`).click({ trial: true, timeout: 2000 });
      }
      await page.setViewportSize({ width: 1280, height: 860 });
    }],
    ['the panel sizes are kept per user', async () => {
      await page.evaluate(() => { document.getElementById('recPanel').style.height = '123px'; });
      await sleep(200);
      const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('dozivo.panels.888888') || '{}'));
      if (saved.recPanel !== 123) throw new Error('saved ' + JSON.stringify(saved));
      await page.reload();
      await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
      await page.waitForFunction(() => document.getElementById('recPanel').style.height === '123px', null, { timeout: 5000 });
    }],
    ['without the playback right, or for a file the session did not find, no replay', async () => {
      // A name this session was handed (a fresh search), then the same name with other cookies.
      await page.click(`#cam tr[data-vdid="${CAM1}"]`);
      await search();
      await page.waitForFunction(() => document.querySelectorAll('#recList tbody tr .recPlay').length === 3, null, { timeout: 15000 });
      const play = await page.evaluate(() => window.dozivoReplay.found().files[0].play);
      const mine = await page.context().cookies();
      const cookie = mine.filter((c) => c.name === 'dozivo_session').map((c) => c.name + '=' + c.value)[0];
      const origin = env.base;
      const noPlay = await loginCookie(env.base, NO_PLAY, NO_PLAY_PW);
      const other = await loginCookie(env.base, '888888', PASSWORD);
      const forged = play.replace(/^./, (c) => (c === '0' ? '1' : '0'));
      const cases = [
        ['this session, its own file', cookie, '/replay/' + play, 101],
        ['no playback right', noPlay, '/replay/' + play, 403],
        ['another session of the same user', other, '/replay/' + play, 403],
        ['a name never handed out', cookie, '/replay/' + forged, 403],
        ['a file past what was found', cookie, '/replay/' + play.replace(/\.\d+$/, '.7'), 403],
        ['no login', '', '/replay/' + play, 403],
      ];
      for (const [what, c, target, want] of cases) {
        const got = await upgrade(env.consolePort, target, { Origin: origin, ...(c ? { Cookie: c } : {}) });
        if (got !== want) throw new Error(`${what}: ${got}, want ${want}`);
      }
      await env.waitFor('the refusal in the log', () => env.log().includes(`console: replay refused for user "${NO_PLAY}"`));
    }],
  ]);
} finally {
  if (browser) await browser.close();
  await env.stop(failed > 0);
}
console.log(failed ? `${failed} check(s) failed` : 'all checks passed');
process.exit(failed ? 1 : 0);
