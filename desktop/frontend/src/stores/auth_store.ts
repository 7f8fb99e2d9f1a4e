// Sign-in state, branding and product information. The token is kept in local storage (the session survives
// restarts) and is only ever sent as a bearer header; it never enters a log line or a shown message.
import { create } from 'zustand';
import { ApiClient, errorStatus, payloadOf, urlForLog } from '../services/api_client';
import { getBridge } from '../bridge/tavren_api';
import { KEYS, isObject, readJSON, removeKey, removePkceKeys, writeJSON } from './storage';
import { usableBaseUrl } from './config_store';
import { useTunnelStore } from './tunnel_store';

export interface AuthUser {
  id?: string;
  username: string;
  fullname: string;
  email: string;
  providerId?: string;
}

export type Branding = Record<string, unknown> & {
  global?: Record<string, unknown>;
  client?: Record<string, unknown>;
};

export type SessionResult = 'valid' | 'invalid' | 'unknown';

interface AuthState {
  isAuthenticated: boolean;
  token: string | null;
  tokenExpiresAt: number | null;
  user: AuthUser | null;
  branding: Branding | null;
  productInfo: Record<string, unknown> | null;
  fetchProductInfo(base?: string | null): Promise<Record<string, unknown> | null>;
  fetchBranding(base?: string | null): Promise<Branding | null>;
  setLogin(token: string, user: AuthUser, lifetimeSeconds?: number | null): void;
  logout(): Promise<void>;
  validateSession(): Promise<SessionResult>;
  ensureValidToken(): Promise<string | null>;
  reloadAuth(): void;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function parseUser(v: unknown): AuthUser | null {
  if (!isObject(v)) return null;
  const user: AuthUser = { username: text(v.username), fullname: text(v.fullname), email: text(v.email) };
  if (typeof v.id === 'string' || typeof v.id === 'number') user.id = String(v.id);
  if (typeof v.providerId === 'string' || typeof v.providerId === 'number') user.providerId = String(v.providerId);
  return user;
}

interface StoredAuth {
  token: string | null;
  tokenExpiresAt: number | null;
  user: AuthUser | null;
}

export function loadAuth(): StoredAuth {
  const v = readJSON(KEYS.auth, '读取用户认证信息失败:');
  if (!isObject(v) || typeof v.token !== 'string' || v.token === '') {
    return { token: null, tokenExpiresAt: null, user: null };
  }
  const exp = typeof v.tokenExpiresAt === 'number' && Number.isFinite(v.tokenExpiresAt) ? v.tokenExpiresAt : null;
  return { token: v.token, tokenExpiresAt: exp, user: parseUser(v.user) };
}

function loadObject(key: string, failureLog: string): Record<string, unknown> | null {
  const v = readJSON(key, failureLog);
  return isObject(v) ? v : null;
}

// Builds the branding from the "/api/auth/config" payload; null when it has none of its three parts.
export function brandingFromPayload(payload: unknown): Branding | null {
  if (!isObject(payload)) return null;
  if (!('branding' in payload) && !('title' in payload) && !('logo' in payload)) return null;
  const src = isObject(payload.branding) ? payload.branding : {};
  const global = { ...(isObject(src.global) ? src.global : {}) };
  if (!global.org_name && typeof payload.title === 'string') global.org_name = payload.title;
  if (!global.logo_url && typeof payload.logo === 'string') global.logo_url = payload.logo;
  return { ...src, global };
}

let logoutInFlight: Promise<void> | null = null;
let validateInFlight: Promise<SessionResult> | null = null;

const initial = loadAuth();

export const useAuthStore = create<AuthState>((set, get) => ({
  isAuthenticated: initial.token !== null,
  token: initial.token,
  tokenExpiresAt: initial.tokenExpiresAt,
  user: initial.user,
  branding: loadObject(KEYS.branding, '读取品牌配置失败:') as Branding | null,
  productInfo: loadObject(KEYS.productInfo, '读取产品元数据失败:'),

  async fetchProductInfo(baseArg) {
    const base = usableBaseUrl(baseArg);
    if (!base) return null;
    try {
      const res = await ApiClient.get(base + '/api/product-info/detail', { skipAuth: true });
      const info = payloadOf(res.data);
      if (!isObject(info) || Object.keys(info).length === 0) return null;
      writeJSON(KEYS.productInfo, info);
      set({ productInfo: info });
      return info;
    } catch (err) {
      console.warn('[useAuthStore] fetchProductInfo failed:', errMsg(err));
      return null;
    }
  },

  async fetchBranding(baseArg) {
    const base = usableBaseUrl(baseArg);
    if (!base) return null;
    void get().fetchProductInfo(base);
    try {
      const res = await ApiClient.get(base + '/api/auth/config', { skipAuth: true });
      const branding = brandingFromPayload(payloadOf(res.data));
      if (!branding) return null;
      writeJSON(KEYS.branding, branding);
      set({ branding });
      return branding;
    } catch (err) {
      console.warn('[useAuthStore] fetchBranding failed:', errMsg(err));
      return null;
    }
  },

  setLogin(token, user, lifetimeSeconds) {
    const tokenExpiresAt =
      typeof lifetimeSeconds === 'number' && Number.isFinite(lifetimeSeconds)
        ? Date.now() + lifetimeSeconds * 1000
        : get().tokenExpiresAt ?? null;
    writeJSON(KEYS.auth, { token, tokenExpiresAt, user });
    set({ isAuthenticated: true, token, tokenExpiresAt, user });
    useTunnelStore
      .getState()
      .prepareNetworkConfig(token)
      .catch(() => undefined);
  },

  async logout() {
    const token = get().token;
    if (token && !logoutInFlight) {
      const base = usableBaseUrl();
      if (base) {
        logoutInFlight = ApiClient.post(base + '/api/auth/logout', {}, { headers: { Authorization: 'Bearer ' + token } })
          .then(() => undefined)
          .catch((err) => console.warn('[useAuthStore] logout request failed:', errMsg(err)))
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
    useTunnelStore.getState().resetNetworkConfig();
    set({ isAuthenticated: false, token: null, tokenExpiresAt: null, user: null });
    if (logoutInFlight) await logoutInFlight;
  },

  validateSession() {
    if (validateInFlight) return validateInFlight;
    validateInFlight = runValidateSession().finally(() => {
      validateInFlight = null;
    });
    return validateInFlight;
  },

  async ensureValidToken() {
    const s = get();
    if (!s.isAuthenticated || !s.token) return null;
    if (s.tokenExpiresAt !== null && Date.now() >= s.tokenExpiresAt) {
      await get().logout();
      return null;
    }
    const result = await get().validateSession();
    if (result === 'valid') return get().token;
    if (result === 'unknown') {
      const now = get();
      if (now.isAuthenticated && now.token && (now.tokenExpiresAt === null || Date.now() < now.tokenExpiresAt)) {
        console.warn('[useAuthStore] Session validation hit network issue, falling back to local valid token');
        return now.token;
      }
    }
    await get().logout();
    return null;
  },

  reloadAuth() {
    const a = loadAuth();
    set({ isAuthenticated: a.token !== null, token: a.token, tokenExpiresAt: a.tokenExpiresAt, user: a.user });
  },
}));

function errMsg(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function firstText(...values: unknown[]): string {
  for (const v of values) if (typeof v === 'string' && v !== '') return v;
  return '';
}

async function runValidateSession(): Promise<SessionResult> {
  const store = useAuthStore.getState();
  const token = store.token;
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
        writeJSON(KEYS.auth, { token: cur.token, tokenExpiresAt: cur.tokenExpiresAt, user });
        useAuthStore.setState({ user });
      }
    }
    return 'valid';
  } catch (err) {
    const status = errorStatus(err);
    if (status === 401 || status === 403) {
      await useAuthStore.getState().logout();
      return 'invalid';
    }
    console.warn('[useAuthStore] validateSession failed for ' + urlForLog(url) + ':', errMsg(err));
    return 'unknown';
  }
}
