// The browser sign-in with PKCE (S256): starting it opens the gateway's login page in the system browser;
// the deep link "tavren://auth-callback" brings the code back, which is exchanged for the user's token.
// Neither the token nor the verifier ever reaches a log line, a shown message or a URL.
import { getBridge } from '../bridge/tavren_api';
import { ApiClient, errorData, errorMessage, payloadOf } from '../services/api_client';
import { normalizeBaseUrl } from '../services/base_url';
import { parseUser } from '../stores/auth_store';
import { getConfig, useConfigStore } from '../stores/config_store';
import { setLogin } from '../stores/session';
import { isObject } from '../lib/json';
import { notify } from '../ui/notify';
import { codeChallenge, loginUrl, randomHex32, readPkce, removePkceKeys, storePkce } from './pkce';
import { parseCallback } from './callback_parser';

export type SignInPhase = 'idle' | 'waiting_callback' | 'processing';

export const EXAMPLE_GATEWAYS = 'https://ztna.example.com 或 http://192.168.1.100:3000';
export const DEFAULT_LIFETIME_SECONDS = 604_800;

export interface SignInListener {
  onPhase(phase: SignInPhase): void;
  onLoginUrl(url: string | null): void;
}

export class SignInFlow {
  private handledCodes = new Set<string>();
  private exchanging = false;
  phase: SignInPhase = 'idle';
  loginUrl: string | null = null;

  constructor(
    private readonly listener: SignInListener,
    private readonly gatewayText: () => string,
  ) {}

  get isExchanging(): boolean {
    return this.exchanging;
  }

  private setPhase(p: SignInPhase): void {
    this.phase = p;
    this.listener.onPhase(p);
  }

  private base(): string {
    return normalizeBaseUrl(this.gatewayText() || getConfig().serverUrl);
  }

  async start(): Promise<void> {
    const base = this.base();
    if (!base) {
      notify.error('请输入安全接入网关地址 (' + EXAMPLE_GATEWAYS + ')');
      return;
    }
    if (!base.startsWith('http://') && !base.startsWith('https://')) {
      notify.error('接入网关地址必须以 http:// 或 https:// 开头');
      return;
    }
    useConfigStore.getState().updateConfig({ serverUrl: base });
    const verifier = randomHex32();
    const state = randomHex32();
    storePkce(verifier, state);
    const url = loginUrl(base, await codeChallenge(verifier), state);
    this.loginUrl = url;
    this.listener.onLoginUrl(url);
    this.setPhase('waiting_callback');
    try {
      await this.openLoginPage();
      notify.success('已拉起系统默认浏览器，请在统一门户完成登录');
    } catch (err) {
      this.setPhase('idle');
      notify.error('无法唤起浏览器: ' + (errorMessage(err) || '请检查网关配置'));
    }
  }

  async openLoginPage(): Promise<void> {
    if (!this.loginUrl) return;
    const bridge = getBridge();
    if (bridge) await bridge.openExternal(this.loginUrl);
    else window.open(this.loginUrl, '_blank', 'noopener');
  }

  cancel(): void {
    this.setPhase('idle');
    this.loginUrl = null;
    this.listener.onLoginUrl(null);
    removePkceKeys();
  }

  // A link the native shell sends as an event also waits there as the pending link, for a page that was
  // not listening. Take it from there, so that the next focus does not hand it over again (an error
  // link would show its message twice). The pending link is the newest one; when it is gone, a fetch
  // on focus took it and handled it already.
  async handleDelivered(value: unknown): Promise<void> {
    const bridge = getBridge();
    let link: unknown = value;
    if (bridge) {
      try {
        link = await bridge.getPendingAuthCallback();
      } catch {
        link = value; // the event's own copy then
      }
    }
    if (link) await this.handleCallback(link);
  }

  async handleCallback(raw: unknown): Promise<void> {
    const params = parseCallback(raw);
    if (!params) return;
    if (params.error) {
      this.setPhase('idle');
      removePkceKeys();
      notify.error('认证服务返回错误: ' + params.error);
      return;
    }
    if (!params.code) {
      this.setPhase('idle');
      notify.error('授权回调中未包含有效授权码');
      return;
    }
    if (this.handledCodes.has(params.code) || this.exchanging) {
      console.warn('[LoginView] Ignoring a repeated or concurrent auth callback');
      return;
    }
    this.exchanging = true;
    this.handledCodes.add(params.code);
    this.setPhase('processing');
    try {
      await this.exchange(params.code, params.state);
    } catch (err) {
      this.setPhase('idle');
      const data = errorData(err);
      const message = (typeof data?.message === 'string' && data.message) || errorMessage(err);
      if (message.includes('授权码正在处理中') || message.includes('请勿重复请求')) {
        console.warn('[LoginView] Code exchange already in progress on the server:', message);
      } else {
        notify.error(message || '授权验证失败，请重试');
      }
    } finally {
      this.exchanging = false;
    }
  }

  private async exchange(code: string, state: string | null): Promise<void> {
    const base = this.base();
    useConfigStore.getState().updateConfig({ serverUrl: base });
    const stored = readPkce();
    if (!stored.verifier) {
      console.warn('[LoginView] No PKCE verifier stored for this callback; ignoring it');
      this.setPhase('idle');
      return;
    }
    if (!state || !stored.state || state !== stored.state) {
      removePkceKeys();
      throw new Error('登录状态参数 (state) 校验失败，请重新发起授权');
    }
    const bridge = getBridge();
    const d = bridge ? await bridge.getDeviceInfo() : {};
    const body = {
      code,
      codeVerifier: stored.verifier,
      deviceName: d.deviceName,
      osName: d.osName,
      osVersion: d.osVersion,
      osArch: d.osArch,
      deviceFingerprint: d.deviceFingerprint,
      diskEncrypted: d.diskEncrypted,
      firewallEnabled: d.firewallEnabled,
    };
    let res;
    try {
      res = await ApiClient.post(base + '/api/auth/client/exchange-token', body, { skipAuth: true });
    } catch (err) {
      removePkceKeys();
      throw err;
    }
    const p = payloadOf(res.data);
    const token = isObject(p) && typeof p.token === 'string' ? p.token : '';
    if (!token) throw new Error('授权服务未能签发会话凭据');
    const info = parseUser(isObject(p) ? p.userInfo : null) ?? { username: '', fullname: '', email: '' };
    const username = info.username || 'user';
    const user = { ...info, username, fullname: info.fullname || username, email: info.email || '' };
    const lifetime = numberOr(isObject(p) ? p.expires_in : undefined, isObject(p) ? p.expiresIn : undefined);
    useConfigStore.getState().updateConfig({ serverUrl: base });
    setLogin(token, user, lifetime ?? DEFAULT_LIFETIME_SECONDS);
    removePkceKeys();
    notify.success('欢迎回来，' + user.fullname + '！设备安全认证通过');
    bridge?.focusWindow().catch(() => undefined);
  }
}

function numberOr(...values: unknown[]): number | null {
  for (const v of values) if (typeof v === 'number' && Number.isFinite(v) && v > 0) return v;
  return null;
}
