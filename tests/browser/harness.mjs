// Starts what the console tests look at: the NVS simulator (one device with
// four cameras) and the real server in a fresh run directory, on free
// loopback ports. Everything is stopped by stop(), by process id.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import dgram from 'node:dgram';

export const PASSWORD = 'browser-test-pw';
// With start(bin, { limitedUser: true }): a second login whose group has
// every right but basic settings and exit (block 0, rights 0 and 1).
export const LIMITED_USER = 'limited';
export const LIMITED_PASSWORD = 'limited-test-pw';

// Ports for the servers under test come from below the kernel's ephemeral
// range, so a port the kernel hands a simulator binding port 0 (or an
// outgoing connection) is never one of them. Each test process walks the
// pool from a random even start, two at a time.
function portPool() {
  let lo = 32768;
  try {
    const [a] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (a > 1024) lo = a;
  } catch { /* keep the default */ }
  const first = lo > 14000 ? 10000 : 1024;
  return [first, Math.max(lo, first + 2000)];
}
let nextPort = -1;

function tryListen(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.on('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// A UDP port free on loopback now.
export function freeUdpPort() {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function freePort() {
  const [first, end] = portPool();
  if (nextPort < 0) nextPort = (first + Math.floor(Math.random() * (end - first - 2))) & ~1;
  for (let tries = 0; tries < 4000; ++tries) {
    const port = nextPort;
    nextPort = nextPort + 2 >= end - 1 ? (first + 1) & ~1 : nextPort + 2;
    if (port > 1024 && await tryListen(port)) return port;
  }
  throw new Error('no free port');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch { /* not yet */ }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

// opts: limitedUser (below), simArgs (more simulator options), rtspPort (the
// RTSP-over-TCP listener; absent: none), listenPort (the linkage server's
// port; default none), noNode (the
// simulator runs but no VDDev row names it), ini (more Dozivo.ini lines),
// prepare(run) (runs just before the server starts, e.g. more rows).
export async function start(bin, opts = {}) {
  const run = fs.mkdtempSync(path.join(os.tmpdir(), 'dozivo-browser-'));
  const procs = [];
  const stop = async (keep = false) => {
    for (const p of procs.reverse()) {
      if (p.exitCode === null && p.signalCode === null) {
        p.kill('SIGTERM');
        await Promise.race([new Promise((r) => p.once('exit', r)), sleep(15000)]);
      }
    }
    if (keep) console.log("run directory kept: " + run);
    else fs.rmSync(run, { recursive: true, force: true });
  };
  try {
    // The simulator prints "listening HOST:PORT" on stdout; stdin takes its
    // operator commands.
    const simArgv = ['--devices', '1', '--channels', '4', '--name', 'browser-nvs', ...(opts.simArgs || [])];
    const sim = spawn(path.join(bin, 'dozivo-nvs-sim'), ['--listen', '127.0.0.1:0', ...simArgv],
      { stdio: ['pipe', 'pipe', fs.openSync(path.join(run, 'sim-log.txt'), 'w')] });
    procs.push(sim);
    let simOut = '';
    sim.stdout.on('data', (d) => { simOut += d; });
    const simAddr = await waitFor('the simulator', () => (simOut.match(/^listening (\S+)/m) || [])[1]);
    const simPort = simAddr.split(':').pop();

    const consolePort = await freePort();
    const clientPort = await freePort();
    const webPort = await freePort();
    fs.writeFileSync(path.join(run, 'Dozivo.ini'),
      `[Dozivo]\nname=BrowserTest${process.pid}\nLocalip=127.0.0.1\nListenPort=${opts.listenPort || ''}\nRtspTcpPort=${opts.rtspPort || 0}\nWaitSeconds=60\n` +
      `ConnectRetrySeconds=1\nDefaultPassword=${PASSWORD}\nConsolePort=${consolePort}\nConsoleBind=127.0.0.1\n` +
      (opts.ini || ''));
    if (!opts.noNode) execFileSync(path.join(bin, 'dozivo-adddev'), ['--dir', run, '--ip', '127.0.0.1', '--port', simPort,
      '--guid', '4E565300000040008000000000000000', '--name', 'browser-nvs'], { stdio: 'ignore' });
    // Ports of the settings row: free ones, and the web page enabled (the
    // database is created by the node's row; without one, the server's own).
    if (!opts.noNode) execFileSync('python3', ['-c',
      'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); ' +
      'c.execute("update SysTb set fserverport=?, fPlayNum=?, fRealNum=1, frtspenable=0", (int(sys.argv[2]), int(sys.argv[3]))); c.commit()',
      path.join(run, 'DozivoDb.dat'), String(clientPort), String(webPort)]);
    if (opts.limitedUser) {
      // Stored before the start, so the server creates no default users.
      execFileSync('python3', ['-c',
        'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); ' +
        'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("Admin", "admin", "1"*256)); ' +
        'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("NoSettings", "test", "00"+"1"*254)); ' +
        'ids=[r[0] for r in c.execute("select Id from VDUserGroup order by Id")]; ' +
        'c.execute("insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)", ("888888", sys.argv[2], "admin", ids[0])); ' +
        'c.execute("insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)", (sys.argv[3], sys.argv[4], "test", ids[1])); ' +
        'c.commit()',
        path.join(run, 'DozivoDb.dat'), PASSWORD, LIMITED_USER, LIMITED_PASSWORD]);
    }

    if (opts.prepare) await opts.prepare(run);
    const srv = spawn(path.join(bin, 'dozivo'), ['--dir', run],
      { stdio: ['ignore', fs.openSync(path.join(run, 'out.txt'), 'w'), fs.openSync(path.join(run, 'err.txt'), 'w')] });
    procs.push(srv);
    const base = `http://127.0.0.1:${consolePort}`;
    await waitFor('the console', async () => (await fetch(base + '/api/me')).status === 401);
    return {
      run, base, consolePort, webPort, clientPort, simPort, server: srv, stop,
      simCommand: (line) => sim.stdin.write(line + '\n'),
      // A downstream outage: the simulator is killed (by its id) and, with
      // restartSim(), started again on the same port with the same options.
      killSim: () => new Promise((r) => { sim.once('exit', r); sim.kill('SIGKILL'); }),
      restartSim: async () => {
        const again = spawn(path.join(bin, 'dozivo-nvs-sim'), ['--listen', '127.0.0.1:' + simPort, ...simArgv],
          { stdio: ['ignore', 'pipe', fs.openSync(path.join(run, 'sim-log-2.txt'), 'w')] });
        procs.splice(1, 0, again);  // stopped after the server, like the first one
        let out = '';
        again.stdout.on('data', (d) => { out += d; });
        await waitFor('the restarted simulator', () => /^listening /m.test(out));
      },
      log: () => fs.readFileSync(path.join(run, 'DozivoLog.txt'), 'utf8'),
      waitFor,
    };
  } catch (e) {
    await stop();
    throw e;
  }
}

// A tiny runner: named checks in order, each with its own outcome.
export async function runChecks(checks) {
  let failed = 0;
  for (const [name, fn] of checks) {
    try {
      await fn();
      console.log('ok   ' + name);
    } catch (e) {
      failed++;
      console.log('FAIL ' + name + ': ' + (e && e.stack || e));
    }
  }
  return failed;
}

// The system Chromium (CHROMIUM overrides /usr/bin/chromium), headless, with
// no background networking and a fresh profile that close() removes.
export async function launchBrowser() {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    // Thrown, not exited: the caller's clean-up still stops what it started.
    throw new Error('playwright-core is missing: run scripts/install-deps.sh');
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dozivo-chromium-'));
  // A fresh profile per run (the persistent form is how a profile is given).
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 860 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Logs in through the page's own form and waits for the main window.
export async function loginPage(page, base, user, pass) {
  await page.goto(base + '/');
  await page.locator('#loginForm').waitFor();
  await page.fill('#loginUser', user);
  await page.fill('#loginPass', pass);
  await page.click('#loginOk');
  await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
}

// A request from the page itself, with its session cookie and CSRF token.
// body: a form text or an object of form fields.
export function pageApi(page, method, url, body) {
  const text = typeof body === 'string' ? body : new URLSearchParams(body || {}).toString();
  return page.evaluate(async ([m, u, b]) => {
    const me = await (await fetch('/api/me')).json();
    const headers = { 'X-Dozivo': '1', 'X-CSRF-Token': me.csrf, 'Content-Type': 'application/x-www-form-urlencoded' };
    const r = await fetch(u, m === 'GET' ? {} : { method: m, headers, body: b });
    return { status: r.status, text: await r.text() };
  }, [method, url, text]);
}
