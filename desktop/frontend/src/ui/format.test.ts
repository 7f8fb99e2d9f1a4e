// @vitest-environment node
import { describe, it, expect } from 'vitest';
import { formatBytes, formatDuration, formatSpeed, gatewayHost, logTime, resolveLogoUrl, rttMs } from './format';

describe('formats', () => {
  it.each([[0, '00:00:00'], [59, '00:00:59'], [3661, '01:01:01'], [360000, '100:00:00']])('duration %d', (s, want) =>
    expect(formatDuration(s)).toBe(want));
  it.each([[0, '0 B'], [1, '1 B'], [1024, '1 KB'], [1536, '1.5 KB'], [1048576 * 2.25, '2.3 MB'], [1024 ** 4 * 3, '3 TB'], [1024 ** 5, '1024 TB']])(
    'bytes %d', (v, want) => expect(formatBytes(v)).toBe(want));
  it.each([[0, '0 B/s'], [2048, '2 KB/s'], [1024 ** 4, '1024 GB/s']])('speed %d', (v, want) => expect(formatSpeed(v)).toBe(want));
  it.each([[80_400_000, 80], [80_600_000, 81], [180_600_000, 181], [400_000, 0]])('rtt %d ns', (ns, ms) => expect(rttMs(ns)).toBe(ms));
  it.each([['2026-12-17T12:03:04.123Z', '12:03:04'], ['2026-12-17T12:03:04+08:00', '12:03:04'], ['garbage', 'garbage']])(
    'log time %s', (t, want) => expect(logTime(t)).toBe(want));
  it('host', () => expect(gatewayHost('https://gw.example.com:8443')).toBe('gw.example.com:8443'));
  it.each([
    ['https://cdn/x.png', 'https://gw', 'https://cdn/x.png'],
    ['/static/l.png', 'https://gw/', 'https://gw/static/l.png'],
    ['data:image/png;base64,AA', '', 'data:image/png;base64,AA'],
    ['data:text/html,<script>', '', null],
    ['javascript:alert(1)', 'https://gw', 'https://gw/javascript:alert(1)'],
    ['', 'https://gw', null],
  ])('logo %s', (logo, base, want) => expect(resolveLogoUrl(logo, base)).toBe(want));
});
