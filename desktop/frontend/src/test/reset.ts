import { useConfigStore, DEFAULT_CONFIG } from '../stores/config_store';
import { useAuthStore } from '../stores/auth_store';
import { resetNetworkProfileInternals } from '../stores/network_profile';
import { resetConnectInternals } from '../stores/tunnel_connect';
import { resetStatusProjection } from '../stores/tunnel_status';
import { useTunnelStore } from '../stores/tunnel_store';
import { setNotifier } from '../ui/notify';

const tunnelInitial = { ...useTunnelStore.getState() };
const authInitial = { ...useAuthStore.getState() };

export function resetStores(): void {
  useConfigStore.setState({ config: { ...DEFAULT_CONFIG } });
  useAuthStore.setState({
    ...authInitial,
    isAuthenticated: false, token: null, tokenExpiresAt: null, user: null, branding: null, productInfo: null,
  });
  useTunnelStore.setState({
    ...tunnelInitial, matchDomains: [], allowedIps: [], assignedIp: null, dnsServers: [], peers: {},
  });
  resetStatusProjection();
  resetNetworkProfileInternals();
  resetConnectInternals();
  setNotifier(null);
}

export function signIn(token = 'tok-secret', username = 'alice', expiresAt: number | null = null): void {
  useAuthStore.setState({
    ...authInitial,
    isAuthenticated: true, token, tokenExpiresAt: expiresAt, user: { username, fullname: 'Alice', email: 'a@x' },
  });
}

export interface NoticeRecord {
  kind: string;
  text: string;
}

export function recordNotices(): NoticeRecord[] {
  const out: NoticeRecord[] = [];
  setNotifier({
    success: (text) => out.push({ kind: 'success', text }),
    info: (text) => out.push({ kind: 'info', text }),
    warning: (text) => out.push({ kind: 'warning', text }),
    error: (text) => out.push({ kind: 'error', text }),
  });
  return out;
}
