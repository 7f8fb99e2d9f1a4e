// Sign-in: the system-browser round trip through the mock gateway's PKCE login page to the signed-in frame.
export function signInCases({ openPage, assert }) {
  return [
    ['sign-in flow reaches the signed-in screen; no secret in logs or URLs', async () => {
      const t = await openPage();
      try {
        const { page, native, gateway } = t;
        await page.getByText('零信任安全访问', { exact: true }).waitFor();
        await page.getByText('未配置').waitFor();
        await page.getByTestId('gateway-input').fill(gateway.url);
        await page.getByText('Acme 研发专网').waitFor();
        const notice = await page.getByTestId('branding-notice').textContent();
        assert(notice === 'ℹ️ 请使用 <b>企业账号</b> 登录', 'notice shown as text: ' + notice);
        await t.shot('01-login-idle');
        native.alsoPending = true;
        await page.getByRole('button', { name: '前往登录授权' }).click();
        for (let i = 0; i < 200 && !native.pendingAuth; i++) await page.waitForTimeout(5);
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await native.emit('event:auth-callback', native.lastLocation);
        await page.getByTestId('header-user').waitFor({ timeout: 10000 });
        assert((await page.getByTestId('header-user').textContent()) === 'Alice 王', 'header user');
        await page.getByText('欢迎回来，Alice 王！设备安全认证通过').waitFor();
        await page.getByTestId('connect-title').waitFor();
        await t.shot('02-signed-in-connect');
        const exchanges = gateway.state.requests.filter((r) => r.path === '/api/auth/client/exchange-token');
        assert(native.pendingServed === 1, 'the pending link was fetched on focus');
        assert(exchanges.length === 1, 'one exchange for the event and the pending link, got ' + exchanges.length);
        const exchange = exchanges[0];
        const verifier = JSON.parse(exchange.body).codeVerifier;
        const token = await page.evaluate(() => JSON.parse(localStorage.getItem('tavren:desktop_auth')).token);
        assert(/^tok-/.test(token), 'token stored');
        for (const line of t.consoleLines) {
          assert(!line.includes(token) && !line.includes(verifier), 'secret in a log line: ' + line);
        }
        for (const r of gateway.state.requests) {
          const q = JSON.stringify(r.query);
          assert(!q.includes(token) && !q.includes(verifier), 'secret in a URL: ' + r.path + q);
        }
        for (const u of native.opened) assert(!u.includes(verifier), 'verifier in the login URL');
        assert(await page.evaluate(() => !localStorage.getItem('tavren_pkce_verifier') && !sessionStorage.getItem('tavren_pkce_verifier')), 'PKCE keys removed');
        const profile = gateway.state.requests.find((r) => r.path === '/api/client/profile');
        assert(profile && profile.headers.authorization === 'Bearer ' + token, 'profile fetched with the token');
        assert(t.errors.length === 0, t.errors.join('\n'));
      } finally {
        await t.close();
      }
    }],

    ['a repeated callback and a state mismatch', async () => {
      const t = await openPage();
      try {
        const { page, native, gateway } = t;
        await page.getByTestId('gateway-input').fill(gateway.url);
        await native.deepLink('tavren://auth-callback?code=zzz&state=wrong');
        await page.getByText('登录状态参数 (state) 校验失败，请重新发起授权').waitFor({ state: 'detached' }).catch(() => undefined);
        native.handlers.OpenExternal = async () => true; // the browser never comes back
        await page.getByRole('button', { name: '前往登录授权' }).click();
        await page.getByText('等待完成身份认证').waitFor();
        await t.shot('03-login-waiting');
        await native.deepLink('"tavren://auth-callback?code=abc&state=wrong"');
        await page.getByText('登录状态参数 (state) 校验失败，请重新发起授权').waitFor();
        await page.getByText('前往登录授权').waitFor();
        await native.deepLink('tavren://auth-callback?error=access_denied');
        await page.getByText('认证服务返回错误: access_denied').waitFor();
        await t.shot('04-login-error');
        assert(t.errors.length === 0, t.errors.join('\n'));
      } finally {
        await t.close();
      }
    }],
  ];
}
