// Shared display formats.
export function formatDuration(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds || 0));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

function scaled(value: number, units: string[]): string {
  if (!value || value <= 0 || !Number.isFinite(value)) return '0 ' + units[0];
  let v = value;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const text = (Math.round(v * 10) / 10).toFixed(1).replace(/\.0$/, '');
  return text + ' ' + units[i];
}

export function formatBytes(value: number): string {
  return scaled(value, ['B', 'KB', 'MB', 'GB', 'TB']);
}

export function formatSpeed(value: number): string {
  return scaled(value, ['B/s', 'KB/s', 'MB/s', 'GB/s']);
}

export function gatewayHost(serverUrl: string): string {
  return (serverUrl ?? '').replace(/^https?:\/\//, '');
}

// Whole milliseconds from nanoseconds.
export function rttMs(nanoseconds: number): number {
  return Math.round(nanoseconds / 1_000_000);
}

// The time part of an RFC 3339 timestamp: the first 8 characters after "T", else the whole text.
export function logTime(timestamp: string): string {
  const t = timestamp ?? '';
  const i = t.indexOf('T');
  return i >= 0 ? t.slice(i + 1, i + 9) : t;
}

// The branding logo: http(s) and data: addresses as they are, other texts joined to the gateway base.
export function resolveLogoUrl(logo: unknown, base: string): string | null {
  if (typeof logo !== 'string' || !logo.trim()) return null;
  const l = logo.trim();
  if (/^(https?:|data:)/i.test(l)) return /^data:image\//i.test(l) || /^https?:/i.test(l) ? l : null;
  const b = (base ?? '').trim().replace(/\/+$/, '');
  if (!/^https?:\/\//i.test(b)) return null;
  return b + '/' + l.replace(/^\/+/, '');
}
