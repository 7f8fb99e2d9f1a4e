import { serveDist, launchBrowser, runCases, assert, outDir } from './harness.mjs';
import path from 'node:path';

const site = await serveDist();
const browser = await launchBrowser();
const ok = await runCases([
  ['page loads with its title', async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(site.url);
    assert((await page.title()) === 'Tavren', 'title');
    await page.screenshot({ path: path.join(outDir, 'scaffold.png') });
    assert(errors.length === 0, errors.join('\n'));
    await page.close();
  }],
]);
await browser.close();
site.server.close();
process.exit(ok ? 0 : 1);
