// General settings: launch at login, connect at start, the gateway address.
import { useEffect, useState } from 'react';
import { Input, Switch } from 'antd';
import { getBridge } from '../bridge/tavren_api';
import { useConfigStore } from '../stores/config_store';
import { errorMessage } from '../services/api_client';
import { notify } from '../ui/notify';
import { EXAMPLE_GATEWAYS } from '../auth/sign_in_flow';
import { SettingRow } from '../ui/SettingRow';
import { C } from '../ui/theme';

export function GeneralTab() {
  const config = useConfigStore((s) => s.config);
  const update = useConfigStore((s) => s.updateConfig);
  const [autoLaunch, setAutoLaunch] = useState(config.autoLaunch);

  useEffect(() => {
    getBridge()?.getAutoLaunch().then(setAutoLaunch).catch(() => undefined);
  }, []);

  const onAutoLaunch = async (on: boolean) => {
    setAutoLaunch(on);
    try {
      await getBridge()?.setAutoLaunch(on);
      update({ autoLaunch: on });
    } catch (err) {
      setAutoLaunch(!on);
      notify.error(errorMessage(err));
    }
  };

  return (
    <div style={{ maxWidth: 640 }}>
      <div style={{ fontSize: 13, color: C.textSecondary, marginBottom: 14 }}>配置 Tavren 客户端在桌面系统环境下的开机启动与连接策略。</div>
      <div className="m3-card" style={{ padding: '4px 20px' }}>
        <SettingRow title="开机自启动" desc="在登录操作系统时静默启动 Tavren 并常驻系统托盘">
          <Switch data-testid="switch-autoLaunch" checked={autoLaunch} onChange={(on) => void onAutoLaunch(on)} />
        </SettingRow>
        <div style={{ borderTop: `1px solid ${C.borderLight}` }} />
        <SettingRow title="启动时自动连接" desc="应用启动并检测到有效网络连接时，自动发起接入安全专网">
          <Switch data-testid="switch-autoConnect" checked={config.autoConnect} onChange={(on) => update({ autoConnect: on })} />
        </SettingRow>
      </div>
      <div className="m3-card" style={{ padding: '16px 20px', marginTop: 16 }}>
        <div style={{ fontSize: 15, fontWeight: 600 }}>安全接入网关</div>
        <div style={{ fontSize: 12, color: C.textSecondary, margin: '4px 0 12px' }}>
          私有化部署的 Tavren 控制服务访问地址（HTTP/HTTPS），支持组织自建专属网关。
        </div>
        <Input
          data-testid="general-gateway"
          prefix={<span style={{ color: C.textSecondary, marginRight: 4 }}>URL</span>}
          value={config.serverUrl}
          placeholder={EXAMPLE_GATEWAYS}
          onChange={(e) => update({ serverUrl: e.target.value })}
        />
      </div>
    </div>
  );
}
