import { describe, it, expect, vi, beforeEach } from 'vitest';
import { prepareNetworkConfig } from './network_profile';
import { useTunnelStore } from './tunnel_store';
import { useConfigStore } from './config_store';
import { installMockNative, routeHttp, MockNative } from '../test/mock_native';
import { installServices } from '../app/wiring';
import { signIn } from '../test/reset';

const st = () => useTunnelStore.getState();

describe('prepareNetworkConfig', () => {
  let m: MockNative;
  beforeEach(() => {
    m = installMockNative();
    installServices();
    useConfigStore.getState().updateConfig({ serverUrl: 'https://gw.example.com' });
    signIn('tok-abc');
    m.handlers.GetDeviceInfo = () => ({ deviceFingerprint: 'fp' });
  });

  it('a later approved profile clears a pending state', async () => {
    useTunnelStore.setState({ approvalStatus: 'pending', errorMessage: 'x' });
    routeHttp(m, { 'GET /api/client/profile': () => ({ status: 200, data: { virtualIp: '100.64.0.3' } }) });
    await prepareNetworkConfig('t');
    expect(st()).toMatchObject({ approvalStatus: 'approved', errorMessage: null });
  });

  it('one network-profile request at a time', async () => {
    let release!: () => void;
    const seen = routeHttp(m, {
      'GET /api/client/profile': () => new Promise((r) => { release = () => r({ status: 200, data: { virtualIp: '100.64.0.7' } }); }),
    });
    const a = prepareNetworkConfig('t');
    const b = prepareNetworkConfig('t');
    await vi.waitFor(() => expect(seen).toHaveLength(1));
    release();
    expect((await b).virtualIp).toBe('100.64.0.7');
    expect((await a).virtualIp).toBe('100.64.0.7');
    expect(seen).toHaveLength(1);
  });
});
