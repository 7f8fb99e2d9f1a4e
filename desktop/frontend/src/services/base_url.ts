// The gateway's base URL as requests use it.

// Trimmed and without trailing slashes.
export function normalizeBaseUrl(url: string | undefined | null): string {
  return (url ?? '').trim().replace(/\/+$/, '');
}

// The normalised URL when it is an http(s) address; null when it is empty or of another scheme.
export function usableBase(url: string | undefined | null): string | null {
  const base = normalizeBaseUrl(url);
  if (!base || !(base.startsWith('http://') || base.startsWith('https://'))) return null;
  return base;
}
