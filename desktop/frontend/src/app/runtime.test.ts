import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { startAppRuntime, quickConnect } from './runtime';
import { installMockNative, routeHttp, MockNative } from '../test/mock_native';
import { installServices } from './wiring';
import { recordNotices, signIn } from '../test/reset';
import { useConfigStore } from '../stores/config_store';
import { useAuthStore } from '../stores/auth_store';
import { setDaemonStatus } from '../stores/tunnel_status';
import { useTunnelStore } from '../stores/tunnel_store';

let m: MockNative;
beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  m = installMockNative();
  installServices();
  m.handlers.GetDeviceInfo = () => ({});
  m.handlers.StartTunnel = () => ({});
  routeHttp(m, {
    'GET /api/user/profile': () => ({ status: 200, data: { fullname: 'Alice' } }),
    'GET /api/client/profile': () => ({ status: 200, data: { virtualIp: '100.90.0.8' } }),
    'GET /api/auth/config': () => ({ status: 200, data: { title: 'Org' } }),
    'GET /api/product-info/detail': () => ({ status: 200, data: { productName: 'Tavren' } }),
    'POST /api/auth/logout': () => ({ status: 200, data: {} }),
  });
});
afterEach(() => vi.useRealTimers());

describe('start-up runtime', () => {
  it('connects automatically 800 ms after start when asked to', async () => {
    useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com', autoConnect: true });
    signIn('tok-1');
    const stop = startAppRuntime();
    await vi.advanceTimersByTimeAsync(799);
    expect(m.callsOf('StartTunnel')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(m.callsOf('StartTunnel')).toHaveLength(1));
    const [opts] = m.callsOf('StartTunnel')[0] as [Record<string, unknown>];
    expect(opts).toMatchObject({ id: 'alice', endpoint: 'https://gw.example.com', userToken: 'tok-1', mtu: 1420 });
    expect(console.info).toHaveBeenCalledWith('[App] Auto-connecting to tunnel on startup...');
    stop();
  });

  it('does not connect automatically when switched off', async () => {
    useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com' });
    signIn();
    const stop = startAppRuntime();
    await vi.advanceTimersByTimeAsync(2000);
    expect(m.callsOf('StartTunnel')).toHaveLength(0);
    stop();
  });

  it('signs out when the session expires, checked every 60 s', async () => {
    const notices = recordNotices();
    useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com' });
    signIn('tok-1', 'alice', Date.now() + 30_000);
    useTunnelStore.setState({ connected: true });
    m.handlers.StopTunnel = () => ({});
    const stop = startAppRuntime();
    await vi.advanceTimersByTimeAsync(60_000);
    await vi.waitFor(() => expect(useAuthStore.getState().isAuthenticated).toBe(false));
    expect(m.callsOf('StopTunnel')).toHaveLength(1);
    expect(notices).toContainEqual({ kind: 'warning', text: '登录会话已过期，请重新登录' });
    stop();
  });

  it('routes status events to the store and tab switches to the preferences fragment; stop ends it all', async () => {
    window.location.hash = '#tray';
    const stop = startAppRuntime();
    m.emit('event:daemon-status-updated', { status: { connected: true, registered: true }, online: true, socketPath: '/s' });
    expect(useTunnelStore.getState().statusText).toBe('Connected');
    m.emit('event:switch-preferences-tab', 'logs');
    expect(window.location.hash).toBe('#preferences');
    stop();
    m.emit('event:daemon-status-updated', { status: null, online: false, socketPath: '' });
    expect(useTunnelStore.getState().statusText).toBe('Connected');
    setDaemonStatus({ online: false });
  });
});

describe('quickConnect', () => {
  it('opens the general preferences without user or gateway', async () => {
    await quickConnect();
    expect(m.callsOf('OpenPreferences')).toEqual([['general']]);
    expect(m.callsOf('StartTunnel')).toHaveLength(0);
  });

  it('connects with the stored settings; a failure is shown', async () => {
    const notices = recordNotices();
    useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com' });
    signIn('tok-1');
    m.handlers.StartTunnel = () => { throw new Error('daemon request failed with status 409: Already connected'); };
    await quickConnect();
    expect(m.callsOf('StartTunnel')).toHaveLength(1);
    expect(notices).toEqual([{ kind: 'error', text: 'daemon request failed with status 409: Already connected' }]);
  });

  it('an invalid session signs out and asks to sign in again', async () => {
    const notices = recordNotices();
    useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com' });
    signIn('tok-1', 'alice', Date.now() - 1);
    await quickConnect();
    expect(notices).toEqual([{ kind: 'error', text: '登录凭据已失效，请重新登录' }]);
    expect(m.callsOf('OpenPreferences')).toEqual([['general']]);
  });
});
