// N browsers' live sockets on one camera: the real server and the NVS
// simulator (tests/browser/harness.mjs), N lightweight readers (raw RFC 6455
// clients in this process that count the binary messages, i.e. fragments,
// one per frame). After 3 s of settling, SECONDS are measured: the server's
// CPU (user + system from /proc) per second of video, its RSS at the end and
// its peak (VmHWM), and the fragments each reader received against the
// frames the simulator sent (25 fps).
// The console caps connections at 32 per address and 128 in total, the
// last 16 kept for addresses holding few (8 of them for addresses holding
// fewer than 4): readers come from 127.0.0.1 ... 127.0.0.40, three each at
// most (at most 120 of them).
// Usage: node bench/bench_live_ws.mjs BIN_DIR [N,N,...] [SECONDS]
import { PASSWORD, start } from '../tests/browser/harness.mjs';
import { login, procStat, wsReader } from './wsreader.mjs';

const [bin, countsArg, secondsArg] = process.argv.slice(2);
const counts = (countsArg || '1,10,30,60').split(',').map(Number);
const seconds = Number(secondsArg || 8);
const VDID = '4E56530000004000800000000000D001000000';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const env = await start(bin);
try {
  await env.waitFor('the device tree', () => env.log().includes('data over'), 30000);
  const cookie = await login(env.base, PASSWORD);
  console.log('| viewers | CPU s/s | RSS | peak RSS | fragments/viewer | expected |');
  console.log('|---:|---:|---:|---:|---:|---:|');
  for (const n of counts) {
    const readers = [];
    for (let i = 0; i < n; i++) readers.push(await wsReader(env.consolePort, cookie, env.base, '127.0.0.' + (1 + (i % 40)), VDID));
    await sleep(3000);
    const m0 = readers.map((x) => x.messages);
    const s0 = procStat(env.server.pid);
    await sleep(seconds * 1000);
    const s1 = procStat(env.server.pid);
    const got = readers.map((x, i) => x.messages - m0[i]);
    console.log(`| ${n} | ${((s1.cpu - s0.cpu) / seconds).toFixed(3)} | ${s1.rss.toFixed(1)} MB | ${s1.hwm.toFixed(1)} MB | ` +
      `${Math.min(...got)}..${Math.max(...got)} | ${seconds * 25} |`);
    for (const x of readers) x.socket.destroy();
    await sleep(1500);
  }
} finally {
  await env.stop();
}
