// PKCE (S256) values of the browser sign-in. The verifier and the state never enter a log line; the state is
// the only one of the two that appears in a URL (the login page's query), as the protocol requires.
import { KEYS, removePkceKeys } from '../stores/storage';

export function randomHex32(): string {
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

const B64URL = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

// base64url without padding, computed directly (no btoa round trip through a binary string).
export function base64Url(bytes: Uint8Array): string {
  let out = '';
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8) | (bytes[i + 2] ?? 0);
    const chars = i + 2 < bytes.length ? 4 : i + 1 < bytes.length ? 3 : 2;
    for (let j = 0; j < chars; j++) out += B64URL[(n >> (18 - 6 * j)) & 63];
  }
  return out;
}

export async function codeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

export const REDIRECT_URI = 'tavren://auth-callback';

export function loginUrl(base: string, challenge: string, state: string): string {
  return (
    base + '/login?redirect_uri=' + encodeURIComponent(REDIRECT_URI) +
    '&code_challenge=' + encodeURIComponent(challenge) +
    '&code_challenge_method=' + encodeURIComponent('S256') +
    '&state=' + encodeURIComponent(state)
  );
}

function setBoth(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* storage unavailable */
  }
  try {
    sessionStorage.setItem(key, value);
  } catch {
    /* storage unavailable */
  }
}

function readPreferSession(key: string): string | null {
  try {
    const s = sessionStorage.getItem(key);
    if (s) return s;
  } catch {
    /* fall through */
  }
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storePkce(verifier: string, state: string): void {
  setBoth(KEYS.pkceVerifier, verifier);
  setBoth(KEYS.pkceState, state);
}

export function readPkce(): { verifier: string | null; state: string | null } {
  return { verifier: readPreferSession(KEYS.pkceVerifier), state: readPreferSession(KEYS.pkceState) };
}

export { removePkceKeys };
