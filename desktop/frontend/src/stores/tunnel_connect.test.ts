import { describe, it, expect, vi, beforeEach } from 'vitest';
import { connect, disconnect, reconnectTunnel } from './tunnel_connect';
import { useTunnelStore } from './tunnel_store';
import { useConfigStore } from './config_store';
import { KEYS } from './storage';
import { installMockNative, routeHttp, MockNative, removeNative } from '../test/mock_native';
import { installServices } from '../app/wiring';
import { signIn } from '../test/reset';

const st = () => useTunnelStore.getState();

describe('connect', () => {
  let m: MockNative;
  beforeEach(() => {
    m = installMockNative();
    installServices();
    useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com', primaryDns: '8.8.8.8', secondaryDns: '2001:db8::1' });
    signIn('tok-abc');
    m.handlers.GetDeviceInfo = () => ({ deviceFingerprint: 'fp', deviceName: 'mac', osName: 'macos', osVersion: 'darwin', diskEncrypted: false });
    m.handlers.StartTunnel = () => ({ status: 'connecting' });
  });

  it('composes the options from the settings and the profile, stores them without the token', async () => {
    const seen = routeHttp(m, {
      'GET /api/client/profile': () => ({ status: 200, data: { data: { virtualIp: '100.64.0.5', allowedIps: ['10.0.0.0/8'], dns: ['10.0.0.53'], matchDomains: ['corp.example'] } } }),
    });
    await connect({ id: 'alice', endpoint: 'https://gw.example.com', userToken: 'tok-abc', mtu: 1300 });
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
    await connect({ id: 'alice', endpoint: 'https://gw.example.com', userToken: 't' });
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
    await expect(connect({ id: 'alice', endpoint: 'https://gw.example.com', userToken: 't' })).rejects.toThrow(message);
    expect(st()).toMatchObject({ statusText, errorMessage: message, approvalStatus: approval });
    expect(m.callsOf('StartTunnel')).toHaveLength(0);
  });

  it('fails without a bridge and without network', async () => {
    removeNative();
    await expect(connect({})).rejects.toThrow('未检测到桌面底层 IPC 通信通道');
    vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(false);
    await expect(connect({})).rejects.toThrow('当前设备物理网络未连接（已断开网络），请连接网络后重试');
    expect(st().statusText).toBe('Error');
  });

  it('reconnectTunnel reuses the stored options with a fresh token', async () => {
    routeHttp(m, {
      'GET /api/client/profile': () => ({ status: 200, data: { virtualIp: '100.64.0.5' } }),
      'GET /api/user/profile': () => ({ status: 200, data: { fullname: 'Alice' } }),
    });
    vi.spyOn(console, 'info').mockImplementation(() => {});
    await connect({ id: 'alice', endpoint: 'https://gw.example.com', userToken: 'tok-abc', mtu: 1300 });
    expect(await reconnectTunnel()).toBe(true);
    const [opts] = m.callsOf('StartTunnel')[1] as [Record<string, unknown>];
    expect(opts).toMatchObject({ mtu: 1300, userToken: 'tok-abc' });
  });

  it('reconnectTunnel without options or user gives false', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    useConfigStore.getState().updateConfig({ serverUrl: '' });
    expect(await reconnectTunnel()).toBe(false);
    expect(warn).toHaveBeenCalledWith('[useTunnelStore] Cannot reconnect tunnel: missing lastConnectOptions and serverUrl/user');
  });

  it('disconnect resets the state; a failure keeps its message', async () => {
    useTunnelStore.setState({ connected: true, statusText: 'Connected', durationSeconds: 9, tunnelIP: '1.2.3.4' });
    m.handlers.StopTunnel = () => ({});
    await disconnect();
    expect(st()).toMatchObject({ connected: false, statusText: 'Disconnected', durationSeconds: 0, tunnelIP: null });
    m.handlers.StopTunnel = () => { throw new Error('无法连接到安全网络守护进程'); };
    await expect(disconnect()).rejects.toThrow();
    expect(st().errorMessage).toBe('无法连接到安全网络守护进程');
  });
});
