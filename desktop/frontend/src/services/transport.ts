// The HTTP library's transport: every control-server request of the page leaves through the native restricted
// proxy (`httpRequest`), never through the web view's own network stack. Callers' time-outs are not passed on;
// the proxy bounds every request itself.
import axios, { AxiosError, AxiosHeaders } from 'axios';
import type { AxiosAdapter, AxiosResponse, InternalAxiosRequestConfig } from 'axios';
import { getBridge } from '../bridge/tavren_api';
import { isObject } from '../lib/json';
import { getUserAgent } from './user_agent';

export const NETWORK_FAILURE_MESSAGE = '网络连接异常';

// Joins a relative URL to the base and appends the query, skipping null and undefined values.
export function buildRequestUrl(url: string, baseURL: string | undefined, params: unknown): string {
  let full = url ?? '';
  if (baseURL && !/^[a-z][a-z0-9+.-]*:\/\//i.test(full)) {
    full = baseURL.replace(/\/+$/, '') + '/' + full.replace(/^\/+/, '');
  }
  if (params && typeof params === 'object') {
    const parts: string[] = [];
    for (const [k, v] of Object.entries(params as Record<string, unknown>)) {
      if (v === null || v === undefined) continue;
      parts.push(encodeURIComponent(k) + '=' + encodeURIComponent(String(v)));
    }
    if (parts.length) full += (full.includes('?') ? '&' : '?') + parts.join('&');
  }
  return full;
}

// A body the library already serialised as JSON text is handed to the proxy as a value again.
export function decodeBody(data: unknown): unknown {
  if (typeof data !== 'string') return data;
  try {
    return JSON.parse(data);
  } catch {
    return data;
  }
}

function headerRecord(config: InternalAxiosRequestConfig): Record<string, string> {
  const ua = getUserAgent();
  const out: Record<string, string> = { 'User-Agent': ua, 'X-User-Agent': ua };
  const own = AxiosHeaders.from(config.headers as never).toJSON(true) as Record<string, unknown>;
  for (const [k, v] of Object.entries(own)) {
    if (v === undefined || v === null || v === false) continue;
    // The library's own defaults describe its browser transport, not this request.
    if (k.toLowerCase() === 'accept' && String(v).startsWith('application/json, text/plain')) continue;
    out[k] = String(v);
  }
  return out;
}

// The adapter over the bridge; `gatewayUrl` gives the settings' gateway URL at the time of each request.
export function tavrenAdapter(gatewayUrl: () => string): AxiosAdapter {
  return (config) => send(config, (gatewayUrl() ?? '').trim());
}

async function send(config: InternalAxiosRequestConfig, gatewayUrl: string): Promise<AxiosResponse> {
  const request = {
    method: (config.method || 'GET').toUpperCase(),
    url: buildRequestUrl(config.url ?? '', config.baseURL, config.params),
    gatewayUrl,
    headers: headerRecord(config),
    data: decodeBody(config.data),
  };
  let answer: unknown;
  try {
    const bridge = getBridge();
    if (!bridge) throw new Error('');
    answer = await bridge.httpRequest(request);
  } catch (err) {
    const message = (err instanceof Error && err.message) || NETWORK_FAILURE_MESSAGE;
    const response = { data: { message }, status: 500, statusText: '', headers: {}, config } as AxiosResponse;
    throw new AxiosError(message, AxiosError.ERR_NETWORK, config, request, response);
  }
  const a = isObject(answer) ? answer : {};
  const status = typeof a.status === 'number' ? a.status : 0;
  const response: AxiosResponse = {
    data: a.data,
    status,
    statusText: typeof a.statusText === 'string' && a.statusText ? a.statusText : 'OK',
    headers: {},
    config,
    request,
  };
  if (status >= 400) {
    const serverMessage = isObject(a.data) && typeof a.data.message === 'string' ? a.data.message : '';
    const message = serverMessage || 'Request failed with status code ' + status;
    throw new AxiosError(message, AxiosError.ERR_BAD_RESPONSE, config, request, response);
  }
  return response;
}

export function installTransport(gatewayUrl: () => string): void {
  axios.defaults.adapter = tavrenAdapter(gatewayUrl);
  const ua = getUserAgent();
  axios.defaults.headers.common['User-Agent'] = ua;
  axios.defaults.headers.common['X-User-Agent'] = ua;
}
