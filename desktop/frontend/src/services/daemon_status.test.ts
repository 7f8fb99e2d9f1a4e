// @vitest-environment node
import { describe, it, expect } from 'vitest';
import { decodeStatus, decodeStatusEvent } from './daemon_status';

// A "/status" record as the daemon writes it.
const record = {
  connected: true, registered: true, terminated: false,
  error: { code: 'AUTH_EXPIRED', message: '认证已过期', terminal: true },
  version: '1.5.28',
  peers: {
    '7': {
      siteId: 7, name: '上海机房', connected: true, rtt: 80_400_000, lastSeen: '2026-12-17T12:03:04.123456789+08:00',
      endpoint: '203.0.113.7:51820', isRelay: false, isLocal: false, holepunchConnected: true,
    },
    '9': { siteId: 9, name: '', connected: false, rtt: 0, lastSeen: '0001-01-01T00:00:00Z', isRelay: true, isLocal: false, holepunchConnected: false },
  },
  networkSettings: { ipv4_addresses: ['100.64.0.2'], tunnel_remote_address: '100.64.0.1' },
  relay: { connected: true, rtt: 5_000_000, lastSeen: '2026-12-17T12:03:04Z', endpoint: '198.51.100.1:21820' },
  txBytes: 1234, rxBytes: 5678,
};

describe('decodeStatus', () => {
  it('reads a well-formed record; sites and relay read back as the daemon wrote them', () => {
    const s = decodeStatus(record)!;
    expect(s).toMatchObject({
      connected: true, registered: true, terminated: false, txBytes: 1234, rxBytes: 5678, tunnelAddress: '100.64.0.2',
      error: { code: 'AUTH_EXPIRED', message: '认证已过期', terminal: true },
    });
    expect(JSON.stringify(s.peers)).toBe(JSON.stringify(record.peers));
    expect(JSON.stringify(s.relay)).toBe(JSON.stringify(record.relay));
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['flags that are not true', { connected: 'yes', registered: 1, terminated: null }, { connected: false, registered: false, terminated: false }],
    ['counters that are not numbers', { txBytes: '5', rxBytes: [1] }, { txBytes: 0, rxBytes: 0 }],
    ['no error', { error: null }, { error: null }],
    ['an error that is not an object still counts', { error: 'denied' }, { error: { code: '', message: '', terminal: false } }],
    ['an error with members of the wrong type', { error: { code: 5, message: ['x'], terminal: 'true' } }, { error: { code: '', message: '', terminal: false } }],
    ['peers that are not an object', { peers: ['x'] }, { peers: {} }],
    ['a site that is not an object', { peers: { '3': 'up' } },
      { peers: { '3': { name: '', connected: false, rtt: 0, lastSeen: '', isRelay: false, isLocal: false, holepunchConnected: false } } }],
    ['a site with members of the wrong type', { peers: { '4': { siteId: {}, name: 4, rtt: 'fast', endpoint: 7, isLocal: 'true' } } },
      { peers: { '4': { name: '', connected: false, rtt: 0, lastSeen: '', isRelay: false, isLocal: false, holepunchConnected: false } } }],
    ['a relay that is not an object', { relay: 'on' }, { relay: null }],
    ['no first IPv4 address: the remote address', { networkSettings: { ipv4_addresses: [5, '100.64.0.3'], tunnel_remote_address: '100.64.0.9' } },
      { tunnelAddress: '100.64.0.9' }],
    ['no address at all', { networkSettings: { ipv4_addresses: [], tunnel_remote_address: '' } }, { tunnelAddress: null }],
  ])('%s', (_n, fields, want) => {
    expect(decodeStatus(fields)).toMatchObject(want);
    for (const site of Object.values(decodeStatus(fields)!.peers)) expect(site).not.toHaveProperty('siteId');
  });

  it.each([null, 'up', [record]])('%j is no record', (v) => expect(decodeStatus(v)).toBeNull());
});

describe('decodeStatusEvent', () => {
  it.each<[unknown, object]>([
    [{ online: true, socketPath: '/var/run/tavren.sock', status: record }, { online: true, socketPath: '/var/run/tavren.sock' }],
    [{ online: 'true', socketPath: 5, status: record }, { online: false, socketPath: '' }],
    [{ online: true, status: null }, { online: true, socketPath: '', status: null }],
    ['garbage', { online: false, socketPath: '', status: null }],
  ])('%j', (event, want) => expect(decodeStatusEvent(event)).toMatchObject(want));
});
