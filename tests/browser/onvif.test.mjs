// The ONVIF camera simulator as a third-party client sees it: the `onvif`
// npm client connects with user and password (GetSystemDateAndTime,
// GetServices, GetProfiles, GetVideoSources), reads the stream address and
// drives PTZ; the simulator's log shows the calls with their velocities.
// Usage: node onvif.test.mjs BIN_DIR
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { runChecks, waitFor } from './harness.mjs';

const require = createRequire(import.meta.url);
const { Cam } = require('onvif');

const [bin] = process.argv.slice(2);
const MAIN = 'rtsp://127.0.0.1:8554/cam/main';
const SUB = 'rtsp://127.0.0.1:8554/cam/sub';
let out = '', err = '';
const sim = spawn(path.join(bin, 'dozivo-onvif-sim'),
  ['--listen', '127.0.0.1:0', '--rtsp', MAIN, '--sub-rtsp', SUB, '--user', 'operator', '--pass', 'pa55 word',
   '--clock-offset', '3600'], { stdio: ['pipe', 'pipe', 'pipe'] });
sim.stdout.on('data', (d) => { out += d; });
sim.stderr.on('data', (d) => { err += d; });
await waitFor('the simulator listening', () => /listening 127\.0\.0\.1:(\d+)\n/.test(out));
const port = Number(out.match(/listening 127\.0\.0\.1:(\d+)/)[1]);

const connect = (password) => new Promise((resolve, reject) => {
  const cam = new Cam({ hostname: '127.0.0.1', port, username: 'operator', password, timeout: 5000, autoconnect: false });
  cam.connect((e) => (e ? reject(e) : resolve(cam)));
});
const call = (cam, fn, ...args) => new Promise((resolve, reject) => {
  cam[fn](...args, (e, result) => (e ? reject(e) : resolve(result)));
});
const expect = (cond, what) => { if (!cond) throw new Error(what); };

let cam;
const failed = await runChecks([
  ['connects with the right password (its clock an hour ahead) and reads two profiles', async () => {
    cam = await connect('pa55 word');
    expect(cam.profiles.length === 2, 'profiles: ' + JSON.stringify(cam.profiles));
    expect(cam.profiles[0].$.token === 'profile_1', 'first token ' + cam.profiles[0].$.token);
    expect(cam.activeSource && cam.activeSource.width === 1920, 'active source ' + JSON.stringify(cam.activeSource));
    expect(cam.uri.ptz, 'no PTZ address from GetServices');
  }],
  ['getProfiles and getStreamUri give the addresses of both profiles', async () => {
    const profiles = await call(cam, 'getProfiles');
    expect(profiles.map((p) => p.videoEncoderConfiguration.resolution.width).join() === '1920,640', 'widths');
    const main = await call(cam, 'getStreamUri', { protocol: 'RTSP', profileToken: 'profile_1' });
    const sub = await call(cam, 'getStreamUri', { protocol: 'RTSP', profileToken: 'profile_2' });
    expect(main.uri === MAIN && sub.uri === SUB, 'uris ' + main.uri + ' ' + sub.uri);
  }],
  ['continuousMove and stop reach the simulator with their velocities', async () => {
    await call(cam, 'continuousMove', { x: 0.5, y: -0.3, zoom: 0 });
    await call(cam, 'stop', {});
    await waitFor('the PTZ log lines', () =>
      err.includes('onvif-sim: ContinuousMove profile_1 x=0.5 y=-0.3 z=0\n') && err.includes('onvif-sim: Stop profile_1\n'));
  }],
  ['a wrong password is refused as NotAuthorized', async () => {
    let refused = null;
    try {
      await connect('wrong');
    } catch (e) {
      refused = e;
    }
    expect(refused, 'connected with a wrong password');
    expect(/NotAuthorized|not authorized/i.test(String(refused && refused.message)), 'error: ' + refused);
  }],
]);
sim.kill('SIGTERM');
console.log(failed ? `onvif: ${failed} check(s) failed` : 'onvif: all checks passed');
process.exit(failed ? 1 : 0);
