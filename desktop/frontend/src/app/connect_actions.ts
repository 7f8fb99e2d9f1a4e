// The connect switch of the connect tab and the compact panel, and the daemon start buttons.
import { getBridge } from '../bridge/tavren_api';
import { errorMessage } from '../services/api_client';
import { useAuthStore } from '../stores/auth_store';
import { getConfig } from '../stores/config_store';
import { ensureValidToken, logout } from '../stores/session';
import { connect, disconnect, ensureDaemon } from '../stores/tunnel_connect';
import { notify } from '../ui/notify';

// Connect options read from the settings at the moment of connecting.
export function connectOptionsFromSettings(username: string, token: string): Record<string, unknown> {
  const c = getConfig();
  const options: Record<string, unknown> = {
    id: username, endpoint: c.serverUrl, userToken: token, mtu: c.mtu, overrideDNS: c.overrideDNS,
    tunnelDNS: c.tunnelDNS, forceRelay: c.forceRelay, splitTunnel: c.splitTunnel, bypassLan: c.bypassLan,
  };
  if (c.overrideDNS) options.dns = c.primaryDns;
  return options;
}

export async function toggleConnect(on: boolean, compact: boolean): Promise<void> {
  try {
    if (!on) {
      await disconnect();
      return;
    }
    const cfg = getConfig();
    if (!cfg.serverUrl) {
      notify.error('未配置安全接入网关地址，请先在设置中填写控制面 URL');
      return;
    }
    const username = useAuthStore.getState().user?.username;
    if (!username) {
      notify.error('请先完成身份认证');
      if (compact) getBridge()?.openPreferences('general');
      return;
    }
    const token = await ensureValidToken();
    if (!token) {
      await logout();
      notify.error('登录凭据已失效，请重新登录');
      if (compact) getBridge()?.openPreferences('general');
      return;
    }
    await connect(connectOptionsFromSettings(username, token));
  } catch (err) {
    notify.error(errorMessage(err) || '连接失败');
  }
}

export interface DaemonStartTexts {
  success: string;
  notReady: string;
  failure: string;
}

export const FRAME_DAEMON_TEXTS: DaemonStartTexts = {
  success: '安全网络核心服务已成功就绪',
  notReady: '安全核心服务启动未完成，请检查权限',
  failure: '启动服务异常',
};

export const COMPACT_DAEMON_TEXTS: DaemonStartTexts = {
  success: '安全核心服务已就绪',
  notReady: '请检查管理员权限',
  failure: '拉起失败',
};

export async function startDaemon(texts: DaemonStartTexts): Promise<void> {
  try {
    const r = await ensureDaemon();
    if (r.success) notify.success(texts.success);
    else notify.warning(r.message || texts.notReady);
  } catch (err) {
    notify.error(errorMessage(err) || texts.failure);
  }
}

// The frame's confirmed sign-out waits for the disconnect; the compact panel's starts both at once.
export async function signOutAll(wait: boolean): Promise<void> {
  if (wait) {
    await disconnect().catch(() => undefined);
    await logout();
    return;
  }
  void disconnect().catch(() => undefined);
  void logout();
}
