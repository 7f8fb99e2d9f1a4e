// A scripted stand-in for the shell's page-side runtime: tests register answers per native method and emit
// native events; every call is recorded.
import type { TavrenNative } from '../bridge/native';
import { installTavrenAPI } from '../bridge/tavren_api';

export type Handler = (...args: unknown[]) => unknown;

export class MockNative implements TavrenNative {
  calls: { method: string; args: unknown[] }[] = [];
  handlers: Record<string, Handler> = {};
  listeners = new Map<string, Set<(p: unknown) => void>>();

  async call(method: string, ...args: unknown[]): Promise<unknown> {
    this.calls.push({ method, args });
    const h = this.handlers[method];
    if (!h) return null;
    return h(...args);
  }

  on(event: string, handler: (payload: unknown) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(handler);
    return () => this.listeners.get(event)?.delete(handler);
  }

  emit(event: string, payload?: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  callsOf(method: string): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args);
  }
}

// Installs a fresh mock as window.tavrenNative and builds the bridge on it.
export function installMockNative(): MockNative {
  const m = new MockNative();
  window.tavrenNative = m;
  installTavrenAPI();
  return m;
}

export function removeNative(): void {
  delete window.tavrenNative;
  installTavrenAPI();
}

export interface ProxyRequest {
  method: string;
  url: string;
  gatewayUrl: string;
  headers: Record<string, string>;
  data?: unknown;
}

// Routes HttpRequest calls by "METHOD path" to answers {status, data}; unknown routes answer 404.
export function routeHttp(
  m: MockNative,
  routes: Record<string, (req: ProxyRequest) => unknown>,
): ProxyRequest[] {
  const seen: ProxyRequest[] = [];
  m.handlers.HttpRequest = async (raw) => {
    const req = raw as ProxyRequest;
    seen.push(req);
    const path = new URL(req.url).pathname;
    const route = routes[req.method + ' ' + path];
    if (!route) return { status: 404, statusText: '404 Not Found', data: { message: 'not found' } };
    return route(req);
  };
  return seen;
}
