// Browser tests of the built page: Debian's chromium at the window's default 920 x 640, a mock of the native
// runtime and a loopback stand-in for the control server's web API. Screenshots go to test-output/browser/.
import path from 'node:path';
import { serveDist, launchBrowser, runCases, assert, outDir } from './harness.mjs';
import { startMockGateway } from './mock_gateway.mjs';
import { NativeMock } from './mock_native.mjs';
import { signInCases } from './cases_sign_in.mjs';
import { tabCases } from './cases_tabs.mjs';
import { scrollCases } from './cases_scroll.mjs';
import { logsCases } from './cases_logs.mjs';
import { lookCases } from './cases_look.mjs';

const site = await serveDist();
const browser = await launchBrowser();

// A fresh page with its own mocks; `seed` runs before any page script (local storage, etc.).
export async function openPage({ seed, hash = '', signedIn = false, config = {} } = {}) {
  const gateway = await startMockGateway();
  if (signedIn) {
    gateway.state.tokens.add('tok-seeded-session');
    seed = ([g, cfg]) => {
      localStorage.setItem('tavren:desktop_config', JSON.stringify({ serverUrl: g, ...cfg }));
      localStorage.setItem('tavren:desktop_auth', JSON.stringify({
        token: 'tok-seeded-session', tokenExpiresAt: Date.now() + 3600e3,
        user: { id: 'u1', username: 'alice', fullname: 'Alice 王', email: 'alice@acme.test' },
      }));
    };
  }
  const page = await browser.context.newPage();
  const errors = [];
  const consoleLines = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => consoleLines.push(m.text()));
  const native = new NativeMock(page);
  await native.install();
  if (seed) await page.addInitScript(seed, [gateway.url, config]);
  await page.goto(site.url + hash);
  native.startPolling();
  return {
    page, native, gateway, errors, consoleLines,
    shot: (name) => page.screenshot({ path: path.join(outDir, name + '.png') }),
    async close() {
      native.stop();
      await page.evaluate(() => localStorage.clear()).catch(() => undefined);
      await page.close();
      gateway.server.close();
    },
  };
}

const ctx = { openPage, assert };
const only = process.env.BROWSER_CASES;  // a substring of case names, to run a few while working on them
const all = [...signInCases(ctx), ...tabCases(ctx), ...scrollCases(ctx), ...logsCases(ctx), ...lookCases(ctx)];
const ok = await runCases(only ? all.filter(([name]) => name.includes(only)) : all);
await browser.close();
site.server.close();
process.exit(ok ? 0 : 1);
