import { describe, it, expect, beforeEach } from 'vitest';
import axios from 'axios';
import { buildRequestUrl, installTransport, decodeBody } from './transport';
import { installMockNative, removeNative, MockNative } from '../test/mock_native';
import { getUserAgent } from './user_agent';

describe('buildRequestUrl', () => {
  it.each([
    ['api/x', 'https://gw.example.com/', undefined, 'https://gw.example.com/api/x'],
    ['//api/x', 'https://gw.example.com///', undefined, 'https://gw.example.com/api/x'],
    ['https://other.example.com/api/y', 'https://gw.example.com', undefined, 'https://other.example.com/api/y'],
    ['/api/x', undefined, undefined, '/api/x'],
    ['/api/x', undefined, { a: 1, b: null, c: undefined, d: true }, '/api/x?a=1&d=true'],
    ['/api/x?z=1', undefined, { q: 'a b&c' }, '/api/x?z=1&q=a%20b%26c'],
  ])('%s on %s with %j', (url, base, params, want) => {
    expect(buildRequestUrl(url, base, params)).toBe(want);
  });
});

describe('decodeBody', () => {
  it.each([
    ['{"a":1}', { a: 1 }],
    ['not json', 'not json'],
    [undefined, undefined],
    [{ a: 2 }, { a: 2 }],
  ])('%j', (input, want) => expect(decodeBody(input)).toEqual(want));
});

describe('adapter over httpRequest', () => {
  let m: MockNative;
  beforeEach(() => {
    m = installMockNative();
    installTransport(() => '  https://gw.example.com  ');
  });

  it('sends method, joined URL, trimmed gateway, overlaid headers and the JSON body as a value', async () => {
    m.handlers.HttpRequest = () => ({ status: 200, statusText: '200 OK', data: { ok: 1 } });
    const res = await axios.post('api/x', { a: 1 }, {
      baseURL: 'https://gw.example.com/', params: { q: 'v' }, headers: { 'X-User-Agent': 'mine' }, timeout: 1,
    });
    expect(res.data).toEqual({ ok: 1 });
    expect(res.status).toBe(200);
    const [req] = m.callsOf('HttpRequest')[0] as [Record<string, any>];
    expect(req.method).toBe('POST');
    expect(req.url).toBe('https://gw.example.com/api/x?q=v');
    expect(req.gatewayUrl).toBe('https://gw.example.com');
    expect(req.data).toEqual({ a: 1 });
    expect(req.headers['User-Agent']).toBe(getUserAgent());
    expect(req.headers['X-User-Agent']).toBe('mine');
    expect(req).not.toHaveProperty('timeout');
  });

  it('defaults statusText to OK', async () => {
    m.handlers.HttpRequest = () => ({ status: 204, data: '' });
    const res = await axios.get('https://gw.example.com/api/x');
    expect(res.statusText).toBe('OK');
  });

  it.each([
    ['server message', { status: 409, data: { message: '授权码正在处理中' } }, '授权码正在处理中', 409],
    ['no message', { status: 502, data: 'bad gateway' }, 'Request failed with status code 502', 502],
  ])('status >= 400: %s', async (_n, answer, msg, status) => {
    m.handlers.HttpRequest = () => answer;
    const err: any = await axios.get('https://gw.example.com/api/x').catch((e) => e);
    expect(err.message).toBe(msg);
    expect(err.response.status).toBe(status);
    expect(err.response.data).toEqual(answer.data);
  });

  it.each([
    ['native message', () => { throw new Error('安全策略阻止访问本机敏感内部服务端口 (6379)'); },
      '安全策略阻止访问本机敏感内部服务端口 (6379)'],
    ['no message', () => { throw new Error(''); }, '网络连接异常'],
  ])('native failure: %s', async (_n, handler, msg) => {
    m.handlers.HttpRequest = handler;
    const err: any = await axios.get('https://gw.example.com/api/x').catch((e) => e);
    expect(err.message).toBe(msg);
    expect(err.response).toMatchObject({ status: 500, data: { message: msg } });
  });

  it('fails with the network message when there is no native side', async () => {
    removeNative();
    const err: any = await axios.get('https://gw.example.com/api/x').catch((e) => e);
    expect(err.message).toBe('网络连接异常');
  });
});

describe('getUserAgent', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', undefined, 'macOS; x64'],
    ['Mozilla/5.0 (Macintosh; arm64 Mac OS X)', undefined, 'macOS; arm64'],
    ['Mozilla/5.0 (X11; Linux aarch64)', undefined, 'Linux; arm64'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'arm', 'Windows; arm64'],
    ['Something', undefined, 'Desktop; x64'],
  ])('%s', (ua, arch, want) => {
    expect(getUserAgent({ userAgent: ua, userAgentData: arch ? { architecture: arch } : undefined }))
      .toBe(`tavren-desktop/1.5.28 (${want})`);
  });
});
