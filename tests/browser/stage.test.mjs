// The second start-up stage's waiting panel in the system Chromium: with a
// node that answers logins but never its tree, the panel stays up (the
// waiting period is 60 s); "取消" runs the stage at once and the panel goes.
// With no node at all the page says the stage starts after a node is added.
// Usage: node stage.test.mjs BIN_DIR SCREENSHOT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { PASSWORD, launchBrowser, start, runChecks } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });

let failed = 1;
let browser = null;
let env = null;
try {
  browser = await launchBrowser();
  const context = browser.context;
  const page = context.pages()[0] || await context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  const login = async (base) => {
    await page.goto(base + '/');
    await page.locator('#loginForm').waitFor();
    await page.fill('#loginUser', '888888');
    await page.fill('#loginPass', PASSWORD);
    await page.click('#loginOk');
    await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
  };

  failed = await runChecks([
    ['the waiting panel shows while the tree never comes', async () => {
      env = await start(bin, { simArgs: ['--silent', 'after-login'] });
      await login(env.base);
      const panel = page.locator('#waitPanel');
      await panel.waitFor({ state: 'visible', timeout: 10000 });
      const text = await panel.innerText();
      if (!text.includes('正在获取服务端资源，请等待.......') || !text.includes('取消')) throw new Error('panel ' + text);
      if (env.log().includes('second start-up stage: ')) throw new Error('the stage ran already');
      await shot('stage-waiting');
    }],
    ['取消 runs the second stage now and the panel goes away', async () => {
      await page.click('#waitCancel');
      await env.waitFor('the stage line', () => env.log().includes('second start-up stage: waiting cancelled on the console'));
      await page.locator('#waitPanel').waitFor({ state: 'hidden', timeout: 10000 });
      if ((env.log().match(/second start-up stage: /g) || []).length !== 1) throw new Error('stage ran twice');
      await env.stop();
      env = null;
    }],
    ['with no node the page says the stage waits for one', async () => {
      if (env) await env.stop(true);
      env = await start(bin, { noNode: true });
      await login(env.base);
      await page.locator('#stageNote', { hasText: '添加节点并重启服务器后启动第二阶段' }).waitFor({ timeout: 10000 });
      if (await page.locator('#waitPanel').isVisible()) throw new Error('panel shown without a node');
      await shot('stage-no-node');
    }],
  ]);
} catch (e) {
  console.log('FAIL setup: ' + (e && e.stack || e));
  failed = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (env) await env.stop(failed > 0);
}
process.exit(failed > 0 ? 1 : 0);
