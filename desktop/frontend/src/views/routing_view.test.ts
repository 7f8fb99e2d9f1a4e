// @vitest-environment node
import { describe, it, expect } from 'vitest';
import { acceptReport, dnsInputValid, hostRouteDisplay, normalizeRoute, routeView, shownDomains } from './routing_view';

describe('routing view', () => {
  it.each([
    ['10.0.0.0/255.255.0.0', '10.0.0.0/16'],
    [' 10.1.2.3 / 255.255.255.255', '10.1.2.3/32'],
    ['192.168.0.0/24', '192.168.0.0/24'],
    ['10.0.0.0 /16', '10.0.0.0/16'],
    ['10.0.0.0/256.0.0.0', '10.0.0.0/256.0.0.0'],
  ])('normalizeRoute %j', (input, want) => expect(normalizeRoute(input)).toBe(want));

  it('the report of the edge case: one range, one host route', () => {
    const report = acceptReport({ mode: 'split', includedRoutes: ['10.0.0.0/255.255.0.0', '0.0.0.0/0', '10.1.2.3/32'] });
    expect(routeView(report, [], true)).toEqual({ fullMode: false, ranges: ['10.0.0.0/16'], hostRoutes: ['10.1.2.3'] });
  });

  it('profile ranges come first, then subnet routes not yet listed; split off means full mode', () => {
    const report = acceptReport({ includedRoutes: ['10.0.0.0/16', '172.16.0.0/12'] });
    expect(routeView(report, ['10.0.0.0/16', '192.168.1.0/24'], false)).toEqual({
      fullMode: true, ranges: ['10.0.0.0/16', '192.168.1.0/24', '172.16.0.0/12'], hostRoutes: [],
    });
  });

  it.each([
    [{ mode: 'full' }, true],
    [{ includedRoutes: [] }, true],
    [{ error: 'x', mode: 'full' }, false],
    [{ mode: 3 }, false],
    [[], false],
    [null, false],
  ])('acceptReport %j', (v, ok) => expect(acceptReport(v) !== null).toBe(ok));

  it.each([['10.1.2.3/32', '10.1.2.3'], ['10.1.2.3/255.255.255.255', '10.1.2.3'], [' 10.9.9.9 ', '10.9.9.9']])(
    'host route %j', (r, want) => expect(hostRouteDisplay(r)).toBe(want));

  it('domains: the report wins when it has any', () => {
    expect(shownDomains(acceptReport({ mode: 'split', matchDomains: ['a.test'] }), ['b.test'])).toEqual(['a.test']);
    expect(shownDomains(acceptReport({ mode: 'split' }), ['b.test'])).toEqual(['b.test']);
  });

  it.each([
    ['', true], ['1.1.1.1', true], ['255.255.255.255', true], ['256.1.1.1', false], ['1.1.1', false],
    ['2001:4860:4860::8888', true], ['::1', true], ['::', true], ['fe80::1:2:3:4:5:6', true],
    ['1:2:3:4:5:6:7:8', true], ['1:2:3:4:5:6:7:8:9', false], ['1::2::3', false], ['::ffff:10.0.0.1', true],
    ['dns.google', false], ['8.8.8.8:53', false], ['gggg::1', false],
  ])('dns input %j valid=%s', (v, ok) => expect(dnsInputValid(v)).toBe(ok));
});
