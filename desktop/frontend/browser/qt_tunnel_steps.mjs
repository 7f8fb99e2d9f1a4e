// Tunnel steps of the whole flow, inside the test bed's client namespace next to the real daemon:
// connect from the page, confirm with the daemon's status and a ping through the tunnel, read the peers,
// diagnostics and logs tabs, wheel to the end of every tab, disconnect. The daemon socket is
// /run/tavren.sock in this mount namespace.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { TABS, tabThrough, wheelToEnd } from './tab_scroll.mjs';

function daemonStatus() {
  const out = execFileSync('curl', ['-sS', '--max-time', '5', '--unix-socket', '/run/tavren.sock', 'http://localhost/status']);
  return JSON.parse(String(out));
}

function pings(target) {
  try {
    execFileSync('ping', ['-c', '1', '-W', '2', target], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function tunnelSteps(page, { outDir, pingTarget, step }) {
  const shot = (name) => page.screenshot(path.join(outDir, name + '.png'));

  // Upstream DNS of the bed instead of the public defaults.
  await page.clickSelector('[data-testid=tab-network]');
  await page.waitFor(`!!document.querySelector('[data-testid=input-primaryDns]')`);
  await page.fill('[data-testid=input-primaryDns]', pingTarget);
  await page.fill('[data-testid=input-secondaryDns]', '');
  await page.clickSelector('[data-testid=tab-connect]');

  await page.waitFor(`!!document.querySelector('[data-testid=connect-switch]')`);
  await page.waitFor(`!document.body.innerText.includes('安全网络核心服务就绪中...')`, 15000, 'the daemon online');
  await page.clickSelector('[data-testid=connect-switch]');
  await page.waitFor(`document.body.innerText.includes('已受零信任安全访问保护')`, 45000, 'the connected state');
  const status = daemonStatus();
  if (status.connected !== true) throw new Error('daemon status not connected: ' + JSON.stringify(status).slice(0, 200));
  let ok = false;
  for (let i = 0; i < 20 && !ok; i++) ok = pings(pingTarget) || (await sleep(500), false);
  if (!ok) throw new Error('no ping through the tunnel to ' + pingTarget);
  await sleep(1500);
  await shot('qt-03-connected');
  step('connected: the daemon reports it and ' + pingTarget + ' answers through the tunnel');

  await page.clickSelector('[data-testid=tab-peers]');
  const rttSeen = `[...document.querySelectorAll('[data-testid^=rtt-]')].some((e) => / ms$/.test(e.textContent))`;
  for (let i = 0; i < 30 && !(await page.eval(rttSeen)); i++) {
    if (i % 5 === 4) await page.click('刷新').catch(() => undefined);
    await sleep(1000);
  }
  await page.waitFor(rttSeen, 1000, 'a site with its RTT');
  await page.waitFor(`document.body.innerText.includes('连通')`, 5000, 'a reachable site');
  await shot('qt-04-peers');
  step('peers: ' + (await page.eval(`[...document.querySelectorAll('[data-testid^=rtt-]')].map((e) => e.textContent).join(', ')`)));

  await page.clickSelector('[data-testid=tab-diagnostics]');
  // The report, or the failure notice with the daemon's own answer (a daemon without the diagnostics
  // handler answers 501): either way the tab shows what the daemon said.
  const report = `!!document.querySelector('[data-testid=diag-banner]') && document.querySelectorAll('[data-testid=diag-item]').length > 0`;
  const failure = `document.body.innerText.split('\\n').find((t) => t.includes('诊断失败: ')) || ''`;
  await page.waitFor(`(${report}) || !!(${failure})`, 30000, 'the diagnostics report or its failure');
  await sleep(300);
  await shot('qt-05-diagnostics');
  if (await page.eval(report)) {
    step('diagnostics: ' + (await page.eval(`document.querySelectorAll('[data-testid=diag-item]').length`)) + ' items');
  } else {
    step('diagnostics: the daemon gave no report; shown: ' + (await page.eval(failure)));
  }

  await page.clickSelector('[data-testid=tab-logs]');
  await page.waitFor(`document.querySelectorAll('[data-testid=log-line]').length > 0`, 10000, 'daemon log lines');
  await sleep(500);
  await shot('qt-06-logs');
  step('logs: ' + (await page.eval(`document.querySelectorAll('[data-testid=log-line]').length`)) + ' lines');

  await page.clickSelector('[data-testid=tab-network]');
  await sleep(1500);
  await shot('qt-07-network');

  await tabTour(page, shot, step);

  await page.clickSelector('[data-testid=tab-connect]');
  await page.waitFor(`!!document.querySelector('[data-testid=connect-switch]')`);
  await page.clickSelector('[data-testid=connect-switch]');
  await page.waitFor(`document.body.innerText.includes('安全专网未连接')`, 20000, 'the disconnected state');
  let down = false;
  for (let i = 0; i < 20 && !down; i++) down = daemonStatus().connected !== true || (await sleep(500), false);
  if (!down) throw new Error('the daemon still reports a connection');
  await sleep(1000);
  await shot('qt-08-disconnected');
  step('disconnected: the daemon reports no connection');
}

// Every tab with the daemon's data, at the window's default size and at its minimum (the same page area
// less the 100 x 80 the window may shrink by): real wheel events bring each tab's end into view, and
// the focus walks down the network tab, with the header and the tab list in place. One screenshot per
// tab at each size.
async function tabTour(page, shot, step) {
  const own = await page.eval('({ width: innerWidth, height: innerHeight })');
  const sizes = [['default', null], ['minimum', { width: own.width - 100, height: own.height - 80 }]];
  try {
    for (const [size, viewport] of sizes) {
      await page.viewport(viewport);
      for (const name of TABS) {
        await page.clickSelector('[data-testid=tab-' + name + ']');
        await page.waitFor(`!!document.querySelector('[data-testid=pane-${name}]')`, 5000, 'the ' + name + ' pane');
        await sleep(name === 'diagnostics' ? 1500 : 500);
        await wheelToEnd(page, name, `real window, ${size}`);
        await shot(`qt-tab-${size}-${name}`);
      }
      const v = await page.eval('innerWidth + "x" + innerHeight');
      step(`${size} ${v}: the wheel reaches the end of every tab; the header and the tab list stay`);
    }
    await page.clickSelector('[data-testid=tab-network]');
    await sleep(500);
    await page.eval('document.activeElement && document.activeElement.blur(), true');  // Tab starts at the top
    const presses = await tabThrough(page, 'network', 'input-mtu', 'real window, minimum');
    step(`minimum: ${presses} Tab presses walk the network tab to its MTU box; the header stays`);
  } finally {
    await page.viewport(null);
  }
}
