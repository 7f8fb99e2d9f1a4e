// The update check: fetches version.json straight from the update download server (not through the proxy)
// and turns it into an offer for this Mac's architecture.
import { getBridge } from '../bridge/tavren_api';
import { isObject } from '../lib/json';
import type { JsonObject } from '../lib/json';
import { compareVersions } from './version_compare';

// The update download server: a fixed setting of the build (VITE_TAVREN_UPDATE_SERVER overrides it for a
// test bed's own server).
export const UPDATE_SERVER = ((import.meta.env.VITE_TAVREN_UPDATE_SERVER as string | undefined) || 'https://download.tavren.app')
  .replace(/\/+$/, '');
export const UPDATE_TIMEOUT_MS = 10_000;
export const FALLBACK_DOWNLOADS: Record<string, string> = {
  macos_arm64: UPDATE_SERVER + '/latest/Tavren-macos-arm64.dmg',
  macos_x64: UPDATE_SERVER + '/latest/Tavren-macos-x64.dmg',
};

export interface UpdateOffer {
  version: string;
  releaseDate: string;
  releaseNotes: string;
  url: string;
  sha256: string;
}

export type UpdateCheckResult = { offer: UpdateOffer } | { upToDate: string };

function obj(v: unknown): JsonObject | null {
  return isObject(v) ? v : null;
}

function str(...values: unknown[]): string {
  for (const v of values) if (typeof v === 'string' && v !== '') return v;
  return '';
}

export function offerFromDocument(doc: unknown, running: string, osArch: string): UpdateCheckResult {
  const d = obj(doc) ?? {};
  const release = obj(d.desktop) ?? d;
  const latest = str(release.version, d.version) || '1.0.0';
  if (compareVersions(latest, running) <= 0) return { upToDate: '当前已是最新版本 (v' + running + ')' };
  const platforms = obj(release.platforms) ?? obj(d.platforms) ?? {};
  const key = osArch.toLowerCase().includes('arm') ? 'macos_arm64' : 'macos_x64';
  const entry = obj(platforms[key]) ?? {};
  return {
    offer: {
      version: latest,
      releaseDate: str(release.release_date, d.release_date),
      releaseNotes: str(release.release_notes, d.release_notes),
      url: str(entry.url) || FALLBACK_DOWNLOADS[key],
      sha256: str(entry.sha256),
    },
  };
}

export class UpdateCheckError extends Error {}

// Runs the whole check; failures come back as UpdateCheckError with the text to show.
export async function checkForUpdate(fetchImpl: typeof fetch = fetch): Promise<UpdateCheckResult> {
  const bridge = getBridge();
  const info = bridge ? await bridge.getDeviceInfo().catch(() => ({}) as Record<string, unknown>) : {};
  const version = typeof info.appVersion === 'string' && info.appVersion !== '0.0.0' ? info.appVersion : '';
  if (!version) throw new UpdateCheckError('无法读取本地客户端版本');
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), UPDATE_TIMEOUT_MS);
  try {
    const res = await fetchImpl(UPDATE_SERVER + '/version.json', { cache: 'no-cache', signal: controller.signal });
    if (!res.ok) throw new UpdateCheckError('连接版本分发服务器异常 (HTTP ' + res.status + ')');
    const doc = await res.json();
    return offerFromDocument(doc, version, typeof info.osArch === 'string' ? info.osArch : '');
  } catch (err) {
    if (err instanceof UpdateCheckError) throw err;
    if (controller.signal.aborted || (err instanceof Error && err.name === 'AbortError')) {
      throw new UpdateCheckError('检查更新超时，请检查网络连接');
    }
    throw new UpdateCheckError((err instanceof Error && err.message) || '检查更新失败，无法连接版本服务器');
  } finally {
    clearTimeout(timer);
  }
}
