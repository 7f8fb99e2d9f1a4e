import { describe, it, expect } from 'vitest';
import { useAuthStore, loadAuth, brandingFromPayload } from './auth_store';
import { KEYS } from './storage';
import { installStorageSync } from './storage_sync';

describe('loadAuth', () => {
  it.each([
    [{ token: 't', tokenExpiresAt: 5, user: { username: 'u' } }, 't', 5],
    [{ token: 't', tokenExpiresAt: 'soon', user: null }, 't', null],
    [{ token: 42 }, null, null],
    [{ token: '' }, null, null],
  ])('%j', (stored, token, exp) => {
    localStorage.setItem(KEYS.auth, JSON.stringify(stored));
    const a = loadAuth();
    expect(a.token).toBe(token);
    expect(a.tokenExpiresAt).toBe(exp);
  });

  it('reloads token, expiry and user on a storage event', () => {
    const stop = installStorageSync();
    localStorage.setItem(KEYS.auth, JSON.stringify({ token: 'x', tokenExpiresAt: null, user: { username: 'bob' } }));
    window.dispatchEvent(new StorageEvent('storage', { key: KEYS.auth }));
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, token: 'x', user: { username: 'bob' } });
    stop();
  });
});

describe('brandingFromPayload', () => {
  it.each([
    [{}, null],
    [{ title: 'Org', logo: '/l.png' }, { global: { org_name: 'Org', logo_url: '/l.png' } }],
    [{ branding: { global: { org_name: 'Keep' }, client: { notice_text: 'n' } }, title: 'Other', logo: 'x' },
      { global: { org_name: 'Keep', logo_url: 'x' }, client: { notice_text: 'n' } }],
  ])('%j', (payload, want) => expect(brandingFromPayload(payload)).toEqual(want));
});
