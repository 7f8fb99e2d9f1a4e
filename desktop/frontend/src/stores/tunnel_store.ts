// The tunnel's state: the daemon's view of it (rebuilt from the status event every second, `tunnel_status`),
// the network profile from the control server (`network_profile`) and what the connect operations record
// (`tunnel_connect`). The store holds state only; those three modules are the only writers.
import { create } from 'zustand';
import type { RelayStatus, SiteStatus } from '../services/daemon_status';
import { KEYS, readList, readRaw } from './storage';

export type StatusText = 'Disconnected' | 'Connecting' | 'Connected' | 'Error';
export type ApprovalStatus = 'pending' | 'rejected' | 'approved' | null;
export type ConnectOptions = Record<string, unknown>;

export interface TunnelState {
  connected: boolean;
  registered: boolean;
  statusText: StatusText;
  tunnelIP: string | null;
  peers: Record<string, SiteStatus>;
  relay: RelayStatus | null;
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

export const useTunnelStore = create<TunnelState>(() => ({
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
}));
