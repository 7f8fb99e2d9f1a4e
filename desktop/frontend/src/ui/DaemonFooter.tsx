import { useState } from 'react';
import { Tooltip } from 'antd';
import { useTunnelStore } from '../stores/tunnel_store';
import { C } from './theme';

// Daemon state on the left, the application version on the right (under the sign-in card).
export function DaemonFooter({ version }: { version: string }) {
  const online = useTunnelStore((s) => s.daemonOnline);
  const [starting, setStarting] = useState(false);
  const retry = async () => {
    if (starting) return;
    setStarting(true);
    try {
      await useTunnelStore.getState().ensureDaemon();
    } finally {
      setStarting(false);
    }
  };
  return (
    <div style={{ display: 'flex', justifyContent: 'space-between', fontSize: 12, color: C.textMuted, marginTop: 12 }}>
      {online ? (
        <span data-testid="daemon-state">安全网络核心服务已就绪</span>
      ) : (
        <Tooltip title="点击尝试拉起/重新连接核心服务">
          <span data-testid="daemon-state" style={{ cursor: 'pointer', color: C.warning }} onClick={retry}>
            {starting ? '正在拉起服务...' : '安全网络服务就绪中 (点击重试)'}
          </span>
        </Tooltip>
      )}
      <span>{'Tavren v' + version}</span>
    </div>
  );
}
