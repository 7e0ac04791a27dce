// The console under abuse, probed from loopback as an attacker would, on the
// real server (tests/browser/harness.mjs; real password hashing). Other hosts
// are played by loopback source addresses (127.0.x.y).
//   flood F: F new addresses guess the password (4 requests in flight
//     each) while operators log in every 500 ms, 10 times each: one from an
//     address that logged in before the flood, one from a new address each
//     time; logins served and their answer times (the first, the rest).
//   burst: 32 simultaneous wrong logins from one new address: checks made.
//   idle crowd: 4 addresses hold 32 connections each without a request; a
//     user at another address asks 20 times one after the other, a page-like
//     burst of 6 parallel requests from another, and 20 parallel after 4 s.
//   sessions: a user without rights logs in 260 times: whether another
//     operator's session survives.
// Usage: node bench/console_abuse_probe.mjs BIN_DIR [F,F,...]
import http from 'node:http';
import net from 'node:net';
import { PASSWORD, LIMITED_USER, LIMITED_PASSWORD, start } from '../tests/browser/harness.mjs';

const [bin, floodsArg] = process.argv.slice(2);
const floods = (floodsArg || '8,16,64').split(',').map(Number);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// agent: a keep-alive agent whose connections stay open, as a browser's.
function req(port, method, path, { body = '', local = '127.0.0.1', cookie, agent } = {}) {
  return new Promise((resolve) => {
    const t0 = Date.now();
    const headers = { Host: `127.0.0.1:${port}` };
    if (!agent) headers.Connection = 'close';
    if (method === 'POST') {
      headers['X-Dozivo'] = '1';
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    if (cookie) headers.Cookie = cookie;
    const r = http.request({ host: '127.0.0.1', port, method, path, localAddress: local, headers, agent: agent || false }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, ms: Date.now() - t0, headers: res.headers, body: data }));
    });
    r.setTimeout(30000, () => r.destroy(new Error('timeout')));
    r.on('error', () => resolve({ status: 0, ms: Date.now() - t0 }));  // refused or closed
    r.end(body);
  });
}

const login = (port, user, pass, local) =>
  req(port, 'POST', '/api/login', { body: `user=${encodeURIComponent(user)}&pass=${encodeURIComponent(pass)}`, local });

async function metric(port, name) {
  const r = await req(port, 'GET', '/metrics');
  const m = (r.body || '').match(new RegExp('^' + name.replace(/[{}"=]/g, '\\$&') + ' (\\S+)$', 'm'));
  return m ? Number(m[1]) : NaN;
}

const tally = (xs) => xs.reduce((m, x) => ((m[x] = (m[x] || 0) + 1), m), {});
const pct = (xs, p) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(p * xs.length))] : NaN);

async function withServer(opts, fn) {
  const env = await start(bin, opts);
  try {
    return await fn(env);
  } finally {
    await env.stop();
  }
}

async function flood(n) {
  return withServer({}, async (env) => {
    const port = env.consolePort;
    await login(port, '888888', PASSWORD, '127.0.3.1');  // known before the flood
    let stop = false;
    const replies = [];
    const loops = [];
    for (let a = 0; a < n; a++)
      for (let k = 0; k < 4; k++)
        loops.push((async () => {
          while (!stop) {
            const r = await login(port, '888888', 'guess-' + a + '-' + k, `127.0.2.${1 + a}`);
            replies.push(r.status);
            await sleep(20);
          }
        })());
    await sleep(1000);
    const series = async (local) => {
      const out = [];
      for (let i = 0; i < 10; i++) {
        out.push(await login(port, '888888', PASSWORD, local(i)));
        await sleep(500);
      }
      return out;
    };
    const [known, fresh] = await Promise.all([series(() => '127.0.3.1'), series((i) => `127.0.4.${10 + i}`)]);
    stop = true;
    await Promise.all(loops);
    const sum = (v) => ({
      served: `${v.filter((r) => r.status === 200).length} of ${v.length}`,
      status: tally(v.map((r) => r.status)),
      firstMs: v[0].ms,
      restMsMedian: pct(v.slice(1).map((r) => r.ms), 0.5),
      restMsMax: pct(v.slice(1).map((r) => r.ms), 1),
    });
    return {
      scenario: `flood ${n} addresses`,
      knownAddress: sum(known),
      newAddresses: sum(fresh),
      floodReplies: tally(replies),
      wrongChecks: await metric(port, 'dozivo_console_logins_total{result="failed"}'),
    };
  });
}

async function burst() {
  return withServer({}, async (env) => {
    const port = env.consolePort;
    const rs = await Promise.all(Array.from({ length: 32 }, () => login(port, '888888', 'guess', '127.0.4.1')));
    return {
      scenario: 'burst of 32 from one new address',
      replies: tally(rs.map((r) => r.status)),
      checks: await metric(port, 'dozivo_console_logins_total{result="failed"}'),
    };
  });
}

async function idleCrowd() {
  return withServer({}, async (env) => {
    const port = env.consolePort;
    const held = [];
    let closedByServer = 0;
    for (let a = 0; a < 4; a++)
      for (let i = 0; i < 32; i++) {
        const s = net.connect({ port, host: '127.0.0.1', localAddress: `127.0.5.${1 + a}` });
        s.on('error', () => {});
        s.on('close', () => { closedByServer++; });
        held.push(s);
      }
    await sleep(500);
    const ask = (local, k, agent) =>
      Promise.all(Array.from({ length: k }, () => req(port, 'GET', '/api/me', { local, agent })));
    const first = [];
    for (let i = 0; i < 20; i++) first.push(await req(port, 'GET', '/api/me', { local: '127.0.5.9' }));
    const page = await ask('127.0.5.10', 6);
    await sleep(4000);
    // 20 keep-alive connections at once: past the kept places only room
    // made by closing idle ones lets them in.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 20, localAddress: '127.0.5.11' });
    const later = await ask('127.0.5.11', 20, agent);
    agent.destroy();
    const out = {
      scenario: 'idle crowd 4 x 32',
      oneAfterAnother: `${first.filter((r) => r.status === 401).length} of 20`,
      pageBurst: `${page.filter((r) => r.status === 401).length} of 6`,
      keepAliveAfter4s: `${later.filter((r) => r.status === 401).length} of 20`,
      idleClosedByServer: closedByServer,
      shed: await metric(port, 'dozivo_console_connections_shed_total'),
    };
    for (const s of held) s.destroy();
    return out;
  });
}

async function sessions() {
  return withServer({ limitedUser: true }, async (env) => {
    const port = env.consolePort;
    const op = await login(port, '888888', PASSWORD, '127.0.6.2');
    const cookie = (op.headers['set-cookie'] || [''])[0].split(';')[0];
    const t0 = Date.now();
    const mine = [];
    for (let i = 0; i < 260; i++) {
      const r = await login(port, LIMITED_USER, LIMITED_PASSWORD, '127.0.6.1');
      mine.push(r.status);
    }
    const ms = Date.now() - t0;
    return {
      scenario: `260 logins of one user in ${(ms / 1000).toFixed(1)} s`,
      logins: tally(mine),
      otherOperator: (await req(port, 'GET', '/api/me', { cookie })).status,
      sessions: await metric(port, 'dozivo_console_sessions'),
    };
  });
}

const only = process.env.PROBE_ONLY;  // e.g. PROBE_ONLY=idle
const results = [];
if (!only || only === 'flood') for (const n of floods) results.push(await flood(n));
if (!only || only === 'burst') results.push(await burst());
if (!only || only === 'idle') results.push(await idleCrowd());
if (!only || only === 'sessions') results.push(await sessions());
for (const r of results) console.log(JSON.stringify(r));
