// The "联动" tab in the system Chromium: the linkage server's state
// (listening address, allowed peers) and the command a control room just
// sent, as dozivo-linkage sends it.
// Usage: node linkage.test.mjs BIN_DIR SCREENSHOT_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PASSWORD, freePort, launchBrowser, start, runChecks, loginPage } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });

let failed = 1;
let env = null;
let browser = null;
try {
  const listenPort = await freePort();
  env = await start(bin, { listenPort });
  await env.waitFor('the linkage server', () => env.log().includes('linkage server listening on 127.0.0.1:' + listenPort));
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();

  failed = await runChecks([
    ['a command sent with dozivo-linkage is answered and shown with the server state', async () => {
      const answer = execFileSync(path.join(bin, 'dozivo-linkage'), ['--port', String(listenPort),
        '<Control><Variable>GetCCTVInfo</Variable><Monitor>-1</Monitor></Control>'], { encoding: 'utf8' });
      if (!answer.startsWith('<Action>\r\n<Request>\r\n<Variable>GetCCTVInfo</Variable>')) throw new Error('answer ' + answer);
      await loginPage(page, env.base, '888888', PASSWORD);
      await page.click('#tabs button[data-tab="linkage"]');
      await page.locator('#linkageState', { hasText: '正在监听 127.0.0.1:' + listenPort }).waitFor({ timeout: 10000 });
      await page.locator('#linkageSettings', { hasText: '127.0.0.0/8' }).waitFor({ timeout: 10000 });
      await page.locator('#linkageLast', { hasText: 'GetCCTVInfo' }).waitFor({ timeout: 10000 });
      await page.screenshot({ path: path.join(shots, 'linkage.png'), fullPage: true });
    }],
  ]);
} catch (e) {
  console.log('FAIL setup: ' + (e && e.stack || e));
} finally {
  if (browser) await browser.close();
  if (env) await env.stop(failed !== 0);
}
process.exit(failed ? 1 : 0);
