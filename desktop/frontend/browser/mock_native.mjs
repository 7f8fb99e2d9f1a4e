// The native side of the page, simulated in Node: the page's window.tavrenNative forwards every call here.
// HttpRequest really goes to the target (the loopback mock gateway), OpenExternal plays the system browser
// (fetches the login page and hands its tavren:// redirect back as "event:auth-callback"), and a small daemon
// model answers status, connect, logs and diagnostics and pushes the status event every second.
import http from 'node:http';

const INIT = `
(() => {
  const listeners = new Map();
  window.__mockEmit = (event, payload) => { for (const h of [...(listeners.get(event) || [])]) h(payload); };
  window.tavrenNative = {
    call: (method, ...args) => window.__mockNativeCall(method, JSON.stringify(args)).then((r) => {
      const v = JSON.parse(r);
      if (v.error !== undefined) throw new Error(v.error);
      return v.ok;
    }),
    on: (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
})();`;

function proxy(req) {
  return new Promise((resolve, reject) => {
    const u = new URL(req.url);
    const data = req.data === undefined || req.data === null ? undefined : typeof req.data === 'string' ? req.data : JSON.stringify(req.data);
    const r = http.request(u, { method: req.method, headers: { 'content-type': 'application/json', ...req.headers } }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => {
        let parsed = body;
        try { parsed = JSON.parse(body); } catch { /* text */ }
        resolve({ status: res.statusCode, statusText: `${res.statusCode} ${res.statusMessage}`, data: parsed });
      });
    });
    r.on('error', reject);
    if (data) r.write(data);
    r.end();
  });
}

function fetchRedirect(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => { res.resume(); resolve(res.headers.location || ''); }).on('error', reject);
  });
}

// A diagnostics report with a warning, as the daemon gives it.
export const DIAGNOSTICS = {
  timestamp: '2026-12-17T12:04:00Z', overallStatus: 'warn', summary: '5 项通过，1 项警告',
  items: [
    { key: 'internet', name: '本地互联网连通性', message: '可访问公网', status: 'pass', latencyMs: 18 },
    { key: 'control', name: '控制面通信', message: 'WebSocket 已连接', status: 'pass', latencyMs: 35 },
    { key: 'tun', name: '虚拟网卡接口', message: 'utun8 已就绪', status: 'pass', latencyMs: 0 },
    { key: 'relay', name: '对端中继', message: 'UDP 21820 无响应', status: 'warn', latencyMs: 0 },
    { key: 'dns', name: '私网 DNS', message: '解析正常', status: 'pass', latencyMs: 4 },
  ],
};

export class NativeMock {
  constructor(page) {
    this.page = page;
    this.calls = [];
    this.autoLaunch = false;
    this.pendingAuth = '';
    this.daemon = { online: true, connected: false, registered: false, peers: {}, tx: 0, rx: 0 };
    this.logs = [];
    this.handlers = {};
    this.timer = null;
  }

  async install() {
    await this.page.exposeFunction('__mockNativeCall', async (method, argsJson) => {
      const args = JSON.parse(argsJson);
      this.calls.push({ method, args });
      try {
        const ok = await this.answer(method, args);
        return JSON.stringify({ ok: ok === undefined ? null : ok });
      } catch (err) {
        return JSON.stringify({ error: String(err && err.message ? err.message : err) });
      }
    });
    await this.page.addInitScript(INIT);
  }

  callsOf(method) {
    return this.calls.filter((c) => c.method === method).map((c) => c.args);
  }

  status() {
    const d = this.daemon;
    return {
      connected: d.connected, registered: d.registered, terminated: false, txBytes: d.tx, rxBytes: d.rx,
      peers: d.peers, relay: null,
      networkSettings: d.connected ? { ipv4_addresses: ['100.90.0.8'] } : {},
    };
  }

  async emit(event, payload) {
    await this.page.evaluate(([e, p]) => window.__mockEmit(e, p), [event, payload]).catch(() => undefined);
  }

  // A deep link as the shell delivers it: kept as the pending link (for a page that is not listening), then
  // sent as "event:auth-callback"; the page takes the pending copy when it handles the event.
  async deepLink(url) {
    this.pendingAuth = url;
    await this.emit('event:auth-callback', url);
  }

  async pushStatus() {
    const d = this.daemon;
    await this.emit('event:daemon-status-updated', d.online
      ? { status: this.status(), online: true, socketPath: '/var/run/tavren.sock' }
      : { status: null, online: false, socketPath: '/var/run/tavren.sock' });
  }

  startPolling() {
    this.timer = setInterval(() => {
      if (this.daemon.connected) { this.daemon.tx += 150_000; this.daemon.rx += 420_000; }
      void this.pushStatus();
    }, 1000);
  }

  stop() {
    if (this.timer) clearInterval(this.timer);
  }

  async answer(method, args) {
    if (this.handlers[method]) return this.handlers[method](...args);
    switch (method) {
      case 'GetStatus': case 'ProbeStatus': return this.daemon.online ? this.status() : null;
      case 'StartTunnel':
        this.daemon.connected = true;
        this.daemon.registered = true;
        this.daemon.peers = {
          s1: { siteId: 's1', name: '上海机房', connected: true, rtt: 23_400_000, endpoint: '203.0.113.10:51820', isRelay: false, holepunchConnected: true, isLocal: false },
          s2: { siteId: 's2', name: '', connected: false, rtt: 95_000_000, endpoint: '', isRelay: true, holepunchConnected: false, isLocal: false },
        };
        setTimeout(() => void this.pushStatus(), 50);
        return { status: 'connecting' };
      case 'StopTunnel':
        this.daemon.connected = false;
        this.daemon.registered = false;
        this.daemon.peers = {};
        setTimeout(() => void this.pushStatus(), 50);
        return { status: 'disconnected' };
      case 'EnsureDaemon': this.daemon.online = true; return { success: true, message: '安全核心服务已就绪' };
      case 'GetDeviceInfo':
        return { deviceName: 'test-mac', osName: 'macos', osVersion: 'darwin', osArch: 'arm64', linuxPackageFormat: '', appVersion: '1.5.28', deviceFingerprint: 'f'.repeat(64), diskEncrypted: true, firewallEnabled: true };
      case 'GetLogs': return this.logs;
      case 'ClearLogs': this.logs = []; return true;
      case 'GetDiagnostics': return this.diagnostics ?? null;
      case 'GetRoutingRules': return this.routing ?? { mode: 'split', includedRoutes: ['10.20.0.0/255.255.0.0', '10.20.1.10/32'], matchDomains: [] };
      case 'HttpRequest': return proxy(args[0]);
      case 'OpenExternal': {
        const url = String(args[0]);
        this.opened = (this.opened || []).concat(url);
        if (url.includes('/login?')) {
          const location = await fetchRedirect(url);
          // With alsoPending the link waits as the pending deep link (the window was not listening) and the test
          // delivers the event itself.
          if (this.alsoPending) {
            this.pendingAuth = location;
            this.lastLocation = location;
          } else {
            setTimeout(() => void this.deepLink(location), 100);
          }
        }
        return true;
      }
      case 'GetPendingAuthCallback': { const p = this.pendingAuth; this.pendingAuth = ''; if (p) this.pendingServed = (this.pendingServed || 0) + 1; return p; }
      case 'GetAutoLaunch': return this.autoLaunch;
      case 'SetAutoLaunch': this.autoLaunch = args[0] === true; return null;
      case 'FocusWindow': case 'OpenPreferences': case 'HideTrayWindow': return null;
      case 'StartAppUpdate': case 'CancelAppUpdate': case 'InstallDownloadedUpdate': return null;
      default: throw new Error('unknown method ' + method);
    }
  }
}
