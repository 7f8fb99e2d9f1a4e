// Pieces shared by the connect tab and the compact panel: the shield, the path label, the message box.
// They show what they are given; the screens read the tunnel store.
import { Tooltip } from 'antd';
import { LoadingOutlined, SafetyCertificateFilled, SafetyOutlined, ApiOutlined } from '@ant-design/icons';
import { C } from './theme';

export type ShieldLook = 'connected' | 'connecting' | 'idle';

export function shieldLook(s: { connected: boolean; statusText: string }, busy: boolean): ShieldLook {
  if (s.connected && s.statusText === 'Connected') return 'connected';
  if (busy || s.statusText === 'Connecting') return 'connecting';
  return 'idle';
}

export function Shield({ look, size }: { look: ShieldLook; size: number }) {
  const base = { width: size, height: size, borderRadius: '50%', display: 'flex', alignItems: 'center', justifyContent: 'center', margin: '0 auto', boxSizing: 'border-box' as const };
  const icon = Math.round(size * 0.45);
  if (look === 'connected') {
    return (
      <div className="ztna-shield-active" data-testid="shield" data-look={look} style={{ ...base, background: C.primaryBg, border: `2px solid ${C.primaryLight}` }}>
        <SafetyCertificateFilled style={{ fontSize: icon, color: C.primary }} />
      </div>
    );
  }
  if (look === 'connecting') {
    return (
      <div data-testid="shield" data-look={look} style={{ ...base, background: C.primaryBg, border: `2px solid ${C.primary}` }}>
        <LoadingOutlined spin style={{ fontSize: icon, color: C.primary }} />
      </div>
    );
  }
  return (
    <div data-testid="shield" data-look={look} style={{ ...base, background: C.surfaceVariant, border: `1px solid ${C.border}` }}>
      <SafetyOutlined style={{ fontSize: icon, color: C.textSecondary }} />
    </div>
  );
}

// The paths to one site, as the daemon reports them.
export interface SitePaths {
  connected: boolean;
  isRelay: boolean;
  holepunchConnected: boolean;
  isLocal: boolean;
}

export function pathLabel(peers: Record<string, SitePaths>): { label: string; tooltip: string; orange: boolean } {
  const list = Object.values(peers);
  const n = list.length;
  const connected = list.filter((p) => p.connected);
  const hasRelay = connected.some((p) => p.isRelay);
  const hasPunch = connected.some((p) => p.holepunchConnected);
  const orange = hasRelay && !hasPunch;
  if (connected.some((p) => p.isLocal)) {
    return { label: `局域网直连 (${n} 节点)`, tooltip: '当前处于同局域网直连模式，延迟极低', orange };
  }
  if (hasPunch) return { label: `P2P 直连 (${n} 节点)`, tooltip: '已通过 NAT 打洞建立端到端直连通道，高速低时延', orange };
  if (hasRelay) {
    return { label: `中继转发 (${n} 节点)`, tooltip: '由于防火墙/NAT限制，当前由公网安全中继节点协助转发加密数据', orange };
  }
  return { label: `安全网关 (${n} 节点)`, tooltip: '当前通过企业安全网关加密接入内部专网', orange };
}

export function PathLabel({ peers }: { peers: Record<string, SitePaths> }) {
  const p = pathLabel(peers);
  return (
    <Tooltip title={p.tooltip}>
      <span className="m3-chip" data-testid="path-label">
        <ApiOutlined style={{ color: p.orange ? C.relayOrange : C.primary }} />
        {p.label}
      </span>
    </Tooltip>
  );
}

// The error box under the title while not connected: yellow for a pending approval, else red.
export function StatusMessageBox({ connected, errorMessage, approvalStatus }: {
  connected: boolean;
  errorMessage: string | null;
  approvalStatus: string | null;
}) {
  if (connected || !errorMessage) return null;
  const pending = approvalStatus === 'pending';
  return (
    <div
      data-testid="status-message"
      style={{
        margin: '10px auto 0', padding: '8px 12px', borderRadius: 10, fontSize: 12, maxWidth: 440, whiteSpace: 'pre-wrap',
        background: pending ? C.warningBg : C.dangerBg,
        border: `1px solid ${pending ? '#fde293' : C.dangerBorder}`,
        color: pending ? C.warning : '#c5221f',
      }}
    >
      {errorMessage}
    </div>
  );
}
