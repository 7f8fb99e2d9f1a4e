// The user's session: signing in, signing out, and checking the held token with the server. Signing in
// fetches the network profile; signing out forgets it, with everything else the session left in storage.
// One session check and one sign-out request run at a time; later callers share the running one.
import { getBridge } from '../bridge/tavren_api';
import { ApiClient, errorStatus, logText, payloadOf, urlForLog } from '../services/api_client';
import { AuthUser, saveAuth, text, useAuthStore } from './auth_store';
import { usableBaseUrl } from './config_store';
import { prepareNetworkConfig, resetNetworkConfig } from './network_profile';
import { isObject } from '../lib/json';
import { KEYS, removeKey, removePkceKeys } from './storage';

export type SessionResult = 'valid' | 'invalid' | 'unknown';

let logoutInFlight: Promise<void> | null = null;
let validateInFlight: Promise<SessionResult> | null = null;

// Signs the user in for `lifetimeSeconds` (else until the expiry held so far), then fetches the network
// profile without waiting for it.
export function setLogin(token: string, user: AuthUser, lifetimeSeconds?: number | null): void {
  const tokenExpiresAt =
    typeof lifetimeSeconds === 'number' && Number.isFinite(lifetimeSeconds)
      ? Date.now() + lifetimeSeconds * 1000
      : useAuthStore.getState().tokenExpiresAt ?? null;
  saveAuth({ token, tokenExpiresAt, user });
  useAuthStore.setState({ isAuthenticated: true, token, tokenExpiresAt, user });
  prepareNetworkConfig(token).catch(() => undefined);
}

// Tells the server (once, however many callers) and forgets the session locally in every case. It does
// not stop the tunnel: the screens disconnect first where they sign out.
export async function logout(): Promise<void> {
  const token = useAuthStore.getState().token;
  if (token && !logoutInFlight) {
    const base = usableBaseUrl();
    if (base) {
      logoutInFlight = ApiClient.post(base + '/api/auth/logout', {}, { headers: { Authorization: 'Bearer ' + token } })
        .then(() => undefined)
        .catch((err) => console.warn('[useAuthStore] logout request failed:', logText(err)))
        .finally(() => {
          logoutInFlight = null;
        });
    }
  }
  removeKey(KEYS.auth);
  removePkceKeys();
  removeKey(KEYS.lastConnectOptions);
  getBridge()
    ?.getPendingAuthCallback()
    .catch(() => undefined);
  resetNetworkConfig();
  useAuthStore.setState({ isAuthenticated: false, token: null, tokenExpiresAt: null, user: null });
  if (logoutInFlight) await logoutInFlight;
}

export function validateSession(): Promise<SessionResult> {
  if (validateInFlight) return validateInFlight;
  validateInFlight = runValidateSession().finally(() => {
    validateInFlight = null;
  });
  return validateInFlight;
}

// The held token when it is still good: expired locally → signed out; refused by the server → signed out;
// the server unreachable → the local token while it has not expired.
export async function ensureValidToken(): Promise<string | null> {
  const s = useAuthStore.getState();
  if (!s.isAuthenticated || !s.token) return null;
  if (s.tokenExpiresAt !== null && Date.now() >= s.tokenExpiresAt) {
    await logout();
    return null;
  }
  const result = await validateSession();
  if (result === 'valid') return useAuthStore.getState().token;
  if (result === 'unknown') {
    const now = useAuthStore.getState();
    if (now.isAuthenticated && now.token && (now.tokenExpiresAt === null || Date.now() < now.tokenExpiresAt)) {
      console.warn('[useAuthStore] Session validation hit network issue, falling back to local valid token');
      return now.token;
    }
  }
  await logout();
  return null;
}

function firstText(...values: unknown[]): string {
  for (const v of values) if (typeof v === 'string' && v !== '') return v;
  return '';
}

async function runValidateSession(): Promise<SessionResult> {
  const token = useAuthStore.getState().token;
  if (!token) return 'invalid';
  const url = ApiClient.getBaseUrl() + '/api/user/profile';
  try {
    const res = await ApiClient.get(url, { headers: { Authorization: 'Bearer ' + token } });
    const p = payloadOf(res.data);
    if (!isObject(p) || Object.keys(p).length === 0) return 'unknown';
    const cur = useAuthStore.getState();
    const stored = cur.user;
    const fullname = firstText(p.fullname, p.name, p.username, stored?.fullname, stored?.username);
    const email = firstText(p.email, stored?.email);
    if (!stored || stored.fullname !== fullname || stored.email !== email) {
      const user: AuthUser = { ...(stored ?? { username: text(p.username) }), fullname, email };
      if (cur.token) {
        saveAuth({ token: cur.token, tokenExpiresAt: cur.tokenExpiresAt, user });
        useAuthStore.setState({ user });
      }
    }
    return 'valid';
  } catch (err) {
    const status = errorStatus(err);
    if (status === 401 || status === 403) {
      await logout();
      return 'invalid';
    }
    console.warn('[useAuthStore] validateSession failed for ' + urlForLog(url) + ':', logText(err));
    return 'unknown';
  }
}
