// Turning the daemon's routing report into what the network tab shows.
export interface RoutingReport {
  mode?: string;
  includedRoutes?: string[];
  matchDomains?: string[];
  [k: string]: unknown;
}

export const REPORT_SHAPE_ERROR = '内核守护进程返回的路由策略数据结构异常';
export const REPORT_CALL_ERROR = '无法读取内核路由表（守护进程不可达或无响应）';

// Accepts an answer that is an object without "error" with a list "includedRoutes" or a text "mode".
export function acceptReport(v: unknown): RoutingReport | null {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if ('error' in o) return null;
  if (!Array.isArray(o.includedRoutes) && typeof o.mode !== 'string') return null;
  const routes = Array.isArray(o.includedRoutes) ? o.includedRoutes.filter((r): r is string => typeof r === 'string') : [];
  const domains = Array.isArray(o.matchDomains) ? o.matchDomains.filter((d): d is string => typeof d === 'string' && d !== '') : [];
  return { ...o, includedRoutes: routes, matchDomains: domains };
}

const OCTET = '(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)';
const DOTTED_MASK = new RegExp(`^(.+?)\\s*/\\s*${OCTET}\\.${OCTET}\\.${OCTET}\\.${OCTET}$`);

function bitCount(n: number): number {
  let c = 0;
  for (let v = n; v; v >>= 1) c += v & 1;
  return c;
}

export function normalizeRoute(entry: string): string {
  const t = (entry ?? '').trim();
  const m = DOTTED_MASK.exec(t);
  if (m) {
    const bits = [m[2], m[3], m[4], m[5]].reduce((sum, o) => sum + bitCount(parseInt(o, 10)), 0);
    return m[1].trim() + '/' + bits;
  }
  return t.replace(/\s+/g, '');
}

export interface RouteView {
  fullMode: boolean;
  ranges: string[];
  hostRoutes: string[];
}

export function routeView(report: RoutingReport | null, profileRanges: string[], splitTunnel: boolean): RouteView {
  const raw = report?.includedRoutes ?? [];
  const normalized = raw.map(normalizeRoute);
  const subnets = normalized.filter((r) => r && !r.endsWith('/32') && !r.startsWith('0.0.0.0'));
  const ranges = profileRanges.length ? [...profileRanges] : [...subnets];
  for (const s of subnets) if (!ranges.includes(s)) ranges.push(s);
  // Host routes keep their original text for display: a dotted /255.255.255.255 mask is shown without it.
  const hostRoutes = raw
    .filter((r, i) => normalized[i].endsWith('/32'))
    .map(hostRouteDisplay);
  return { fullMode: report?.mode === 'full' || !splitTunnel, ranges, hostRoutes };
}

export function hostRouteDisplay(entry: string): string {
  const t = (entry ?? '').trim();
  if (t.includes('255.255.255.255')) return t.split('/')[0].trim();
  return t.replace(/\/32$/, '');
}

export function shownDomains(report: RoutingReport | null, profileDomains: string[]): string[] {
  return report?.matchDomains?.length ? report.matchDomains : profileDomains;
}

export function isIPv4(s: string): boolean {
  return new RegExp(`^${OCTET}\\.${OCTET}\\.${OCTET}\\.${OCTET}$`).test(s);
}

export function isIPv6(s: string): boolean {
  if (!/^[0-9a-fA-F:.]+$/.test(s) || !s.includes(':')) return false;
  let text = s;
  // An embedded IPv4 tail counts as two groups.
  const lastColon = text.lastIndexOf(':');
  const tail = text.slice(lastColon + 1);
  let extra = 0;
  if (tail.includes('.')) {
    if (!isIPv4(tail)) return false;
    text = text.slice(0, lastColon + 1) + '0';
    extra = 1;
  }
  const doubles = text.split('::').length - 1;
  if (doubles > 1) return false;
  const groups = text.split(':');
  if (doubles === 0) {
    return groups.length + extra === 8 && groups.every((g) => /^[0-9a-fA-F]{1,4}$/.test(g));
  }
  const [left, right] = text.split('::');
  const parts = [...(left ? left.split(':') : []), ...(right ? right.split(':') : [])];
  return parts.length + extra <= 7 && parts.every((g) => /^[0-9a-fA-F]{1,4}$/.test(g));
}

// A DNS input is fine when empty, an IPv4 dotted quad or an IPv6 address.
export function dnsInputValid(v: string): boolean {
  const t = (v ?? '').trim();
  return t === '' || isIPv4(t) || isIPv6(t);
}
