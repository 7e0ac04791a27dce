// The console's alarm tabs in the system Chromium: the simulator's alarm host
// with its inputs and outputs, and their state changes arriving without a
// reload (an input triggered, an output switched on).
// Usage: node alarm.test.mjs BIN_DIR SCREENSHOT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { PASSWORD, launchBrowser, start, runChecks } from './harness.mjs';

const [bin, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });

const env = await start(bin, { simArgs: ['--alarm-hosts', '1', '--inputs', '3', '--outputs', '2'] });
let failed = 1;
let browser = null;
try {
  browser = await launchBrowser();
  const page = browser.context.pages()[0] || await browser.context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
  // Waits until the row named `row` of tree `tree` shows state `text`.
  const stateIs = (tree, row, text) => page.waitForFunction(([t, r, s]) => {
    for (const tr of document.querySelectorAll('#' + t + ' tbody tr'))
      if (tr.cells[0].textContent === r) return tr.cells[1].textContent === s;
    return false;
  }, [tree, row, text], { timeout: 10000 });

  failed = await runChecks([
    ['login', async () => {
      await page.goto(env.base + '/');
      await page.fill('#loginUser', '888888');
      await page.fill('#loginPass', PASSWORD);
      await page.click('#loginOk');
      await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
    }],
    ['the input tab lists the inputs and shows a triggered input live', async () => {
      await page.evaluate(() => { window.__sameDocument = true; });
      await page.click('#tabs button[data-tab="in"]');
      await stateIs('in', 'input 2', '布防开启');
      env.simCommand('input 0 1 16 1');
      await stateIs('in', 'input 2', '报警触发');
      env.simCommand('input 0 1 18');
      await stateIs('in', 'input 2', '布防关闭');
      await shot('alarm-inputs');
    }],
    ['the output tab shows an output switched on live', async () => {
      await page.click('#tabs button[data-tab="out"]');
      await stateIs('out', 'output 1', '正常');
      env.simCommand('output 0 0 19');
      await stateIs('out', 'output 1', '正在输出');
      if (!(await page.evaluate(() => window.__sameDocument === true))) throw new Error('the page was reloaded');
      await shot('alarm-outputs');
    }],
  ]);
} finally {
  if (browser) await browser.close();
  await env.stop(failed > 0);
}
console.log(failed ? `${failed} check(s) failed` : 'all checks passed');
process.exit(failed ? 1 : 0);
