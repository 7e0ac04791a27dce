// HLS of a live channel against real players: ffprobe reads the playlist
// (fMP4 segments) and finds the source's size and rate, two ffmpeg players
// decode it at the source rate sharing one producer, and the producer goes
// when nobody watches. Also the login and right checks.
// Usage: node hls.test.mjs BIN_DIR
import { spawn } from 'node:child_process';
import { PASSWORD, start, runChecks } from './harness.mjs';

const [bin] = process.argv.slice(2);
const env = await start(bin);
const VDID = '4E56530000004000800000000000D001000000';

function run(cmd, argv) {
  return new Promise((resolve) => {
    const p = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    p.on('exit', (code) => resolve({ code, out, err }));
  });
}
async function metric(name) {
  const t = await (await fetch(env.base + '/metrics')).text();
  const m = t.match(new RegExp('^' + name.replace(/[{}"]/g, (c) => '\\' + c) + ' (\\S+)$', 'm'));
  return m ? Number(m[1]) : NaN;
}

let failed = 1;
try {
  const r = await fetch(env.base + '/api/login', { method: 'POST', body: new URLSearchParams({ user: '888888', pass: PASSWORD }),
    headers: { 'X-Dozivo': '1', Origin: env.base, 'Content-Type': 'application/x-www-form-urlencoded' } });
  const cookie = r.headers.get('set-cookie').split(';')[0];
  const url = env.base + '/hls/' + VDID + '/index.m3u8';
  await env.waitFor('the device tree', () => env.log().includes('data over'), 30000);

  failed = await runChecks([
    ['the playlist needs a login; unknown channels and files are not found', async () => {
      const cases = [[url, {}, 401], [env.base + '/hls/' + VDID.replace('D001', 'D0FF') + '/index.m3u8', { Cookie: cookie }, 404],
        [env.base + '/hls/' + VDID + '/seg99.m4s', { Cookie: cookie }, 404], [env.base + '/hls/' + VDID + '/../x', { Cookie: cookie }, 404]];
      for (const [u, headers, want] of cases) {
        const got = (await fetch(u, { headers })).status;
        if (got !== want) throw new Error(u + ': ' + got + ' (want ' + want + ')');
      }
    }],
    ['ffprobe reads the playlist: H.264 640x360 at 25 fps', async () => {
      const p = await run('ffprobe', ['-v', 'error', '-headers', 'Cookie: ' + cookie + '\r\n', '-show_entries',
        'stream=codec_name,width,height,r_frame_rate', '-of', 'default=noprint_wrappers=1', url]);
      for (const want of ['codec_name=h264', 'width=640', 'height=360'])
        if (!p.out.includes(want)) throw new Error(want + ' missing: ' + p.out + p.err);
      // Decode times are the frames' own time stamps (taken as the source
      // sends), so the rate ffprobe infers is 25 give or take their jitter.
      const [num, den] = (p.out.match(/r_frame_rate=(\d+)\/(\d+)/) || []).slice(1).map(Number);
      if (!(Math.abs(num / den - 25) < 0.5)) throw new Error('rate ' + num + '/' + den);
    }],
    ['two players decode at the source rate from one producer', async () => {
      const play = () => run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-stats', '-headers', 'Cookie: ' + cookie + '\r\n',
        '-i', url, '-t', '4', '-f', 'null', '-']);
      const both = Promise.all([play(), play()]);
      await new Promise((res) => setTimeout(res, 2500));
      const web = await metric('dozivo_live_viewers{kind="web"}');
      const [a, b] = await both;
      for (const p of [a, b]) {
        const frames = Number((p.err.match(/frame=\s*(\d+)(?![\s\S]*frame=)/) || [])[1]);
        if (p.code !== 0 || !(frames >= 95 && frames <= 105)) throw new Error('ffmpeg ' + p.code + ' frames ' + frames + ': ' + p.err.slice(-300));
      }
      if (web !== 1) throw new Error('web viewers while two players watch: ' + web);
    }],
    ['nobody watches: the producer is released and the stream stops', async () => {
      await env.waitFor('the release', () => env.log().includes('hls: ' + VDID + ' released'), 20000);
      await env.waitFor('no stream running', async () => (await metric('dozivo_live_streams_running')) === 0, 10000);
    }],
  ]);
} finally {
  await env.stop(failed > 0);
}
process.exit(failed ? 1 : 0);
