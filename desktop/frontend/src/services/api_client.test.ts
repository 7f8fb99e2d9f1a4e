import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { ApiClient, configureApiClient } from './api_client';
import type { ApiRequestConfig } from './api_client';
import { installTransport } from './transport';
import { installMockNative, routeHttp, MockNative } from '../test/mock_native';

// The client over the transport and a scripted session: what reaches the proxy, and when the session is ended.
describe('ApiClient with a session', () => {
  let m: MockNative;
  let ended: number;
  beforeEach(() => {
    m = installMockNative();
    installTransport(() => 'https://gw.example.com');
    ended = 0;
  });
  afterEach(() => configureApiClient(null));

  function session(token: string | null) {
    configureApiClient({
      baseUrl: () => 'https://gw.example.com',
      token: () => token,
      signedIn: () => token !== null,
      onUnauthorized: () => ended++,
    });
  }

  it.each<[string, string | null, string, ApiRequestConfig, string | undefined, number]>([
    ['signed in: bearer header, a 401 ends the session', 'tok-1', '/api/app/my-apps?x=1', {}, 'Bearer tok-1', 1],
    ['skipAuth: no header, a 401 is only passed on', 'tok-1', '/api/app/my-apps', { skipAuth: true }, undefined, 0],
    ['signed out: no header, nothing to end', null, '/api/app/my-apps', {}, undefined, 0],
    ['the sign-out request itself', 'tok-1', '/api/auth/logout', {}, 'Bearer tok-1', 0],
    ['a caller\'s own header stays', 'tok-1', '/api/user/profile', { headers: { Authorization: 'Bearer other' } }, 'Bearer other', 1],
  ])('%s', async (_n, token, url, config, header, endings) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    session(token);
    const seen = routeHttp(m, { ['GET ' + url.split('?')[0]]: () => ({ status: 401, data: { message: 'expired' } }) });
    await expect(ApiClient.get(url, config)).rejects.toThrow('expired');
    expect(seen[0].url).toBe('https://gw.example.com' + url);
    expect(seen[0].headers.Authorization).toBe(header);
    expect(ended).toBe(endings);
    if (endings) expect(warn).toHaveBeenCalledWith('[ApiClient] 401 from https://gw.example.com' + url.split('?')[0] + ', signing out');
    else expect(warn).not.toHaveBeenCalled();
  });

  it('without a session: relative URLs have no base and no token is sent', async () => {
    const seen = routeHttp(m, { 'GET /api/x': () => ({ status: 200, data: {} }) });
    await ApiClient.get('https://gw.example.com/api/x');
    expect(seen[0].headers).not.toHaveProperty('Authorization');
  });
});
