// Every kind of viewer at once, at scale, beside the least a relay can do.
//
// The real server and the NVS simulator (four cameras streaming one clip,
// tests/browser/harness.mjs) carry at the same time:
//   - PLAYERS RTSP/TCP players on each camera (rtspload, one process per
//     camera),
//   - WS browsers' live sockets (fMP4 over WebSocket, readers in this
//     process, spread over the cameras),
//   - SIP media sessions asked by a platform simulator (dozivo-sip-sim),
//     spread over the cameras.
// Beside it, four floor relays (rtspfloor, one per camera, each one RTSP
// player of the server) hand the same RTP bytes to the same rtspload players
// with one write() per frame and player: the kernel's own cost of moving the
// bytes. Each round runs the players against the server, then against the
// floors, and measures the CPU (user + system from /proc) of both sides in a
// window after all players started; the browsers' sockets and the SIP
// sessions stay on the server throughout. RSS per player is the server's
// growth over the RSS it had before the first players (the heap the
// players of a round leave is kept by the allocator and used again by the
// next round's).
//
//   node bench/bench_scale.mjs BIN_DIR [--players 1000] [--ws 100] [--sip 20]
//        [--window 20] [--rounds 2] [--clip FILE]
//
// BIN_DIR holds dozivo, dozivo-nvs-sim, dozivo-adddev and dozivo-sip-sim.
// The clip defaults to a 720p25 ~2.2 Mbit/s H.264 file made with ffmpeg;
// the measuring tools come from $BENCH_TOOLS (default ../shared/bench-tools
// next to the checkout) and are built into $SCALE_WORK (/tmp/dozivo-scale).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PASSWORD, freePort, freeUdpPort, start } from '../tests/browser/harness.mjs';
import { login, procStat, wsReader } from './wsreader.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const bin = path.resolve(args[0] || path.join(root, 'build/release/bin'));
const opt = (name, dflt) => {
  const i = args.indexOf('--' + name);
  return i > 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const PLAYERS = Number(opt('players', 1000));
const WS = Number(opt('ws', 100));
const SIP = Number(opt('sip', 20));
const WINDOW = Number(opt('window', 20));
const ROUNDS = Number(opt('rounds', 2));
const RAMP_MS = 5;
const WARM_S = 4;
const CAMERAS = 4;
const work = process.env.SCALE_WORK || '/tmp/dozivo-scale';
const tools = process.env.BENCH_TOOLS || path.join(root, '../shared/bench-tools');
const clip = opt('clip', path.join(work, 'clip720.h264'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const vdid = (c) => '4E56530000004000800000000000D001' + String(c).padStart(6, '0');
const CLK = 100;

fs.mkdirSync(work, { recursive: true });
for (const t of ['rtspload', 'rtspfloor'])
  if (!fs.existsSync(path.join(work, t))) execFileSync('gcc', ['-O2', '-o', path.join(work, t), path.join(tools, t + '.c')]);
if (!fs.existsSync(clip))
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=1280x720:rate=25', '-t', '10',
    '-vf', 'noise=alls=8:allf=t', '-c:v', 'libx264', '-preset', 'ultrafast', '-b:v', '2.4M', '-maxrate', '2.4M',
    '-bufsize', '1M', '-g', '50', '-bf', '0', '-f', 'h264', clip]);

// CPU seconds of a process (0 once it is gone).
const cpuOf = (pid) => { try { return procStat(pid).cpu; } catch { return 0; } };
// Busy, total and stolen jiffies of the whole machine (stolen: the
// hypervisor ran someone else).
function machine() {
  const f = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const total = f.reduce((a, b) => a + b, 0);
  return { busy: total - f[3] - f[4], total, steal: f[7] || 0 };
}
const kv = (line) => Object.fromEntries(line.trim().split(/\s+/).filter((x) => x.includes('=')).map((x) => x.split('=')));

const procs = [];
const spawnKept = (file, argv, opts) => {
  const p = spawn(file, argv, opts);
  procs.push(p);
  return p;
};

const rtspPort = await freePort();
const sipPort = await freeUdpPort();
const sipLocal = await freeUdpPort();
const env = await start(bin, {
  rtspPort,
  simArgs: ['--video', clip],
  ini: 'RtspTcpAlways=1\nRtspMaxPerAddress=0\nRtspIdleSeconds=300\nClientsipid=34020000002000000001\n' +
    'SipKeepAliveSeconds=5\nSipLiveTimeout=60\n',
  // The platform the server registers with: the SIP simulator on sipPort.
  prepare: (run) => execFileSync('python3', ['-c',
    'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); ' +
    'c.execute("INSERT INTO RIZurUp(ip,port,localport,UpSipID,user,pass,name) VALUES (?,?,?,?,?,?,?)", ' +
    '("127.0.0.1", int(sys.argv[2]), int(sys.argv[3]), "34020000002000000002", "34020000002000000001", "12345678", "bench")); ' +
    'c.commit()', path.join(run, 'DozivoDb.dat'), String(sipPort), String(sipLocal)]),
});
const sipErr = path.join(env.run, 'sip-sim.txt');
try {
  await env.waitFor('the device tree', () => env.log().includes('data over'), 30000);
  const url = (c) => `rtsp://127.0.0.1:${rtspPort}/${vdid(c)}`;

  // The floors, one per camera.
  const floors = [];
  for (let c = 0; c < CAMERAS; c++) {
    const port = await freePort();
    const p = spawnKept(path.join(work, 'rtspfloor'), [url(c), String(port)],
      { stdio: ['ignore', 'ignore', fs.openSync(path.join(env.run, `floor${c}.txt`), 'w')] });
    floors.push({ p, url: `rtsp://127.0.0.1:${port}/x` });
  }
  await sleep(3000);
  for (const f of floors) if (f.p.exitCode !== null) throw new Error('a floor relay did not start');

  // The SIP sessions.
  const sip = spawnKept(path.join(bin, 'dozivo-sip-sim'), ['--listen', '127.0.0.1:' + sipPort, '--challenge', 'none'],
    { stdio: ['pipe', 'ignore', fs.openSync(sipErr, 'w')] });
  const sipLog = () => fs.readFileSync(sipErr, 'utf8');
  await env.waitFor('the server\'s registration', () => sipLog().includes('registered 127.0.0.1'), 30000);
  for (let k = 0; k < SIP; k++) sip.stdin.write(`invite ${vdid(k % CAMERAS)}\n`);
  await env.waitFor('the SIP sessions', () => (sipLog().match(/media answer call-id /g) || []).length >= SIP, 30000);
  const callIds = [...sipLog().matchAll(/media answer call-id (\S+)/g)].map((m) => m[1]);
  const sipStats = async () => {
    const before = (sipLog().match(/stats call-id /g) || []).length;
    for (const id of callIds) sip.stdin.write(`stats ${id}\n`);
    await env.waitFor('the SIP counts', () => (sipLog().match(/stats call-id /g) || []).length >= before + callIds.length);
    const out = {};
    for (const m of sipLog().matchAll(/stats call-id (\S+) packets (\d+) .*seq-gaps (\d+)/g))
      out[m[1]] = { packets: Number(m[2]), gaps: Number(m[3]) };
    return out;
  };

  // The browsers' sockets: from forty loopback addresses, as the console
  // keeps at most 32 connections an address.
  const cookie = await login(env.base, PASSWORD);
  const readers = [];
  for (let i = 0; i < WS; i++)
    readers.push(await wsReader(env.consolePort, cookie, env.base, '127.0.0.' + (1 + (i % 40)), vdid(i % CAMERAS)));
  await sleep(3000);

  const srv = env.server.pid;
  const idleRss = procStat(srv).rss;
  console.log(`# ${new Date().toISOString()} ${os.cpus().length} cores, load ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}, ` +
    `clip ${fs.statSync(clip).size} bytes, ${CAMERAS} cameras x ${PLAYERS} RTSP players, ${WS} live sockets, ` +
    `${SIP} SIP sessions, window ${WINDOW} s`);
  console.log(`# server RSS with the live sockets, SIP sessions and floors only: ${idleRss.toFixed(1)} MB`);

  // One side's turn: PLAYERS rtspload players on each of the side's four
  // URLs, measured over WINDOW s once all of them started.
  const turn = async (urls) => {
    const secs = WARM_S + WINDOW + 1;
    const rss0 = procStat(srv).rss;
    const loads = urls.map((u) => {
      let out = '';
      const p = spawn(path.join(work, 'rtspload'), [u, String(PLAYERS), String(secs), String(RAMP_MS)],
        { stdio: ['ignore', 'pipe', 'ignore'] });
      p.stdout.on('data', (d) => { out += d; });
      return { p, done: new Promise((r) => p.on('exit', () => r(out))) };
    });
    await sleep(PLAYERS * RAMP_MS + WARM_S * 1000);
    const pids = { server: [srv], floors: floors.map((f) => f.p.pid), loaders: loads.map((l) => l.p.pid) };
    const cpu0 = Object.fromEntries(Object.entries(pids).map(([k, v]) => [k, v.reduce((a, p) => a + cpuOf(p), 0)]));
    const node0 = process.cpuUsage();
    const m0 = machine();
    const ws0 = readers.map((x) => x.messages);
    const sip0 = await sipStats();
    const t0 = Date.now();
    await sleep(WINDOW * 1000);
    const dt = (Date.now() - t0) / 1000;
    const cpu1 = Object.fromEntries(Object.entries(pids).map(([k, v]) => [k, v.reduce((a, p) => a + cpuOf(p), 0)]));
    const node1 = process.cpuUsage(node0);
    const m1 = machine();
    const rss = procStat(srv).rss;
    const ws = readers.map((x, i) => x.messages - ws0[i]);
    const sip1 = await sipStats();
    const lines = await Promise.all(loads.map((l) => l.done));
    const players = lines.map(kv);
    const pct = (k) => (100 * (cpu1[k] - cpu0[k]) / dt);
    return {
      server: pct('server'), floors: pct('floors'), loaders: pct('loaders'), node: 100 * (node1.user + node1.system) / 1e6 / dt,
      machine: 100 * (m1.busy - m0.busy) / (m1.total - m0.total), steal: 100 * (m1.steal - m0.steal) / (m1.total - m0.total), rss, rss0,
      mbps: players.reduce((a, x) => a + Number(x.MB) * 8 / Number(x.seconds), 0),
      playing: players.reduce((a, x) => a + Number(x.playing), 0), dead: players.reduce((a, x) => a + Number(x.dead), 0),
      minFrames: Math.min(...players.map((x) => Number(x.min_frames))),
      avgFrames: players.reduce((a, x) => a + Number(x.avg_frames), 0) / players.length,
      gaps: players.reduce((a, x) => a + Number(x.gaps), 0), secs,
      ws: [Math.min(...ws), Math.max(...ws)], expected: Math.round(dt * 25), wsClosed: readers.filter((x) => x.closed).length,
      sip: callIds.map((id) => (sip1[id]?.packets ?? 0) - (sip0[id]?.packets ?? 0)),
      sipGaps: callIds.reduce((a, id) => a + (sip1[id]?.gaps ?? 0), 0),
    };
  };

  console.log('| round | side | players playing | server CPU | floors CPU | loaders CPU | this process | machine busy (steal) | Mbit/s | ' +
    'frames/player min/avg | gaps | server RSS | live sockets frames | SIP packets/session | SIP gaps |');
  console.log('|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
  const rows = [];
  const ratios = [];
  for (let r = 1; r <= ROUNDS; r++) {
    for (const side of ['server', 'floors']) {
      const m = await turn(side === 'server' ? [0, 1, 2, 3].map(url) : floors.map((f) => f.url));
      rows.push({ r, side, ...m });
      console.log(`| ${r} | ${side} | ${m.playing}/${PLAYERS * CAMERAS} (dead ${m.dead}) | ${m.server.toFixed(1)} % | ` +
        `${m.floors.toFixed(1)} % | ${m.loaders.toFixed(1)} % | ${m.node.toFixed(1)} % | ${m.machine.toFixed(0)} % (${m.steal.toFixed(0)} %) | ${m.mbps.toFixed(0)} | ` +
        `${m.minFrames}/${m.avgFrames.toFixed(0)} of ~${m.secs * 25} | ${m.gaps} | ${m.rss.toFixed(1)} MB | ` +
        `${m.ws[0]}..${m.ws[1]} of ~${m.expected}${m.wsClosed ? ` (${m.wsClosed} closed)` : ''} | ${Math.min(...m.sip)}..${Math.max(...m.sip)} | ${m.sipGaps} |`);
      for (const f of floors) if (f.p.exitCode !== null) throw new Error('a floor relay ended');
      await sleep(3000);
    }
    const s = rows.find((x) => x.r === r && x.side === 'server'), f = rows.find((x) => x.r === r && x.side === 'floors');
    // The server's cost of the RTSP players alone: its CPU while they play
    // less its CPU while the floors carry them (the sockets, sessions and the
    // floors' four upstream players stay in both).
    const rtspOnly = s.server - f.server;
    const perGbit = (cpu, mbps) => cpu / mbps * 1000;
    console.log(`# round ${r}: server ${s.server.toFixed(1)} % (RTSP players alone ${rtspOnly.toFixed(1)} %) against ` +
      `floors ${f.floors.toFixed(1)} %: ratio ${(s.server / f.floors).toFixed(2)} all in, ${(rtspOnly / f.floors).toFixed(2)} ` +
      `RTSP alone; per delivered Gbit/s ${(perGbit(rtspOnly, s.mbps) / perGbit(f.floors, f.mbps)).toFixed(2)}; ` +
      `RSS ${((s.rss - idleRss) * 1024 / (PLAYERS * CAMERAS)).toFixed(2)} KB per player (${s.rss0.toFixed(1)} MB just before them)`);
    ratios.push(rtspOnly / f.floors);
  }
  // Rounds differ (the machine is shared with a hypervisor): the median.
  ratios.sort((a, b) => a - b);
  console.log(`# median over ${ratios.length} rounds: ${ratios[ratios.length >> 1].toFixed(2)} x the floors (RTSP alone)`);
} finally {
  for (const p of procs.reverse()) if (p.exitCode === null) p.kill('SIGTERM');
  await env.stop(process.env.SCALE_KEEP === '1');
}
