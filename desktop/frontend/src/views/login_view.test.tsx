import { describe, it, expect, vi, beforeEach } from 'vitest';
import { screen, fireEvent, waitFor } from '@testing-library/react';
import { renderUi } from '../test/render';
import { installMockNative, routeHttp, MockNative } from '../test/mock_native';
import { installServices } from '../app/wiring';
import { useAuthStore } from '../stores/auth_store';
import { useConfigStore } from '../stores/config_store';
import { LoginView } from './LoginView';
import { GeneralTab } from './GeneralTab';
import { CompactPanel } from './CompactPanel';
import { signIn, recordNotices } from '../test/reset';
import { useTunnelStore } from '../stores/tunnel_store';

let m: MockNative;
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  m = installMockNative();
  installServices();
  m.handlers.GetDeviceInfo = () => ({ appVersion: '1.5.28' });
  m.handlers.OpenExternal = () => true;
});

describe('LoginView', () => {
  it('without gateway: default title, editor open, "未配置"', async () => {
    renderUi(<LoginView />);
    expect(screen.getByText('零信任安全访问')).toBeTruthy();
    expect(screen.getByText('接入网关: 未配置')).toBeTruthy();
    expect(screen.getByText('收起配置')).toBeTruthy();
    expect(screen.getByTestId('gateway-input')).toBeTruthy();
    expect(await screen.findByText('Tavren v1.5.28')).toBeTruthy();
  });

  it('branding: org name title, notice as text, support link through openExternal only', async () => {
    useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com' });
    useAuthStore.setState({ branding: { global: { org_name: 'Acme' }, client: { notice_text: '<b>hi</b>', support_url: 'https://help.example', support_contact: '400-000' } } });
    routeHttp(m, {});
    renderUi(<LoginView />);
    expect(screen.getByText('Acme')).toBeTruthy();
    expect(screen.getByTestId('branding-notice').textContent).toBe('ℹ️ <b>hi</b>');
    expect(screen.getByText('接入网关: gw.example.com')).toBeTruthy();
    expect(screen.getByText('修改网关')).toBeTruthy();
    expect(screen.queryByTestId('gateway-input')).toBeNull();
    fireEvent.click(screen.getByText('帮助中心与排障指引 ↗'));
    expect(m.callsOf('OpenExternal')).toEqual([['https://help.example']]);
    expect(document.querySelector('a[href]')).toBeNull();
  });

  it('a pending deep link on first show is handled (no verifier: silently dropped)', async () => {
    m.handlers.GetPendingAuthCallback = () => 'tavren://auth-callback?code=c&state=s';
    renderUi(<LoginView />);
    await waitFor(() => expect(console.warn).toHaveBeenCalledWith('[LoginView] No PKCE verifier stored for this callback; ignoring it'));
    expect(typeof window.__tavrenHandleAuthCallback).toBe('function');
  });

  // The shell keeps a link pending and sends it as an event; the window gains focus before or after the
  // event arrives. Either way the link is handled once: its error is shown once.
  it.each([['event, then focus'], ['focus, then event']])('an error link: %s', async (order) => {
    let pending = '';
    m.handlers.GetPendingAuthCallback = () => { const p = pending; pending = ''; return p; };
    const notices = recordNotices();
    renderUi(<LoginView />);
    await waitFor(() => expect(m.callsOf('GetPendingAuthCallback')).toHaveLength(1)); // first show
    const link = 'tavren://auth-callback?error=access_denied';
    pending = link;
    const steps = [() => m.emit('event:auth-callback', link), () => window.dispatchEvent(new Event('focus'))];
    if (order.startsWith('focus')) steps.reverse();
    for (const step of steps) {
      step();
      await waitFor(() => expect(notices).toHaveLength(1));
    }
    await waitFor(() => expect(m.callsOf('GetPendingAuthCallback')).toHaveLength(3));
    await new Promise((r) => setTimeout(r, 20));
    expect(notices).toEqual([{ kind: 'error', text: '认证服务返回错误: access_denied' }]);
    expect(pending).toBe('');
  });

  it('start shows the waiting form; cancel returns', async () => {
    useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com' });
    routeHttp(m, {});
    renderUi(<LoginView />);
    fireEvent.click(screen.getByText('前往登录授权'));
    expect(await screen.findByText('等待完成身份认证')).toBeTruthy();
    expect(m.callsOf('OpenExternal')[0][0]).toMatch(/^https:\/\/gw\.example\.com\/login\?redirect_uri=tavren%3A%2F%2Fauth-callback&code_challenge=/);
    fireEvent.click(screen.getByText('取消并返回'));
    expect(await screen.findByText('前往登录授权')).toBeTruthy();
  });
});

describe('GeneralTab', () => {
  it('reads the launch-at-login state and records a change', async () => {
    let on = true;
    m.handlers.GetAutoLaunch = () => on;
    m.handlers.SetAutoLaunch = (v) => { on = v as boolean; return null; };
    renderUi(<GeneralTab />);
    const sw = screen.getByTestId('switch-autoLaunch');
    await waitFor(() => expect(sw.getAttribute('aria-checked')).toBe('true'));
    fireEvent.click(sw);
    await waitFor(() => expect(useConfigStore.getState().config.autoLaunch).toBe(false));
    expect(m.callsOf('SetAutoLaunch')).toEqual([[false]]);
    fireEvent.change(screen.getByTestId('general-gateway'), { target: { value: 'https://x.example' } });
    expect(useConfigStore.getState().config.serverUrl).toBe('https://x.example');
  });
});

describe('CompactPanel', () => {
  it('signed out: the sign-in card; the button goes to the preferences', () => {
    renderUi(<CompactPanel />);
    expect(screen.getByText('本设备需经由统一身份认证授权后方可建立专网安全连接')).toBeTruthy();
    fireEvent.click(screen.getByText('打开客户端完成授权'));
    expect(window.location.hash).toBe('#preferences');
    expect(m.callsOf('OpenPreferences')).toEqual([['general']]);
  });

  it('signed in and connected: title, chips; sign-out does not wait for the disconnect', async () => {
    signIn();
    useTunnelStore.setState({ connected: true, statusText: 'Connected', daemonOnline: true, tunnelIP: '100.90.0.8', durationSeconds: 61 });
    let finish!: () => void;
    m.handlers.StopTunnel = () => new Promise<void>((r) => { finish = r; });
    routeHttp(m, { 'POST /api/auth/logout': () => ({ status: 200, data: {} }) });
    renderUi(<CompactPanel />);
    expect(screen.getByTestId('compact-title').textContent).toBe('受零信任安全保护');
    expect(screen.getByText('00:01:01')).toBeTruthy();
    fireEvent.click(screen.getByText('退出登录'));
    await waitFor(() => expect(useAuthStore.getState().isAuthenticated).toBe(false));
    expect(m.callsOf('StopTunnel')).toHaveLength(1);
    finish();
  });
});
