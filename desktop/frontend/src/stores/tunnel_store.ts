// Tunnel state as the daemon reports it (rebuilt from the status event every second), the network profile
// from the control server, and the connect / disconnect / reconnect operations. The user token travels only
// inside the connect options to the native side; it is never stored with them nor logged.
import { create } from 'zustand';
import { getBridge } from '../bridge/tavren_api';
import { ApiClient, errorData, errorMessage, payloadOf } from '../services/api_client';
import { KEYS, isObject, readJSON, readList, readRaw, removeKey, writeJSON, writeRaw } from './storage';
import { getConfig, usableBaseUrl } from './config_store';
import { useAuthStore } from './auth_store';
import { upstreamList } from './dns_format';

export type StatusText = 'Disconnected' | 'Connecting' | 'Connected' | 'Error';
export type ApprovalStatus = 'pending' | 'rejected' | 'approved' | null;
export type ConnectOptions = Record<string, unknown>;

export interface NetworkProfile {
  virtualIp: string | null;
  allowedIps: string[];
  dnsServers: string[];
  matchDomains: string[];
}

export interface TunnelState {
  connected: boolean;
  registered: boolean;
  statusText: StatusText;
  tunnelIP: string | null;
  peers: Record<string, Record<string, unknown>>;
  relay: unknown;
  daemonOnline: boolean;
  socketPath: string;
  errorMessage: string | null;
  approvalStatus: ApprovalStatus;
  durationSeconds: number;
  txBytes: number;
  rxBytes: number;
  uploadSpeed: number;
  downloadSpeed: number;
  lastConnectOptions: ConnectOptions | null;
  matchDomains: string[];
  allowedIps: string[];
  assignedIp: string | null;
  dnsServers: string[];

  setDaemonStatus(event: unknown): void;
  ensureDaemon(): Promise<{ success: boolean; message?: string }>;
  prepareNetworkConfig(token?: string | null): Promise<NetworkProfile>;
  resetNetworkConfig(): void;
  connect(options: ConnectOptions): Promise<unknown>;
  disconnect(): Promise<void>;
  reconnectTunnel(reason?: string): Promise<boolean>;
}

export const MSG = {
  blocked: '当前客户端设备已被管理员隔离阻断，无法建立专网连接，请联系企业 IT 管理员',
  pending: '该终端设备处于待审批准入状态，请等待管理员审核批准入网',
  rejected: '该终端设备的准入申请已被管理员拒绝，请联系企业 IT 管理员',
  emptyProfile: '未能从安全网关获取客户端网络配置，请检查物理网络设置',
  terminated: '连接已被安全网关终止，请检查设备配置后重试',
  offline: '当前设备物理网络未连接（已断开网络），请连接网络后重试',
  noBridge: '未检测到桌面底层 IPC 通信通道',
  sessionExpired: '用户登录态已过期，无法恢复网络连接',
};

// Kept outside the views: traffic sampling, the duration timer, the fallback options, the profile request.
let durationTimer: ReturnType<typeof setInterval> | null = null;
let lastSample: { tx: number; rx: number; at: number } | null = null;
let base = { tx: -1, rx: -1 };
let fallbackOptions: ConnectOptions | null = readStoredOptions();
let profileInFlight: Promise<NetworkProfile> | null = null;

function readStoredOptions(): ConnectOptions | null {
  const v = readJSON(KEYS.lastConnectOptions, '读取历史连接配置失败:');
  return isObject(v) ? v : null;
}

function stopDuration(): void {
  if (durationTimer !== null) clearInterval(durationTimer);
  durationTimer = null;
}

function forgetSamples(): void {
  lastSample = null;
  base = { tx: -1, rx: -1 };
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function tunnelAddress(status: Record<string, unknown>): string | null {
  const ns = status.networkSettings;
  if (!isObject(ns)) return null;
  if (Array.isArray(ns.ipv4_addresses) && typeof ns.ipv4_addresses[0] === 'string' && ns.ipv4_addresses[0]) {
    return ns.ipv4_addresses[0];
  }
  return typeof ns.tunnel_remote_address === 'string' && ns.tunnel_remote_address ? ns.tunnel_remote_address : null;
}

function stringList(v: unknown): string[] | null {
  if (!Array.isArray(v)) return null;
  return v.filter((x): x is string => typeof x === 'string' && x !== '');
}

function approvalError(message: string, approval: 'pending' | 'rejected'): Error {
  useTunnelStore.setState({ approvalStatus: approval, statusText: 'Disconnected' });
  return new Error(message);
}

function currentProfile(): NetworkProfile {
  const s = useTunnelStore.getState();
  return { virtualIp: s.assignedIp, allowedIps: s.allowedIps, dnsServers: s.dnsServers, matchDomains: s.matchDomains };
}

async function fetchNetworkProfile(tokenArg?: string | null): Promise<NetworkProfile> {
  const token = tokenArg || useAuthStore.getState().token;
  const base = usableBaseUrl();
  if (!token || !base) return currentProfile();
  const bridge = getBridge();
  const device = bridge ? await bridge.getDeviceInfo() : {};
  const params = {
    deviceFingerprint: device.deviceFingerprint,
    deviceName: device.deviceName,
    osName: device.osName,
    osVersion: device.osVersion,
    diskEncrypted: typeof device.diskEncrypted === 'boolean' ? String(device.diskEncrypted) : 'true',
    firewallEnabled: typeof device.firewallEnabled === 'boolean' ? String(device.firewallEnabled) : 'true',
  };
  let p: unknown;
  try {
    const res = await ApiClient.get(base + '/api/client/profile', {
      headers: { Authorization: 'Bearer ' + token },
      params,
    });
    p = payloadOf(res.data);
  } catch (err) {
    const data = errorData(err);
    const code = typeof data?.code === 'string' ? data.code : '';
    const message = (typeof data?.message === 'string' && data.message) || errorMessage(err);
    if (code === 'DEVICE_PENDING_APPROVAL' || message.includes('待审批准入')) throw approvalError(MSG.pending, 'pending');
    if (code === 'DEVICE_REJECTED' || message.includes('准入申请已被管理员拒绝')) {
      throw approvalError(MSG.rejected, 'rejected');
    }
    console.warn('[useTunnelStore] prepareNetworkConfig failed:', errorMessage(err));
    throw err;
  }
  if (!isObject(p) || Object.keys(p).length === 0) throw new Error(MSG.emptyProfile);
  if (p.isBlocked === true) {
    useTunnelStore.setState({ errorMessage: MSG.blocked, statusText: 'Disconnected' });
    throw new Error(MSG.blocked);
  }
  if (p.approvalStatus === 'pending') throw approvalError(MSG.pending, 'pending');
  if (p.approvalStatus === 'rejected') throw approvalError(MSG.rejected, 'rejected');

  const patch: Partial<TunnelState> = {};
  const prev = useTunnelStore.getState().approvalStatus;
  if (prev === 'pending' || prev === 'rejected') {
    patch.approvalStatus = 'approved';
    patch.errorMessage = null;
  } else if (p.approvalStatus === 'approved') {
    patch.approvalStatus = 'approved';
  }
  if (typeof p.virtualIp === 'string' && p.virtualIp) {
    writeRaw(KEYS.assignedIp, p.virtualIp);
    patch.assignedIp = p.virtualIp;
  }
  const lists: [unknown, string, 'allowedIps' | 'dnsServers' | 'matchDomains'][] = [
    [p.allowedIps, KEYS.allowedIps, 'allowedIps'],
    [p.dns, KEYS.dnsServers, 'dnsServers'],
    [p.matchDomains, KEYS.matchDomains, 'matchDomains'],
  ];
  for (const [value, key, field] of lists) {
    const list = stringList(value);
    if (list) {
      writeJSON(key, list);
      patch[field] = list;
    }
  }
  useTunnelStore.setState(patch);
  return currentProfile();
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

export const useTunnelStore = create<TunnelState>((set, get) => ({
  connected: false,
  registered: false,
  statusText: 'Disconnected',
  tunnelIP: null,
  peers: {},
  relay: null,
  daemonOnline: false,
  socketPath: '',
  errorMessage: null,
  approvalStatus: null,
  durationSeconds: 0,
  txBytes: 0,
  rxBytes: 0,
  uploadSpeed: 0,
  downloadSpeed: 0,
  lastConnectOptions: null,
  matchDomains: readList(KEYS.matchDomains),
  allowedIps: readList(KEYS.allowedIps),
  assignedIp: readRaw(KEYS.assignedIp) || null,
  dnsServers: readList(KEYS.dnsServers),

  setDaemonStatus(event) {
    const ev = isObject(event) ? event : {};
    const socketPath = typeof ev.socketPath === 'string' ? ev.socketPath : '';
    const status = isObject(ev.status) ? ev.status : null;
    if (ev.online !== true || !status) {
      stopDuration();
      forgetSamples();
      set({
        daemonOnline: ev.online === true, socketPath, connected: false, registered: false,
        statusText: 'Disconnected', tunnelIP: null, peers: {}, relay: null, durationSeconds: 0,
        txBytes: 0, rxBytes: 0, uploadSpeed: 0, downloadSpeed: 0,
      });
      return;
    }
    const connected = status.connected === true;
    const registered = status.registered === true;
    const terminated = status.terminated === true;
    const error = status.error;
    const tx = num(status.txBytes);
    const rx = num(status.rxBytes);
    let statusText: StatusText;
    let traffic = { txBytes: 0, rxBytes: 0, uploadSpeed: 0, downloadSpeed: 0 };
    if (connected && registered) {
      statusText = 'Connected';
      if (durationTimer === null) {
        durationTimer = setInterval(() => set((s) => ({ durationSeconds: s.durationSeconds + 1 })), 1000);
      }
      if (base.tx < 0 && tx > 0) base.tx = tx;
      if (base.rx < 0 && rx > 0) base.rx = rx;
      const now = Date.now();
      traffic.txBytes = base.tx < 0 ? tx : Math.max(0, tx - base.tx);
      traffic.rxBytes = base.rx < 0 ? rx : Math.max(0, rx - base.rx);
      if (lastSample && now > lastSample.at) {
        const secs = (now - lastSample.at) / 1000;
        traffic.uploadSpeed = Math.max(0, Math.round((tx - lastSample.tx) / secs));
        traffic.downloadSpeed = Math.max(0, Math.round((rx - lastSample.rx) / secs));
      }
      lastSample = { tx, rx, at: now };
    } else if (terminated || (error !== undefined && error !== null)) {
      statusText = 'Error';
      stopDuration();
      forgetSamples();
    } else if (connected) {
      statusText = 'Connecting';
      traffic = { txBytes: 0, rxBytes: 0, uploadSpeed: 0, downloadSpeed: 0 };
    } else {
      statusText = 'Disconnected';
      stopDuration();
      forgetSamples();
    }
    const errText = isObject(error) && typeof error.message === 'string' && error.message ? error.message : null;
    set({
      daemonOnline: true,
      socketPath,
      connected: connected && !terminated,
      registered,
      statusText,
      tunnelIP: tunnelAddress(status),
      peers: isObject(status.peers) ? (status.peers as TunnelState['peers']) : {},
      relay: status.relay ?? null,
      errorMessage: errText ?? (terminated ? MSG.terminated : null),
      ...traffic,
    });
  },

  async ensureDaemon() {
    const bridge = getBridge();
    if (!bridge) return { success: false, message: '环境不支持' };
    return bridge.ensureDaemon();
  },

  async prepareNetworkConfig(token) {
    if (profileInFlight) {
      await profileInFlight;
      return currentProfile();
    }
    profileInFlight = fetchNetworkProfile(token).finally(() => {
      profileInFlight = null;
    });
    return profileInFlight;
  },

  resetNetworkConfig() {
    for (const key of [KEYS.matchDomains, KEYS.allowedIps, KEYS.assignedIp, KEYS.dnsServers]) removeKey(key);
    set({ matchDomains: [], allowedIps: [], assignedIp: null, dnsServers: [], approvalStatus: null });
  },

  async connect(options) {
    set({ statusText: 'Connecting', errorMessage: null });
    try {
      if (typeof navigator !== 'undefined' && navigator.onLine === false) throw new Error(MSG.offline);
      const bridge = getBridge();
      if (!bridge) throw new Error(MSG.noBridge);
      const cfg = getConfig();
      const pick = <K extends keyof typeof cfg>(k: K) => (k in options && options[k] !== undefined ? options[k] : cfg[k]);
      const overrideDNS = pick('overrideDNS');
      const forceRelay = pick('forceRelay');
      const primary = cfg.primaryDns.trim();
      const upstream = upstreamList(cfg.primaryDns, cfg.secondaryDns);
      const final: ConnectOptions = {
        ...options,
        forceRelay,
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

      let domains: string[] = Array.isArray(options.matchDomains) ? (options.matchDomains as string[]) : [];
      if (!Array.isArray(options.matchDomains) && get().matchDomains.length) domains = get().matchDomains;
      try {
        const profile = await get().prepareNetworkConfig(options.userToken as string | undefined);
        if (profile.matchDomains.length) domains = profile.matchDomains;
      } catch (err) {
        throw connectFailureMessage(err, options.endpoint);
      }
      final.holepunch = options.holepunch !== undefined ? options.holepunch : !forceRelay;
      if (domains.length) final.matchDomains = domains;
      else delete final.matchDomains;

      const stored = withoutToken(final);
      writeJSON(KEYS.lastConnectOptions, stored);
      fallbackOptions = stored;
      set({ lastConnectOptions: stored });
      return await bridge.startTunnel(final);
    } catch (err) {
      const approval = get().approvalStatus;
      set({
        statusText: approval === 'pending' || approval === 'rejected' ? 'Disconnected' : 'Error',
        errorMessage: errorMessage(err) || '连接失败',
      });
      throw err;
    }
  },

  async disconnect() {
    try {
      const bridge = getBridge();
      if (!bridge) throw new Error(MSG.noBridge);
      await bridge.stopTunnel();
      stopDuration();
      set({ statusText: 'Disconnected', connected: false, durationSeconds: 0, tunnelIP: null });
    } catch (err) {
      set({ errorMessage: errorMessage(err) || '断开失败' });
      throw err;
    }
  },

  async reconnectTunnel(reason) {
    let options = get().lastConnectOptions ?? fallbackOptions ?? readStoredOptions();
    if (!options) {
      const cfg = getConfig();
      const user = useAuthStore.getState().user;
      if (!cfg.serverUrl || !user?.username) {
        console.warn('[useTunnelStore] Cannot reconnect tunnel: missing lastConnectOptions and serverUrl/user');
        return false;
      }
      options = {
        id: user.username, endpoint: cfg.serverUrl, forceRelay: cfg.forceRelay, overrideDNS: cfg.overrideDNS,
        tunnelDNS: cfg.tunnelDNS, splitTunnel: cfg.splitTunnel, bypassLan: cfg.bypassLan, mtu: cfg.mtu,
      };
      if (cfg.overrideDNS) options.dns = cfg.primaryDns;
    }
    console.info('[useTunnelStore] Initiating tunnel reconnect (' + (reason || 'recovery') + ')...');
    try {
      const token = await useAuthStore.getState().ensureValidToken();
      if (!token) throw new Error(MSG.sessionExpired);
      await get().connect({ ...options, userToken: token });
      return true;
    } catch (err) {
      console.warn('[useTunnelStore] reconnect failed:', errorMessage(err));
      throw err;
    }
  },
}));

// Test support: forget the module-level samples, timer and fallback.
export function resetTunnelInternals(): void {
  stopDuration();
  forgetSamples();
  fallbackOptions = readStoredOptions();
  profileInFlight = null;
}
