import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { useTunnelStore } from './tunnel_store';
import { useConfigStore } from './config_store';
import { dnsServerWithPort } from './dns_format';
import { KEYS } from './storage';
import { installMockNative, routeHttp, MockNative, removeNative } from '../test/mock_native';
import { installTransport } from '../services/transport';
import { signIn } from '../test/reset';

const st = () => useTunnelStore.getState();

describe('dnsServerWithPort', () => {
  it.each([
    ['8.8.8.8', '8.8.8.8:53'],
    [' 1.1.1.1:5353 ', '1.1.1.1:5353'],
    ['2001:4860:4860::8888', '[2001:4860:4860::8888]:53'],
    ['[2001:db8::1]', '[2001:db8::1]:53'],
    ['[2001:db8::1]:5353', '[2001:db8::1]:5353'],
    ['dns.example.com', 'dns.example.com:53'],
    ['   ', ''],
  ])('%j → %j', (input, want) => expect(dnsServerWithPort(input)).toBe(want));
});

describe('setDaemonStatus', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const up = (extra: Record<string, unknown> = {}) => ({
    online: true, socketPath: '/var/run/tavren.sock',
    status: { connected: true, registered: true, networkSettings: { ipv4_addresses: ['100.64.0.2'] }, ...extra },
  });

  it('counts the duration, bases each total on its first positive sample and computes speeds', () => {
    st().setDaemonStatus(up({ txBytes: 1000, rxBytes: 0 }));
    expect(st()).toMatchObject({ statusText: 'Connected', connected: true, tunnelIP: '100.64.0.2', txBytes: 0, rxBytes: 0 });
    vi.advanceTimersByTime(2000);
    st().setDaemonStatus(up({ txBytes: 3000, rxBytes: 4096 }));
    expect(st()).toMatchObject({ durationSeconds: 2, txBytes: 2000, rxBytes: 0, uploadSpeed: 1000, downloadSpeed: 2048 });
  });

  it('connected but not registered is Connecting and keeps the duration running', () => {
    st().setDaemonStatus(up());
    vi.advanceTimersByTime(3000);
    st().setDaemonStatus(up({ registered: false }));
    expect(st().statusText).toBe('Connecting');
    vi.advanceTimersByTime(2000);
    expect(st().durationSeconds).toBe(5);
  });

  it.each([
    ['terminated', { connected: false, registered: false, terminated: true }, 'Error', '连接已被安全网关终止，请检查设备配置后重试'],
    ['error object', { connected: false, error: { message: '<b>denied</b>' } }, 'Error', '<b>denied</b>'],
    ['idle', { connected: false, registered: false }, 'Disconnected', null],
  ])('%s', (_n, status, text, err) => {
    st().setDaemonStatus({ online: true, socketPath: '', status });
    expect(st().statusText).toBe(text);
    expect(st().errorMessage).toBe(err);
    expect(st().daemonOnline).toBe(true);
  });

  it('an offline event clears peers, totals, speeds and the duration', () => {
    st().setDaemonStatus(up({ peers: { s1: { siteId: 's1' } }, txBytes: 5 }));
    vi.advanceTimersByTime(3000);
    st().setDaemonStatus({ online: false, status: null, socketPath: '/x' });
    expect(st()).toMatchObject({ daemonOnline: false, peers: {}, txBytes: 0, uploadSpeed: 0, durationSeconds: 0, connected: false });
    vi.advanceTimersByTime(3000);
    expect(st().durationSeconds).toBe(0);
  });

  it('falls back to tunnel_remote_address', () => {
    st().setDaemonStatus({ online: true, status: { connected: true, registered: true, networkSettings: { tunnel_remote_address: '100.64.0.9' } } });
    expect(st().tunnelIP).toBe('100.64.0.9');
  });
});

describe('connect', () => {
  let m: MockNative;
  beforeEach(() => {
    m = installMockNative();
    installTransport();
    useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com', primaryDns: '8.8.8.8', secondaryDns: '2001:db8::1' });
    signIn('tok-abc');
    m.handlers.GetDeviceInfo = () => ({ deviceFingerprint: 'fp', deviceName: 'mac', osName: 'macos', osVersion: 'darwin', diskEncrypted: false });
    m.handlers.StartTunnel = () => ({ status: 'connecting' });
  });

  it('composes the options from the settings and the profile, stores them without the token', async () => {
    const seen = routeHttp(m, {
      'GET /api/client/profile': () => ({ status: 200, data: { data: { virtualIp: '100.64.0.5', allowedIps: ['10.0.0.0/8'], dns: ['10.0.0.53'], matchDomains: ['corp.example'] } } }),
    });
    await st().connect({ id: 'alice', endpoint: 'https://gw.example.com', userToken: 'tok-abc', mtu: 1300 });
    const [opts] = m.callsOf('StartTunnel')[0] as [Record<string, unknown>];
    expect(opts).toEqual({
      id: 'alice', endpoint: 'https://gw.example.com', userToken: 'tok-abc', mtu: 1300, forceRelay: false,
      overrideDNS: true, tunnelDNS: true, splitTunnel: true, bypassLan: true, dns: '8.8.8.8',
      upstreamDNS: ['8.8.8.8:53', '[2001:db8::1]:53'], holepunch: true, matchDomains: ['corp.example'],
    });
    const url = new URL(seen[0].url);
    expect(url.searchParams.get('diskEncrypted')).toBe('false');
    expect(url.searchParams.get('firewallEnabled')).toBe('true');
    expect(seen[0].headers.Authorization).toBe('Bearer tok-abc');
    expect(seen[0].url).not.toContain('tok-abc');
    const stored = localStorage.getItem(KEYS.lastConnectOptions)!;
    expect(stored).not.toContain('tok-abc');
    expect(st().lastConnectOptions).not.toHaveProperty('userToken');
    expect(st().assignedIp).toBe('100.64.0.5');
    expect(JSON.parse(localStorage.getItem(KEYS.allowedIps)!)).toEqual(['10.0.0.0/8']);
  });

  it('without DNS override sends neither dns nor upstreamDNS and leaves out empty match domains', async () => {
    useConfigStore.getState().updateConfig({ overrideDNS: false, forceRelay: true });
    routeHttp(m, { 'GET /api/client/profile': () => ({ status: 200, data: { approvalStatus: 'approved' } }) });
    await st().connect({ id: 'alice', endpoint: 'https://gw.example.com', userToken: 't' });
    const [opts] = m.callsOf('StartTunnel')[0] as [Record<string, unknown>];
    expect(opts).not.toHaveProperty('dns');
    expect(opts).not.toHaveProperty('upstreamDNS');
    expect(opts).not.toHaveProperty('matchDomains');
    expect(opts.holepunch).toBe(false);
    expect(st().approvalStatus).toBe('approved');
  });

  it.each([
    ['empty profile', { status: 200, data: {} }, '无法连接安全接入网关 (https://gw.example.com)，请检查物理网络设置及网关地址', 'Error', null],
    ['blocked', { status: 200, data: { isBlocked: true } }, '当前客户端设备已被管理员隔离阻断，无法建立专网连接，请联系企业 IT 管理员', 'Error', null],
    ['pending', { status: 200, data: { approvalStatus: 'pending' } }, '该终端设备处于待审批准入状态，请等待管理员审核批准入网', 'Disconnected', 'pending'],
    ['pending code', { status: 403, data: { code: 'DEVICE_PENDING_APPROVAL', message: 'x' } }, '该终端设备处于待审批准入状态，请等待管理员审核批准入网', 'Disconnected', 'pending'],
    ['rejected code', { status: 403, data: { code: 'DEVICE_REJECTED' } }, '该终端设备的准入申请已被管理员拒绝，请联系企业 IT 管理员', 'Disconnected', 'rejected'],
    ['server down', { status: 502, data: {} }, '无法连接安全接入网关 (https://gw.example.com)，请检查物理网络设置及网关地址', 'Error', null],
  ])('profile failure: %s', async (_n, answer, message, statusText, approval) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    routeHttp(m, { 'GET /api/client/profile': () => answer });
    await expect(st().connect({ id: 'alice', endpoint: 'https://gw.example.com', userToken: 't' })).rejects.toThrow(message);
    expect(st()).toMatchObject({ statusText, errorMessage: message, approvalStatus: approval });
    expect(m.callsOf('StartTunnel')).toHaveLength(0);
  });

  it('a later approved profile clears a pending state', async () => {
    useTunnelStore.setState({ approvalStatus: 'pending', errorMessage: 'x' });
    routeHttp(m, { 'GET /api/client/profile': () => ({ status: 200, data: { virtualIp: '100.64.0.3' } }) });
    await st().prepareNetworkConfig('t');
    expect(st()).toMatchObject({ approvalStatus: 'approved', errorMessage: null });
  });

  it('fails without a bridge and without network', async () => {
    removeNative();
    await expect(st().connect({})).rejects.toThrow('未检测到桌面底层 IPC 通信通道');
    vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(false);
    await expect(st().connect({})).rejects.toThrow('当前设备物理网络未连接（已断开网络），请连接网络后重试');
    expect(st().statusText).toBe('Error');
  });

  it('one network-profile request at a time', async () => {
    let release!: () => void;
    const seen = routeHttp(m, {
      'GET /api/client/profile': () => new Promise((r) => { release = () => r({ status: 200, data: { virtualIp: '100.64.0.7' } }); }),
    });
    const a = st().prepareNetworkConfig('t');
    const b = st().prepareNetworkConfig('t');
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    release();
    expect((await b).virtualIp).toBe('100.64.0.7');
    expect((await a).virtualIp).toBe('100.64.0.7');
    expect(seen).toHaveLength(1);
  });

  it('reconnectTunnel reuses the stored options with a fresh token', async () => {
    routeHttp(m, {
      'GET /api/client/profile': () => ({ status: 200, data: { virtualIp: '100.64.0.5' } }),
      'GET /api/user/profile': () => ({ status: 200, data: { fullname: 'Alice' } }),
    });
    vi.spyOn(console, 'info').mockImplementation(() => {});
    await st().connect({ id: 'alice', endpoint: 'https://gw.example.com', userToken: 'tok-abc', mtu: 1300 });
    expect(await st().reconnectTunnel()).toBe(true);
    const [opts] = m.callsOf('StartTunnel')[1] as [Record<string, unknown>];
    expect(opts).toMatchObject({ mtu: 1300, userToken: 'tok-abc' });
  });

  it('reconnectTunnel without options or user gives false', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    useConfigStore.getState().updateConfig({ serverUrl: '' });
    expect(await st().reconnectTunnel()).toBe(false);
    expect(warn).toHaveBeenCalledWith('[useTunnelStore] Cannot reconnect tunnel: missing lastConnectOptions and serverUrl/user');
  });

  it('disconnect resets the state; a failure keeps its message', async () => {
    useTunnelStore.setState({ connected: true, statusText: 'Connected', durationSeconds: 9, tunnelIP: '1.2.3.4' });
    m.handlers.StopTunnel = () => ({});
    await st().disconnect();
    expect(st()).toMatchObject({ connected: false, statusText: 'Disconnected', durationSeconds: 0, tunnelIP: null });
    m.handlers.StopTunnel = () => { throw new Error('无法连接到安全网络守护进程'); };
    await expect(st().disconnect()).rejects.toThrow();
    expect(st().errorMessage).toBe('无法连接到安全网络守护进程');
  });
});
