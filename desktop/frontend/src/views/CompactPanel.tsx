// The compact status panel (any fragment other than "#preferences").
import { useEffect, useState } from 'react';
import { Button, Input, Switch, Tooltip } from 'antd';
import { MinusOutlined, SafetyOutlined, SettingOutlined } from '@ant-design/icons';
import { getBridge, PREFERENCES_HASH } from '../bridge/tavren_api';
import { useAuthStore } from '../stores/auth_store';
import { useConfigStore } from '../stores/config_store';
import { useTunnelStore, TunnelState } from '../stores/tunnel_store';
import { COMPACT_DAEMON_TEXTS, signOutAll, startDaemon } from '../app/connect_actions';
import { useConnectSwitch } from '../app/use_connect_switch';
import { EXAMPLE_GATEWAYS } from '../auth/sign_in_flow';
import { AddressChip } from '../ui/AddressChip';
import { formatDuration, gatewayHost } from '../ui/format';
import { Logo } from '../ui/Logo';
import { PathLabel, Shield, StatusMessageBox, shieldLook } from '../ui/status_parts';
import { C } from '../ui/theme';

export function compactTitles(s: Pick<TunnelState, 'connected' | 'statusText' | 'approvalStatus'>, busy: boolean): [string, string] {
  if (s.connected && s.statusText === 'Connected') return ['受零信任安全保护', '网络流量已通过端到端加密通道承载'];
  if (busy || s.statusText === 'Connecting') return ['正在建立安全通道...', '滑动开关接入专属内网'];
  if (s.approvalStatus === 'pending') return ['设备待审批准入', '请等待管理员审核批准入网'];
  if (s.approvalStatus === 'rejected') return ['准入申请被拒绝', '请联系企业 IT 管理员'];
  return ['已断开安全连接', '滑动开关接入专属内网'];
}

const roundBtn = { width: 28, height: 28, minWidth: 28, padding: 0 };

export function CompactPanel() {
  const t = useTunnelStore((s) => s);
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const user = useAuthStore((s) => s.user);
  const serverUrl = useConfigStore((s) => s.config.serverUrl);
  const [busy, onSwitch] = useConnectSwitch(true);
  const [version, setVersion] = useState('');
  const bridge = getBridge();

  useEffect(() => {
    getBridge()?.getDeviceInfo().then((d) => setVersion(typeof d.appVersion === 'string' ? d.appVersion : '')).catch(() => undefined);
  }, []);

  const display = user?.fullname || user?.username || '';
  const [title, subtitle] = compactTitles(t, busy);

  return (
    <div style={{ display: 'flex', justifyContent: 'center', padding: 8 }}>
      <div data-testid="compact-panel" style={{ width: 380, height: 520, background: C.surface, borderRadius: 16, boxShadow: '0 4px 16px rgba(60,64,67,0.18)', border: `1px solid ${C.border}`, display: 'flex', flexDirection: 'column', overflow: 'hidden' }}>
        <div className="app-drag-region" style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '12px 14px', borderBottom: `1px solid ${C.borderLight}` }}>
          <Logo size={24} />
          <span style={{ fontWeight: 600 }}>Tavren ZTNA</span>
          <div className="app-no-drag" style={{ marginLeft: 'auto', display: 'flex', gap: 6 }}>
            <Tooltip title="偏好设置"><Button shape="circle" style={roundBtn} icon={<SettingOutlined />} onClick={() => bridge?.openPreferences()} /></Tooltip>
            <Tooltip title="收起窗口"><Button shape="circle" style={roundBtn} icon={<MinusOutlined />} onClick={() => bridge?.hideTrayWindow()} /></Tooltip>
          </div>
        </div>
        <div style={{ flex: 1, padding: 14, overflow: 'auto' }}>
          {!t.daemonOnline && (
            <div style={{ background: C.warningBg, border: `1px solid ${C.warningBorder}`, color: C.warning, borderRadius: 10, padding: '6px 10px', fontSize: 12, marginBottom: 10, display: 'flex' }}>
              <span>安全网络核心服务就绪中...</span>
              <a style={{ marginLeft: 'auto' }} onClick={() => void startDaemon(COMPACT_DAEMON_TEXTS)}>启动</a>
            </div>
          )}
          {signedIn ? (
            <>
              <div className="m3-card" style={{ padding: 12, display: 'flex', alignItems: 'center', gap: 10 }}>
                <div style={{ width: 32, height: 32, borderRadius: '50%', background: C.primary, color: '#fff', display: 'flex', alignItems: 'center', justifyContent: 'center', fontWeight: 600 }}>
                  {(display.charAt(0) || 'U').toUpperCase()}
                </div>
                <div>
                  <div style={{ fontWeight: 500 }}>{display || '当前用户'}</div>
                  <div style={{ fontSize: 11, color: C.textSecondary }}>{gatewayHost(serverUrl)}</div>
                </div>
              </div>
              <div className="m3-card" style={{ padding: 16, marginTop: 10, textAlign: 'center' }}>
                <Shield look={shieldLook(t, busy)} size={80} />
                <div style={{ fontWeight: 600, fontSize: 16, marginTop: 10 }} data-testid="compact-title">{title}</div>
                <div style={{ fontSize: 12, color: C.textSecondary, marginTop: 2 }}>{subtitle}</div>
                <StatusMessageBox connected={t.connected} errorMessage={t.errorMessage} approvalStatus={t.approvalStatus} />
                <div style={{ marginTop: 14 }}>
                  <Switch checked={t.connected} loading={busy || t.statusText === 'Connecting'} onChange={(on) => void onSwitch(on)} style={{ transform: 'scale(1.3)' }} />
                </div>
                {t.connected && (
                  <div style={{ display: 'flex', gap: 6, justifyContent: 'center', flexWrap: 'wrap', marginTop: 12 }}>
                    <AddressChip address={t.tunnelIP} />
                    <span className="m3-chip">{formatDuration(t.durationSeconds)}</span>
                    <PathLabel peers={t.peers} />
                  </div>
                )}
              </div>
            </>
          ) : (
            <div className="m3-card" style={{ padding: 18, textAlign: 'center' }}>
              <SafetyOutlined style={{ fontSize: 36, color: C.primary }} />
              <div style={{ fontWeight: 600, fontSize: 16, marginTop: 8 }}>零信任安全访问</div>
              <div style={{ fontSize: 12, color: C.textSecondary, marginTop: 4 }}>本设备需经由统一身份认证授权后方可建立专网安全连接</div>
              <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginTop: 14 }}>
                <span style={{ fontSize: 12, color: C.textSecondary }}>网关</span>
                <Input size="small" data-testid="compact-gateway" value={serverUrl} placeholder={EXAMPLE_GATEWAYS.split(' 或 ')[0]} onChange={(e) => useConfigStore.getState().updateConfig({ serverUrl: e.target.value })} />
              </div>
              <Button type="primary" block style={{ marginTop: 14 }} onClick={() => { window.location.hash = PREFERENCES_HASH; bridge?.openPreferences(); }}>
                打开客户端完成授权
              </Button>
            </div>
          )}
        </div>
        <div style={{ display: 'flex', alignItems: 'center', padding: '8px 14px', borderTop: `1px solid ${C.borderLight}`, fontSize: 12, color: C.textMuted }}>
          <span>{'v' + version}</span>
          <span style={{ marginLeft: 'auto' }}>
            {signedIn ? (
              <Button type="text" danger size="small" onClick={() => void signOutAll(false)}>退出登录</Button>
            ) : (
              <Button type="text" size="small" onClick={() => bridge?.openPreferences()}>高级设置</Button>
            )}
          </span>
        </div>
      </div>
    </div>
  );
}
