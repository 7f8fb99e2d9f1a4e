// The host:port form in which upstream DNS servers are handed to the daemon.
export function dnsServerWithPort(value: string): string {
  const s = (value ?? '').trim();
  if (!s) return '';
  if (/^\[[^\]]*\]:\d+$/.test(s)) return s;
  const colons = s.split(':').length - 1;
  if (colons === 1) return s;
  if (colons > 1) return '[' + s.replace(/^\[/, '').replace(/\]$/, '') + ']:53';
  return s + ':53';
}

export function upstreamList(primary: string, secondary: string): string[] {
  return [dnsServerWithPort(primary), dnsServerWithPort(secondary)].filter((s) => s !== '');
}
