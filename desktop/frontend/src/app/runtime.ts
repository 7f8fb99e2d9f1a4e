// The root view's start-up work, timers and native event handling. `startAppRuntime` returns the function
// that ends every subscription and timer it started.
import { getBridge, PREFERENCES_HASH } from '../bridge/tavren_api';
import { errorMessage } from '../services/api_client';
import { useAuthStore } from '../stores/auth_store';
import { getConfig } from '../stores/config_store';
import { ensureValidToken, logout, validateSession } from '../stores/session';
import { connect, disconnect } from '../stores/tunnel_connect';
import { setDaemonStatus } from '../stores/tunnel_status';
import { useTunnelStore } from '../stores/tunnel_store';
import { notify } from '../ui/notify';
import { SelfHealer } from './self_heal';

export const RuntimeTiming = {
  autoConnectDelayMs: 800,
  expiryCheckMs: 60_000,
};

async function autoConnect(): Promise<void> {
  const cfg = getConfig();
  const auth = useAuthStore.getState();
  if (!cfg.autoConnect || useTunnelStore.getState().connected || !auth.user?.username || !cfg.serverUrl) return;
  const token = await ensureValidToken();
  if (!token) return;
  console.info('[App] Auto-connecting to tunnel on startup...');
  const username = useAuthStore.getState().user?.username ?? auth.user.username;
  await connect({ id: username, endpoint: cfg.serverUrl, userToken: token });
}

async function checkExpiry(): Promise<void> {
  const { token, tokenExpiresAt } = useAuthStore.getState();
  if (!token || tokenExpiresAt === null || Date.now() < tokenExpiresAt) return;
  console.info('[App] Session token expired, logging out...');
  if (useTunnelStore.getState().connected) await disconnect().catch(() => undefined);
  await logout();
  notify.warning('登录会话已过期，请重新登录');
}

export async function quickConnect(): Promise<void> {
  const bridge = getBridge();
  const cfg = getConfig();
  const user = useAuthStore.getState().user;
  if (!user?.username || !cfg.serverUrl) {
    bridge?.openPreferences('general');
    return;
  }
  const token = await ensureValidToken();
  if (!token) {
    await logout();
    notify.error('登录凭据已失效，请重新登录');
    bridge?.openPreferences('general');
    return;
  }
  try {
    await connect({ id: user.username, endpoint: cfg.serverUrl, userToken: token });
  } catch (err) {
    notify.error(errorMessage(err) || '连接失败');
  }
}

export function startAppRuntime(): () => void {
  const cleanups: (() => void)[] = [];
  const bridge = getBridge();

  if (useAuthStore.getState().token) void validateSession().catch(() => undefined);
  const serverUrl = getConfig().serverUrl;
  if (serverUrl) void useAuthStore.getState().fetchBranding(serverUrl);

  const auto = setTimeout(() => {
    autoConnect().catch((err) => console.warn('[App] Auto-connect failed:', errorMessage(err)));
  }, RuntimeTiming.autoConnectDelayMs);
  cleanups.push(() => clearTimeout(auto));

  const expiry = setInterval(() => void checkExpiry(), RuntimeTiming.expiryCheckMs);
  cleanups.push(() => clearInterval(expiry));

  const healer = new SelfHealer();
  cleanups.push(() => healer.dispose());
  const onOnline = () => healer.onOnline();
  window.addEventListener('online', onOnline);
  cleanups.push(() => window.removeEventListener('online', onOnline));

  if (bridge) {
    cleanups.push(bridge.onStatusUpdated(setDaemonStatus));
    cleanups.push(
      bridge.onSwitchPreferencesTab(() => {
        if (window.location.hash !== PREFERENCES_HASH) window.location.hash = PREFERENCES_HASH;
      }),
    );
    cleanups.push(bridge.onTriggerQuickConnect(() => void quickConnect()));
    cleanups.push(bridge.onAuthExpired((v) => void healer.onAuthExpired(v)));
  }
  return () => cleanups.forEach((c) => c());
}
