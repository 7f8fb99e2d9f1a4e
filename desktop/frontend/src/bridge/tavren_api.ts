// The page's bridge to the native App. Each operation calls the App method of the same name with an
// upper-case first letter through `window.tavrenNative`. The bridge exists only when the native runtime does;
// without it the stores take their "no bridge" paths.
import { isObject } from '../lib/json';
import type { JsonObject } from '../lib/json';
import type { TavrenNative } from './native';

// The page's fragment that shows the preferences frame (any other shows the compact status panel).
export const PREFERENCES_HASH = '#preferences';

export type Unsubscribe = () => void;

export interface EnsureDaemonResult {
  success: boolean;
  message?: string;
}

export interface HttpProxyRequest {
  method: string;
  url: string;
  gatewayUrl: string;
  headers: Record<string, string>;
  data?: unknown;
}

export interface TavrenAPI {
  getStatus(): Promise<JsonObject | null>;
  probeStatus(): Promise<JsonObject | null>;
  startTunnel(options: JsonObject): Promise<unknown>;
  stopTunnel(): Promise<unknown>;
  updateUserToken(token: string): Promise<unknown>;
  ensureDaemon(): Promise<EnsureDaemonResult>;
  getDeviceInfo(): Promise<JsonObject>;
  getLogs(): Promise<unknown[]>;
  clearLogs(): Promise<unknown>;
  exportLogs(): Promise<unknown>;
  getDiagnostics(): Promise<unknown>;
  getRoutingRules(): Promise<unknown>;
  httpRequest(request: HttpProxyRequest): Promise<unknown>;
  openPreferences(tab?: string): void;
  hideTrayWindow(): void;
  focusWindow(): Promise<unknown>;
  quitApp(): void;
  getAutoLaunch(): Promise<boolean>;
  setAutoLaunch(on: boolean): Promise<unknown>;
  openExternal(link: string): Promise<unknown>;
  getPendingAuthCallback(): Promise<string>;
  startAppUpdate(url: string, sha256?: string): Promise<unknown>;
  cancelAppUpdate(): Promise<unknown>;
  installDownloadedUpdate(path?: string): Promise<unknown>;

  onStatusUpdated(handler: (value: unknown) => void): Unsubscribe;
  onAuthExpired(handler: (value: unknown) => void): Unsubscribe;
  onUpdateProgress(handler: (value: unknown) => void): Unsubscribe;
  onSwitchPreferencesTab(handler: (value: unknown) => void): Unsubscribe;
  onAuthCallback(handler: (value: unknown) => void): Unsubscribe;
  onTriggerQuickConnect(handler: () => void): Unsubscribe;
  onNewLog(handler: (value: unknown) => void): Unsubscribe;
}

declare global {
  interface Window {
    tavrenAPI?: TavrenAPI;
  }
}

function emptyToNull(v: unknown): JsonObject | null {
  if (!isObject(v) || Object.keys(v).length === 0) return null;
  return v;
}

// The event's value: its "data" member when it has one, else the event object itself.
export function eventValue(payload: unknown): unknown {
  if (isObject(payload) && 'data' in payload) return payload.data;
  return payload;
}

function fireAndForget(p: Promise<unknown>): void {
  p.catch(() => undefined);
}

export function createTavrenAPI(native: TavrenNative): TavrenAPI {
  const call = (method: string, ...args: unknown[]) => native.call(method, ...args);
  const listen = (event: string, handler: (value: unknown) => void): Unsubscribe =>
    native.on(event, (payload) => handler(eventValue(payload)));

  return {
    getStatus: () => call('GetStatus').then(emptyToNull, () => null),
    probeStatus: () => call('ProbeStatus').then(emptyToNull, () => null),
    startTunnel: (options) => call('StartTunnel', options),
    stopTunnel: () => call('StopTunnel'),
    updateUserToken: (token) => call('UpdateUserToken', token),
    ensureDaemon: () =>
      call('EnsureDaemon').then(
        (r) => (isObject(r) ? (r as unknown as EnsureDaemonResult) : { success: false, message: '' }),
        (err: unknown) => ({ success: false, message: err instanceof Error ? err.message : String(err) }),
      ),
    getDeviceInfo: () => call('GetDeviceInfo').then((r) => (isObject(r) ? r : {})),
    getLogs: () => call('GetLogs').then((r) => (Array.isArray(r) ? r : [])),
    clearLogs: () => call('ClearLogs'),
    exportLogs: () => call('ExportLogs'),
    getDiagnostics: () => call('GetDiagnostics'),
    getRoutingRules: () => call('GetRoutingRules'),
    httpRequest: (request) => call('HttpRequest', request),
    openPreferences: (tab = 'general') => {
      if (window.location.hash !== PREFERENCES_HASH) window.location.hash = PREFERENCES_HASH;
      fireAndForget(call('OpenPreferences', tab));
    },
    hideTrayWindow: () => fireAndForget(call('HideTrayWindow')),
    focusWindow: () => call('FocusWindow'),
    quitApp: () => fireAndForget(call('QuitApp')),
    getAutoLaunch: () => call('GetAutoLaunch').then((r) => r === true),
    setAutoLaunch: (on) => call('SetAutoLaunch', on),
    openExternal: (link) => call('OpenExternal', link),
    getPendingAuthCallback: () => call('GetPendingAuthCallback').then((r) => (typeof r === 'string' ? r : '')),
    startAppUpdate: (url, sha256) => call('StartAppUpdate', url, sha256 ?? ''),
    cancelAppUpdate: () => call('CancelAppUpdate'),
    installDownloadedUpdate: (path) => call('InstallDownloadedUpdate', path ?? ''),

    onStatusUpdated: (h) => listen('event:daemon-status-updated', h),
    onAuthExpired: (h) => listen('event:auth-expired', h),
    onUpdateProgress: (h) => listen('event:update-progress', h),
    onSwitchPreferencesTab: (h) => listen('event:switch-preferences-tab', h),
    onAuthCallback: (h) => listen('event:auth-callback', h),
    onTriggerQuickConnect: (h) => native.on('event:trigger-quick-connect', () => h()),
    onNewLog: (h) => listen('event:new-log', h),
  };
}

// Installs the bridge on the page's global object when the native runtime is present.
export function installTavrenAPI(): TavrenAPI | undefined {
  if (window.tavrenNative) window.tavrenAPI = createTavrenAPI(window.tavrenNative);
  else delete window.tavrenAPI;
  return window.tavrenAPI;
}

export function getBridge(): TavrenAPI | undefined {
  return window.tavrenAPI;
}
