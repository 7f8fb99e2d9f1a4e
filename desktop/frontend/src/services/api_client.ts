// Client of the control server's web API. Requests go through the HTTP library and so through the native
// proxy; the token is added as a bearer header and is never put in a URL or a log line. The client knows
// nothing of the page's stores: the start-up wiring hands it the base URL, the session's token and what to
// do when the server refuses that token (`configureApiClient`).
import axios from 'axios';
import type { AxiosRequestConfig, AxiosResponse } from 'axios';
import { isObject } from '../lib/json';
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

// What the client reads from the page, asked afresh on every request.
export interface ApiSession {
  // The gateway's base URL, normalised; relative request URLs are joined to it.
  baseUrl(): string;
  // The bearer token of the signed-in user; null when none is held.
  token(): string | null;
  // Whether a user is signed in now.
  signedIn(): boolean;
  // The server answered 401 to an authorised request while signed in: end the session. Called after the
  // warning is logged; the request's error is passed on to its caller in any case.
  onUnauthorized(): void;
}

const noSession: ApiSession = { baseUrl: () => '', token: () => null, signedIn: () => false, onUnauthorized() {} };
let session: ApiSession = noSession;

// Installs the page's session; null takes it away (requests then carry no token).
export function configureApiClient(s: ApiSession | null): void {
  session = s ?? noSession;
}

export class ApiClient {
  static getBaseUrl(): string {
    return session.baseUrl();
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
    const token = session.token();
    if (!skipAuth && token && !hasHeader(headers, 'Authorization')) headers.Authorization = 'Bearer ' + token;
    let url = rest.url ?? '';
    if (!url.startsWith('http')) url = ApiClient.getBaseUrl() + '/' + url.replace(/^\/+/, '');
    try {
      return await axios.request<T>({ ...rest, url, headers: headers as AxiosRequestConfig['headers'] });
    } catch (err) {
      const status = errorStatus(err);
      if (status === 401 && !skipAuth && session.signedIn() && !url.includes('/api/auth/logout')) {
        console.warn('[ApiClient] 401 from ' + urlForLog(url) + ', signing out');
        session.onUnauthorized();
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
  return isObject(d) ? d : undefined;
}

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  return '';
}

// A failure as a log line names it: its message, else the value as text.
export function logText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// The payload of an answer: its "data" member when present, else the whole body.
export function payloadOf(body: unknown): unknown {
  if (isObject(body) && 'data' in body) return body.data;
  return body;
}
