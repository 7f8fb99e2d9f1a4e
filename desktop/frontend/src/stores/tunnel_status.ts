// The status projection: every status event (and every status a screen fetches) becomes the tunnel store's
// connection state, the shown traffic totals and speeds, and the connection's duration. Kept here, outside
// the views: the last traffic sample, the first positive totals seen while connected (the base) and the
// one-second duration timer.
import { decodeStatusEvent } from '../services/daemon_status';
import type { DaemonStatus } from '../services/daemon_status';
import { MSG, StatusText, TunnelState, useTunnelStore } from './tunnel_store';

let durationTimer: ReturnType<typeof setInterval> | null = null;
let lastSample: { tx: number; rx: number; at: number } | null = null;
let base = { tx: -1, rx: -1 };

export function stopDuration(): void {
  if (durationTimer !== null) clearInterval(durationTimer);
  durationTimer = null;
}

function startDuration(): void {
  if (durationTimer !== null) return;
  durationTimer = setInterval(() => useTunnelStore.setState((s) => ({ durationSeconds: s.durationSeconds + 1 })), 1000);
}

function forgetSamples(): void {
  lastSample = null;
  base = { tx: -1, rx: -1 };
}

type Traffic = Pick<TunnelState, 'txBytes' | 'rxBytes' | 'uploadSpeed' | 'downloadSpeed'>;
const NO_TRAFFIC: Traffic = { txBytes: 0, rxBytes: 0, uploadSpeed: 0, downloadSpeed: 0 };

// Totals since the first positive sample, and the speeds since the previous sample.
function sampleTraffic(tx: number, rx: number): Traffic {
  if (base.tx < 0 && tx > 0) base.tx = tx;
  if (base.rx < 0 && rx > 0) base.rx = rx;
  const now = Date.now();
  const traffic = { ...NO_TRAFFIC };
  traffic.txBytes = base.tx < 0 ? tx : Math.max(0, tx - base.tx);
  traffic.rxBytes = base.rx < 0 ? rx : Math.max(0, rx - base.rx);
  if (lastSample && now > lastSample.at) {
    const secs = (now - lastSample.at) / 1000;
    traffic.uploadSpeed = Math.max(0, Math.round((tx - lastSample.tx) / secs));
    traffic.downloadSpeed = Math.max(0, Math.round((rx - lastSample.rx) / secs));
  }
  lastSample = { tx, rx, at: now };
  return traffic;
}

// The state text of a status, and what it does to the duration timer and the samples.
function project(status: DaemonStatus): { statusText: StatusText; traffic: Traffic } {
  if (status.connected && status.registered) {
    startDuration();
    return { statusText: 'Connected', traffic: sampleTraffic(status.txBytes, status.rxBytes) };
  }
  if (status.terminated || status.error !== null) {
    stopDuration();
    forgetSamples();
    return { statusText: 'Error', traffic: NO_TRAFFIC };
  }
  // Connected but not yet registered: the timer, the sample and the base stay as they are.
  if (status.connected) return { statusText: 'Connecting', traffic: NO_TRAFFIC };
  stopDuration();
  forgetSamples();
  return { statusText: 'Disconnected', traffic: NO_TRAFFIC };
}

export function setDaemonStatus(event: unknown): void {
  const { online, socketPath, status } = decodeStatusEvent(event);
  if (!online || !status) {
    stopDuration();
    forgetSamples();
    useTunnelStore.setState({
      daemonOnline: online, socketPath, connected: false, registered: false, statusText: 'Disconnected',
      tunnelIP: null, peers: {}, relay: null, durationSeconds: 0, ...NO_TRAFFIC,
    });
    return;
  }
  const { statusText, traffic } = project(status);
  useTunnelStore.setState({
    daemonOnline: true,
    socketPath,
    connected: status.connected && !status.terminated,
    registered: status.registered,
    statusText,
    tunnelIP: status.tunnelAddress,
    peers: status.peers,
    relay: status.relay,
    errorMessage: status.error?.message || (status.terminated ? MSG.terminated : null),
    ...traffic,
  });
}

// Test support: forget the samples and stop the timer.
export function resetStatusProjection(): void {
  stopDuration();
  forgetSamples();
}
