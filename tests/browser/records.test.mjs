// The console's recording search in the system Chromium: a camera of the
// tree, a time range and a type, the files the simulator "recorded" listed,
// and a file's replay address copied (clipboard or the text field) and then
// played to its end by ffprobe. The search needs the camera's playback
// right; a malformed form is refused.
// Usage: node records.test.mjs BIN_DIR SCREENSHOT_DIR
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PASSWORD, freePort, launchBrowser, loginPage, pageApi, start, runChecks } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });

const rtspPort = await freePort();
const udpBase = (await freePort()) & ~1;
const NO_PLAY = 'noplay', NO_PLAY_PASSWORD = 'noplay-test-pw';
const env = await start(bin, {
  limitedUser: true,
  // 2-second files, so a 5-second window holds three and a replay is short.
  simArgs: ['--record-seconds', '2'],
  ini: `RtspReplayUdpPortBase=${udpBase}\n`,
  prepare: (run) => {
    // The replay server on a free port; a user whose group lacks only the
    // playback right (block 1, right 11: character 31).
    execFileSync('python3', ['-c',
      'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); ' +
      'c.execute("update SysTb set frtspenable=1, frtspport=?", (int(sys.argv[2]),)); ' +
      'r=["1"]*256; r[31]="0"; ' +
      'c.execute("insert into VDUserGroup(fname,fNote,fright) values(?,?,?)", ("NoPlay", "test", "".join(r))); ' +
      'g=[x[0] for x in c.execute("select Id from VDUserGroup where fname=?", ("NoPlay",))][0]; ' +
      'c.execute("insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)", (sys.argv[3], sys.argv[4], "test", g)); ' +
      'c.commit()',
      path.join(run, 'DozivoDb.dat'), String(rtspPort), NO_PLAY, NO_PLAY_PASSWORD]);
  },
});
const CAM1 = '4E56530000004000800000000000D001000001';  // channel 1 of the simulator's device
let failed = 1;
let browser = null;
try {
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  let url = '';

  failed = await runChecks([
    ['login; the camera tree names its channels', async () => {
      await loginPage(page, env.base, '888888', PASSWORD);
      await page.locator(`#cam tr[data-vdid="${CAM1}"]`).waitFor({ timeout: 20000 });
      await env.waitFor('the replay server', () => env.log().includes('RTSP replay server listening on port ' + rtspPort));
    }],
    ['a channel row opens the search; the files of the window are listed', async () => {
      await page.click(`#cam tr[data-vdid="${CAM1}"]`);
      await page.locator('#recPanel').waitFor({ state: 'visible' });
      if (!(await page.textContent('#recCam')).includes(CAM1)) throw new Error('panel names ' + await page.textContent('#recCam'));
      await page.fill('#recFrom', '2026-12-13T10:00:00');
      await page.fill('#recTo', '2026-12-13T10:00:05');
      await page.selectOption('#recType', '255');
      await page.click('#recSearch');
      await page.waitForFunction(() => document.querySelectorAll('#recList tbody tr').length === 3, null, { timeout: 15000 });
      const rows = await page.$$eval('#recList tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(0, 3).map((c) => c.textContent)));
      const want = [['1', '2026-12-13 10:00:00', '2026-12-13 10:00:02'], ['2', '2026-12-13 10:00:02', '2026-12-13 10:00:04'],
        ['3', '2026-12-13 10:00:04', '2026-12-13 10:00:06']];
      if (JSON.stringify(rows) !== JSON.stringify(want)) throw new Error('rows ' + JSON.stringify(rows));
      await env.waitFor('the search at the simulator', () =>
        fs.readFileSync(path.join(env.run, 'sim-log.txt'), 'utf8').includes('search dev 0 ch 1 form 1280 files 3'));
      await shot('records-list');
    }],
    ['"复制地址" gives the replay address (no trailing backslash), shown in the text field', async () => {
      await page.click('#recList tbody tr:nth-child(2) .recCopy');
      await page.waitForFunction(() => document.getElementById('recUrl').value !== '');
      url = await page.inputValue('#recUrl');
      const re = new RegExp(`^rtsp://127\\.0\\.0\\.1:${rtspPort}/record/4E56530000004000800000000000D001_1_1$`);
      if (!re.test(url)) throw new Error('url ' + url);
      const msg = await page.textContent('#recMsg');
      if (!/已复制|复制/.test(msg)) throw new Error('message ' + msg);
      await shot('records-url');
    }],
    ['ffprobe plays the copied address to the end of the file', async () => {
      const r = spawnSync('/usr/bin/ffprobe', ['-v', 'error', '-rtsp_transport', 'tcp', '-count_frames', '-select_streams', 'v:0',
        '-show_entries', 'stream=codec_name,nb_read_frames', '-of', 'default=nw=1', url], { encoding: 'utf8', timeout: 40000 });
      if (r.status !== 0) throw new Error('ffprobe ' + r.status + ' ' + r.stderr);
      if (!r.stdout.includes('codec_name=h264')) throw new Error(r.stdout);
      const frames = Number((r.stdout.match(/nb_read_frames=(\d+)/) || [])[1]);
      if (!(frames >= 45 && frames <= 55)) throw new Error('frames ' + frames + '\n' + r.stdout);
    }],
    ['a malformed form is refused, nothing is searched', async () => {
      for (const body of [{ vdid: 'x', from: '2026-12-13T10:00', to: '2026-12-13T10:01' },
        { vdid: CAM1, from: '2026-12-13T10:01', to: '2026-12-13T10:00' },
        { vdid: CAM1, from: '2026-12-13T10:00', to: '2026-12-13T10:01', type: '7' }]) {
        const r = await pageApi(page, 'POST', '/api/records/search', body);
        if (r.status !== 400) throw new Error(JSON.stringify(body) + ' gave ' + r.status + ' ' + r.text);
      }
    }],
    ['without the playback right the search is refused', async () => {
      await page.click('#logout');
      await loginPage(page, env.base, NO_PLAY, NO_PLAY_PASSWORD);
      const r = await pageApi(page, 'POST', '/api/records/search', { vdid: CAM1, from: '2026-12-13T10:00', to: '2026-12-13T10:01' });
      if (r.status !== 403) throw new Error('status ' + r.status + ' ' + r.text);
    }],
  ]);
} finally {
  if (browser) await browser.close();
  await env.stop(failed > 0);
}
console.log(failed ? `${failed} check(s) failed` : 'all checks passed');
process.exit(failed ? 1 : 0);
