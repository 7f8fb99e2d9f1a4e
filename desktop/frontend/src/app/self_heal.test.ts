import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { SelfHealer, HealerActions, backoffMs } from './self_heal';
import { useAuthStore } from '../stores/auth_store';
import { signIn, recordNotices } from '../test/reset';

// A healer over scripted tunnel and session operations; signed in as the auth store says.
function healer(actions: Partial<HealerActions>): SelfHealer {
  return new SelfHealer({
    signedIn: () => useAuthStore.getState().isAuthenticated,
    reconnect: vi.fn(async () => true),
    disconnect: vi.fn(async () => {}),
    logout: vi.fn(async () => {}),
    ...actions,
  });
}

describe('backoffMs', () => {
  it.each([[0, 5000], [1, 5000], [2, 10000], [3, 20000], [4, 40000], [5, 80000], [6, 120000], [9, 120000]])(
    '%d failures → %d ms', (n, want) => expect(backoffMs(n)).toBe(want));
});

describe('SelfHealer', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    signIn();
  });
  afterEach(() => vi.useRealTimers());

  it('three events within 5 s after a failed reconnect start one attempt; the waits double', async () => {
    const notices = recordNotices();
    const reconnect = vi.fn(async () => { throw new Error('boom'); });
    const h = healer({ reconnect });
    await h.onAuthExpired({ code: 'AUTH_EXPIRED' });
    await h.onAuthExpired({ code: 'AUTH_EXPIRED' });
    await vi.advanceTimersByTimeAsync(4999);
    await h.onAuthExpired({ code: 'AUTH_EXPIRED' });
    expect(reconnect).toHaveBeenCalledTimes(1);
    expect(notices).toEqual([{ kind: 'warning', text: '网络连接出现异常，正在等待恢复...' }]);
    await vi.advanceTimersByTimeAsync(1);
    await h.onAuthExpired({});
    expect(reconnect).toHaveBeenCalledTimes(2);
    expect(h.failureCount).toBe(2);
    expect(notices).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(9999);
    expect(h.isBusy).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.isBusy).toBe(false);
  });

  it('success resets the count and says so', async () => {
    const notices = recordNotices();
    const h = healer({ reconnect: vi.fn(async () => true) });
    await h.onAuthExpired({});
    expect(notices).toEqual([{ kind: 'success', text: '网络连接已恢复，隧道已自动重连' }]);
    expect(h.failureCount).toBe(0);
  });

  it.each(['device_blocked', ' DEVICE_REMOVED ', 'INVALID_PUBLIC_KEY'])('terminal code %j signs out', async (code) => {
    const notices = recordNotices();
    const disconnect = vi.fn(async () => {});
    const logout = vi.fn(async () => { useAuthStore.setState({ isAuthenticated: false }); });
    const h = healer({ disconnect, logout, reconnect: vi.fn() });
    await h.onAuthExpired({ code, reason: '' });
    expect(notices).toEqual([{ kind: 'error', text: '设备安全访问已被限制，请联系管理员' }]);
    expect(disconnect).toHaveBeenCalled();
    expect(logout).toHaveBeenCalled();
    expect(h.isBusy).toBe(false);
  });

  it.each([401, 403])('a %d failure signs out; online resets the back-off', async (status) => {
    const notices = recordNotices();
    const err = Object.assign(new Error('x'), { response: { status } });
    const logout = vi.fn(async () => { useAuthStore.setState({ isAuthenticated: false }); });
    const h = healer({ reconnect: vi.fn(async () => { throw err; }), logout });
    await h.onAuthExpired({});
    expect(notices).toEqual([{ kind: 'error', text: '网络认证会话已过期，请重新登录' }]);
    expect(logout).toHaveBeenCalled();
    expect(h.failureCount).toBe(0);
    h.onOnline();
    expect(h.isBusy).toBe(false);
  });

  it('ignores events while signed out', async () => {
    useAuthStore.setState({ isAuthenticated: false });
    const reconnect = vi.fn();
    await healer({ reconnect }).onAuthExpired({});
    expect(reconnect).not.toHaveBeenCalled();
  });
});
