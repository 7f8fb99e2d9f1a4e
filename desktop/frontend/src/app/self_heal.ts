// Self-healing after "event:auth-expired": one reconnect attempt per back-off period. The waits after an
// attempt are 5 s after a success or the first failure, then 10, 20, 40, 80 and 120 s from then on.
import { isObject } from '../lib/json';
import { errorStatus, errorMessage } from '../services/api_client';
import { useAuthStore } from '../stores/auth_store';
import { logout } from '../stores/session';
import { disconnect, reconnectTunnel } from '../stores/tunnel_connect';
import { notify } from '../ui/notify';

export const Timing = {
  backoffBaseMs: 5_000,
  backoffMaxMs: 120_000,
};

const TERMINAL_CODES = new Set([
  'DEVICE_BLOCKED', 'DEVICE_REMOVED', 'INVALID_PUBLIC_KEY', 'INVALID_DEVICE_FINGERPRINT', 'DEVICE_QUOTA_EXCEEDED',
]);

export function backoffMs(failures: number): number {
  return Math.min(Timing.backoffBaseMs * 2 ** (Math.max(failures, 1) - 1), Timing.backoffMaxMs);
}

// What the healer does to the session and the tunnel; the page's own operations unless a test gives others.
export interface HealerActions {
  signedIn(): boolean;
  reconnect(reason: string): Promise<boolean>;
  disconnect(): Promise<void>;
  logout(): Promise<void>;
}

const pageActions: HealerActions = {
  signedIn: () => useAuthStore.getState().isAuthenticated,
  reconnect: reconnectTunnel,
  disconnect,
  logout,
};

export class SelfHealer {
  constructor(private readonly act: HealerActions = pageActions) {}

  private busy = false;
  private failures = 0;
  private release: ReturnType<typeof setTimeout> | null = null;

  get failureCount(): number {
    return this.failures;
  }

  get isBusy(): boolean {
    return this.busy;
  }

  async onAuthExpired(value: unknown): Promise<void> {
    if (!this.act.signedIn() || this.busy) return;
    this.busy = true;
    const ev = isObject(value) ? value : {};
    const code = typeof ev.code === 'string' ? ev.code.trim().toUpperCase() : '';
    if (ev.terminal === true || TERMINAL_CODES.has(code)) {
      notify.error((typeof ev.reason === 'string' && ev.reason) || '设备安全访问已被限制，请联系管理员');
      await this.act.disconnect().catch(() => undefined);
      this.failures = 0;
      await this.act.logout();
      this.busy = false;
      return;
    }
    let ok = false;
    try {
      ok = await this.act.reconnect('auth expired self-healing');
      if (ok) notify.success('网络连接已恢复，隧道已自动重连');
      else notify.warning('网络连接已断开，正在等待自动恢复...');
    } catch (err) {
      const status = errorStatus(err);
      if (status === 401 || status === 403) {
        notify.error('网络认证会话已过期，请重新登录');
        await this.act.disconnect().catch(() => undefined);
        await this.act.logout();
      } else if (this.failures === 0) {
        notify.warning('网络连接出现异常，正在等待恢复...');
      } else {
        console.warn('[App] self-healing reconnect failed:', errorMessage(err));
      }
    }
    if (ok || !this.act.signedIn()) this.failures = 0;
    else this.failures += 1;
    if (this.release !== null) clearTimeout(this.release);
    this.release = setTimeout(() => {
      this.release = null;
      this.busy = false;
    }, backoffMs(this.failures));
  }

  // The browser came back online: start afresh.
  onOnline(): void {
    this.failures = 0;
    if (this.release !== null) clearTimeout(this.release);
    this.release = null;
    this.busy = false;
  }

  dispose(): void {
    if (this.release !== null) clearTimeout(this.release);
    this.release = null;
  }
}
