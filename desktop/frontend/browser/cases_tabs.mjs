// Every tab of the signed-in frame at 920 x 640, connect and disconnect, settings sent with the next connect.
import { DIAGNOSTICS } from './mock_native.mjs';

const tab = (page, name) => page.getByTestId('tab-' + name).click();

export function tabCases({ openPage, assert }) {
  return [
    ['connect, walk every tab, disconnect', async () => {
      const t = await openPage({ signedIn: true });
      try {
        const { page, native } = t;
        native.logs = [
          { id: 1, timestamp: '2026-12-17T12:03:01.000Z', level: 'info', message: 'Tunnel engine started' },
          { id: 2, timestamp: '2026-12-17T12:03:02.000Z', level: 'warn', message: 'Relay 203.0.113.5 slow: <b>420 ms</b>' },
          { id: 3, timestamp: '2026-12-17T12:03:03.000Z', level: 'error', message: 'DNS upstream timeout\nretrying' },
        ];
        native.diagnostics = DIAGNOSTICS;
        await page.getByTestId('connect-title').waitFor();
        await page.getByText('安全专网未连接').waitFor();
        await t.shot('10-connect-disconnected');
        await page.getByTestId('connect-switch').click();
        await page.getByText('已受零信任安全访问保护').waitFor({ timeout: 10000 });
        await page.getByTestId('address-chip').getByText('100.90.0.8').waitFor();
        await page.waitForTimeout(2200);
        await t.shot('11-connect-connected');
        const [opts] = native.callsOf('StartTunnel')[0];
        assert(opts.userToken === 'tok-seeded-session' && opts.id === 'alice' && opts.mtu === 1420, 'connect options');
        assert(JSON.stringify(opts.matchDomains) === JSON.stringify(['corp.acme.test', 'svc.acme.test']), 'match domains from the profile');
        const stored = await page.evaluate(() => localStorage.getItem('tavren:last_connect_options'));
        assert(!stored.includes('tok-seeded-session'), 'token not stored with the options');

        await tab(page, 'network');
        await page.getByText('10.20.0.0/16').first().waitFor();
        await t.shot('12-network');
        await tab(page, 'peers');
        await page.getByText('上海机房').waitFor();
        await page.getByText('GitLab').waitFor();
        const bad = await page.locator('img[src="x"]').count();
        assert(bad === 0, 'server text rendered as markup');
        await page.getByText('<img src=x onerror=alert(1)>').waitFor();
        await page.locator('.ant-typography-copy').first().hover();
        await page.getByText('复制', { exact: true }).waitFor();
        await t.shot('13-peers');
        await tab(page, 'logs');
        await page.getByText('Tunnel engine started').waitFor();
        await page.getByText('Relay 203.0.113.5 slow: <b>420 ms</b>').waitFor();
        await t.shot('14-logs');
        await tab(page, 'diagnostics');
        await page.getByText('网络基础连通，但存在部分警告项').waitFor();
        await t.shot('15-diagnostics');
        await tab(page, 'general');
        await page.getByText('开机自启动').waitFor();
        await t.shot('16-general');
        await tab(page, 'about');
        await page.getByTestId('about-version').getByText('v1.5.28').waitFor();
        await t.shot('17-about');

        await tab(page, 'connect');
        await page.getByTestId('connect-switch').click();
        await page.getByText('安全专网未连接').waitFor({ timeout: 5000 });
        assert(native.callsOf('StopTunnel').length === 1, 'stop called');
        assert(t.errors.length === 0, t.errors.join('\n'));
      } finally {
        await t.close();
      }
    }],

    ['each setting is saved and sent with the next connect', async () => {
      const t = await openPage({ signedIn: true });
      try {
        const { page, native } = t;
        await tab(page, 'network');
        for (const key of ['splitTunnel', 'bypassLan', 'forceRelay', 'tunnelDNS']) await page.getByTestId('switch-' + key).click();
        await page.getByTestId('input-primaryDns').fill('9.9.9.9');
        await page.getByTestId('input-secondaryDns').fill('2620:fe::fe');
        await page.getByTestId('input-mtu').fill('1380');
        await page.getByTestId('input-mtu').blur();
        await page.getByTestId('input-primaryDns').fill('9.9.9');
        await page.waitForTimeout(100);
        await t.shot('20-network-invalid-dns');
        await page.getByTestId('input-primaryDns').fill('9.9.9.9');
        await tab(page, 'general');
        await page.getByTestId('switch-autoLaunch').click();
        await page.getByTestId('switch-autoConnect').click();
        const cfg = await page.evaluate(() => JSON.parse(localStorage.getItem('tavren:desktop_config')));
        assert(cfg.splitTunnel === false && cfg.bypassLan === false && cfg.forceRelay === true && cfg.tunnelDNS === false, 'switches saved ' + JSON.stringify(cfg));
        assert(cfg.primaryDns === '9.9.9.9' && cfg.secondaryDns === '2620:fe::fe' && cfg.mtu === 1380, 'inputs saved ' + JSON.stringify(cfg));
        assert(cfg.autoLaunch === true && cfg.autoConnect === true && native.autoLaunch === true, 'general saved');
        await tab(page, 'connect');
        await page.getByTestId('connect-switch').click();
        await page.getByText('已受零信任安全访问保护').waitFor({ timeout: 10000 });
        const [opts] = native.callsOf('StartTunnel')[0];
        const want = { splitTunnel: false, bypassLan: false, forceRelay: true, tunnelDNS: false, mtu: 1380, dns: '9.9.9.9', holepunch: false, overrideDNS: true };
        for (const [k, v] of Object.entries(want)) assert(opts[k] === v, `option ${k}=${JSON.stringify(opts[k])}`);
        assert(JSON.stringify(opts.upstreamDNS) === JSON.stringify(['9.9.9.9:53', '[2620:fe::fe]:53']), 'upstream ' + JSON.stringify(opts.upstreamDNS));
        await tab(page, 'network');
        await page.getByText('0.0.0.0/0 (全局默认代理)').waitFor();
        await t.shot('21-network-full-mode');
        assert(t.errors.length === 0, t.errors.join('\n'));
      } finally {
        await t.close();
      }
    }],

    ['compact panel and the update dialog', async () => {
      const t = await openPage({ signedIn: true, hash: '#tray' });
      try {
        const { page, native } = t;
        await page.getByTestId('compact-panel').waitFor();
        await page.getByText('已断开安全连接').waitFor();
        await page.getByText('安全网络核心服务就绪中...').waitFor({ state: 'detached' });
        await t.shot('30-compact');
        await page.goto(page.url().replace('#tray', '#preferences'));
        await page.route('**/version.json', (route) => route.fulfill({
          status: 200, contentType: 'application/json',
          body: JSON.stringify({ desktop: { version: '1.6.0', release_date: '2026-12-20', release_notes: '• 新增 P2P 打洞\n• 修复 DNS 泄漏', platforms: { macos_arm64: { url: 'https://dl.test/Tavren-1.6.0-arm64.dmg', sha256: 'a'.repeat(64) } } } }),
        }));
        await tab(page, 'about');
        await page.getByRole('button', { name: '检查更新' }).click();
        await page.getByText('发现新版本 Tavren v1.6.0').waitFor();
        await page.waitForTimeout(400);
        await t.shot('31-update-prompt');
        await page.getByRole('button', { name: '立即下载升级' }).click();
        const [url, sha] = native.callsOf('StartAppUpdate')[0];
        assert(url === 'https://dl.test/Tavren-1.6.0-arm64.dmg' && sha === 'a'.repeat(64), 'update started');
        await native.emit('event:update-progress', { status: 'downloading', percent: 42, downloadedBytes: 44040192, totalBytes: 104857600, message: '', filePath: '' });
        await page.getByText('42.0 MB / 100.0 MB').waitFor();
        await page.keyboard.press('Escape');
        await page.getByTestId('update-dialog').waitFor();
        await page.waitForTimeout(500);
        await t.shot('32-update-downloading');
        await native.emit('event:update-progress', { status: 'ready', percent: 100, downloadedBytes: 104857600, totalBytes: 104857600, message: '', filePath: '/tmp/Tavren.dmg' });
        await page.getByText('安装包校验通过，正在为您自动完成安装并重启应用...').waitFor();
        await page.getByRole('button', { name: '重新打开安装程序' }).click();
        assert(native.callsOf('InstallDownloadedUpdate')[0][0] === '/tmp/Tavren.dmg', 'install path');
        assert(t.errors.length === 0, t.errors.join('\n'));
      } finally {
        await t.close();
      }
    }],
  ];
}
