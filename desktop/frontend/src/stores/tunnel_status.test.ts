import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { setDaemonStatus } from './tunnel_status';
import { useTunnelStore } from './tunnel_store';

const st = () => useTunnelStore.getState();

describe('setDaemonStatus', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const up = (extra: Record<string, unknown> = {}) => ({
    online: true, socketPath: '/var/run/tavren.sock',
    status: { connected: true, registered: true, networkSettings: { ipv4_addresses: ['100.64.0.2'] }, ...extra },
  });

  it('counts the duration, bases each total on its first positive sample and computes speeds', () => {
    setDaemonStatus(up({ txBytes: 1000, rxBytes: 0 }));
    expect(st()).toMatchObject({ statusText: 'Connected', connected: true, tunnelIP: '100.64.0.2', txBytes: 0, rxBytes: 0 });
    vi.advanceTimersByTime(2000);
    setDaemonStatus(up({ txBytes: 3000, rxBytes: 4096 }));
    expect(st()).toMatchObject({ durationSeconds: 2, txBytes: 2000, rxBytes: 0, uploadSpeed: 1000, downloadSpeed: 2048 });
  });

  it('connected but not registered is Connecting and keeps the duration running', () => {
    setDaemonStatus(up());
    vi.advanceTimersByTime(3000);
    setDaemonStatus(up({ registered: false }));
    expect(st().statusText).toBe('Connecting');
    vi.advanceTimersByTime(2000);
    expect(st().durationSeconds).toBe(5);
  });

  it.each([
    ['terminated', { connected: false, registered: false, terminated: true }, 'Error', '连接已被安全网关终止，请检查设备配置后重试'],
    ['error object', { connected: false, error: { message: '<b>denied</b>' } }, 'Error', '<b>denied</b>'],
    ['malformed error', { connected: true, registered: false, error: 'denied' }, 'Error', null],
    ['idle', { connected: false, registered: false }, 'Disconnected', null],
  ])('%s', (_n, status, text, err) => {
    setDaemonStatus({ online: true, socketPath: '', status });
    expect(st().statusText).toBe(text);
    expect(st().errorMessage).toBe(err);
    expect(st().daemonOnline).toBe(true);
  });

  it('an offline event clears peers, totals, speeds and the duration', () => {
    setDaemonStatus(up({ peers: { s1: { siteId: 's1' } }, txBytes: 5 }));
    vi.advanceTimersByTime(3000);
    setDaemonStatus({ online: false, status: null, socketPath: '/x' });
    expect(st()).toMatchObject({ daemonOnline: false, peers: {}, txBytes: 0, uploadSpeed: 0, durationSeconds: 0, connected: false });
    vi.advanceTimersByTime(3000);
    expect(st().durationSeconds).toBe(0);
  });

  it('falls back to tunnel_remote_address', () => {
    setDaemonStatus({ online: true, status: { connected: true, registered: true, networkSettings: { tunnel_remote_address: '100.64.0.9' } } });
    expect(st().tunnelIP).toBe('100.64.0.9');
  });
});
