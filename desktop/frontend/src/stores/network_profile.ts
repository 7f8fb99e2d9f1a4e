// The network profile from the control server ("/api/client/profile"): the device's virtual address, the
// ranges and DNS servers of the private network and its domain suffixes, kept in the tunnel store and in
// local storage. The same answer carries the device's admission: blocked, pending or rejected devices fail
// here, before any tunnel is started. One profile request runs at a time.
import { getBridge } from '../bridge/tavren_api';
import { ApiClient, errorData, errorMessage, payloadOf } from '../services/api_client';
import { useAuthStore } from './auth_store';
import { usableBaseUrl } from './config_store';
import { isObject } from '../lib/json';
import { KEYS, removeKey, writeJSON, writeRaw } from './storage';
import { MSG, TunnelState, useTunnelStore } from './tunnel_store';

export interface NetworkProfile {
  virtualIp: string | null;
  allowedIps: string[];
  dnsServers: string[];
  matchDomains: string[];
}

let profileInFlight: Promise<NetworkProfile> | null = null;

function currentProfile(): NetworkProfile {
  const s = useTunnelStore.getState();
  return { virtualIp: s.assignedIp, allowedIps: s.allowedIps, dnsServers: s.dnsServers, matchDomains: s.matchDomains };
}

function stringList(v: unknown): string[] | null {
  if (!Array.isArray(v)) return null;
  return v.filter((x): x is string => typeof x === 'string' && x !== '');
}

function approvalError(message: string, approval: 'pending' | 'rejected'): Error {
  useTunnelStore.setState({ approvalStatus: approval, statusText: 'Disconnected' });
  return new Error(message);
}

// The device facts the server asks for in the query; booleans as the words "true" and "false".
async function deviceQuery(): Promise<Record<string, unknown>> {
  const bridge = getBridge();
  const device = bridge ? await bridge.getDeviceInfo() : {};
  return {
    deviceFingerprint: device.deviceFingerprint,
    deviceName: device.deviceName,
    osName: device.osName,
    osVersion: device.osVersion,
    diskEncrypted: typeof device.diskEncrypted === 'boolean' ? String(device.diskEncrypted) : 'true',
    firewallEnabled: typeof device.firewallEnabled === 'boolean' ? String(device.firewallEnabled) : 'true',
  };
}

// A refused request: the admission codes become their own failures; anything else is passed on.
function refusal(err: unknown): Error | unknown {
  const data = errorData(err);
  const code = typeof data?.code === 'string' ? data.code : '';
  const message = (typeof data?.message === 'string' && data.message) || errorMessage(err);
  if (code === 'DEVICE_PENDING_APPROVAL' || message.includes('待审批准入')) return approvalError(MSG.pending, 'pending');
  if (code === 'DEVICE_REJECTED' || message.includes('准入申请已被管理员拒绝')) return approvalError(MSG.rejected, 'rejected');
  console.warn('[useTunnelStore] prepareNetworkConfig failed:', errorMessage(err));
  return err;
}

// Applies an answer's payload to the store and storage; fails for a blocked or unadmitted device.
function applyProfile(p: unknown): void {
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
}

async function fetchNetworkProfile(tokenArg?: string | null): Promise<NetworkProfile> {
  const token = tokenArg || useAuthStore.getState().token;
  const base = usableBaseUrl();
  if (!token || !base) return currentProfile();
  const params = await deviceQuery();
  let payload: unknown;
  try {
    const res = await ApiClient.get(base + '/api/client/profile', { headers: { Authorization: 'Bearer ' + token }, params });
    payload = payloadOf(res.data);
  } catch (err) {
    throw refusal(err);
  }
  applyProfile(payload);
  return currentProfile();
}

// Fetches the profile with `token` (else the held one) and returns it as it then stands; without a token or
// a usable gateway URL, the stored profile. A caller that finds a request running waits for that one.
export async function prepareNetworkConfig(token?: string | null): Promise<NetworkProfile> {
  if (profileInFlight) {
    await profileInFlight;
    return currentProfile();
  }
  profileInFlight = fetchNetworkProfile(token).finally(() => {
    profileInFlight = null;
  });
  return profileInFlight;
}

export function resetNetworkConfig(): void {
  for (const key of [KEYS.matchDomains, KEYS.allowedIps, KEYS.assignedIp, KEYS.dnsServers]) removeKey(key);
  useTunnelStore.setState({ matchDomains: [], allowedIps: [], assignedIp: null, dnsServers: [], approvalStatus: null });
}

// Test support: forget the request in flight.
export function resetNetworkProfileInternals(): void {
  profileInFlight = null;
}
