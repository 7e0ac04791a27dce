// Live video in the console, in the system Chromium: a click on a camera
// plays it (Media Source Extensions fed by the /live/ WebSocket), a 3×3 grid
// plays nine cameras at once, and after the simulator is killed and started
// again the cells play on by themselves. Prints the glass-to-glass delay
// (wall clock minus the shown frame's time stamp).
// Usage: node live.test.mjs BIN_DIR SCREENSHOT_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { PASSWORD, launchBrowser, loginPage, start, runChecks } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A second user whose group has every right but live view (block 1, right
// 10), stored before the start (so the server makes no default users).
const NO_LIVE = 'nolive', NO_LIVE_PW = 'nolive-test-pw';
const prepare = (run) => execFileSync('python3', ['-c',
  'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); ' +
  'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("Admin", "admin", "1"*256)); ' +
  'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("NoLive", "test", "1"*30+"0"+"1"*225)); ' +
  'ids=[r[0] for r in c.execute("select Id from VDUserGroup order by Id")]; ' +
  'c.execute("insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)", ("888888", sys.argv[2], "admin", ids[0])); ' +
  'c.execute("insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)", (sys.argv[3], sys.argv[4], "test", ids[1])); ' +
  'c.commit()', path.join(run, 'DozivoDb.dat'), PASSWORD, NO_LIVE, NO_LIVE_PW]);

// The RFC 6455 handshake by hand: the status code of the answer, and the
// socket (open after a 101) for what follows.
function upgrade(port, target, headers) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    s.on('error', reject);
    s.on('data', (d) => {
      got += d.toString('latin1');
      const m = got.match(/^HTTP\/1\.1 (\d+)/);
      if (m && got.includes('\r\n\r\n')) { s.removeAllListeners('data'); resolve({ status: Number(m[1]), socket: s, head: got }); }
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

const env = await start(bin, { simArgs: ['--channels', '9'], prepare });
let failed = 1;
let browser = null;
try {
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png') });
  // Frames shown and the playhead of every cell.
  const cells = () => page.evaluate(() => window.dozivoLive.players.map((p) => ({
    frames: p.video.getVideoPlaybackQuality().totalVideoFrames,
    time: p.video.currentTime,
    delay: p.delayMs(),
    connects: p.connects,
  })));
  const clickCamera = (name) => page.locator('#cam tr[data-vdid]', { hasText: name }).first().click();

  failed = await runChecks([
    ['this Chromium plays H.264 in Media Source Extensions', async () => {
      await loginPage(page, env.base, '888888', PASSWORD);
      const ok = await page.evaluate(() => MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01E"'));
      if (!ok) throw new Error('no H.264 in MSE');
    }],
    ['the live socket needs a login of this console with the live right', async () => {
      const vdid = await page.locator('#cam tr[data-vdid]').first().getAttribute('data-vdid', { timeout: 20000 });
      const cookie = await loginCookie(env.base, '888888', PASSWORD);
      const noLive = await loginCookie(env.base, NO_LIVE, NO_LIVE_PW);
      const origin = env.base;
      const cases = [
        ['logged in, own origin', '/live/' + vdid, { Cookie: cookie, Origin: origin }, 101],
        ['sub stream', '/live/' + vdid + '?sub=1', { Cookie: cookie, Origin: origin }, 101],
        ['no login', '/live/' + vdid, { Origin: origin }, 403],
        ['another site', '/live/' + vdid, { Cookie: cookie, Origin: 'http://evil.example' }, 403],
        ['no live right', '/live/' + vdid, { Cookie: noLive, Origin: origin }, 403],
        ['not a VDID', '/live/../../etc', { Cookie: cookie, Origin: origin }, 403],
        ['unknown query', '/live/' + vdid + '?sub=2', { Cookie: cookie, Origin: origin }, 403],
        ['another host name', '/live/' + vdid, { Cookie: cookie, Origin: origin, Host: 'evil.example:' + env.consolePort }, 403],
      ];
      for (const [name, target, headers, want] of cases) {
        const r = await upgrade(env.consolePort, target, headers);
        r.socket.destroy();
        if (r.status !== want) throw new Error(name + ': ' + r.status + ' (want ' + want + ')');
      }
      // A page that sends more than a small message is cut off, and the
      // server goes on.
      const r = await upgrade(env.consolePort, '/live/' + vdid, { Cookie: cookie, Origin: origin });
      const closed = new Promise((res) => r.socket.on('close', res));
      r.socket.on('data', () => {});
      const n = 8192, mask = Buffer.from([1, 2, 3, 4]);
      const head = Buffer.from([0x82, 0x80 | 126, n >> 8, n & 255]);
      const body = Buffer.alloc(n, 0x41).map((b, i) => b ^ mask[i % 4]);
      r.socket.write(Buffer.concat([head, mask, body]));
      await Promise.race([closed, sleep(5000).then(() => { throw new Error('not closed after an oversized message'); })]);
      if ((await fetch(env.base + '/api/me')).status !== 401) throw new Error('server gone');
    }],
    ['a click on a camera plays it: 100 frames in 5 s and the playhead moves', async () => {
      await page.locator('#cam tr[data-vdid]', { hasText: 'camera 9' }).waitFor({ timeout: 20000 });
      await clickCamera('camera 1');
      // The 5 s count from the first decoded frame: a loaded machine may take
      // a moment to open the socket and the decoder, which is not the rate.
      for (let i = 0; ; ++i) {
        const [c] = await cells();
        if (c && c.frames > 0) break;
        if (i >= 100) throw new Error('no frame decoded within 10 s');
        await sleep(100);
      }
      await sleep(5000);
      const [a] = await cells();
      if (a.frames < 100) throw new Error('frames after 5 s: ' + a.frames);
      // The playhead moves (measured over 2 s: a busy machine may stall it a moment).
      await sleep(2000);
      const [b] = await cells();
      if (!(b.time > a.time + 0.5)) throw new Error('playhead ' + a.time + ' -> ' + b.time);
      await shot('live-camera');
    }],
    ['glass-to-glass delay is measured', async () => {
      const samples = [];
      for (let i = 0; i < 10; i++) {
        samples.push((await cells())[0].delay);
        await sleep(300);
      }
      samples.sort((x, y) => x - y);
      console.log('glass-to-glass delay ms: median ' + samples[5] + ', min ' + samples[0] + ', max ' + samples[9]);
      if (!(samples[5] < 2000)) throw new Error('delay ' + samples);
    }],
    ['a 3×3 grid plays nine cameras', async () => {
      await page.click('#liveBar button[data-n="9"]');
      await page.evaluate(() => window.dozivoLive.select(0));
      // Through the panel's own call (a click per row was checked above; the
      // recording-search panel may leave the tree little room).
      await page.evaluate(() => {
        for (let c = 1; c <= 9; c++)
          for (const tr of document.querySelectorAll('#cam tr[data-vdid]'))
            if (tr.cells[0].textContent === 'camera ' + c) { window.dozivoLive.play(tr.dataset.vdid, 'camera ' + c); break; }
      });
      await sleep(6000);
      const a = await cells();
      await sleep(2000);
      const b = await cells();
      if (a.length !== 9) throw new Error('cells ' + a.length);
      for (let i = 0; i < 9; i++) {
        // Nine decoders on a busy machine may fall behind and jump to the live
        // edge (frames jumped over are not counted): 3 s worth in 8 s.
        if (b[i].frames < 75) throw new Error('cell ' + i + ' frames ' + b[i].frames + ': ' + JSON.stringify(b));
        if (!(b[i].time > a[i].time + 1)) throw new Error('cell ' + i + ' playhead ' + a[i].time + ' -> ' + b[i].time);
      }
      await shot('live-grid');
    }],
    ['after the simulator is killed and started again the cells play on', async () => {
      await env.killSim();
      await sleep(3000);
      const during = await cells();
      await env.restartSim();
      await env.waitFor('every cell playing again', async () => {
        const now = await cells();
        return now.every((c, i) => c.frames >= during[i].frames + 50);
      }, 60000);
      const a = await cells();
      // Over 3 s: a cell that sat at the gap the outage left steps over it
      // at its next once-a-second check.
      await sleep(3000);
      const b = await cells();
      for (let i = 0; i < 9; i++)
        if (!(b[i].time > a[i].time + 0.5)) throw new Error('cell ' + i + ' playhead ' + a[i].time + ' -> ' + b[i].time);
      await shot('live-grid-resumed');
    }],
  ]);
} finally {
  if (browser) await browser.close();
  await env.stop(failed > 0);
}
process.exit(failed ? 1 : 0);
