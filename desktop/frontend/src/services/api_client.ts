// Client of the control server's web API. Requests go through the HTTP library and so through the native
// proxy; the token is added as a bearer header and is never put in a URL or a log line.
import axios from 'axios';
import type { AxiosRequestConfig, AxiosResponse } from 'axios';
import { getConfig, normalizeBaseUrl } from '../stores/config_store';
import { useAuthStore } from '../stores/auth_store';
import { getUserAgent } from './user_agent';

export interface ApiRequestConfig extends AxiosRequestConfig {
  skipAuth?: boolean;
}

export const OFFLINE_MESSAGE = '当前设备未连接到网络，请检查网络连接';

function hasHeader(headers: Record<string, unknown>, name: string): boolean {
  const lower = name.toLowerCase();
  return Object.keys(headers).some((k) => k.toLowerCase() === lower && headers[k] !== undefined);
}

// Strips the query so that no device fact or code lands in a log line.
export function urlForLog(url: string): string {
  return url.split(/[?#]/)[0];
}

export class ApiClient {
  static getBaseUrl(): string {
    return normalizeBaseUrl(getConfig().serverUrl);
  }

  static checkNetworkOnline(): void {
    if (typeof navigator !== 'undefined' && navigator.onLine === false) throw new Error(OFFLINE_MESSAGE);
  }

  static async request<T = unknown>(config: ApiRequestConfig): Promise<AxiosResponse<T>> {
    ApiClient.checkNetworkOnline();
    const { skipAuth, ...rest } = config;
    const headers: Record<string, unknown> = { ...((rest.headers as Record<string, unknown>) ?? {}) };
    const ua = getUserAgent();
    if (!hasHeader(headers, 'User-Agent')) headers['User-Agent'] = ua;
    if (!hasHeader(headers, 'X-User-Agent')) headers['X-User-Agent'] = ua;
    const token = useAuthStore.getState().token;
    if (!skipAuth && token && !hasHeader(headers, 'Authorization')) headers.Authorization = 'Bearer ' + token;
    let url = rest.url ?? '';
    if (!url.startsWith('http')) url = ApiClient.getBaseUrl() + '/' + url.replace(/^\/+/, '');
    try {
      return await axios.request<T>({ ...rest, url, headers: headers as AxiosRequestConfig['headers'] });
    } catch (err) {
      const status = errorStatus(err);
      if (status === 401 && !skipAuth && useAuthStore.getState().isAuthenticated && !url.includes('/api/auth/logout')) {
        console.warn('[ApiClient] 401 from ' + urlForLog(url) + ', signing out');
        void useAuthStore.getState().logout();
      }
      throw err;
    }
  }

  static get<T = unknown>(url: string, config: ApiRequestConfig = {}): Promise<AxiosResponse<T>> {
    return ApiClient.request<T>({ ...config, method: 'GET', url });
  }

  static post<T = unknown>(url: string, body?: unknown, config: ApiRequestConfig = {}): Promise<AxiosResponse<T>> {
    return ApiClient.request<T>({ ...config, method: 'POST', url, data: body });
  }
}

// The HTTP status a failed request carries in its response; undefined for failures without one.
export function errorStatus(err: unknown): number | undefined {
  const s = (err as { response?: { status?: unknown } } | null)?.response?.status;
  return typeof s === 'number' ? s : undefined;
}

// The error answer's body ("data" of the response) of a failed request.
export function errorData(err: unknown): Record<string, unknown> | undefined {
  const d = (err as { response?: { data?: unknown } } | null)?.response?.data;
  return typeof d === 'object' && d !== null && !Array.isArray(d) ? (d as Record<string, unknown>) : undefined;
}

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  return '';
}

// The payload of an answer: its "data" member when present, else the whole body.
export function payloadOf(body: unknown): unknown {
  if (typeof body === 'object' && body !== null && !Array.isArray(body) && 'data' in body) {
    return (body as Record<string, unknown>).data;
  }
  return body;
}
