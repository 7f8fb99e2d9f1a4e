// Sites of the tunnel and the private resources granted to the user. Names and addresses come from the
// daemon and the server and are rendered as text only.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Button, Table, Tag, Tooltip, Typography } from 'antd';
import { ReloadOutlined, SafetyCertificateFilled } from '@ant-design/icons';
import { getBridge } from '../bridge/tavren_api';
import { ApiClient, errorMessage, payloadOf } from '../services/api_client';
import type { SiteStatus } from '../services/daemon_status';
import { useAuthStore } from '../stores/auth_store';
import { useConfigStore, usableBaseUrl } from '../stores/config_store';
import { prepareNetworkConfig } from '../stores/network_profile';
import { setDaemonStatus } from '../stores/tunnel_status';
import { useTunnelStore } from '../stores/tunnel_store';
import { notify } from '../ui/notify';
import { rttMs } from '../ui/format';
import { C } from '../ui/theme';

export interface SiteRow {
  siteId: string;
  name: string;
  connected: boolean;
  rtt: number;
  endpoint: string;
  isRelay: boolean;
  holepunchConnected: boolean;
  isLocal: boolean;
}

export interface PrivateResource {
  id: string;
  name: string;
  alias: string;
  destination: string;
  aliasAddress: string;
  destinationPort: string;
  tcpPortRange: string;
  mode: string;
}

const txt = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

export function siteRows(peers: Record<string, SiteStatus>): SiteRow[] {
  return Object.entries(peers).map(([key, p]) => ({
    siteId: txt(p.siteId) || key,
    name: p.name,
    connected: p.connected,
    rtt: p.rtt,
    endpoint: p.endpoint ?? '',
    isRelay: p.isRelay,
    holepunchConnected: p.holepunchConnected,
    isLocal: p.isLocal,
  }));
}

export const reachable = (s: SiteRow) => s.connected || s.holepunchConnected;

export function latencyColour(ms: number): string {
  if (ms > 180) return C.danger;
  if (ms > 80) return C.warning;
  return C.primary;
}

export function parseResources(body: unknown): PrivateResource[] {
  const data = payloadOf(body);
  const fromData = typeof data === 'object' && data !== null ? (data as Record<string, unknown>).privateResources : undefined;
  const fromBody = typeof body === 'object' && body !== null ? (body as Record<string, unknown>).privateResources : undefined;
  const list = Array.isArray(fromData) ? fromData : Array.isArray(fromBody) ? fromBody : [];
  return list
    .filter((r): r is Record<string, unknown> => typeof r === 'object' && r !== null)
    .map((r) => ({
      id: txt(r.id), name: txt(r.name), alias: txt(r.alias), destination: txt(r.destination),
      aliasAddress: txt(r.aliasAddress), destinationPort: txt(r.destinationPort), tcpPortRange: txt(r.tcpPortRange),
      mode: txt(r.mode),
    }));
}

const no32 = (s: string) => s.replace(/\/32$/, '');

export function PeersTab() {
  const t = useTunnelStore((s) => s);
  const token = useAuthStore((s) => s.token);
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const serverUrl = useConfigStore((s) => s.config.serverUrl);
  const [resources, setResources] = useState<PrivateResource[]>([]);
  const [refreshing, setRefreshing] = useState(false);
  const refreshingRef = useRef(false);

  const loadResources = useCallback(async () => {
    const base = usableBaseUrl();
    if (!base) return;
    try {
      const res = await ApiClient.get(base + '/api/app/my-apps');
      setResources(parseResources(res.data));
    } catch (err) {
      console.warn('[PeersTab] loading private resources failed:', errorMessage(err));
    }
  }, []);

  useEffect(() => {
    if (t.connected && signedIn && serverUrl) void loadResources();
  }, [t.connected, token, serverUrl, signedIn, loadResources]);

  const refresh = async () => {
    if (refreshingRef.current) return;
    refreshingRef.current = true;
    setRefreshing(true);
    const tasks: Promise<unknown>[] = [];
    if (signedIn && serverUrl) {
      tasks.push(loadResources());
      if (t.connected) tasks.push(prepareNetworkConfig(token).catch(() => undefined));
    }
    tasks.push((async () => {
      const bridge = getBridge();
      if (!bridge) return;
      const status = (await bridge.probeStatus()) ?? (await bridge.getStatus());
      if (status) setDaemonStatus({ status, online: true, socketPath: '' });
    })().catch(() => undefined));
    await Promise.all(tasks);
    refreshingRef.current = false;
    setRefreshing(false);
    notify.success('拓扑与资产状态已更新', 1.5);
  };

  const sites = siteRows(t.peers);
  const reachableCount = sites.filter(reachable).length;

  return (
    <div style={{ maxWidth: 720 }}>
      <div style={{ display: 'flex', alignItems: 'center' }}>
        <span style={{ fontSize: 13, color: C.textSecondary }}>当前零信任安全拓扑中的安全接入网关、专网接入节点与已授权私有服务。</span>
        <Button style={{ marginLeft: 'auto' }} icon={<ReloadOutlined />} loading={refreshing} onClick={() => void refresh()}>刷新</Button>
      </div>
      {!t.connected ? (
        <div className="m3-card" style={{ padding: 28, marginTop: 14, textAlign: 'center', color: C.textSecondary }} data-testid="peers-not-connected">
          安全隧道尚未连接。请在主面板开启连接以载入实时拓扑。
        </div>
      ) : (
        <>
          <div className="m3-card" style={{ padding: '14px 20px', marginTop: 14, display: 'flex', alignItems: 'center', gap: 14 }}>
            <SafetyCertificateFilled style={{ fontSize: 28, color: C.primary }} />
            <div style={{ flex: 1 }}>
              <div style={{ fontWeight: 600 }}>安全接入网关 <Tag color="gold" style={{ marginLeft: 6 }}>中继全流量代理</Tag></div>
              <div style={{ fontSize: 12, color: C.textSecondary }}>{'接入端点: ' + (serverUrl || '安全控制面')}</div>
              {t.tunnelIP && <div style={{ fontSize: 12, color: C.textSecondary }}>{'本端虚拟 IP: ' + t.tunnelIP}</div>}
            </div>
            <div style={{ textAlign: 'right' }}>
              <div style={{ color: C.primary, fontWeight: 500 }}>加密链路已就绪</div>
              <div style={{ fontSize: 11, color: C.textMuted }}>端到端零信任加密链路</div>
            </div>
          </div>

          <div className="m3-card" style={{ padding: '14px 20px', marginTop: 14 }}>
            <div style={{ display: 'flex', alignItems: 'baseline', gap: 8, marginBottom: 8 }}>
              <span style={{ fontWeight: 600 }}>专网接入节点</span>
              {sites.length > 0 && <span style={{ fontSize: 12, color: C.textSecondary }}>{'共 ' + sites.length + ' 个节点 (' + reachableCount + ' 连通)'}</span>}
            </div>
            <Table<SiteRow>
              size="small"
              rowKey="siteId"
              pagination={false}
              dataSource={sites}
              locale={{ emptyText: '当前处于集中直连模式，所有专网访问由安全接入网关直接接管（暂无其他专网接入节点）' }}
              columns={[
                { title: '节点名称', key: 'name', render: (_, s) => (
                  <div><div>{s.name || 'Site #' + s.siteId}</div><div style={{ fontSize: 11, color: C.textMuted }}>{'ID: ' + s.siteId}</div></div>
                ) },
                { title: '端点网络', key: 'endpoint', render: (_, s) => s.endpoint || '按需解析' },
                { title: '拓扑类型', key: 'type', render: (_, s) => (s.isRelay ? <Tag color="warning">中继代理</Tag> : <Tag color="blue">P2P 直连</Tag>) },
                { title: '网络延迟', key: 'rtt', render: (_, s) => {
                  if (!reachable(s) || s.rtt <= 0) return '-';
                  const ms = rttMs(s.rtt);
                  const colour = latencyColour(ms);
                  return (
                    <span data-testid={'rtt-' + s.siteId} data-colour={colour} style={{ color: colour }}>
                      <span style={{ display: 'inline-block', width: 8, height: 8, borderRadius: '50%', background: colour, marginRight: 6 }} />
                      {ms + ' ms'}
                    </span>
                  );
                } },
                { title: '状态', key: 'state', render: (_, s) => {
                  if (reachable(s)) return <Tag color="success">连通</Tag>;
                  if (s.isRelay) {
                    return (
                      <Tooltip title="中继握手未通，请前往「诊断与状态」检查 UDP 21820 连通性">
                        <Tag color="error">离线 (中继未通)</Tag>
                      </Tooltip>
                    );
                  }
                  return <Tag>离线</Tag>;
                } },
              ]}
            />
          </div>

          <div className="m3-card" style={{ padding: '14px 20px', marginTop: 14 }}>
            <div style={{ display: 'flex', alignItems: 'baseline', gap: 8, marginBottom: 8 }}>
              <span style={{ fontWeight: 600 }}>已授权专网服务与资产</span>
              <span style={{ fontSize: 12, color: C.textSecondary }}>{'共 ' + resources.length + ' 项'}</span>
            </div>
            <Table<PrivateResource>
              size="small"
              rowKey={(r) => r.id || r.destination || r.name}
              pagination={false}
              dataSource={resources}
              locale={{ emptyText: '暂无已分配的私有专网资产，若管理员刚配置权限可点击右上角「刷新」同步' }}
              columns={[
                { title: '服务 / 资产名称', key: 'name', render: (_, r) => (
                  <div><div>{r.name || no32(r.destination)}</div>{r.name && r.alias && <div style={{ fontSize: 11, color: C.textMuted }}>{r.alias}</div>}</div>
                ) },
                { title: '虚拟 VIP / 域名', key: 'vip', render: (_, r) => {
                  const shown = no32(r.aliasAddress || r.alias);
                  return (
                    <div>
                      {shown ? <Typography.Text copyable={{ text: shown }}>{shown}</Typography.Text> : '-'}
                      {r.alias && shown && r.alias !== shown && <div style={{ fontSize: 11, color: C.textMuted }}>{'别名: ' + r.alias}</div>}
                    </div>
                  );
                } },
                { title: '服务端口', key: 'port', render: (_, r) => r.destinationPort || r.tcpPortRange || '全端口' },
                { title: '接入模式', key: 'mode', render: (_, r) => (r.mode === 'direct' ? <Tag color="green">直连路由</Tag> : <Tag color="blue">零信任代理</Tag>) },
              ]}
            />
          </div>
        </>
      )}
    </div>
  );
}
