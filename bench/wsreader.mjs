// What the benchmarks with browsers' live sockets share: a process's CPU and
// memory from /proc, the console login, and a raw RFC 6455 reader of one
// camera's live socket that counts the binary messages (one fMP4 fragment
// per frame).
import fs from 'node:fs';
import net from 'node:net';

// CPU seconds (user + system), RSS and peak RSS in MB of a process.
export function procStat(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number((status.match(new RegExp('^' + k + ':\\s+(\\d+)', 'm')) || [])[1]);
  return { cpu: (Number(f[11]) + Number(f[12])) / 100, rss: kb('VmRSS') / 1024, hwm: kb('VmHWM') / 1024 };
}

// The session cookie of the console's administrator.
export async function login(base, password) {
  const r = await fetch(base + '/api/login', { method: 'POST', body: new URLSearchParams({ user: '888888', pass: password }),
    headers: { 'X-Dozivo': '1', Origin: base, 'Content-Type': 'application/x-www-form-urlencoded' } });
  return r.headers.get('set-cookie').split(';')[0];
}

// A reader of /live/VDID from the local address LOCAL: handshake, then a
// frame parser that counts binary messages and their bytes and answers pings.
export function wsReader(port, cookie, origin, local, vdid) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress: local });
    const r = { messages: 0, bytes: 0, socket: s, closed: false };
    let buf = Buffer.alloc(0), open = false;
    s.on('error', reject);
    s.on('close', () => { r.closed = true; });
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
        // A ping is answered as a browser does (the server closes a socket
        // that leaves its pings unanswered); client frames are masked, here
        // with a zero key.
        if ((buf[0] & 15) === 9 && len < 126)
          s.write(Buffer.concat([Buffer.from([0x8a, 0x80 | len, 0, 0, 0, 0]), buf.subarray(at, at + len)]));
        buf = buf.subarray(at + len);
      }
    });
    s.write(`GET /live/${vdid} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: ${origin}\r\nCookie: ${cookie}\r\n\r\n`);
  });
}
