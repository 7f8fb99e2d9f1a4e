import { describe, it, expect, vi, beforeEach } from 'vitest';
import { SignInFlow, SignInPhase } from './sign_in_flow';
import { codeChallenge, readPkce } from './pkce';
import { installMockNative, routeHttp, MockNative, ProxyRequest } from '../test/mock_native';
import { installServices } from '../app/wiring';
import { recordNotices, NoticeRecord } from '../test/reset';
import { useAuthStore } from '../stores/auth_store';
import { useConfigStore } from '../stores/config_store';

let m: MockNative;
let notices: NoticeRecord[];
let phases: SignInPhase[];
let flow: SignInFlow;
let gateway = 'https://gw.example.com/';

function makeFlow() {
  phases = [];
  flow = new SignInFlow({ onPhase: (p) => phases.push(p), onLoginUrl: () => {} }, () => gateway);
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  m = installMockNative();
  installServices();
  notices = recordNotices();
  gateway = 'https://gw.example.com/';
  m.handlers.GetDeviceInfo = () => ({ deviceName: 'mac', osName: 'macos', osVersion: 'darwin', osArch: 'arm64',
    deviceFingerprint: 'fp', diskEncrypted: true, firewallEnabled: false, appVersion: '1.5.28' });
  m.handlers.OpenExternal = () => true;
  makeFlow();
});

function exchangeRoute(answer: (req: ProxyRequest) => unknown) {
  return routeHttp(m, { 'POST /api/auth/client/exchange-token': answer, 'GET /api/client/profile': () => ({ status: 200, data: { virtualIp: '100.64.0.2' } }) });
}

async function startAndGetState(): Promise<{ url: URL; state: string }> {
  await flow.start();
  const [link] = m.callsOf('OpenExternal')[0] as [string];
  const url = new URL(link);
  return { url, state: url.searchParams.get('state')! };
}

describe('start', () => {
  it.each([
    ['', '请输入安全接入网关地址 (https://ztna.example.com 或 http://192.168.1.100:3000)'],
    ['gw.example.com', '接入网关地址必须以 http:// 或 https:// 开头'],
  ])('gateway %j', async (g, msg) => {
    gateway = g;
    await flow.start();
    expect(notices).toEqual([{ kind: 'error', text: msg }]);
    expect(phases).toEqual([]);
  });

  it('saves the gateway, stores verifier and state and opens the login page with the S256 challenge', async () => {
    const { url, state } = await startAndGetState();
    expect(useConfigStore.getState().config.serverUrl).toBe('https://gw.example.com');
    const { verifier } = readPkce();
    expect(url.origin + url.pathname).toBe('https://gw.example.com/login');
    expect(url.searchParams.get('redirect_uri')).toBe('tavren://auth-callback');
    expect(url.searchParams.get('code_challenge')).toBe(await codeChallenge(verifier!));
    expect(url.searchParams.get('code_challenge_method')).toBe('S256');
    expect(url.toString()).not.toContain(verifier!);
    expect(state).toMatch(/^[0-9a-f]{64}$/);
    expect(phases).toEqual(['waiting_callback']);
    expect(notices).toEqual([{ kind: 'success', text: '已拉起系统默认浏览器，请在统一门户完成登录' }]);
  });

  it('returns to idle when the browser cannot be opened', async () => {
    m.handlers.OpenExternal = () => { throw new Error('安全策略拒绝打开非受控协议: ftp'); };
    await flow.start();
    expect(phases).toEqual(['waiting_callback', 'idle']);
    expect(notices.at(-1)).toEqual({ kind: 'error', text: '无法唤起浏览器: 安全策略拒绝打开非受控协议: ftp' });
  });
});

describe('handleCallback', () => {
  it('exchanges the code once, signs in for 7 days by default and drops the PKCE keys', async () => {
    const { state } = await startAndGetState();
    const { verifier } = readPkce();
    const seen = exchangeRoute(() => ({ status: 200, data: { data: { token: 'tok-new', userInfo: { username: 'alice', fullname: 'Alice', email: 'a@x' } } } }));
    const link = `tavren://auth-callback?code=c1&state=${state}`;
    await Promise.all([flow.handleCallback(link), flow.handleCallback(link)]);
    await flow.handleCallback(`"${link}"`);
    const exchanges = seen.filter((r) => r.url.endsWith('/exchange-token'));
    expect(exchanges).toHaveLength(1);
    expect(exchanges[0].data).toMatchObject({ code: 'c1', codeVerifier: verifier, osArch: 'arm64', firewallEnabled: false });
    expect(exchanges[0].headers).not.toHaveProperty('Authorization');
    const auth = useAuthStore.getState();
    expect(auth).toMatchObject({ isAuthenticated: true, token: 'tok-new', user: { username: 'alice', fullname: 'Alice' } });
    expect(Math.abs(auth.tokenExpiresAt! - Date.now() - 604_800_000)).toBeLessThan(5000);
    expect(readPkce()).toEqual({ verifier: null, state: null });
    expect(notices.at(-1)).toEqual({ kind: 'success', text: '欢迎回来，Alice！设备安全认证通过' });
    expect(m.callsOf('FocusWindow')).toHaveLength(1);
    for (const n of notices) expect(n.text).not.toContain('tok-new');
  });

  it('a code is exchanged at most once, also when its exchange failed and the keys stayed', async () => {
    const { state } = await startAndGetState();
    const seen = exchangeRoute(() => ({ status: 200, data: { data: { userInfo: {} } } })); // no token
    const link = `tavren://auth-callback?code=c1&state=${state}`;
    await flow.handleCallback(link);
    expect(notices.at(-1)).toEqual({ kind: 'error', text: '授权服务未能签发会话凭据' });
    expect(readPkce().verifier).not.toBeNull(); // nothing but the handled code stops a second exchange
    await flow.handleCallback(link); // the same link again, as the pending link fetched on focus
    await flow.handleCallback(`tavren://auth-callback?code=c2&state=${state}`);
    const codes = seen.filter((r) => r.url.endsWith('/exchange-token')).map((r) => (r.data as { code: string }).code);
    expect(codes).toEqual(['c1', 'c2']);
  });

  it('an error with a code shows the error and exchanges nothing', async () => {
    await startAndGetState();
    const seen = exchangeRoute(() => ({ status: 200, data: {} }));
    await flow.handleCallback('tavren://auth-callback?error=access_denied&code=c1&state=x');
    expect(seen).toHaveLength(0);
    expect(notices.at(-1)).toEqual({ kind: 'error', text: '认证服务返回错误: access_denied' });
    expect(readPkce().verifier).toBeNull();
  });

  it.each([
    ['no code', 'tavren://auth-callback?state=x', '授权回调中未包含有效授权码'],
    ['state mismatch', 'tavren://auth-callback?code=c9&state=other', '登录状态参数 (state) 校验失败，请重新发起授权'],
    ['state missing', 'tavren://auth-callback?code=c9', '登录状态参数 (state) 校验失败，请重新发起授权'],
  ])('%s', async (_n, link, msg) => {
    await startAndGetState();
    await flow.handleCallback(link);
    expect(notices.at(-1)).toEqual({ kind: 'error', text: msg });
    expect(phases.at(-1)).toBe('idle');
    if (link.includes('code=')) expect(readPkce().verifier).toBeNull();
  });

  it('without a stored verifier it stops silently', async () => {
    await flow.handleCallback('tavren://auth-callback?code=c1&state=s');
    expect(notices).toEqual([]);
    expect(phases).toEqual(['processing', 'idle']);
  });

  it.each([
    ['duplicate code on the server', { status: 409, data: { message: '授权码正在处理中，请勿重复请求' } }, null],
    ['server refusal', { status: 400, data: { message: 'invalid_grant' } }, 'invalid_grant'],
    ['no token', { status: 200, data: { data: { userInfo: {} } } }, '授权服务未能签发会话凭据'],
  ])('failure: %s', async (_n, answer, shown) => {
    const { state } = await startAndGetState();
    notices.length = 0;
    exchangeRoute(() => answer);
    await flow.handleCallback(`tavren://auth-callback?code=c1&state=${state}`);
    expect(notices).toEqual(shown ? [{ kind: 'error', text: shown }] : []);
    expect(phases.at(-1)).toBe('idle');
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(flow.isExchanging).toBe(false);
  });

  it('uses expires_in when given', async () => {
    const { state } = await startAndGetState();
    exchangeRoute(() => ({ status: 200, data: { token: 't', expiresIn: 60, userInfo: {} } }));
    await flow.handleCallback(`tavren://auth-callback?code=c1&state=${state}`);
    const auth = useAuthStore.getState();
    expect(auth.user).toMatchObject({ username: 'user', fullname: 'user', email: '' });
    expect(Math.abs(auth.tokenExpiresAt! - Date.now() - 60_000)).toBeLessThan(5000);
  });

  it('cancel drops the keys and returns to idle', async () => {
    await startAndGetState();
    flow.cancel();
    expect(readPkce()).toEqual({ verifier: null, state: null });
    expect(phases.at(-1)).toBe('idle');
  });
});
