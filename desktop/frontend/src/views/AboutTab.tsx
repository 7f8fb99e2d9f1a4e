// Version, daemon state, update check with the update dialog, support links.
import { useEffect, useState } from 'react';
import { Button, Tag } from 'antd';
import { getBridge } from '../bridge/tavren_api';
import { errorMessage } from '../services/api_client';
import { checkForUpdate, UpdateOffer } from '../services/update_check';
import { useAuthStore } from '../stores/auth_store';
import { useTunnelStore } from '../stores/tunnel_store';
import { useConfigStore } from '../stores/config_store';
import { FRAME_DAEMON_TEXTS, startDaemon } from '../app/connect_actions';
import { openSupport } from '../app/open_support';
import { notify } from '../ui/notify';
import { Logo } from '../ui/Logo';
import { resolveLogoUrl } from '../ui/format';
import { C } from '../ui/theme';
import { UpdateDialog } from './UpdateDialog';
import { INITIAL_PROGRESS, UpdatePhase, UpdateProgress, parseProgress, phaseFor } from './update_dialog_model';

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div style={{ display: 'flex', alignItems: 'center', padding: '10px 0', borderTop: `1px solid ${C.borderLight}` }}>
      <span style={{ width: 150, color: C.textSecondary }}>{label}</span>
      <span style={{ flex: 1 }}>{children}</span>
    </div>
  );
}

export function AboutTab() {
  const branding = useAuthStore((s) => s.branding);
  const serverUrl = useConfigStore((s) => s.config.serverUrl);
  const daemonOnline = useTunnelStore((s) => s.daemonOnline);
  const socketPath = useTunnelStore((s) => s.socketPath);
  const [version, setVersion] = useState('');
  const [checking, setChecking] = useState(false);
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [phase, setPhase] = useState<UpdatePhase>('prompt');
  const [progress, setProgress] = useState<UpdateProgress>(INITIAL_PROGRESS);

  useEffect(() => {
    const bridge = getBridge();
    bridge?.getDeviceInfo().then((d) => {
      if (typeof d.appVersion === 'string' && d.appVersion !== '0.0.0') setVersion(d.appVersion);
    }).catch(() => undefined);
    void useAuthStore.getState().fetchProductInfo().catch(() => undefined);
    return bridge?.onUpdateProgress((v) => {
      const p = parseProgress(v);
      if (!p) return;
      setProgress(p);
      const next = phaseFor(p.status);
      if (next) setPhase(next);
    });
  }, []);

  const check = async () => {
    setChecking(true);
    try {
      const r = await checkForUpdate();
      if ('offer' in r) {
        setProgress(INITIAL_PROGRESS);
        setPhase('prompt');
        setOffer(r.offer);
      } else {
        notify.success(r.upToDate);
      }
    } catch (err) {
      notify.error(errorMessage(err) || '检查更新失败，无法连接版本服务器');
    } finally {
      setChecking(false);
    }
  };

  const download = async () => {
    if (!offer) return;
    const bridge = getBridge();
    if (!bridge) {
      window.open(offer.url, '_blank', 'noopener');
      setOffer(null);
      return;
    }
    setPhase('downloading');
    setProgress({ ...INITIAL_PROGRESS, message: '正在准备下载...' });
    try {
      await bridge.startAppUpdate(offer.url, offer.sha256 || '');
    } catch (err) {
      setPhase('error');
      setProgress((p) => ({ ...p, message: errorMessage(err) || '启动下载失败' }));
    }
  };

  const g = branding?.global ?? {};
  const client = (branding?.client ?? {}) as Record<string, unknown>;
  const contact = typeof client.support_contact === 'string' ? client.support_contact : '';
  const supportUrl = typeof client.support_url === 'string' ? client.support_url : '';

  return (
    <div style={{ maxWidth: 600, margin: '0 auto', textAlign: 'center' }}>
      <div style={{ display: 'flex', justifyContent: 'center', marginTop: 8 }}>
        <Logo src={resolveLogoUrl(g.logo_url, serverUrl)} size={72} />
      </div>
      <div style={{ fontSize: 20, fontWeight: 600, marginTop: 10 }}>Tavren ZTNA Desktop</div>
      <div style={{ color: C.textSecondary, marginTop: 2 }}>零信任安全访问桌面客户端</div>
      <div className="m3-card" style={{ padding: '6px 20px', marginTop: 18, textAlign: 'left' }}>
        <Row label="客户端版本"><span data-testid="about-version">{version ? 'v' + version : '获取中...'}</span></Row>
        <Row label="安全网络核心服务">
          {daemonOnline ? <Tag color="success">运行中 (就绪)</Tag> : <Tag color="error">未连接 (离线)</Tag>}
          {!daemonOnline && <a onClick={() => void startDaemon(FRAME_DAEMON_TEXTS)}>启动服务</a>}
        </Row>
        <Row label="IPC 通信通道"><span className="selectable-text">{socketPath || '/var/run/tavren.sock'}</span></Row>
        <Row label="安全协议套件">ZTNA Secure Tunnel / mTLS / Dynamic Routing</Row>
        {contact && <Row label="技术支持"><span className="selectable-text">{contact}</span></Row>}
      </div>
      <div style={{ display: 'flex', gap: 10, justifyContent: 'center', marginTop: 18 }}>
        <Button type="primary" loading={checking} onClick={() => void check()}>检查更新</Button>
        {supportUrl && <Button onClick={() => openSupport(supportUrl)}>帮助中心 ↗</Button>}
      </div>
      {offer && (
        <UpdateDialog
          offer={offer}
          phase={phase}
          progress={progress}
          onClose={() => setOffer(null)}
          onDownload={() => void download()}
          onCancelDownload={() => {
            getBridge()?.cancelAppUpdate().catch(() => undefined);
            setOffer(null);
          }}
          onInstall={() => void getBridge()?.installDownloadedUpdate(progress.filePath).catch((err: unknown) => notify.error(errorMessage(err)))}
          onBrowserDownload={() => {
            getBridge()?.openExternal(offer.url).catch((err: unknown) => notify.error(errorMessage(err)));
            setOffer(null);
          }}
        />
      )}
    </div>
  );
}
