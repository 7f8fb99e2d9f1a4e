import { describe, it, expect, vi, beforeEach } from 'vitest';
import { ensureValidToken, logout, validateSession } from './session';
import { useAuthStore } from './auth_store';
import { useConfigStore } from './config_store';
import { KEYS } from './storage';
import { installMockNative, routeHttp, MockNative } from '../test/mock_native';
import { installServices } from '../app/wiring';
import { signIn } from '../test/reset';

let m: MockNative;
beforeEach(() => {
  m = installMockNative();
  installServices();
  useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com' });
});

describe('logout', () => {
  it('sends one sign-out request for concurrent calls and clears every sign-in key', async () => {
    signIn('tok-abc');
    let release!: () => void;
    const seen = routeHttp(m, {
      'POST /api/auth/logout': () => new Promise((r) => { release = () => r({ status: 200, data: {} }); }),
    });
    for (const k of [KEYS.auth, KEYS.pkceVerifier, KEYS.pkceState, KEYS.lastConnectOptions, KEYS.allowedIps]) {
      localStorage.setItem(k, '"x"');
    }
    sessionStorage.setItem(KEYS.pkceVerifier, 'v');
    const a = logout();
    signIn('tok-abc');
    const b = logout();
    await Promise.resolve();
    release();
    await Promise.all([a, b]);
    expect(seen).toHaveLength(1);
    expect(seen[0].headers.Authorization).toBe('Bearer tok-abc');
    expect(seen[0].data).toEqual({});
    for (const k of [KEYS.auth, KEYS.pkceVerifier, KEYS.pkceState, KEYS.lastConnectOptions, KEYS.allowedIps]) {
      expect(localStorage.getItem(k)).toBeNull();
    }
    expect(sessionStorage.getItem(KEYS.pkceVerifier)).toBeNull();
    expect(m.callsOf('GetPendingAuthCallback').length).toBeGreaterThan(0);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, token: null, user: null });
  });
});

describe('validateSession and ensureValidToken', () => {
  it.each([
    ['profile answer', { status: 200, data: { data: { fullname: 'Alice Liddell', email: 'al@x' } } }, 'valid', true],
    ['empty answer', { status: 200, data: '' }, 'unknown', true],
    ['401', { status: 401, data: { message: 'expired' } }, 'invalid', false],
    ['403', { status: 403, data: {} }, 'invalid', false],
    ['500', { status: 500, data: {} }, 'unknown', true],
  ])('%s', async (_n, answer, result, stillIn) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    signIn();
    routeHttp(m, { 'GET /api/user/profile': () => answer, 'POST /api/auth/logout': () => ({ status: 200 }) });
    expect(await validateSession()).toBe(result);
    expect(useAuthStore.getState().isAuthenticated).toBe(stillIn);
    if (result === 'valid') {
      expect(useAuthStore.getState().user).toMatchObject({ fullname: 'Alice Liddell', email: 'al@x' });
      expect(JSON.parse(localStorage.getItem(KEYS.auth)!).token).toBe('tok-secret');
    }
  });

  it('shares one running check between callers', async () => {
    signIn();
    const seen = routeHttp(m, { 'GET /api/user/profile': () => ({ status: 200, data: { fullname: 'Alice' } }) });
    await Promise.all([validateSession(), validateSession()]);
    expect(seen).toHaveLength(1);
  });

  it('falls back to the local token on a network problem and signs out when expired', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    signIn('tok-1', 'alice', Date.now() + 60_000);
    m.handlers.HttpRequest = () => { throw new Error('dial tcp: timeout'); };
    expect(await ensureValidToken()).toBe('tok-1');
    expect(warn.mock.calls.map((c) => c[0])).toContain(
      '[useAuthStore] Session validation hit network issue, falling back to local valid token');
    for (const call of warn.mock.calls) expect(call.join(' ')).not.toContain('tok-1');
    signIn('tok-1', 'alice', Date.now() - 1);
    expect(await ensureValidToken()).toBeNull();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });
});
