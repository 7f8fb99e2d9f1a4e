import { describe, it, expect, vi, afterEach } from 'vitest';
import { compareVersions } from './version_compare';
import { offerFromDocument, checkForUpdate, FALLBACK_DOWNLOADS } from './update_check';
import { installMockNative } from '../test/mock_native';

describe('compareVersions', () => {
  it.each([
    ['1.5.28', 'v1.5.28+build.7', 0],
    ['1.6.0-beta.2', '1.6.0', -1],
    ['1.6.0-beta.2', '1.6.0-beta.1', 1],
    ['1.6.0-alpha', '1.6.0-beta', -1],
    ['1.6', '1.6.0', 0],
    ['1.10.0', '1.9.9', 1],
    ['1.6.0-beta', '1.6.0-beta.1', -1],
    ['1.6.0-1', '1.6.0-rc', -1],
    ['V 2.0', '1.99', 1],
    ['1.x.3', '1.0.3', 0],
  ])('%s vs %s → %d', (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
    expect(compareVersions(b, a)).toBe(-want || 0);
  });
});

describe('offerFromDocument', () => {
  const doc = {
    desktop: {
      version: '1.6.0', release_date: '2026-12-01', release_notes: 'fixes',
      platforms: { macos_arm64: { url: 'https://dl/arm.dmg', sha256: 'ab' }, macos_x64: { url: 'https://dl/x64.dmg' } },
    },
  };
  it.each([
    ['arm64', { version: '1.6.0', url: 'https://dl/arm.dmg', sha256: 'ab', releaseDate: '2026-12-01', releaseNotes: 'fixes' }],
    ['amd64', { url: 'https://dl/x64.dmg', sha256: '' }],
  ])('%s', (arch, want) => {
    const r = offerFromDocument(doc, '1.5.28', arch) as { offer: object };
    expect(r.offer).toMatchObject(want);
  });

  it('falls back to the fixed download URL and to the document root', () => {
    const r = offerFromDocument({ version: '2.0.0' }, '1.5.28', 'arm64') as { offer: { url: string } };
    expect(r.offer.url).toBe(FALLBACK_DOWNLOADS.macos_arm64);
  });

  it('is up to date when the latest is not newer', () => {
    expect(offerFromDocument({ version: '1.5.28' }, '1.5.28', '')).toEqual({ upToDate: '当前已是最新版本 (v1.5.28)' });
    expect(offerFromDocument({}, '1.5.28', '')).toEqual({ upToDate: '当前已是最新版本 (v1.5.28)' });
  });
});

describe('checkForUpdate', () => {
  afterEach(() => vi.useRealTimers());

  it('needs a real application version', async () => {
    const m = installMockNative();
    m.handlers.GetDeviceInfo = () => ({ appVersion: '0.0.0' });
    await expect(checkForUpdate(vi.fn())).rejects.toThrow('无法读取本地客户端版本');
  });

  it('reports a non-2xx status', async () => {
    const m = installMockNative();
    m.handlers.GetDeviceInfo = () => ({ appVersion: '1.5.28' });
    const f = vi.fn(async () => new Response('x', { status: 503 }));
    await expect(checkForUpdate(f as never)).rejects.toThrow('连接版本分发服务器异常 (HTTP 503)');
    expect((f.mock.calls[0] as unknown[])[1]).toMatchObject({ cache: 'no-cache' });
  });

  it('aborts after 10 s', async () => {
    vi.useFakeTimers();
    const m = installMockNative();
    m.handlers.GetDeviceInfo = () => ({ appVersion: '1.5.28' });
    const f = (_u: string, init: RequestInit) => new Promise<Response>((_r, reject) => {
      init.signal!.addEventListener('abort', () => reject(Object.assign(new Error('aborted'), { name: 'AbortError' })));
    });
    const p = checkForUpdate(f as never);
    const check = expect(p).rejects.toThrow('检查更新超时，请检查网络连接');
    await vi.advanceTimersByTimeAsync(10_000);
    await check;
  });
});
