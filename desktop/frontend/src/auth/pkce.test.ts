import { describe, it, expect } from 'vitest';
import { base64Url, codeChallenge, loginUrl, randomHex32, storePkce, readPkce, removePkceKeys } from './pkce';
import { parseCallback } from './callback_parser';

describe('PKCE', () => {
  it('computes the S256 challenge of the RFC 7636 example verifier', async () => {
    expect(await codeChallenge('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).toBe('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
  });

  it('makes 64 lower-case hex characters, different each time', () => {
    const a = randomHex32();
    expect(a).toMatch(/^[0-9a-f]{64}$/);
    expect(randomHex32()).not.toBe(a);
  });

  it.each([
    [[], ''], [[0xfb], '-w'], [[0xff, 0xff], '__8'], [[1, 2, 3], 'AQID'],
  ])('base64url of %j', (bytes, want) => expect(base64Url(new Uint8Array(bytes))).toBe(want));

  it('builds the login URL in the fixed order', () => {
    expect(loginUrl('https://gw.example.com', 'abc-_', 's1')).toBe(
      'https://gw.example.com/login?redirect_uri=tavren%3A%2F%2Fauth-callback&code_challenge=abc-_&code_challenge_method=S256&state=s1');
  });

  it('keeps both keys in both storages and prefers session storage', () => {
    storePkce('v1', 's1');
    expect(localStorage.getItem('tavren_pkce_verifier')).toBe('v1');
    sessionStorage.setItem('tavren_pkce_verifier', 'v2');
    expect(readPkce()).toEqual({ verifier: 'v2', state: 's1' });
    sessionStorage.clear();
    expect(readPkce()).toEqual({ verifier: 'v1', state: 's1' });
    removePkceKeys();
    expect(readPkce()).toEqual({ verifier: null, state: null });
  });
});

describe('parseCallback', () => {
  it.each([
    ['tavren://auth-callback?code=c1&state=s1', { code: 'c1', state: 's1', error: null }],
    ['"tavren://auth-callback?code=c1&state=s1"', { code: 'c1', state: 's1', error: null }],
    ["  'TAVREN://auth-callback?code=c%201&state=s1'  ", { code: 'c 1', state: 's1', error: null }],
    ['tavren://auth-callback#code=c2&state=s2', { code: 'c2', state: 's2', error: null }],
    ['tavren://auth-callback?state=q#code=c3&state=f', { code: 'c3', state: 'q', error: null }],
    ['tavren://auth-callback?error=access_denied&code=c4', { code: 'c4', state: null, error: 'access_denied' }],
    ['tavren://auth-callback?code=c1&code=c2&state=s', { code: 'c1', state: 's', error: null }],
    ['tavren://[bad?code=c5&state=s5/x', { code: 'c5', state: 's5', error: null }],
    ['tavren://auth callback?code=c6"&state=s6', { code: 'c6', state: 's6', error: null }],
    ['tavren://[bad#error=%E6%8B%92%E7%BB%9D', { code: null, state: null, error: '拒绝' }],
    ['tavren://[bad?code=%E0%A4%A&state=x', { code: '%E0%A4%A', state: 'x', error: null }],
  ])('%s', (text, want) => expect(parseCallback(text)).toEqual(want));

  it.each(['https://evil.example/?code=1', '', 42, null, 'tavren:/x?code=1'])('ignores %j', (text) => {
    expect(parseCallback(text)).toBeNull();
  });
});
