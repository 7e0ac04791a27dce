// The users, areas and maps pages in the system Chromium: a right removed
// from a group in the rights tree makes the server refuse a user of that
// group (403, nothing stored); a new cell gets the key VDCell assigns and
// its channel rows; a channel rename lands in VDDevPort and the camera tree;
// a map saved with two symbols writes N.dat's exact lines; bad map names
// are refused.
// Usage: node admin.test.mjs BIN_DIR SCREENSHOT_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PASSWORD, LIMITED_USER, LIMITED_PASSWORD, launchBrowser, start, runChecks, pageApi } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });

// Rows of a query, texts decoded from GBK.
function sql(run, query) {
  const out = execFileSync('python3', ['-c',
    'import sqlite3,sys,json; c=sqlite3.connect(sys.argv[1]); c.text_factory=bytes; ' +
    'd=lambda v: v.decode("gbk") if isinstance(v, bytes) else v; ' +
    'print(json.dumps([[d(x) for x in r] for r in c.execute(sys.argv[2])]))',
    path.join(run, 'DozivoDb.dat'), query], { encoding: 'utf8' });
  return JSON.parse(out);
}

const env = await start(bin, { limitedUser: true });
const mapDir = path.join(env.run, 'DozivoToPu');
let failed = 1;
let browser = null;
try {
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  page.on('dialog', (d) => d.accept());
  page.on('pageerror', (e) => console.log('page error: ' + e.message));
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  const login = async (user, pass) => {
    if (await page.locator('#main').isVisible()) {
      await page.click('#logout');
      await page.locator('#login').waitFor({ state: 'visible' });
    } else {
      await page.goto(env.base + '/');
    }
    await page.locator('#loginForm').waitFor();
    await page.fill('#loginUser', user);
    await page.fill('#loginPass', pass);
    await page.click('#loginOk');
    await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
  };
  // A request from the page with its session and CSRF token.
  const api = (method, url, form) => pageApi(page, method, url, form);
  const groupRow = (name) => page.locator('#groupList tbody tr', { hasText: name });
  let chanKeys = [];

  failed = await runChecks([
    ['the users page shows groups, users and the rights tree, no password', async () => {
      await login('888888', PASSWORD);
      await page.click('#toolUsers');
      await groupRow('NoSettings').waitFor({ timeout: 10000 });
      const first = await page.locator('#userList tbody tr').first().innerText();
      if (!first.includes('888888') || !first.includes('admin')) throw new Error('first user ' + first);
      await page.locator('#rightsTree label', { hasText: '用户组管理' }).waitFor();
      const r = await api('GET', '/api/users');
      if (r.status !== 200 || r.text.includes(PASSWORD) || r.text.includes(LIMITED_PASSWORD) || r.text.includes('pass'))
        throw new Error('list ' + r.status + ' ' + r.text.slice(0, 200));
      // The first group's rights cannot be changed.
      await groupRow('Admin').click();
      if (!(await page.locator('#rightsTree input').first().isDisabled())) throw new Error('first group editable');
      await page.fill('#userName', '');
      await page.click('#userAdd');
      await page.locator('#usersMsg', { hasText: '请输入用户名' }).waitFor();
    }],
    ['a right removed in the tree and a new user of that group: the server refuses them', async () => {
      // A session of that group opened before the change.
      const h = { 'X-Dozivo': '1', Origin: env.base, 'Content-Type': 'application/x-www-form-urlencoded' };
      const lr = await fetch(env.base + '/api/login', { method: 'POST', headers: h,
        body: new URLSearchParams({ user: LIMITED_USER, pass: LIMITED_PASSWORD }).toString() });
      const open = { ...h, Cookie: lr.headers.get('set-cookie').split(';')[0], 'X-CSRF-Token': (await lr.json()).csrf };
      await groupRow('NoSettings').click();
      const box = page.locator('#rightsTree input[data-right="60"]');  // 电子地图 / 修改
      if (!(await box.isChecked())) throw new Error('right not granted before');
      await box.uncheck();
      await page.click('#groupSave');
      await page.locator('#usersMsg', { hasText: '已保存。' }).waitFor({ timeout: 10000 });
      const rights = sql(env.run, 'select fname, fright from VDUserGroup').find((r) => r[0] === 'NoSettings')[1];
      if (rights[60] !== '0' || rights[61] !== '1' || rights.length !== 256) throw new Error('rights ' + rights);
      await page.fill('#userName', '测试员');
      await page.fill('#userPass', 'new-user-pw');
      await page.fill('#userNote', '');
      await page.selectOption('#userGroup', { label: 'NoSettings' });
      await page.click('#userAdd');
      await page.click('#userSave');
      // Saved rows lose their pending mark.
      await page.locator('#userList td', { hasText: /^测试员$/ }).waitFor({ timeout: 10000 });
      const u = sql(env.run, 'select fname, fNote, fpass from VDUser').filter((r) => r[0] === '测试员');
      if (u.length !== 1 || u[0][1] !== '无' || u[0][2].includes('new-user-pw')) throw new Error('user ' + JSON.stringify(u));
      await shot('users');
      for (const [user, pass] of [['测试员', 'new-user-pw'], [LIMITED_USER, LIMITED_PASSWORD]]) {
        await login(user, pass);
        const r = await api('POST', '/api/maps', { op: 'add', name: 'refused' });
        if (r.status !== 403 || !r.text.includes('“电子地图 - 修改”')) throw new Error(user + ': ' + r.status + ' ' + r.text);
      }
      const early = await fetch(env.base + '/api/maps', { method: 'POST', headers: open, body: 'op=add&name=early' });
      if (early.status !== 403) throw new Error('session opened before the change: ' + early.status);
      if (sql(env.run, 'select count(*) from VDMaps')[0][0] !== 0) throw new Error('a map was stored');
    }],
    ['a new cell gets the VDCell key and its channel rows', async () => {
      await login('888888', PASSWORD);
      await page.click('#toolAreas');
      await page.waitForFunction(() => document.querySelectorAll('#chanTree option').length >= 4, null, { timeout: 20000 });
      await page.locator('#areasNote', { hasText: 'SIP目录随即更新' }).waitFor();
      await page.click('#cellAdd');
      await page.locator('#areasMsg', { hasText: '群组名称不能为空。' }).waitFor();
      const bad = await api('POST', '/api/cells', { op: 'add', id: '0', name: ' ', cams: '' });
      if (bad.status !== 400 || !bad.text.includes('群组名称不能为空。')) throw new Error('empty name ' + bad.text);
      chanKeys = await page.$$eval('#chanTree option', (os) => os.map((o) => o.value));
      const expect = sql(env.run, 'select coalesce(max(fId), 0) + 1 from VDCell')[0][0];
      await page.fill('#cellName', '东区');
      await page.selectOption('#chanTree', [chanKeys[0], chanKeys[2]]);
      await page.click('#camIn');
      await page.click('#cellAdd');
      await page.locator('#areasMsg', { hasText: '已保存' }).waitFor({ timeout: 10000 });
      const cell = sql(env.run, 'select fId, fparentid, fCellID from VDCell').filter((r) => r[2] === '东区');
      if (cell.length !== 1 || cell[0][0] !== expect || cell[0][1] !== 0) throw new Error('cell ' + JSON.stringify(cell) + ' expected key ' + expect);
      const cams = sql(env.run, `select fCellID, fguid, fport from VDCellCam order by fport`);
      const want = [chanKeys[0], chanKeys[2]].map((k) => k.split(':')).map(([, p]) => Number(p));
      if (cams.length !== 2 || cams.some((c) => c[0] !== expect) || cams.map((c) => c[2]).join() !== want.join())
        throw new Error('cams ' + JSON.stringify(cams));
      // Editing: one channel out, the cell renamed.
      await page.selectOption('#cellCams', [chanKeys[0]]);
      await page.click('#camOut');
      await page.fill('#cellName', '东区一');
      await page.click('#cellApply');
      await page.locator('#cellTree span', { hasText: '东区一' }).waitFor({ timeout: 10000 });
      const after = sql(env.run, `select fCellID, fport from VDCellCam`);
      if (after.length !== 1 || after[0][0] !== expect) throw new Error('after edit ' + JSON.stringify(after));
      await shot('areas');
    }],
    ['a channel rename is stored and shown in the camera tree', async () => {
      await page.selectOption('#chanTree', [chanKeys[1]]);
      await page.fill('#chanName', '大门入口');
      await page.click('#chanRename');
      await page.locator('#areasMsg', { hasText: '已保存。' }).waitFor({ timeout: 10000 });
      const row = sql(env.run, 'select fname, port from VDDevPort');
      if (row.length !== 1 || row[0][0] !== '大门入口' || row[0][1] !== Number(chanKeys[1].split(':')[1]))
        throw new Error('VDDevPort ' + JSON.stringify(row));
      await page.locator('#cam td', { hasText: '大门入口' }).waitFor({ timeout: 10000 });
    }],
    ['bad map names are refused and store nothing', async () => {
      for (const name of ['../DozivoDb', 'a/b', '..', '.hidden', 'x\\y', 'c:d', '', 'tab\there', '长'.repeat(26)]) {
        const r = await api('POST', '/api/maps', { op: 'add', name });
        if (r.status !== 400) throw new Error(JSON.stringify(name) + ': ' + r.status);
      }
      const r = await api('GET', '/api/maps/open?name=' + encodeURIComponent('../DozivoDb'));
      if (r.status !== 400) throw new Error('open ' + r.status);
      if (sql(env.run, 'select count(*) from VDMaps')[0][0] !== 0) throw new Error('stored');
    }],
    ['a map saved with two symbols writes the exact channel lines', async () => {
      await page.click('#toolMap');
      await page.fill('#mapNameInput', '一楼');
      await page.click('#mapAdd');
      await page.locator('#mapList option', { hasText: '一楼' }).waitFor({ timeout: 10000 });
      // A picture first: a PNG is taken, anything else refused.
      const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
        '1f15c4890000000d49444154789c6360f8cf00000301010018dd8db00000000049454e44ae426082', 'hex');
      fs.writeFileSync(path.join(env.run, 'bg.png'), png);
      fs.writeFileSync(path.join(env.run, 'bg.txt'), 'not a picture');
      await page.setInputFiles('#mapBgFile', path.join(env.run, 'bg.txt'));
      await page.click('#mapBg');
      await page.locator('#mapMsg', { hasText: 'JPEG或PNG' }).waitFor({ timeout: 10000 });
      await page.setInputFiles('#mapBgFile', path.join(env.run, 'bg.png'));
      await page.click('#mapBg');
      await page.locator('#mapMsg', { hasText: '背景图已保存。' }).waitFor({ timeout: 10000 });
      if (!fs.readFileSync(path.join(mapDir, '一楼.jpg')).equals(png)) throw new Error('picture');
      await page.click('#mapEdit');
      await page.waitForFunction(() => document.querySelectorAll('#mapChans option').length >= 4, null, { timeout: 10000 });
      const keys = await page.$$eval('#mapChans option', (os) => os.map((o) => o.value));
      for (const [k, x, y] of [[keys[3], 100, 60], [keys[0], 300, 200]]) {
        await page.selectOption('#mapChans', k);
        await page.click('#mapCanvas', { position: { x, y } });
      }
      await page.waitForFunction(() => document.querySelectorAll('#mapCanvas .sym').length === 2, null, { timeout: 5000 });
      await page.click('#mapSave');
      await page.locator('#mapMsg', { hasText: '拓扑图已保存。' }).waitFor({ timeout: 10000 })
        .catch(async (e) => { throw new Error(e.message + ' / ' + await page.locator('#mapMsg').innerText()); });
      const line = (k) => { const [g, p] = k.split(':'); return g.toUpperCase() + String(p).padStart(6, ' '); };
      const dat = fs.readFileSync(path.join(mapDir, '一楼.dat'), 'latin1');
      if (dat !== line(keys[3]) + '\r\n' + line(keys[0]) + '\r\n') throw new Error('N.dat ' + JSON.stringify(dat));
      const pf = JSON.parse(fs.readFileSync(path.join(mapDir, '一楼.pf'), 'utf8'));
      if (pf.symbols.length !== 2 || Math.abs(pf.symbols[0].x - 100) > 2 || Math.abs(pf.symbols[1].y - 200) > 2) throw new Error('pf ' + JSON.stringify(pf));
      await shot('map');
    }],
    ['a renamed map takes its files along; a diagram without its lines is reported', async () => {
      await page.click('#mapEdit');
      await page.fill('#mapNameInput', '二楼');
      await page.click('#mapRename');
      await page.locator('#mapList option', { hasText: '二楼' }).waitFor({ timeout: 10000 });
      for (const ext of ['.jpg', '.pf', '.dat']) {
        if (!fs.existsSync(path.join(mapDir, '二楼' + ext))) throw new Error('missing 二楼' + ext);
        if (fs.existsSync(path.join(mapDir, '一楼' + ext))) throw new Error('left 一楼' + ext);
      }
      if (sql(env.run, 'select fname from VDMaps').map((r) => r[0]).join() !== '二楼') throw new Error('VDMaps');
      await page.waitForFunction(() => document.querySelectorAll('#mapCanvas .sym').length === 2, null, { timeout: 5000 });
      fs.rmSync(path.join(mapDir, '二楼.dat'));
      await page.selectOption('#mapList', '二楼');
      await page.locator('#mapMsg', { hasText: '拓扑图信息不全或丢失，请重新编辑拓扑图.' }).waitFor({ timeout: 10000 });
      await page.click('#mapDel');
      await page.waitForFunction(() => document.querySelectorAll('#mapList option').length === 0, null, { timeout: 10000 });
      if (fs.readdirSync(mapDir).length !== 0) throw new Error('files left: ' + fs.readdirSync(mapDir));
    }],
  ]);
} finally {
  if (browser) await browser.close();
  await env.stop(failed > 0);
}
console.log(failed ? `${failed} check(s) failed` : 'all checks passed');
process.exit(failed ? 1 : 0);
