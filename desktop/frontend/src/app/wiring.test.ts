import { describe, it, expect, vi, beforeEach } from 'vitest';
import { installServices } from './wiring';
import { ApiClient } from '../services/api_client';
import { useAuthStore } from '../stores/auth_store';
import { useConfigStore } from '../stores/config_store';
import { installMockNative, routeHttp, MockNative } from '../test/mock_native';
import { signIn } from '../test/reset';

describe('the page wiring of the control-server client', () => {
  let m: MockNative;
  beforeEach(() => {
    m = installMockNative();
    installServices();
    useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com' });
  });

  it('a 401 on an authorised request signs the user out', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    signIn();
    routeHttp(m, { 'GET /api/app/my-apps': () => ({ status: 401, data: {} }), 'POST /api/auth/logout': () => ({ status: 200 }) });
    await expect(ApiClient.get('/api/app/my-apps')).rejects.toThrow();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });
});
