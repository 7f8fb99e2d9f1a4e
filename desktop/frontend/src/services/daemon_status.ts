// The daemon's status as the page reads it: the "/status" record, and the status event that carries it,
// decoded into typed values. Every field is checked: one of the wrong type takes its empty value, so a
// malformed record never puts a foreign type into the page's state. Objects are built in the daemon's own
// key order, so a well-formed site or relay record reads back as the daemon wrote it.
import { isObject } from '../lib/json';
import type { JsonObject } from '../lib/json';

// The error the daemon reports to the user ("error"). A record with an "error" member counts as failed
// even when the member is malformed; it then has no code and no message.
export interface ClientError {
  code: string;
  message: string;
  terminal: boolean;
}

// One site of the tunnel ("peers" entry).
export interface SiteStatus {
  siteId?: number | string;
  name: string;
  connected: boolean;
  rtt: number; // nanoseconds
  lastSeen: string;
  endpoint?: string;
  isRelay: boolean;
  isLocal: boolean;
  peerAddress?: string;
  holepunchConnected: boolean;
}

export interface RelayStatus {
  connected: boolean;
  rtt: number; // nanoseconds
  lastSeen: string;
  endpoint?: string;
}

export interface DaemonStatus {
  connected: boolean;
  registered: boolean;
  terminated: boolean;
  error: ClientError | null;
  txBytes: number;
  rxBytes: number;
  // The tunnel's own address: the first IPv4 address of the network settings, else their remote address.
  tunnelAddress: string | null;
  peers: Record<string, SiteStatus>;
  relay: RelayStatus | null;
}

// "event:daemon-status-updated": the status when the daemon answered, and the socket it was asked on.
export interface StatusEvent {
  online: boolean;
  socketPath: string;
  status: DaemonStatus | null;
}

const fields = (v: unknown): JsonObject => (isObject(v) ? v : {});
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const flag = (v: unknown): boolean => v === true;
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
// Optional text members: kept when they are texts, left out otherwise (as the daemon leaves them out).
const endpoint = (v: unknown): { endpoint?: string } => (typeof v === 'string' ? { endpoint: v } : {});
const peerAddress = (v: unknown): { peerAddress?: string } => (typeof v === 'string' ? { peerAddress: v } : {});

function siteId(v: unknown): { siteId?: number | string } {
  if ((typeof v === 'number' && Number.isFinite(v)) || typeof v === 'string') return { siteId: v };
  return {};
}

// A site record; anything that is not an object reads as a site that tells nothing.
export function decodeSite(v: unknown): SiteStatus {
  const f = fields(v);
  return {
    ...siteId(f.siteId),
    name: text(f.name),
    connected: flag(f.connected),
    rtt: count(f.rtt),
    lastSeen: text(f.lastSeen),
    ...endpoint(f.endpoint),
    isRelay: flag(f.isRelay),
    isLocal: flag(f.isLocal),
    ...peerAddress(f.peerAddress),
    holepunchConnected: flag(f.holepunchConnected),
  };
}

function decodeRelay(v: unknown): RelayStatus | null {
  if (!isObject(v)) return null;
  return { connected: flag(v.connected), rtt: count(v.rtt), lastSeen: text(v.lastSeen), ...endpoint(v.endpoint) };
}

function decodeError(v: unknown): ClientError | null {
  if (v === undefined || v === null) return null;
  const f = fields(v);
  return { code: text(f.code), message: text(f.message), terminal: flag(f.terminal) };
}

function tunnelAddress(v: unknown): string | null {
  const ns = fields(v);
  const first: unknown = Array.isArray(ns.ipv4_addresses) ? ns.ipv4_addresses[0] : undefined;
  if (typeof first === 'string' && first) return first;
  return typeof ns.tunnel_remote_address === 'string' && ns.tunnel_remote_address ? ns.tunnel_remote_address : null;
}

// The "/status" record; null when it is not an object.
export function decodeStatus(v: unknown): DaemonStatus | null {
  if (!isObject(v)) return null;
  const peers: Record<string, SiteStatus> = {};
  for (const [key, site] of Object.entries(fields(v.peers))) peers[key] = decodeSite(site);
  return {
    connected: flag(v.connected),
    registered: flag(v.registered),
    terminated: flag(v.terminated),
    error: decodeError(v.error),
    txBytes: count(v.txBytes),
    rxBytes: count(v.rxBytes),
    tunnelAddress: tunnelAddress(v.networkSettings),
    peers,
    relay: decodeRelay(v.relay),
  };
}

export function decodeStatusEvent(v: unknown): StatusEvent {
  const f = fields(v);
  return { online: flag(f.online), socketPath: text(f.socketPath), status: decodeStatus(f.status) };
}
