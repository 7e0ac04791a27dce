// Live views end with the session or the rights that opened them: a /live/
// socket stops within a second of its page's logout, of the live right
// leaving the user's group, of the user moving to a group without it and of
// the user's deletion; an HLS producer goes when the only session that
// watched it logs out. Prints the frames each socket received in the 10 s
// after the change.
// Usage: node revoke.test.mjs BIN_DIR
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { PASSWORD, start, runChecks } from './harness.mjs';

const [bin] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const VDID = '4E56530000004000800000000000D001000000';
const LIVE = 1 * 20 + 10;  // block 1 (cameras), right 10 (live data)
const ALL = '1'.repeat(256);
const NO_LIVE = ALL.slice(0, LIVE) + '0' + ALL.slice(LIVE + 1);
const USERS = ['watcher1', 'watcher2', 'watcher3', 'watcher4', 'watcher5'];
const PW = 'watch-test-pw';

// Admin, Watchers (every right) and NoLive (every right but live data);
// 888888 in Admin, the watchers in Watchers.
const prepare = (run) => execFileSync('python3', ['-c',
  'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); ' +
  'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("Admin", "admin", sys.argv[4])); ' +
  'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("Watchers", "test", sys.argv[4])); ' +
  'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("NoLive", "test", sys.argv[5])); ' +
  'ids=[r[0] for r in c.execute("select Id from VDUserGroup order by Id")]; ' +
  'c.execute("insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)", ("888888", sys.argv[2], "admin", ids[0])); ' +
  '[c.execute("insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)", (u, sys.argv[3], "test", ids[1])) for u in sys.argv[6:]]; ' +
  'c.commit()', path.join(run, 'DozivoDb.dat'), PASSWORD, PW, ALL, NO_LIVE, ...USERS]);

const env = await start(bin, { prepare });
const form = { 'X-Dozivo': '1', Origin: env.base, 'Content-Type': 'application/x-www-form-urlencoded' };

async function login(user, pass) {
  const r = await fetch(env.base + '/api/login', { method: 'POST', headers: form, body: new URLSearchParams({ user, pass }) });
  if (!r.ok) throw new Error('login ' + user + ': ' + r.status);
  return { cookie: r.headers.get('set-cookie').split(';')[0], csrf: (await r.json()).csrf };
}
async function post(s, url, body) {
  const r = await fetch(env.base + url, { method: 'POST', headers: { ...form, Cookie: s.cookie, 'X-CSRF-Token': s.csrf },
    body: new URLSearchParams(body) });
  if (!r.ok) throw new Error(url + ': ' + r.status + ' ' + await r.text());
  return r.json();
}

// A /live/ socket by hand (RFC 6455): counts the binary messages the server
// sends and notes when it closes.
function watch(s) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(env.consolePort, '127.0.0.1');
    const w = { frames: 0, closed: false, closedAt: 0, sock };
    let buf = Buffer.alloc(0), open = false;
    sock.on('error', () => {});
    sock.on('close', () => { w.closed = true; w.closedAt = Date.now(); if (!open) reject(new Error('closed before 101')); });
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!open) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1');
        if (!/^HTTP\/1\.1 101/.test(head)) return reject(new Error('upgrade: ' + head.split('\r\n')[0]));
        open = true;
        buf = buf.subarray(end + 4);
        resolve(w);
      }
      for (;;) {
        if (buf.length < 2) return;
        const op = buf[0] & 15;
        let len = buf[1] & 127, at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
        if (buf.length < at + len) return;
        if (op === 2) w.frames++;
        buf = buf.subarray(at + len);
      }
    });
    sock.write('GET /live/' + VDID + ' HTTP/1.1\r\nHost: 127.0.0.1:' + env.consolePort + '\r\nUpgrade: websocket\r\n' +
      'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' +
      'Origin: ' + env.base + '\r\nCookie: ' + s.cookie + '\r\n\r\n');
  });
}

// Opens a socket as `user`, waits for frames, runs `change` and counts what
// arrives in the 10 s after it: the socket must close within a second and
// nothing may arrive after that second.
async function endsWith(user, what, change) {
  const s = await login(user, PW);
  const w = await watch(s);
  await env.waitFor(user + "'s first frames", () => w.frames >= 10, 20000);
  const before = w.frames, t0 = Date.now();
  await change(s);
  await sleep(1000);
  const atOneSecond = w.frames;
  await sleep(9000);
  console.log(what + ': ' + (w.frames - before) + ' frames in the 10 s after the change' +
    (w.closed ? ', socket closed after ' + (w.closedAt - t0) + ' ms' : ', socket still open'));
  w.sock.destroy();
  if (!w.closed || w.closedAt - t0 > 1000) throw new Error('socket not closed within a second');
  if (w.frames !== atOneSecond) throw new Error((w.frames - atOneSecond) + ' frames after the first second');
}

let failed = 1;
try {
  await env.waitFor('the device tree', () => env.log().includes('data over'), 30000);
  const admin = await login('888888', PASSWORD);
  const users = async () => (await (await fetch(env.base + '/api/users', { headers: { Cookie: admin.cookie } })).json());
  const groupId = async (name) => (await users()).groups.find((g) => g.name === name).id;
  const userId = async (name) => (await users()).users.find((u) => u.name === name).id;

  failed = await runChecks([
    ['logout ends the page\'s live socket', () => endsWith(USERS[0], 'logout', (s) => post(s, '/api/logout', {}))],
    ['the live right removed from the user\'s group ends its socket', () => endsWith(USERS[1], 'right removed', async () => {
      await post(admin, '/api/groups', { op: 'edit', id: await groupId('Watchers'), name: 'Watchers', note: 'test', rights: NO_LIVE });
    })],
    ['another user of the group may not open one any more; the right back, it may', async () => {
      const s = await login(USERS[2], PW);
      if (await watch(s).then(() => 'opened', (e) => e.message) !== 'upgrade: HTTP/1.1 403 Forbidden')
        throw new Error('opened without the right');
      await post(admin, '/api/groups', { op: 'edit', id: await groupId('Watchers'), name: 'Watchers', note: 'test', rights: ALL });
      const w = await watch(s);
      await env.waitFor('frames', () => w.frames >= 5, 20000);
      w.sock.destroy();
    }],
    ['the user moved to a group without the live right: its socket ends', () => endsWith(USERS[2], 'moved to another group', async () => {
      await post(admin, '/api/users', { op: 'edit', id: await userId(USERS[2]), name: USERS[2], pass: '', note: 'test',
        group: await groupId('NoLive') });
    })],
    ['the user deleted: its socket ends and its session with it', () => endsWith(USERS[3], 'user deleted', async () => {
      await post(admin, '/api/users', { op: 'del', id: await userId(USERS[3]) });
    })],
    ['an HLS producer goes when the only session that watched it logs out', async () => {
      const s = await login(USERS[4], PW);
      const r = await fetch(env.base + '/hls/' + VDID + '/index.m3u8', { headers: { Cookie: s.cookie } });
      if (r.status !== 200) throw new Error('playlist ' + r.status);
      const t0 = Date.now();
      await post(s, '/api/logout', {});
      await env.waitFor('the release', () => env.log().includes('hls: ' + VDID + ' released (the sessions that watched it ended or lost the live right)'), 5000);
      // The log is written every 500 ms: the release itself was earlier.
      if (Date.now() - t0 > 1600) throw new Error('released after ' + (Date.now() - t0) + ' ms');
    }],
  ]);
} finally {
  await env.stop(failed > 0);
}
process.exit(failed ? 1 : 0);
