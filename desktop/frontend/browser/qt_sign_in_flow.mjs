// Whole sign-in flow in the real Tavren window (run under desktop/tests/run_under_xvfb.sh):
//   node --experimental-websocket qt_sign_in_flow.mjs <Tavren> <output-folder> [gateway-url [ping-target]]
// Without a gateway URL the loopback stand-in of the control server's web API is started here. The
// "system browser" is an xdg-open stand-in on PATH: it fetches the login page and hands the
// tavren://auth-callback redirect to a second `Tavren` launch, which passes it to the running window; the
// page completes the exchange and shows the signed-in frame. Screenshots go to the output folder.
// With a ping target (run inside the test bed's client namespace, qt_tunnel_flow.sh) the tunnel steps
// follow: connect, the daemon's status and a ping through the tunnel, the peers, diagnostics and logs
// tabs with the daemon's data, and disconnect.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startMockGateway } from './mock_gateway.mjs';
import { CdpPage, waitForPageTarget } from './cdp_client.mjs';
import { tunnelSteps } from './qt_tunnel_steps.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const [tavren, outDir, gatewayArg, pingTarget] = process.argv.slice(2);
if (!tavren || !outDir) {
  console.error('usage: qt_sign_in_flow.mjs <Tavren> <output-folder> [gateway-url]');
  process.exit(2);
}
fs.mkdirSync(outDir, { recursive: true });

let failed = false;
let skipped = false;
const step = (msg) => console.log('ok: ' + msg);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavren-signin-'));
let gateway = null;
let app = null;
let page = null;
try {
  let gatewayUrl = gatewayArg;
  if (!gatewayUrl) {
    gateway = await startMockGateway();
    gatewayUrl = gateway.url;
  }

  // The stand-in browser: follow the login page to its deep link and give it to a second Tavren.
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(path.resolve(here, '..', '..', 'tests', 'browser_standin.sh'), path.join(bin, 'xdg-open'));
  const browserLog = path.join(work, 'browser.log');

  const port = 9300 + Math.floor(Math.random() * 500);
  const log = fs.openSync(path.join(outDir, 'tavren.log'), 'w');
  app = spawn(tavren, [], {
    env: {
      ...process.env, PATH: bin + ':' + process.env.PATH, QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:' + port,
      TAVREN_BIN: tavren, TAVREN_BROWSER_LOG: browserLog,
    },
    stdio: ['ignore', log, log],
  });
  const target = await waitForPageTarget(port);
  page = await CdpPage.connect(target.webSocketDebuggerUrl);
  await page.waitFor(`!!document.querySelector('[data-testid=login-card]')`, 20000, 'the sign-in view');
  step('the sign-in view is shown in the Tavren window');
  // A build whose native core is still the placeholder answers every call with "not ready": nothing
  // beyond the window can be checked there.
  await new Promise((r) => setTimeout(r, 1000));
  if (fs.readFileSync(path.join(outDir, 'tavren.log'), 'utf8').includes('"message":"not ready"')) {
    skipped = true;
    throw new Error('this build\'s native core is a placeholder');
  }

  if (!(await page.eval(`!!document.querySelector('[data-testid=gateway-input]')`))) await page.click('修改网关');
  await page.fill('[data-testid=gateway-input]', gatewayUrl);
  await page.waitFor(`document.body.innerText.includes('接入网关: ' + ${JSON.stringify(gatewayUrl.replace(/^https?:\/\//, ''))})`);
  await page.screenshot(path.join(outDir, 'qt-01-login.png'));
  await page.click('前往登录授权');
  await page.waitFor(`document.body.innerText.includes('等待完成身份认证') || document.body.innerText.includes('正在建立安全身份会话') || !!document.querySelector('[data-testid=header-user]')`, 10000, 'the browser hand-off')
    .catch(async (err) => {
      throw new Error(err.message + '; page says: ' + (await page.eval(`document.body.innerText`)).replace(/\s+/g, ' ').slice(0, 300));
    });
  step('the login page went to the system browser');
  await page.waitFor(`!!document.querySelector('[data-testid=header-user]')`, 30000, 'the signed-in frame');
  await page.waitFor(`!!document.querySelector('[data-testid=connect-title]')`);
  step('signed in: ' + (await page.eval(`document.querySelector('[data-testid=header-user]').textContent`)));
  await new Promise((r) => setTimeout(r, 1500));
  await page.screenshot(path.join(outDir, 'qt-02-signed-in.png'));

  const opened = fs.readFileSync(browserLog, 'utf8').trim().split('\n').filter((l) => l.startsWith('open ')).map((l) => l.slice(5));
  if (opened.length !== 1 || !opened[0].startsWith(gatewayUrl + '/login?')) throw new Error('browser opened ' + opened);
  const stored = await page.eval(`JSON.parse(localStorage.getItem('tavren:desktop_auth') || 'null')`);
  if (!stored || !stored.token) throw new Error('no stored sign-in');
  // A request the application blocks is logged with its URL: the token in its query is masked.
  await page.eval(`(() => { const s = document.createElement('script');
    s.src = 'https://127.0.0.1:9/x.js?token=' + encodeURIComponent(${JSON.stringify(stored.token)}) + '&v=1';
    document.head.appendChild(s); return 1; })()`);
  const blocked = 'page request blocked: https://127.0.0.1:9/x.js?token=[REDACTED]&v=1';
  for (let i = 0; i < 50 && !fs.readFileSync(path.join(outDir, 'tavren.log'), 'utf8').includes(blocked); i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  const tavrenLog = fs.readFileSync(path.join(outDir, 'tavren.log'), 'utf8');
  if (!tavrenLog.includes(blocked)) throw new Error('no redacted line for the blocked request in the Tavren output');
  if (tavrenLog.includes(stored.token)) throw new Error('the token appears in the Tavren output');
  step('one browser round trip; the token is in no log');
  if (pingTarget) await tunnelSteps(page, { outDir, pingTarget, step });
} catch (err) {
  failed = !skipped;
  console.log((skipped ? 'SKIP: ' : 'FAIL: ') + (err && err.message ? err.message : err));
  if (page) await page.screenshot(path.join(outDir, 'qt-failure.png')).catch(() => undefined);
} finally {
  page?.close();
  if (app) {
    app.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 500));
  }
  gateway?.server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
if (skipped) process.exit(77);
const name = pingTarget ? 'qt tunnel flow' : 'qt sign-in';
console.log(failed ? name + ': 0 passed, 1 failed' : name + ': 1 passed, 0 failed');
process.exit(failed ? 1 : 0);
