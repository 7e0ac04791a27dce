// The system settings pages in the system Chromium, on a server that came up
// without a node: the system page round trip (the stored settings row and
// the "next start" note), the node page's login test against the simulator
// (wrong and right password), an add refused before a good test, the add
// itself, "启动服务" running the second stage, "应用" changing the running
// login, delete, and the decoder page's address range.
// Usage: node settings-pages.test.mjs BIN_DIR SCREENSHOT_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PASSWORD, launchBrowser, start, runChecks, pageApi } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const SIM_GUID = '4E565300000040008000000000000000';  // the simulator's default

// Rows of a table, text columns decoded from GBK.
function rows(run, sql) {
  const out = execFileSync('python3', ['-c',
    'import sqlite3,sys,json; c=sqlite3.connect(sys.argv[1]); c.text_factory=bytes; ' +
    'print(json.dumps([[v.decode("gbk") if isinstance(v, bytes) else v for v in r] for r in c.execute(sys.argv[2])]))',
    path.join(run, 'DozivoDb.dat'), sql], { encoding: 'utf8' });
  return JSON.parse(out);
}
const vddev = (run) => rows(run, 'select name, ip, port, user, pass, devtype, guid, vdWallID, vdwndID, vdsubwndID from VDDev order by Id');

// The simulator answers logins and login tests but never sends its tree, so
// the second stage waits for "启动服务" rather than for a loaded tree.
const env = await start(bin, { noNode: true, simArgs: ['--silent', 'after-login'] });
let failed = 1;
let browser = null;
try {
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  const api = (method, url, body) => pageApi(page, method, url, body);
  const msg = (id, text) => page.locator('#' + id, { hasText: text }).waitFor({ timeout: 15000 });
  const nodeForm = async (user, pass) => {
    await page.fill('#nodeIp', '127.0.0.1');
    await page.fill('#nodePort', String(env.simPort));
    await page.fill('#nodeUser', user);
    await page.fill('#nodePass', pass);
  };

  failed = await runChecks([
    ['the system page stores the settings row and says it takes effect at the next start', async () => {
      await page.goto(env.base + '/');
      await page.fill('#loginPass', PASSWORD);
      await page.click('#loginOk');
      await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
      await page.click('#toolSettings');
      await page.locator('#sysPage', { hasText: '在服务器下次启动时生效' }).waitFor({ timeout: 10000 });
      await page.waitForFunction(() => document.getElementById('sysServerPort').value !== '');
      // RTSP reachable from other hosts without credentials (RtspAuth=0, no bind address): the page warns.
      await page.locator('#sysRtspNotice', { hasText: 'RtspAuth=1' }).waitFor({ state: 'visible', timeout: 10000 });
      // The SIP-id walks: 更新SIPID, then 检查SIPID counts the cameras it
      // stored without a SIP id.
      await page.click('#sipIdUpdate');
      await msg('sysMsg', '更新完成');
      await page.click('#sipIdCheck');
      await msg('sysMsg', '检查完成，请到表中CHECKVDIDTOSIPID中查看--查找不到SIPID设备数：');
      const shown = Number((await page.textContent('#sysMsg')).match(/设备数：(\d+)/)[1]);
      const [[missing]] = rows(env.run, "select count(*) from CHECKVDIDTOSIPID where ifnull(SIPID,'') = ''");
      if (shown !== missing) throw new Error(`检查SIPID shows ${shown}, the table holds ${missing} without a SIP id`);
      await page.fill('#sysName', '测试中心');
      await page.check('#sysWebEnable');
      await page.fill('#sysWebPort', '8081');
      await page.fill('#sysServerPort', '16699');
      await page.click('#sysApply');
      await msg('sysMsg', '设置已保存，下次启动时生效。');
      const [row] = rows(env.run, 'select fcapdir, fRealNum, fPlayNum, fserverport from SysTb');
      if (JSON.stringify(row) !== JSON.stringify(['测试中心', 1, 8081, 16699])) throw new Error('SysTb ' + JSON.stringify(row));
      await shot('settings-system');
    }],
    ['out-of-range values are refused by the server and change nothing', async () => {
      const before = JSON.stringify(rows(env.run, 'select * from SysTb'));
      const base = 'natBuf=1&serverPort=16699&webPort=8081&rtspPort=554&name=x';
      for (const [body, text] of [[base.replace('webPort=8081', 'webPort=65536'), 'WEB服务端口不正确'],
        [base.replace('name=x', 'name=' + encodeURIComponent('一二三四五六七八九十一二三四五六七')), '服务器名称过长']]) {
        const r = await api('POST', '/api/settings/system', body);
        if (r.status !== 400 || !r.text.includes(text)) throw new Error(r.status + ' ' + r.text);
      }
      if (JSON.stringify(rows(env.run, 'select * from SysTb')) !== before) throw new Error('SysTb changed');
    }],
    ['adding a node before its login test is refused and stores nothing', async () => {
      await page.click('#settingsNav button[data-page="nodePage"]');
      await nodeForm('admin', 'admin');
      await page.click('#nodeAdd');
      await msg('nodeMsg', '请先获取服务器参数,检测设置正确才添加。');
      if (vddev(env.run).length !== 0) throw new Error('stored');
    }],
    ['获取参数 with a wrong password fails and the add stays refused', async () => {
      await nodeForm('admin', 'wrong');
      await page.click('#nodeTest');
      await msg('nodeMsg', '获取失败.请检查用户名及密码.');
      await shot('settings-node-test-refused');
      await page.click('#nodeAdd');
      await msg('nodeMsg', '请先获取服务器参数,检测设置正确才添加。');
      if (vddev(env.run).length !== 0) throw new Error('stored');
    }],
    ['获取参数 with the right password takes over the name and kind; the add stores the server\'s GUID', async () => {
      await nodeForm('admin', 'admin');
      await page.click('#nodeTest');
      await msg('nodeMsg', '获取服务器参数成功.');
      if (await page.inputValue('#nodeName') !== 'browser-nvs' || await page.inputValue('#nodeType') !== 'VDNvs')
        throw new Error('taken over: ' + await page.inputValue('#nodeName') + ' ' + await page.inputValue('#nodeType'));
      // Another password than the tested one is not the tested node.
      await page.fill('#nodePass', 'admin2');
      await page.click('#nodeAdd');
      await msg('nodeMsg', '请先获取服务器参数');
      await page.fill('#nodePass', 'admin');
      await page.click('#nodeAdd');
      await msg('nodeMsg', '节点已添加。点击“启动服务”启动服务。');
      const all = vddev(env.run);
      if (all.length !== 1) throw new Error('VDDev ' + JSON.stringify(all));
      const [name, ip, port, user, pass, devtype, guid] = all[0];
      if (name !== 'browser-nvs' || ip !== '127.0.0.1' || port !== env.simPort * 1 || user !== 'admin' ||
          pass !== 'admin' || devtype !== 0 || guid.replace(/[^0-9A-F]/gi, '').toUpperCase() !== SIM_GUID)
        throw new Error('row ' + JSON.stringify(all[0]));
      await page.locator('#nodeList td', { hasText: 'browser-nvs' }).waitFor();
      await shot('settings-node-added');
    }],
    ['启动服务 runs the second stage: the new node is logged in and the client service starts', async () => {
      await env.waitFor('the login of the new node', () => env.log().includes('logged in as node'));
      await page.locator('#servicesStart').waitFor({ state: 'visible', timeout: 10000 });
      await page.click('#servicesStart');
      await page.locator('#stageNote').waitFor({ state: 'hidden', timeout: 15000 });
      await env.waitFor('the stage in the log', () => env.log().includes('second start-up stage: services started on the console'));
      await env.waitFor('the client service', () => env.log().includes('start: client listener'));
      const again = await api('POST', '/api/services/start');
      if (again.status !== 409) throw new Error('second start ' + again.status);
    }],
    ['应用 changes the row and the running login: a wrong password is refused, the right one logs in again', async () => {
      const simLog = () => fs.readFileSync(path.join(env.run, 'sim-log.txt'), 'utf8');
      const count = (text, what) => text.split(what).length - 1;
      const refused0 = count(simLog(), 'login user "admin" refused');
      const logins0 = count(env.log(), 'logged in as node');
      await page.locator('#nodeList td', { hasText: 'browser-nvs' }).click();
      await page.fill('#nodePass', 'stale-pw');
      await page.click('#nodeApply');
      await msg('nodeMsg', '节点已修改并已重新登录。');
      if (vddev(env.run)[0][4] !== 'stale-pw') throw new Error('row ' + JSON.stringify(vddev(env.run)[0]));
      await env.waitFor('the refused login', () => count(simLog(), 'login user "admin" refused') > refused0);
      await page.locator('#nodeList td', { hasText: 'browser-nvs' }).click();
      await page.fill('#nodePass', 'admin');
      await page.click('#nodeApply');
      await msg('nodeMsg', '节点已修改并已重新登录。');
      await env.waitFor('the new login', () => count(env.log(), 'logged in as node') > logins0);
    }],
    ['清除数据库目录 clears the stored device tree of the chosen node', async () => {
      const guid = vddev(env.run)[0][6];
      execFileSync('python3', ['-c', 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); ' +
        'c.execute("insert into VDNvsInfo(fname,fguid) values(?,?)", ("stored", sys.argv[2])); ' +
        'c.execute("insert into VDNatDevInfo(Nvsguid) values(?)", (sys.argv[2],)); c.commit()',
      path.join(env.run, 'DozivoDb.dat'), guid]);
      const stored = () => rows(env.run, 'select (select count(*) from VDNvsInfo) + (select count(*) from VDNatDevInfo)')[0][0];
      if (stored() !== 2) throw new Error('fixture not stored');
      await page.locator('#nodeList td', { hasText: 'browser-nvs' }).click();
      await page.click('#nodeClear');
      await msg('nodeMsg', '已清除数据库目录');
      if (stored() !== 0) throw new Error('stored tree left: ' + stored());
    }],
    ['a node chosen in the list is deleted by its GUID: row, running node and console rows', async () => {
      await page.locator('#cam td', { hasText: 'browser-nvs' }).waitFor({ timeout: 10000 });
      await page.locator('#nodeList td', { hasText: 'browser-nvs' }).click();
      await page.click('#nodeDelete');
      await msg('nodeMsg', '节点已删除。');
      if (vddev(env.run).length !== 0) throw new Error('row left');
      if (await page.locator('#nodeList td', { hasText: 'browser-nvs' }).count() !== 0) throw new Error('list row left');
      await page.locator('#cam td', { hasText: 'browser-nvs' }).waitFor({ state: 'detached', timeout: 10000 });
      await env.waitFor('the node out of service', () => env.log().includes('taken out of service'));
      // Never connected again (reconnects are tried every second here).
      const simLog = () => fs.readFileSync(path.join(env.run, 'sim-log.txt'), 'utf8');
      const logins = simLog().split('received cmd 49').length;
      await new Promise((r) => setTimeout(r, 2500));
      if (simLog().split('received cmd 49').length !== logins) throw new Error('the deleted node logged in again');
      await shot('settings-node-deleted');
    }],
    ['the decoder page adds one decoder per address of a range and checks the range', async () => {
      await page.click('#settingsNav button[data-page="decPage"]');
      await page.click('#decAdd');
      await msg('decMsg', '解码服务器IP不能为空.');
      await page.fill('#decIp', '10.0.0.10');
      await page.fill('#decLast', '10');
      await page.fill('#decName', 'wall');
      await page.click('#decAdd');
      await msg('decMsg', '设备地址段设置不对。');
      await page.fill('#decLast', '12');
      await page.selectOption('#decType', '2');
      await page.fill('#decWall', '3');
      await page.fill('#decWnd', '4');
      await page.fill('#decSubwnd', '1');
      await page.click('#decAdd');
      await msg('decMsg', '下次启动时生效');
      const decs = vddev(env.run).map((r) => [r[0], r[1], r[2], r[5], r[7], r[8], r[9]]);
      const want = [10, 11, 12].map((n) => ['10.0.0.' + n, '10.0.0.' + n, 16688, 102, 3, 4, 1]);
      if (JSON.stringify(decs) !== JSON.stringify(want)) throw new Error('decoders ' + JSON.stringify(decs));
      await page.locator('#decList td', { hasText: '10.0.0.12' }).first().waitFor();
      await shot('settings-decoders');
    }],
  ]);
} finally {
  if (browser) await browser.close();
  await env.stop(failed > 0);
}
console.log(failed ? `${failed} check(s) failed` : 'all checks passed');
process.exit(failed ? 1 : 0);
