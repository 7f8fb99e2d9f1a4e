import { useState } from 'react';
import { Tooltip } from 'antd';
import { C } from './theme';

// Daemon state on the left, the application version on the right (under the sign-in card). While the daemon
// is offline a click on its state runs `onStart` (one run at a time).
export function DaemonFooter({ version, online, onStart }: { version: string; online: boolean; onStart(): Promise<unknown> }) {
  const [starting, setStarting] = useState(false);
  const retry = async () => {
    if (starting) return;
    setStarting(true);
    try {
      await onStart();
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
