import { describe, it, expect, vi } from 'vitest';
import { loadConfig, DEFAULT_CONFIG, useConfigStore, usableBaseUrl } from './config_store';
import { installStorageSync } from './storage_sync';
import { KEYS } from './storage';

describe('loadConfig', () => {
  it('gives the defaults when nothing is stored', () => {
    expect(loadConfig()).toEqual(DEFAULT_CONFIG);
  });

  it('takes the default for each wrong-typed key and keeps the valid ones', () => {
    localStorage.setItem(KEYS.config, JSON.stringify({
      mtu: '1400', serverUrl: 'https://gw', autoConnect: 'yes', forceRelay: true, primaryDns: 7, extra: 1,
    }));
    const c = loadConfig();
    expect(c.mtu).toBe(1420);
    expect(c.serverUrl).toBe('https://gw');
    expect(c.autoConnect).toBe(false);
    expect(c.forceRelay).toBe(true);
    expect(c.primaryDns).toBe('1.1.1.1');
    expect(c).not.toHaveProperty('extra');
  });

  it.each(['{not json', '[1,2]', 'null'])('stored %s yields all defaults', (raw) => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    localStorage.setItem(KEYS.config, raw);
    expect(loadConfig()).toEqual(DEFAULT_CONFIG);
    if (raw === '{not json') expect(err.mock.calls[0][0]).toBe('读取本地配置失败:');
  });
});

describe('useConfigStore', () => {
  it('saves exactly the eleven keys on update and resets the MTU', () => {
    useConfigStore.setState({ config: { ...DEFAULT_CONFIG, bogus: 1 } as never });
    useConfigStore.getState().updateConfig({ mtu: 1300 });
    const saved = JSON.parse(localStorage.getItem(KEYS.config)!);
    expect(Object.keys(saved).sort()).toEqual(Object.keys(DEFAULT_CONFIG).sort());
    expect(saved.mtu).toBe(1300);
    useConfigStore.getState().resetMtu();
    expect(JSON.parse(localStorage.getItem(KEYS.config)!).mtu).toBe(1420);
  });

  it('reloads when another page changes the stored record', () => {
    const stop = installStorageSync();
    localStorage.setItem(KEYS.config, JSON.stringify({ ...DEFAULT_CONFIG, serverUrl: 'https://changed' }));
    window.dispatchEvent(new StorageEvent('storage', { key: KEYS.config }));
    expect(useConfigStore.getState().config.serverUrl).toBe('https://changed');
    stop();
  });
});

describe('usableBaseUrl', () => {
  it.each([
    [' https://gw.example.com// ', 'https://gw.example.com'],
    ['http://10.0.0.1:3000', 'http://10.0.0.1:3000'],
    ['gw.example.com', null],
    ['', null],
  ])('%j → %j', (arg, want) => expect(usableBaseUrl(arg)).toBe(want));
});
