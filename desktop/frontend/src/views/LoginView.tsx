// The sign-in view: starts the browser sign-in and completes it from whichever deep-link source delivers
// the callback first (event, pending link on focus, or the global handler).
import { useEffect, useMemo, useRef, useState } from 'react';
import { Button, Input, Spin } from 'antd';
import { LoadingOutlined } from '@ant-design/icons';
import { getBridge } from '../bridge/tavren_api';
import { useAuthStore } from '../stores/auth_store';
import { useConfigStore } from '../stores/config_store';
import { ensureDaemon } from '../stores/tunnel_connect';
import { useTunnelStore } from '../stores/tunnel_store';
import { openSupport } from '../app/open_support';
import { SignInFlow, SignInPhase, EXAMPLE_GATEWAYS } from '../auth/sign_in_flow';
import { notify } from '../ui/notify';
import { copyText } from '../ui/copy';
import { gatewayHost, resolveLogoUrl } from '../ui/format';
import { Logo } from '../ui/Logo';
import { DaemonFooter } from '../ui/DaemonFooter';
import { C } from '../ui/theme';

declare global {
  interface Window {
    __tavrenHandleAuthCallback?: (url: string) => void;
  }
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function isHttp(s: string): boolean {
  return s.startsWith('http://') || s.startsWith('https://');
}

export function LoginView() {
  const serverUrl = useConfigStore((s) => s.config.serverUrl);
  const branding = useAuthStore((s) => s.branding);
  const daemonOnline = useTunnelStore((s) => s.daemonOnline);
  const [gateway, setGateway] = useState(serverUrl);
  const [editorOpen, setEditorOpen] = useState(!serverUrl);
  const [phase, setPhase] = useState<SignInPhase>('idle');
  const [loginUrl, setLoginUrl] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [version, setVersion] = useState('');
  const gatewayRef = useRef(gateway);
  gatewayRef.current = gateway;

  const flow = useMemo(
    () => new SignInFlow({ onPhase: setPhase, onLoginUrl: setLoginUrl }, () => gatewayRef.current),
    [],
  );

  useEffect(() => {
    const bridge = getBridge();
    bridge?.getDeviceInfo().then((d) => setVersion(text(d.appVersion))).catch(() => undefined);
    const handle = (url: unknown) => void flow.handleCallback(url);
    const fetchPending = () => {
      if (flow.isExchanging || !bridge) return;
      bridge.getPendingAuthCallback().then((url) => url && handle(url)).catch(() => undefined);
    };
    const unsubscribe = bridge?.onAuthCallback((url) => void flow.handleDelivered(url));
    window.__tavrenHandleAuthCallback = (url: string) => handle(url);
    window.addEventListener('focus', fetchPending);
    fetchPending();
    return () => {
      unsubscribe?.();
      window.removeEventListener('focus', fetchPending);
      delete window.__tavrenHandleAuthCallback;
    };
  }, [flow]);

  // Branding follows the gateway text whenever it is an http(s) address: at start and after every edit.
  useEffect(() => {
    const g = gateway.trim();
    if (isHttp(g)) void useAuthStore.getState().fetchBranding(g);
  }, [gateway]);

  const onGatewayChange = (value: string) => {
    setGateway(value);
    useConfigStore.getState().updateConfig({ serverUrl: value });
  };

  const g = branding?.global ?? {};
  const client = branding?.client ?? {};
  const title = text(client.network_name) || text(g.org_name) || '零信任安全访问';
  const notice = text(client.notice_text);
  const contact = text(client.support_contact);
  const supportUrl = text(client.support_url);
  const logo = resolveLogoUrl(g.logo_url, gateway.trim() || serverUrl);
  const host = gatewayHost(gateway.trim());

  const copyLink = async () => {
    if (!loginUrl) return;
    if (await copyText(loginUrl)) {
      notify.success('登录链接已复制到剪贴板');
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    }
  };

  return (
    <div style={{ display: 'flex', justifyContent: 'center', padding: '28px 16px', overflow: 'auto', height: '100%', boxSizing: 'border-box' }}>
      <div style={{ width: 460, maxWidth: '100%' }}>
        <div className="m3-card" style={{ padding: '28px 32px', textAlign: 'center' }} data-testid="login-card">
          {phase === 'idle' ? (
            <>
              <div style={{ display: 'flex', justifyContent: 'center' }}>
                <Logo src={logo} size={68} />
              </div>
              <div style={{ fontSize: 20, fontWeight: 600, marginTop: 14 }}>{title}</div>
              <div style={{ fontSize: 13, color: C.textSecondary, marginTop: 6 }}>
                通过组织账号单点登录，核验完成后自动返回并建立加密连接
              </div>
              {notice && (
                <div
                  style={{ marginTop: 14, padding: '8px 12px', background: C.primaryBg, borderRadius: 10, fontSize: 12, color: C.text, textAlign: 'left', whiteSpace: 'pre-wrap' }}
                  data-testid="branding-notice"
                >
                  {'ℹ️ ' + notice}
                </div>
              )}
              <Button type="primary" size="large" block style={{ marginTop: 20 }} onClick={() => void flow.start()}>
                前往登录授权
              </Button>
              {(contact || supportUrl) && (
                <div style={{ marginTop: 12, fontSize: 12, color: C.textSecondary }}>
                  {contact && <span>{'技术支持: ' + contact}</span>}
                  {contact && supportUrl && <span style={{ margin: '0 8px', color: C.border }}>|</span>}
                  {supportUrl && <a onClick={() => openSupport(supportUrl)}>帮助中心与排障指引 ↗</a>}
                </div>
              )}
              <div style={{ marginTop: 18, fontSize: 12, color: C.textSecondary }}>
                <span>{'接入网关: ' + (host || '未配置')}</span>
                <a style={{ marginLeft: 8 }} onClick={() => setEditorOpen(!editorOpen)}>
                  {editorOpen ? '收起配置' : '修改网关'}
                </a>
              </div>
              {(contact || supportUrl) && (
                <div style={{ marginTop: 4, fontSize: 11, color: C.textMuted }}>
                  {contact && <span>{'技术支持: ' + contact}</span>}
                  {supportUrl && <a style={{ marginLeft: 6, fontSize: 11 }} onClick={() => openSupport(supportUrl)}>帮助中心 ↗</a>}
                </div>
              )}
              {editorOpen && (
                <Input
                  style={{ marginTop: 10 }}
                  value={gateway}
                  placeholder={EXAMPLE_GATEWAYS}
                  onChange={(e) => onGatewayChange(e.target.value)}
                  data-testid="gateway-input"
                />
              )}
            </>
          ) : (
            <>
              <Spin indicator={<LoadingOutlined style={{ fontSize: 40, color: C.primary }} spin />} />
              <div style={{ fontSize: 18, fontWeight: 600, marginTop: 18 }}>
                {phase === 'processing' ? '正在建立安全身份会话...' : '等待完成身份认证'}
              </div>
              <div style={{ fontSize: 13, color: C.textSecondary, marginTop: 8 }}>
                已在默认浏览器中打开登录页面。核验成功后将通过安全授权码自动唤回本客户端。
              </div>
              <div style={{ display: 'flex', flexDirection: 'column', gap: 8, marginTop: 20 }}>
                <Button onClick={() => void flow.openLoginPage().catch(() => undefined)}>重新打开浏览器登录页</Button>
                <Button onClick={() => void copyLink()}>{copied ? '链接已复制 ✓' : '复制登录链接'}</Button>
                <Button type="text" onClick={() => flow.cancel()}>取消并返回</Button>
              </div>
            </>
          )}
        </div>
        <DaemonFooter version={version} online={daemonOnline} onStart={ensureDaemon} />
      </div>
    </div>
  );
}
