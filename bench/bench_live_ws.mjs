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
import fs from 'node:fs';
import net from 'node:net';
import { PASSWORD, start } from '../tests/browser/harness.mjs';

const [bin, countsArg, secondsArg] = process.argv.slice(2);
const counts = (countsArg || '1,10,30,60').split(',').map(Number);
const seconds = Number(secondsArg || 8);
const VDID = '4E56530000004000800000000000D001000000';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function procStat(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number((status.match(new RegExp('^' + k + ':\\s+(\\d+)', 'm')) || [])[1]);
  return { cpu: (Number(f[11]) + Number(f[12])) / 100, rss: kb('VmRSS') / 1024, hwm: kb('VmHWM') / 1024 };
}

// A reader: handshake, then a frame parser that counts binary messages.
function reader(port, cookie, origin, local) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress: local });
    const r = { messages: 0, bytes: 0, socket: s };
    let buf = Buffer.alloc(0), open = false;
    s.on('error', reject);
    s.on('data', (d) => {
      buf = buf.length ? Buffer.concat([buf, d]) : d;
      if (!open) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!buf.subarray(0, 12).toString().includes('101')) return reject(new Error(buf.subarray(0, end).toString()));
        open = true;
        buf = buf.subarray(end + 4);
        resolve(r);
      }
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 127, at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
        if (buf.length < at + len) return;
        if ((buf[0] & 15) === 2) { r.messages++; r.bytes += len; }
        buf = buf.subarray(at + len);
      }
    });
    s.write(`GET /live/${VDID} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: ${origin}\r\nCookie: ${cookie}\r\n\r\n`);
  });
}

const env = await start(bin);
try {
  await env.waitFor('the device tree', () => env.log().includes('data over'), 30000);
  const r = await fetch(env.base + '/api/login', { method: 'POST', body: new URLSearchParams({ user: '888888', pass: PASSWORD }),
    headers: { 'X-Dozivo': '1', Origin: env.base, 'Content-Type': 'application/x-www-form-urlencoded' } });
  const cookie = r.headers.get('set-cookie').split(';')[0];
  console.log('| viewers | CPU s/s | RSS | peak RSS | fragments/viewer | expected |');
  console.log('|---:|---:|---:|---:|---:|---:|');
  for (const n of counts) {
    const readers = [];
    for (let i = 0; i < n; i++) readers.push(await reader(env.consolePort, cookie, env.base, '127.0.0.' + (1 + (i % 40))));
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
