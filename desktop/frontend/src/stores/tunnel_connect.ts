// Starting and stopping the tunnel. `connect` completes the caller's options from the settings and the
// network profile and hands them to the native side; the user token travels only inside those options and
// is never stored with them nor logged. The last options (without the token) are kept for `reconnectTunnel`.
import { getBridge } from '../bridge/tavren_api';
import type { EnsureDaemonResult } from '../bridge/tavren_api';
import { errorMessage } from '../services/api_client';
import { useAuthStore } from './auth_store';
import { getConfig } from './config_store';
import { upstreamList } from './dns_format';
import { prepareNetworkConfig } from './network_profile';
import { ensureValidToken } from './session';
import { isObject } from '../lib/json';
import { KEYS, readJSON, writeJSON } from './storage';
import { stopDuration } from './tunnel_status';
import { ConnectOptions, MSG, useTunnelStore } from './tunnel_store';

// The last connect options, for a reconnect after the store lost them (read from storage at start).
let fallbackOptions: ConnectOptions | null = readStoredOptions();

function readStoredOptions(): ConnectOptions | null {
  const v = readJSON(KEYS.lastConnectOptions, '读取历史连接配置失败:');
  return isObject(v) ? v : null;
}

function connectFailureMessage(err: unknown, endpoint: unknown): Error {
  const message = errorMessage(err);
  if (message.includes('隔离阻断') || message.includes('待审批准入') || message.includes('已被管理员拒绝')) {
    return err instanceof Error ? err : new Error(message);
  }
  const ep = typeof endpoint === 'string' && endpoint ? endpoint : '网关';
  return new Error('无法连接安全接入网关 (' + ep + ')，请检查物理网络设置及网关地址');
}

function withoutToken(options: ConnectOptions): ConnectOptions {
  const { userToken: _dropped, ...rest } = options;
  return rest;
}

// The options' own values where they give them, else the settings'; DNS servers only with DNS override.
function withSettings(options: ConnectOptions): ConnectOptions {
  const cfg = getConfig();
  const pick = <K extends keyof typeof cfg>(k: K) => (k in options && options[k] !== undefined ? options[k] : cfg[k]);
  const overrideDNS = pick('overrideDNS');
  const primary = cfg.primaryDns.trim();
  const upstream = upstreamList(cfg.primaryDns, cfg.secondaryDns);
  const final: ConnectOptions = {
    ...options,
    forceRelay: pick('forceRelay'),
    overrideDNS,
    tunnelDNS: pick('tunnelDNS'),
    splitTunnel: pick('splitTunnel'),
    bypassLan: pick('bypassLan'),
    mtu: pick('mtu'),
  };
  if (options.dns !== undefined) final.dns = options.dns;
  else if (overrideDNS && primary) final.dns = primary;
  else delete final.dns;
  if (options.upstreamDNS !== undefined) final.upstreamDNS = options.upstreamDNS;
  else if (overrideDNS && upstream.length) final.upstreamDNS = upstream;
  else delete final.upstreamDNS;
  return final;
}

// The options' domain suffixes, else the stored ones; a non-empty list from the fresh profile wins.
async function matchDomains(options: ConnectOptions): Promise<unknown[]> {
  let domains: unknown[] = Array.isArray(options.matchDomains) ? options.matchDomains : [];
  if (!Array.isArray(options.matchDomains) && useTunnelStore.getState().matchDomains.length) {
    domains = useTunnelStore.getState().matchDomains;
  }
  try {
    const token = typeof options.userToken === 'string' ? options.userToken : undefined;
    const profile = await prepareNetworkConfig(token);
    if (profile.matchDomains.length) domains = profile.matchDomains;
  } catch (err) {
    throw connectFailureMessage(err, options.endpoint);
  }
  return domains;
}

export async function connect(options: ConnectOptions): Promise<unknown> {
  useTunnelStore.setState({ statusText: 'Connecting', errorMessage: null });
  try {
    if (typeof navigator !== 'undefined' && navigator.onLine === false) throw new Error(MSG.offline);
    const bridge = getBridge();
    if (!bridge) throw new Error(MSG.noBridge);
    const final = withSettings(options);
    const domains = await matchDomains(options);
    final.holepunch = options.holepunch !== undefined ? options.holepunch : !final.forceRelay;
    if (domains.length) final.matchDomains = domains;
    else delete final.matchDomains;

    const stored = withoutToken(final);
    writeJSON(KEYS.lastConnectOptions, stored);
    fallbackOptions = stored;
    useTunnelStore.setState({ lastConnectOptions: stored });
    return await bridge.startTunnel(final);
  } catch (err) {
    const approval = useTunnelStore.getState().approvalStatus;
    useTunnelStore.setState({
      statusText: approval === 'pending' || approval === 'rejected' ? 'Disconnected' : 'Error',
      errorMessage: errorMessage(err) || '连接失败',
    });
    throw err;
  }
}

export async function disconnect(): Promise<void> {
  try {
    const bridge = getBridge();
    if (!bridge) throw new Error(MSG.noBridge);
    await bridge.stopTunnel();
    stopDuration();
    useTunnelStore.setState({ statusText: 'Disconnected', connected: false, durationSeconds: 0, tunnelIP: null });
  } catch (err) {
    useTunnelStore.setState({ errorMessage: errorMessage(err) || '断开失败' });
    throw err;
  }
}

// The options to reconnect with: the last ones, else options built from the settings and the user.
function reconnectOptions(): ConnectOptions | null {
  const last = useTunnelStore.getState().lastConnectOptions ?? fallbackOptions ?? readStoredOptions();
  if (last) return last;
  const cfg = getConfig();
  const user = useAuthStore.getState().user;
  if (!cfg.serverUrl || !user?.username) return null;
  const options: ConnectOptions = {
    id: user.username, endpoint: cfg.serverUrl, forceRelay: cfg.forceRelay, overrideDNS: cfg.overrideDNS,
    tunnelDNS: cfg.tunnelDNS, splitTunnel: cfg.splitTunnel, bypassLan: cfg.bypassLan, mtu: cfg.mtu,
  };
  if (cfg.overrideDNS) options.dns = cfg.primaryDns;
  return options;
}

// Connects again with the last options and a token checked afresh; false when there is nothing to connect with.
export async function reconnectTunnel(reason?: string): Promise<boolean> {
  const options = reconnectOptions();
  if (!options) {
    console.warn('[useTunnelStore] Cannot reconnect tunnel: missing lastConnectOptions and serverUrl/user');
    return false;
  }
  console.info('[useTunnelStore] Initiating tunnel reconnect (' + (reason || 'recovery') + ')...');
  try {
    const token = await ensureValidToken();
    if (!token) throw new Error(MSG.sessionExpired);
    await connect({ ...options, userToken: token });
    return true;
  } catch (err) {
    console.warn('[useTunnelStore] reconnect failed:', errorMessage(err));
    throw err;
  }
}

export async function ensureDaemon(): Promise<EnsureDaemonResult> {
  const bridge = getBridge();
  if (!bridge) return { success: false, message: '环境不支持' };
  return bridge.ensureDaemon();
}

// Test support: read the fallback options from storage again.
export function resetConnectInternals(): void {
  fallbackOptions = readStoredOptions();
}
