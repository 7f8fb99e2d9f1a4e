import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { screen, fireEvent, act, waitFor } from '@testing-library/react';
import { renderUi } from '../test/render';
import { installMockNative, routeHttp, MockNative } from '../test/mock_native';
import { installServices } from '../app/wiring';
import { recordNotices, signIn } from '../test/reset';
import { decodeSite } from '../services/daemon_status';
import { useTunnelStore } from '../stores/tunnel_store';
import { useConfigStore } from '../stores/config_store';
import { PeersTab } from './PeersTab';
import { LogsTab } from './LogsTab';
import { DiagnosticsTab } from './DiagnosticsTab';
import { NetworkTab } from './NetworkTab';
import { ConnectTab } from './ConnectTab';
import { C } from '../ui/theme';

let m: MockNative;
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  m = installMockNative();
  installServices();
  useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com' });
  signIn('tok-abc');
  m.handlers.GetDeviceInfo = () => ({ appVersion: '1.5.28' });
});

// Connected with these sites, as the daemon would report them.
function connect(peers: Record<string, unknown> = {}) {
  const sites = Object.fromEntries(Object.entries(peers).map(([id, site]) => [id, decodeSite(site)]));
  useTunnelStore.setState({ connected: true, registered: true, statusText: 'Connected', daemonOnline: true, tunnelIP: '100.90.0.8', peers: sites });
}

describe('PeersTab', () => {
  it('not connected', () => {
    renderUi(<PeersTab />);
    expect(screen.getByText('安全隧道尚未连接。请在主面板开启连接以载入实时拓扑。')).toBeTruthy();
  });

  it('connected and empty', async () => {
    routeHttp(m, { 'GET /api/app/my-apps': () => ({ status: 200, data: { data: { privateResources: [] } } }) });
    connect();
    renderUi(<PeersTab />);
    expect(screen.getByText('当前处于集中直连模式，所有专网访问由安全接入网关直接接管（暂无其他专网接入节点）')).toBeTruthy();
    expect(await screen.findByText('暂无已分配的私有专网资产，若管理员刚配置权限可点击右上角「刷新」同步')).toBeTruthy();
    expect(screen.getByText('接入端点: https://gw.example.com')).toBeTruthy();
    expect(screen.getByText('本端虚拟 IP: 100.90.0.8')).toBeTruthy();
  });

  it('full: latency colours, relayed offline site, resources as text', async () => {
    const seen = routeHttp(m, { 'GET /api/app/my-apps': () => ({ status: 200, data: { privateResources: [
      { id: 'a', name: '<b>Git</b>', alias: 'git.corp', aliasAddress: '100.90.1.10/32', destination: '10.0.0.1/32', destinationPort: '443', mode: 'direct' },
      { id: 'b', name: '', alias: '', aliasAddress: '', destination: '10.0.0.0/24', tcpPortRange: '22-80', mode: 'proxy' },
    ] } }) });
    connect({
      s1: { siteId: 's1', name: 'A', connected: true, rtt: 80_400_000 },
      s2: { siteId: 's2', name: 'B', connected: true, rtt: 80_600_000 },
      s3: { siteId: 's3', name: 'C', holepunchConnected: true, rtt: 180_600_000 },
      s4: { siteId: 's4', name: '', connected: false, isRelay: true, rtt: 50_000_000 },
    });
    renderUi(<PeersTab />);
    expect(screen.getByText('共 4 个节点 (3 连通)')).toBeTruthy();
    expect(screen.getByTestId('rtt-s1').textContent).toBe('80 ms');
    expect(screen.getByTestId('rtt-s1').dataset.colour).toBe(C.primary);
    expect(screen.getByTestId('rtt-s2').textContent).toBe('81 ms');
    expect(screen.getByTestId('rtt-s2').dataset.colour).toBe(C.warning);
    expect(screen.getByTestId('rtt-s3').dataset.colour).toBe(C.danger);
    expect(screen.queryByTestId('rtt-s4')).toBeNull();
    expect(screen.getByText('Site #s4')).toBeTruthy();
    expect(screen.getByText('离线 (中继未通)')).toBeTruthy();
    expect(await screen.findByText('<b>Git</b>')).toBeTruthy();
    expect(document.querySelector('b')).toBeNull();
    expect(screen.getByText('100.90.1.10')).toBeTruthy();
    expect(screen.getByText('别名: git.corp')).toBeTruthy();
    expect(screen.getByText('10.0.0.0/24')).toBeTruthy();
    expect(screen.getByText('22-80')).toBeTruthy();
    expect(screen.getByText('直连路由')).toBeTruthy();
    expect(screen.getByText('零信任代理')).toBeTruthy();
    expect(screen.getByText('共 2 项')).toBeTruthy();
    expect(seen[0].headers.Authorization).toBe('Bearer tok-abc');
  });

  it('a failed resource load is only logged', async () => {
    const notices = recordNotices();
    routeHttp(m, { 'GET /api/app/my-apps': () => ({ status: 500, data: {} }) });
    connect();
    renderUi(<PeersTab />);
    await waitFor(() => expect(console.warn).toHaveBeenCalled());
    expect(notices).toEqual([]);
  });
});

describe('LogsTab', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => vi.useRealTimers());

  it('empty, then full, capped at 1,000, filtered by level', async () => {
    m.handlers.GetLogs = () => [];
    renderUi(<LogsTab />);
    expect(await screen.findByText('暂无匹配的运行日志')).toBeTruthy();
    expect(screen.getByTestId('log-count').textContent).toBe('缓存容量: 0 / 1000 条');
    m.handlers.GetLogs = () => Array.from({ length: 1005 }, (_, i) => ({
      id: i, timestamp: '2026-12-17T12:03:0' + (i % 10) + 'Z', level: i === 1004 ? 'error' : 'info', message: i === 1004 ? '<script>x</script>' : 'line ' + i,
    }));
    await act(async () => { await vi.advanceTimersByTimeAsync(2000); });
    expect(screen.getByTestId('log-count').textContent).toBe('缓存容量: 1000 / 1000 条');
    expect(screen.getByText('<script>x</script>')).toBeTruthy();
    expect(screen.getAllByTestId('log-line')[0].textContent).toContain('[12:03:05]');
    fireEvent.change(screen.getByTestId('log-search').querySelector('input') ?? screen.getByTestId('log-search'), { target: { value: 'line 999' } });
    expect(screen.getAllByTestId('log-line')).toHaveLength(1);
  }, 15_000); // a thousand rendered lines take seconds on a loaded two-core runner

  it('refresh failure names the error; clear empties and tells', async () => {
    const notices = recordNotices();
    m.handlers.GetLogs = () => [{ timestamp: 't', level: 'info', message: 'a' }];
    renderUi(<LogsTab />);
    await screen.findByText('a');
    m.handlers.GetLogs = () => { throw new Error('daemon down'); };
    fireEvent.click(screen.getByRole('button', { name: '刷新' }));
    await waitFor(() => expect(notices).toContainEqual({ kind: 'error', text: '获取日志失败: daemon down' }));
    m.handlers.ClearLogs = () => true;
    fireEvent.click(screen.getByRole('button', { name: '清空' }));
    await waitFor(() => expect(notices).toContainEqual({ kind: 'info', text: '已清空运行日志' }));
    expect(screen.getByText('暂无匹配的运行日志')).toBeTruthy();
  });
});

describe('DiagnosticsTab', () => {
  it('loading, then the full report rendered as text', async () => {
    const notices = recordNotices();
    let release!: (v: unknown) => void;
    m.handlers.GetDiagnostics = () => new Promise((r) => { release = r; });
    renderUi(<DiagnosticsTab />);
    expect(await screen.findByText('正在探测各项网络链路指标...')).toBeTruthy();
    await act(async () => release({
      timestamp: '2026-12-17T12:00:00Z', overallStatus: 'warn', summary: '<i>3 项通过</i>',
      items: [
        { key: 'net', name: '本地互联网', message: 'ok', status: 'pass', latencyMs: 12 },
        { key: 'relay', name: '中继', message: 'udp blocked', status: 'warn', latencyMs: 0 },
      ],
    }));
    expect(screen.getByText('网络基础连通，但存在部分警告项')).toBeTruthy();
    expect(screen.getByText('<i>3 项通过</i>')).toBeTruthy();
    expect(screen.getByText('12 ms')).toBeTruthy();
    expect(screen.getAllByTestId('diag-item')).toHaveLength(2);
    expect(screen.getByText('WARN')).toBeTruthy();
    expect(notices).toEqual([{ kind: 'warning', text: '诊断完成，存在部分提示项' }]);
  });

  it('error', async () => {
    const notices = recordNotices();
    m.handlers.GetDiagnostics = () => { throw new Error('timeout'); };
    renderUi(<DiagnosticsTab />);
    await waitFor(() => expect(notices).toEqual([{ kind: 'error', text: '诊断失败: timeout' }]));
  });
});

describe('NetworkTab', () => {
  it('outlines a malformed DNS address but saves it', async () => {
    renderUi(<NetworkTab />);
    const input = screen.getByTestId('input-primaryDns') as HTMLInputElement;
    fireEvent.change(input, { target: { value: '8.8.8' } });
    expect(useConfigStore.getState().config.primaryDns).toBe('8.8.8');
    expect(input.className).toContain('status-error');
    fireEvent.change(input, { target: { value: '2001:db8::53' } });
    expect(input.className).not.toContain('status-error');
  });

  it('switch descriptions follow the settings and write them', () => {
    renderUi(<NetworkTab />);
    expect(screen.getByText('智能分流')).toBeTruthy();
    fireEvent.click(screen.getByTestId('switch-splitTunnel'));
    expect(useConfigStore.getState().config.splitTunnel).toBe(false);
    expect(screen.getByText('全局代理')).toBeTruthy();
    expect(screen.getByText('已关闭分流：开启全局代理模式，所有外网访问流量强制通过安全网关代理转发。')).toBeTruthy();
    expect(screen.getByText('当前预设为全局代理模式，建立安全连接时将注入全局默认路由 (0.0.0.0/0)')).toBeTruthy();
  });

  it('connected: the edge-case report shows one range and one host route', async () => {
    routeHttp(m, { 'GET /api/client/profile': () => ({ status: 200, data: { approvalStatus: 'approved' } }) });
    m.handlers.GetRoutingRules = () => ({ mode: 'split', includedRoutes: ['10.0.0.0/255.255.0.0', '0.0.0.0/0', '10.1.2.3/32'] });
    connect();
    renderUi(<NetworkTab />);
    expect(await screen.findByText('10.0.0.0/16')).toBeTruthy();
    expect(screen.getByText('10.1.2.3')).toBeTruthy();
    expect(screen.getByText('按网段分流')).toBeTruthy();
  });

  it.each([
    ['a malformed answer', () => ({ error: 'x' }), '内核守护进程返回的路由策略数据结构异常'],
    ['a failed call', () => { throw new Error('x'); }, '无法读取内核路由表（守护进程不可达或无响应）'],
  ])('report error: %s', async (_n, answer, text) => {
    routeHttp(m, { 'GET /api/client/profile': () => ({ status: 200, data: { approvalStatus: 'approved' } }) });
    m.handlers.GetRoutingRules = answer;
    connect();
    renderUi(<NetworkTab />);
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.getByText('私有分流域名策略暂不可用（详见上方路由状态）')).toBeTruthy();
  });

  it('drops a routing answer that arrives after a newer request', async () => {
    routeHttp(m, { 'GET /api/client/profile': () => ({ status: 200, data: { approvalStatus: 'approved' } }) });
    const pending: ((v: unknown) => void)[] = [];
    m.handlers.GetRoutingRules = () => new Promise((r) => pending.push(r));
    connect();
    renderUi(<NetworkTab />);
    await waitFor(() => expect(pending).toHaveLength(1));
    act(() => useConfigStore.getState().updateConfig({ bypassLan: false }));
    await waitFor(() => expect(pending).toHaveLength(2));
    await act(async () => pending[1]({ mode: 'split', includedRoutes: ['172.16.0.0/12'] }));
    await act(async () => pending[0]({ mode: 'split', includedRoutes: ['10.9.0.0/16'] }));
    expect(screen.getByText('172.16.0.0/12')).toBeTruthy();
    expect(screen.queryByText('10.9.0.0/16')).toBeNull();
  });

  it('MTU: an emptied box changes nothing; reset gives 1420', () => {
    useConfigStore.getState().updateConfig({ mtu: 1300 });
    renderUi(<NetworkTab />);
    const box = screen.getByTestId('input-mtu').querySelector('input') ?? screen.getByTestId('input-mtu');
    fireEvent.change(box, { target: { value: '' } });
    expect(useConfigStore.getState().config.mtu).toBe(1300);
    fireEvent.click(screen.getByText('恢复推荐 (1420)'));
    expect(useConfigStore.getState().config.mtu).toBe(1420);
  });
});

describe('ConnectTab', () => {
  it.each([
    [{ connected: true, statusText: 'Connected' }, '已受零信任安全访问保护'],
    [{ statusText: 'Connecting' }, '正在建立端到端加密通道...'],
    [{ approvalStatus: 'pending', errorMessage: '其他消息' }, '设备待审批准入'],
    [{ approvalStatus: 'rejected' }, '设备准入申请被拒绝'],
    [{}, '安全专网未连接'],
  ])('%j → %s', (state, title) => {
    useTunnelStore.setState({ daemonOnline: true, ...(state as object) });
    renderUi(<ConnectTab />);
    expect(screen.getByTestId('connect-title').textContent).toBe(title);
  });

  it('daemon offline bar and the error box as text', () => {
    useTunnelStore.setState({ daemonOnline: false, errorMessage: '<img src=x onerror=alert(1)>' });
    renderUi(<ConnectTab />);
    expect(screen.getByText('安全网络核心服务就绪中...')).toBeTruthy();
    expect(screen.getByTestId('status-message').textContent).toBe('<img src=x onerror=alert(1)>');
    expect(document.querySelector('img[src="x"]')).toBeNull();
  });
});
