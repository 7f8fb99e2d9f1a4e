// The connect tab: daemon warning, the connection card with the switch, the live chips and traffic, support.
import { useEffect, useState } from 'react';
import { Alert, Button, Switch, Tooltip } from 'antd';
import { useTunnelStore, TunnelState } from '../stores/tunnel_store';
import { useAuthStore } from '../stores/auth_store';
import { useConfigStore } from '../stores/config_store';
import { FRAME_DAEMON_TEXTS, startDaemon } from '../app/connect_actions';
import { openSupport } from '../app/open_support';
import { useConnectSwitch } from '../app/use_connect_switch';
import { AddressChip } from '../ui/AddressChip';
import { formatBytes, formatDuration, formatSpeed, gatewayHost } from '../ui/format';
import { PathLabel, Shield, StatusMessageBox, shieldLook } from '../ui/status_parts';
import { C } from '../ui/theme';

export function connectTitles(s: Pick<TunnelState, 'connected' | 'statusText' | 'approvalStatus'>, busy: boolean): [string, string] {
  if (s.connected && s.statusText === 'Connected') return ['已受零信任安全访问保护', '所有网络流量已受端到端加密与访问控制策略保护'];
  if (busy || s.statusText === 'Connecting') return ['正在建立端到端加密通道...', '正在与安全网关协商密钥与分配专属虚拟 IP...'];
  if (s.approvalStatus === 'pending') return ['设备待审批准入', '该终端设备处于待审批准入状态，请等待管理员审核批准入网'];
  if (s.approvalStatus === 'rejected') return ['设备准入申请被拒绝', '该终端设备的准入申请已被管理员拒绝，请联系企业 IT 管理员'];
  return ['安全专网未连接', '滑动开关接入内部专网应用与云资源'];
}

export function DaemonOfflineBar() {
  const online = useTunnelStore((s) => s.daemonOnline);
  const [busy, setBusy] = useState(false);
  if (online) return null;
  return (
    <Alert
      data-testid="daemon-offline-bar"
      type="warning"
      showIcon
      style={{ marginBottom: 12, borderRadius: 10 }}
      title="安全网络核心服务就绪中..."
      action={
        <Button size="small" loading={busy} onClick={async () => {
          setBusy(true);
          await startDaemon(FRAME_DAEMON_TEXTS);
          setBusy(false);
        }}>
          启动服务
        </Button>
      }
    />
  );
}

export function ConnectTab() {
  const t = useTunnelStore((s) => s);
  const user = useAuthStore((s) => s.user);
  const branding = useAuthStore((s) => s.branding);
  const serverUrl = useConfigStore((s) => s.config.serverUrl);
  const [busy, onSwitch] = useConnectSwitch(false);

  useEffect(() => {
    if (!branding && serverUrl) void useAuthStore.getState().fetchBranding(serverUrl).catch(() => undefined);
  }, [branding, serverUrl]);

  const connectedNow = t.connected && t.statusText === 'Connected';
  const active = connectedNow || busy || t.statusText === 'Connecting';
  const [title, subtitle] = connectTitles(t, busy);
  const client = (branding?.client ?? {}) as Record<string, unknown>;
  const networkName = typeof client.network_name === 'string' ? client.network_name : '';
  const contact = typeof client.support_contact === 'string' ? client.support_contact : '';
  const supportUrl = typeof client.support_url === 'string' ? client.support_url : '';


  return (
    <div style={{ maxWidth: 680, margin: '0 auto' }}>
      <div style={{ maxWidth: 580, margin: '0 auto' }}>
        <DaemonOfflineBar />
        <div className="m3-card" style={{ padding: '16px 24px 22px', textAlign: 'center' }} data-testid="connect-card">
          <div style={{ display: 'flex', justifyContent: 'space-between', fontSize: 12, color: C.textSecondary, marginBottom: 14 }}>
            <span>
              {networkName && <span>{networkName}<span style={{ margin: '0 6px' }}>·</span></span>}
              {'网关: ' + gatewayHost(serverUrl)}
            </span>
            <span>{'账号: ' + (user?.fullname || user?.username || '当前用户')}</span>
          </div>
          <Shield look={shieldLook(t, busy)} size={90} />
          <div style={{ fontSize: 18, fontWeight: 600, marginTop: 14, color: active ? C.primary : C.text }} data-testid="connect-title">{title}</div>
          <div style={{ fontSize: 13, marginTop: 4, color: active ? C.primary : C.textSecondary }}>{subtitle}</div>
          <StatusMessageBox connected={t.connected} errorMessage={t.errorMessage} approvalStatus={t.approvalStatus} />
          <div style={{ marginTop: 16, display: 'flex', justifyContent: 'center' }}>
            <Switch
              data-testid="connect-switch"
              checked={t.connected}
              loading={busy || t.statusText === 'Connecting'}
              onChange={(on) => void onSwitch(on)}
              style={{ transform: 'scale(1.4)' }}
            />
          </div>
          {t.connected && (
            <>
              <div style={{ display: 'flex', gap: 8, justifyContent: 'center', flexWrap: 'wrap', marginTop: 18 }}>
                <AddressChip address={t.tunnelIP} />
                <span className="m3-chip" data-testid="duration-chip">{'已连接: ' + formatDuration(t.durationSeconds)}</span>
                <PathLabel peers={t.peers} />
              </div>
              <Tooltip title="仅统计流经零信任安全专网隧道的业务数据流量（分流模式下日常公网访问不计入）">
                <div style={{ display: 'flex', gap: 12, marginTop: 14, padding: '10px 14px', background: C.surfaceVariant, borderRadius: 12, textAlign: 'left' }} data-testid="traffic-panel">
                  <div style={{ flex: 1 }}>
                    <div style={{ fontSize: 12, color: C.textSecondary }}><span style={{ color: C.primary }}>↑</span> 实时上行速率</div>
                    <div style={{ fontSize: 16, fontWeight: 600 }}>{formatSpeed(t.uploadSpeed)}</div>
                    <div style={{ fontSize: 11, color: C.textMuted }}>{'累计上传: ' + formatBytes(t.txBytes)}</div>
                  </div>
                  <div style={{ flex: 1 }}>
                    <div style={{ fontSize: 12, color: C.textSecondary }}><span style={{ color: C.primary }}>↓</span> 实时下行速率</div>
                    <div style={{ fontSize: 16, fontWeight: 600 }}>{formatSpeed(t.downloadSpeed)}</div>
                    <div style={{ fontSize: 11, color: C.textMuted }}>{'累计下载: ' + formatBytes(t.rxBytes)}</div>
                  </div>
                </div>
              </Tooltip>
            </>
          )}
        </div>
        {(contact || supportUrl) && (
          <div style={{ textAlign: 'center', fontSize: 12, color: C.textSecondary, marginTop: 12 }}>
            {contact && <span>{'IT 技术支持: ' + contact}</span>}
            {contact && supportUrl && <span style={{ margin: '0 8px', color: C.border }}>|</span>}
            {supportUrl && <a onClick={() => openSupport(supportUrl)}>查看用户自助接入指引与排障中心 ↗</a>}
          </div>
        )}
      </div>
    </div>
  );
}
