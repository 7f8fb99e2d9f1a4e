// The main window's content: header bar, then the sign-in view (signed out) or the vertical tab list.
import { useEffect, useState } from 'react';
import type { ReactElement } from 'react';
import { Button, Modal, Tabs, Tooltip } from 'antd';
import {
  ApartmentOutlined, FileTextOutlined, GlobalOutlined, InfoCircleOutlined, LogoutOutlined, MedicineBoxOutlined,
  SafetyCertificateOutlined, SettingOutlined,
} from '@ant-design/icons';
import { getBridge } from '../bridge/tavren_api';
import { useAuthStore } from '../stores/auth_store';
import { signOutAll } from '../app/connect_actions';
import { LoginView } from './LoginView';
import { ConnectTab } from './ConnectTab';
import { NetworkTab } from './NetworkTab';
import { GeneralTab } from './GeneralTab';
import { PeersTab } from './PeersTab';
import { LogsTab } from './LogsTab';
import { DiagnosticsTab } from './DiagnosticsTab';
import { AboutTab } from './AboutTab';
import { Logo } from '../ui/Logo';
import { C } from '../ui/theme';

export const TAB_NAMES = ['connect', 'network', 'peers', 'logs', 'diagnostics', 'general', 'about'] as const;
export type TabName = (typeof TAB_NAMES)[number];

function isMac(): boolean {
  return navigator.userAgent.includes('Mac');
}

function Header({ signedIn }: { signedIn: boolean }) {
  const user = useAuthStore((s) => s.user);
  const [confirming, setConfirming] = useState(false);
  const display = user?.fullname || user?.username || '';
  const initial = (display.charAt(0) || 'U').toUpperCase();
  return (
    <div
      className="app-drag-region"
      data-testid="frame-header"
      style={{
        height: 48, flex: 'none', display: 'flex', alignItems: 'center', gap: 8, paddingLeft: isMac() ? 96 : 20,
        paddingRight: 16, background: C.surface, borderBottom: `1px solid ${C.borderSecondary}`,
      }}
    >
      <Logo size={18} />
      <span style={{ fontWeight: 600, fontSize: 14 }}>{signedIn ? 'Tavren 零信任客户端' : 'Tavren 零信任访问客户端'}</span>
      {signedIn && (
        <div className="app-no-drag" style={{ marginLeft: 'auto', display: 'flex', alignItems: 'center', gap: 10 }}>
          <div style={{ width: 28, height: 28, borderRadius: '50%', background: C.primary, color: '#fff', display: 'flex', alignItems: 'center', justifyContent: 'center', fontWeight: 600, fontSize: 13 }}>
            {initial}
          </div>
          <div style={{ lineHeight: 1.2 }}>
            <div style={{ fontSize: 13, fontWeight: 500 }} data-testid="header-user">{display || '已登录用户'}</div>
            <div style={{ fontSize: 11, color: C.textSecondary }}>{user?.email || '安全接入已授权'}</div>
          </div>
          <Tooltip title="退出当前账号">
            <Button size="small" icon={<LogoutOutlined />} onClick={() => setConfirming(true)}>退出</Button>
          </Tooltip>
          <Modal
            open={confirming}
            title="确认退出当前账号？"
            okText="退出登录"
            cancelText="取消"
            okButtonProps={{ danger: true }}
            onCancel={() => setConfirming(false)}
            onOk={async () => {
              setConfirming(false);
              await signOutAll(true);
            }}
          >
            退出登录将同时断开当前的零信任安全隧道连接，正在访问的内网应用与运维资产将会中断。
          </Modal>
        </div>
      )}
    </div>
  );
}

const TAB_LABELS: Record<TabName, [string, ReactElement]> = {
  connect: ['安全连接', <SafetyCertificateOutlined />],
  network: ['网络与 DNS', <GlobalOutlined />],
  peers: ['节点与拓扑', <ApartmentOutlined />],
  logs: ['运行日志', <FileTextOutlined />],
  diagnostics: ['诊断与状态', <MedicineBoxOutlined />],
  general: ['通用设置', <SettingOutlined />],
  about: ['关于 Tavren', <InfoCircleOutlined />],
};

function tabContent(name: TabName, active: boolean): ReactElement | null {
  if (!active) return null;
  switch (name) {
    case 'connect': return <ConnectTab />;
    case 'network': return <NetworkTab />;
    case 'peers': return <PeersTab />;
    case 'logs': return <LogsTab />;
    case 'diagnostics': return <DiagnosticsTab />;
    case 'general': return <GeneralTab />;
    case 'about': return <AboutTab />;
  }
}

export function PreferencesFrame() {
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const [tab, setTab] = useState<TabName>('connect');

  useEffect(() => {
    return getBridge()?.onSwitchPreferencesTab((v) => {
      if (typeof v === 'string' && (TAB_NAMES as readonly string[]).includes(v)) setTab(v as TabName);
    });
  }, []);

  return (
    <div style={{ display: 'flex', flexDirection: 'column', height: '100%', background: C.pageBg }}>
      <Header signedIn={signedIn} />
      <div style={{ flex: 1, minHeight: 0 }}>
        {signedIn ? (
          <Tabs
            className="prefs-tabs"
            tabPosition="left"
            activeKey={tab}
            onChange={(k) => setTab(k as TabName)}
            style={{ height: '100%' }}
            items={TAB_NAMES.map((name) => ({
              key: name,
              label: (
                <span data-testid={'tab-' + name}>
                  {TAB_LABELS[name][1]} {TAB_LABELS[name][0]}
                </span>
              ),
              children: (
                <div data-testid={'pane-' + name} style={{ height: '100%', overflow: 'auto', padding: '20px 24px 24px 8px', boxSizing: 'border-box' }}>
                  {tabContent(name, name === tab)}
                </div>
              ),
            }))}
          />
        ) : (
          <LoginView />
        )}
      </div>
    </div>
  );
}
