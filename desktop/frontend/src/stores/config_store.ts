// Settings of the page, kept under "tavren:desktop_config". Every key whose stored value has the wrong type
// takes its default; saving writes exactly the known keys, so stray stored keys never travel further.
import { create } from 'zustand';
import { usableBase } from '../services/base_url';
import { isObject } from '../lib/json';
import { KEYS, readJSON, readRaw, writeJSON } from './storage';

export interface DesktopConfig {
  serverUrl: string;
  autoLaunch: boolean;
  autoConnect: boolean;
  overrideDNS: boolean;
  tunnelDNS: boolean;
  primaryDns: string;
  secondaryDns: string;
  mtu: number;
  forceRelay: boolean;
  splitTunnel: boolean;
  bypassLan: boolean;
}

export const DEFAULT_MTU = 1420;

export const DEFAULT_CONFIG: DesktopConfig = {
  serverUrl: '',
  autoLaunch: false,
  autoConnect: false,
  overrideDNS: true,
  tunnelDNS: true,
  primaryDns: '1.1.1.1',
  secondaryDns: '8.8.8.8',
  mtu: DEFAULT_MTU,
  forceRelay: false,
  splitTunnel: true,
  bypassLan: true,
};

const CONFIG_KEYS = Object.keys(DEFAULT_CONFIG) as (keyof DesktopConfig)[];

export function loadConfig(): DesktopConfig {
  if (readRaw(KEYS.config) === null) return { ...DEFAULT_CONFIG };
  const stored = readJSON(KEYS.config, '读取本地配置失败:');
  const out: DesktopConfig = { ...DEFAULT_CONFIG };
  if (!isObject(stored)) return out;
  for (const key of CONFIG_KEYS) {
    const v = stored[key];
    const want = typeof DEFAULT_CONFIG[key];
    if (typeof v === want && !(want === 'number' && !Number.isFinite(v as number))) {
      (out as unknown as Record<string, unknown>)[key] = v;
    }
  }
  return out;
}

function pickConfig(c: DesktopConfig): DesktopConfig {
  const out = {} as Record<string, unknown>;
  for (const key of CONFIG_KEYS) out[key] = c[key];
  return out as unknown as DesktopConfig;
}

interface ConfigState {
  config: DesktopConfig;
  updateConfig(partial: Partial<DesktopConfig>): void;
  resetMtu(): void;
  reload(): void;
}

export const useConfigStore = create<ConfigState>((set, get) => ({
  config: loadConfig(),
  updateConfig(partial) {
    const next = pickConfig({ ...get().config, ...partial });
    writeJSON(KEYS.config, next);
    set({ config: next });
  },
  resetMtu() {
    get().updateConfig({ mtu: DEFAULT_MTU });
  },
  reload() {
    set({ config: loadConfig() });
  },
}));

export function getConfig(): DesktopConfig {
  return useConfigStore.getState().config;
}

// A usable base URL of a store operation: the argument else the settings' one; null when empty or not http(s).
export function usableBaseUrl(arg?: string | null): string | null {
  return usableBase(arg || getConfig().serverUrl);
}
