// Start-up of a new live viewer: the time from starting an RTSP player
// (ffmpeg over TCP: OPTIONS, DESCRIBE, SETUP, PLAY) to its first decoded
// frame, on a stream that is already running (another player watches it),
// with the kept group of pictures off (GopCacheBytes=0) and on (default).
// Usage: node bench/live_start.mjs BIN_DIR [TRIALS]
import { spawn } from 'node:child_process';
import { freePort, start } from '../tests/browser/harness.mjs';

const [bin, trialsArg] = process.argv.slice(2);
const trials = Number(trialsArg || 12);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function run(argv) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const p = spawn('ffmpeg', argv, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => { err += d; });
    p.on('exit', (code) => resolve({ code, ms: Number(process.hrtime.bigint() - t0) / 1e6, err }));
  });
}

async function measure(gopBytes) {
  const rtspPort = await freePort();
  const env = await start(bin, { rtspPort, ini: `GopCacheBytes=${gopBytes}\n` });
  try {
    await env.waitFor('the camera tree', async () => (await fetch(env.base + '/metrics')).ok &&
      env.log().includes('data over'), 30000);
    const url = `rtsp://127.0.0.1:${rtspPort}/4e56530000004000800000000000d001000000`;
    const warm = spawn('ffmpeg', ['-nostdin', '-loglevel', 'error', '-rtsp_transport', 'tcp', '-i', url, '-f', 'null', '-'],
      { stdio: 'ignore' });
    await sleep(3000);
    const times = [];
    for (let i = 0; i < trials; i++) {
      await sleep(200 + Math.random() * 1000);  // a random point of the group of pictures
      const r = await run(['-nostdin', '-loglevel', 'error', '-rtsp_transport', 'tcp',
        '-probesize', '32', '-analyzeduration', '0', '-i', url,
        '-frames:v', '1', '-f', 'null', '-']);
      if (r.code === 0) times.push(r.ms);
      else console.error('ffmpeg failed: ' + r.err.trim());
    }
    warm.kill('SIGTERM');
    times.sort((a, b) => a - b);
    const pct = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(0);
    console.log(`GopCacheBytes=${gopBytes}: ${times.length} players, first frame after median ${pct(0.5)} ms, ` +
      `min ${times[0].toFixed(0)} ms, max ${times[times.length - 1].toFixed(0)} ms`);
  } finally {
    await env.stop();
  }
}

await measure(0);
await measure(4 << 20);
