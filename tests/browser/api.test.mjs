// The API for scripts as an integrator uses it: a token made on the
// console's "API令牌" page, then curl with "Authorization: Bearer" adds the
// NVS simulator as a node (the server runs the login test) and reads its
// channels, nodes and the log tail; a token of a user without the node
// right gets 403 with the JSON error; a console session still needs its
// CSRF token on the API; a revoked token gets 401; no token reaches the log.
// Usage: node api.test.mjs BIN_DIR SHOT_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PASSWORD, LIMITED_USER, LIMITED_PASSWORD, freePort, start, runChecks, launchBrowser, loginPage } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
// curl as a script would run it: the status on the last line.
const curl = (token, method, url, body) => {
  const args = ['-sS', '--max-time', '15', '-X', method, '-H', 'Authorization: Bearer ' + token,
    '-w', '\n%{http_code}', url];
  if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body));
  const out = execFileSync('curl', args, { encoding: 'utf8' });
  const nl = out.lastIndexOf('\n');
  const text = out.slice(0, nl);
  return { status: Number(out.slice(nl + 1)), text, j: text ? JSON.parse(text) : null };
};
const NVS_GUID = '4E565300000040008000000000000000';
const VDID = '4E56530000004000800000000000D001000000';

const rtspPort = await freePort();
const env = await start(bin, { noNode: true, rtspPort });
const browser = await launchBrowser();
const page = await browser.context.newPage();
let token = '', limitedToken = '';
let failed = 1;
try {
  failed = await runChecks([
    ['a token is made on the console and shown once', async () => {
      await loginPage(page, env.base, '888888', PASSWORD);
      await page.click('#toolTokens');
      await page.fill('#tokenName', 'ci-script');
      await page.click('#tokenCreate');
      await page.locator('#tokenOnce').waitFor({ state: 'visible' });
      token = await page.inputValue('#tokenText');
      if (!/^dzv_[0-9a-f]{64}$/.test(token)) throw new Error('token text: ' + token);
      await page.locator('#tokenList tbody tr', { hasText: 'ci-script' }).waitFor();
      if ((await page.locator('#tokenList').innerText()).includes(token.slice(10))) throw new Error('token listed again');
      await page.screenshot({ path: path.join(shots, 'api-tokens.png') });
    }],
    ['curl with the token adds the simulator as a node after a login test', async () => {
      const r = curl(token, 'POST', env.base + '/api/v1/nodes',
        { ip: '127.0.0.1', port: Number(env.simPort), user: 'admin', pass: 'admin' });
      if (r.status !== 200) throw new Error(r.status + ' ' + r.text);
      if (r.j.guid !== NVS_GUID || r.j.name !== 'browser-nvs') throw new Error('identity: ' + r.text);
      if (!r.j.nodes.some((n) => n.guid === NVS_GUID)) throw new Error('not listed: ' + r.text);
      // A wrong password is the node's refusal, in the API's form.
      const bad = curl(token, 'POST', env.base + '/api/v1/nodes',
        { ip: '127.0.0.1', port: Number(env.simPort), user: 'admin', pass: 'wrong' });
      if (bad.status !== 409 || bad.j.error !== 'conflict' || !bad.j.text) throw new Error(bad.status + ' ' + bad.text);
    }],
    ['the node comes up and its channels are listed with states and live addresses', async () => {
      await env.waitFor('the node up', () => curl(token, 'GET', env.base + '/api/v1/nodes').j.nodes
        .some((n) => n.guid === NVS_GUID && n.state === 'up'));
      const ch = await env.waitFor('the channel', () => {
        const r = curl(token, 'GET', env.base + '/api/v1/channels');
        const all = [];
        const walk = (l) => l.forEach((c) => { all.push(c); walk(c.children || []); });
        walk(r.j.channels);
        return all.find((c) => c.vdid === VDID && c.state === 'online');
      });
      if (ch.urls.rtsp !== `rtsp://127.0.0.1:${rtspPort}/${VDID}`) throw new Error('rtsp: ' + JSON.stringify(ch));
      if (ch.urls.websocket !== '/live/' + VDID || !ch.urls.hls) throw new Error('urls: ' + JSON.stringify(ch));
    }],
    ['the log tail reads as JSON lines', async () => {
      const r = curl(token, 'GET', env.base + '/api/v1/log?lines=50');
      if (r.status !== 200 || !Array.isArray(r.j.lines) || r.j.lines.length === 0 || r.j.lines.length > 50)
        throw new Error(r.status + ' ' + r.text.slice(0, 300));
      if (!r.j.lines.some((l) => l.text.includes('127.0.0.1:' + env.simPort))) throw new Error('no line of the add');
    }],
    ['users and groups are read and made through the API', async () => {
      let r = curl(token, 'POST', env.base + '/api/v1/groups',
        { op: 'add', name: 'NoSettings', note: 'api', rights: '00' + '1'.repeat(254) });
      if (r.status !== 200) throw new Error(r.status + ' ' + r.text);
      const group = r.j.groups.find((g) => g.name === 'NoSettings');
      r = curl(token, 'POST', env.base + '/api/v1/users',
        { op: 'add', name: LIMITED_USER, pass: LIMITED_PASSWORD, note: 'api', group: group.id });
      if (r.status !== 200) throw new Error(r.status + ' ' + r.text);
      r = curl(token, 'GET', env.base + '/api/v1/users');
      if (!r.j.users.some((u) => u.name === LIMITED_USER && u.group === group.id)) throw new Error(r.text);
      if (r.text.includes(LIMITED_PASSWORD)) throw new Error('a password was sent');
      // An unknown operation is the page's refusal, in the API's form.
      r = curl(token, 'POST', env.base + '/api/v1/users', { op: 'nope' });
      if (r.status !== 400 || !r.j.error || !r.j.text) throw new Error(r.status + ' ' + r.text);
    }],
    ['a token of a user without the node right gets 403 with the JSON error', async () => {
      const login = await fetch(env.base + '/api/login', { method: 'POST',
        headers: { 'X-Dozivo': '1', 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ user: LIMITED_USER, pass: LIMITED_PASSWORD }) });
      const me = await login.json();
      const cookie = login.headers.get('set-cookie').split(';')[0];
      const made = await fetch(env.base + '/api/tokens', { method: 'POST',
        headers: { Cookie: cookie, 'X-Dozivo': '1', 'X-CSRF-Token': me.csrf, 'Content-Type': 'application/x-www-form-urlencoded' },
        body: 'name=limited' });
      limitedToken = (await made.json()).token;
      const r = curl(limitedToken, 'GET', env.base + '/api/v1/nodes');
      if (r.status !== 403 || r.j.error !== 'right' || !r.j.text) throw new Error(r.status + ' ' + r.text);
      // What it may read, it reads.
      if (curl(limitedToken, 'GET', env.base + '/api/v1/channels').status !== 200) throw new Error('channels');
    }],
    ['a console session needs its CSRF token for an API change, a token does not', async () => {
      const r = await page.evaluate(async () => {
        const x = await fetch('/api/v1/nodes/4E565300000040008000000000000000', { method: 'DELETE',
          headers: { 'X-Dozivo': '1' } });
        return { status: x.status, j: await x.json() };
      });
      if (r.status !== 403 || r.j.error !== 'csrf') throw new Error(JSON.stringify(r));
      const listed = curl(token, 'GET', env.base + '/api/v1/nodes');
      if (!listed.j.nodes.some((n) => n.guid === NVS_GUID)) throw new Error('the node went');
    }],
    ['a revoked token gets 401', async () => {
      await page.locator('#tokenList tbody tr', { hasText: 'ci-script' }).click();
      await page.click('#tokenRevoke');
      await page.locator('#tokensMsg', { hasText: '令牌已撤销' }).waitFor();
      const r = curl(token, 'GET', env.base + '/api/v1/channels');
      if (r.status !== 401 || r.j.error !== 'token') throw new Error(r.status + ' ' + r.text);
    }],
    ['no token reaches the log file', async () => {
      // The log is written every 500 ms: the last line first, then the whole file.
      await env.waitFor('the revoke line', () => env.log().includes('API token "ci-script" (' + token.slice(0, 10) + '...) revoked'));
      await env.waitFor('the refusal line', () => env.log().includes('API token refused from 127.0.0.1'));
      const log = env.log();
      for (const t of [token, limitedToken]) if (!t || log.includes(t.slice(4))) throw new Error('token in the log');
    }],
  ]);
} catch (e) {
  console.log('FAIL setup: ' + (e && e.stack || e));
  failed = 1;
} finally {
  await browser.close().catch(() => {});
  await env.stop(failed > 0);
}
process.exit(failed > 0 ? 1 : 0);
