// Sign-in state, branding and product information. The token is kept in local storage (the session survives
// restarts) and is only ever sent as a bearer header; it never enters a log line or a shown message. Signing
// in and out, and checking the session with the server, are `session`'s operations.
import { create } from 'zustand';
import { ApiClient, logText, payloadOf } from '../services/api_client';
import { isObject } from '../lib/json';
import { KEYS, readJSON, writeJSON } from './storage';
import { usableBaseUrl } from './config_store';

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

interface AuthState {
  isAuthenticated: boolean;
  token: string | null;
  tokenExpiresAt: number | null;
  user: AuthUser | null;
  branding: Branding | null;
  productInfo: Record<string, unknown> | null;
  fetchProductInfo(base?: string | null): Promise<Record<string, unknown> | null>;
  fetchBranding(base?: string | null): Promise<Branding | null>;
  reloadAuth(): void;
}

export function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function parseUser(v: unknown): AuthUser | null {
  if (!isObject(v)) return null;
  const user: AuthUser = { username: text(v.username), fullname: text(v.fullname), email: text(v.email) };
  if (typeof v.id === 'string' || typeof v.id === 'number') user.id = String(v.id);
  if (typeof v.providerId === 'string' || typeof v.providerId === 'number') user.providerId = String(v.providerId);
  return user;
}

export interface StoredAuth {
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

export function saveAuth(a: StoredAuth): void {
  writeJSON(KEYS.auth, a);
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
      console.warn('[useAuthStore] fetchProductInfo failed:', logText(err));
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
      console.warn('[useAuthStore] fetchBranding failed:', logText(err));
      return null;
    }
  },

  reloadAuth() {
    const a = loadAuth();
    set({ isAuthenticated: a.token !== null, token: a.token, tokenExpiresAt: a.tokenExpiresAt, user: a.user });
  },
}));
