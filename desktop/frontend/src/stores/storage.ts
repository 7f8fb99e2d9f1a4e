// Local-storage access for the stores: values are JSON text; unreadable JSON counts as absent and is logged
// with the holder's label. Storage that throws (quota, disabled) is treated like absent storage.
export const KEYS = {
  config: 'tavren:desktop_config',
  auth: 'tavren:desktop_auth',
  branding: 'tavren:desktop_branding',
  productInfo: 'tavren:desktop_product_info',
  lastConnectOptions: 'tavren:last_connect_options',
  matchDomains: 'tavren:match_domains',
  allowedIps: 'tavren:allowed_ips',
  assignedIp: 'tavren:assigned_ip',
  dnsServers: 'tavren:dns_servers',
  pkceVerifier: 'tavren_pkce_verifier',
  pkceState: 'tavren_pkce_state',
} as const;

export function readRaw(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeRaw(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch (err) {
    console.warn('写入本地存储失败:', key, err);
  }
}

export function removeKey(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    /* storage unavailable: nothing to remove */
  }
}

// Reads a JSON value; absent gives undefined, unparseable JSON is logged with `failureLog` and gives undefined.
export function readJSON(key: string, failureLog: string): unknown {
  const raw = readRaw(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch (err) {
    console.error(failureLog, err);
    return undefined;
  }
}

export function writeJSON(key: string, value: unknown): void {
  writeRaw(key, JSON.stringify(value));
}

// A stored list keeps only its non-empty texts.
export function readList(key: string): string[] {
  const v = readJSON(key, '读取 ' + key + ' 失败:');
  if (!Array.isArray(v)) return [];
  return v.filter((x): x is string => typeof x === 'string' && x !== '');
}

// Both PKCE keys live in local and session storage; signing out and every end of a sign-in remove all four.
export function removePkceKeys(): void {
  for (const key of [KEYS.pkceVerifier, KEYS.pkceState]) {
    removeKey(key);
    try {
      window.sessionStorage.removeItem(key);
    } catch {
      /* session storage unavailable */
    }
  }
}
