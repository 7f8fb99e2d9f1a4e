// The update dialog: prompt, download progress, verification, ready to install, error.
import { Button, Modal, Progress } from 'antd';
import type { UpdateOffer } from '../services/update_check';
import { C } from '../ui/theme';
import { UpdatePhase, UpdateProgress, closable, megabytes } from './update_dialog_model';

export interface UpdateDialogProps {
  offer: UpdateOffer;
  phase: UpdatePhase;
  progress: UpdateProgress;
  onClose(): void;
  onDownload(): void;
  onCancelDownload(): void;
  onInstall(): void;
  onBrowserDownload(): void;
}

export function UpdateDialog(p: UpdateDialogProps) {
  const canClose = closable(p.phase);
  const footer = () => {
    switch (p.phase) {
      case 'prompt':
        return [<Button key="later" onClick={p.onClose}>稍后提醒</Button>, <Button key="go" type="primary" onClick={p.onDownload}>立即下载升级</Button>];
      case 'downloading':
      case 'verifying':
        return [<Button key="cancel" onClick={p.onCancelDownload}>取消下载</Button>];
      case 'ready':
        return [<Button key="close" onClick={p.onClose}>关闭</Button>, <Button key="install" type="primary" onClick={p.onInstall}>重新打开安装程序</Button>];
      case 'error':
        return [<Button key="browser" onClick={p.onBrowserDownload}>浏览器下载</Button>, <Button key="retry" type="primary" onClick={p.onDownload}>重试</Button>];
    }
  };
  return (
    <Modal
      open
      title={'🚀' + '发现新版本 Tavren v' + p.offer.version}
      closable={canClose}
      mask={{ closable: canClose }}
      keyboard={canClose}
      onCancel={() => { if (canClose) p.onClose(); }}
      footer={footer()}
    >
      <div data-testid="update-dialog" data-phase={p.phase}>
        <div style={{ color: C.textSecondary, fontSize: 12 }}>{'发布日期: ' + (p.offer.releaseDate || '最新')}</div>
        {p.phase === 'prompt' && (
          <>
            <div style={{ marginTop: 12, fontWeight: 500 }}>更新内容：</div>
            <div style={{ marginTop: 6, padding: 12, background: C.surfaceVariant, borderRadius: 10, whiteSpace: 'pre-wrap', maxHeight: 200, overflow: 'auto' }}>
              {p.offer.releaseNotes || '性能与稳定性优化'}
            </div>
          </>
        )}
        {(p.phase === 'downloading' || p.phase === 'verifying') && (
          <div style={{ marginTop: 12 }}>
            <div>{p.phase === 'verifying' ? '正在校验安装包 SHA256...' : p.progress.message || '正在下载安装包...'}</div>
            {p.progress.totalBytes > 0 && (
              <div style={{ fontSize: 12, color: C.textSecondary, marginTop: 4 }}>
                {megabytes(p.progress.downloadedBytes) + ' / ' + megabytes(p.progress.totalBytes)}
              </div>
            )}
            <Progress percent={Math.round(p.progress.percent)} status="active" />
          </div>
        )}
        {p.phase === 'ready' && (
          <div style={{ marginTop: 12 }}>
            <Progress percent={100} status="success" />
            <div>安装包校验通过，正在为您自动完成安装并重启应用...</div>
          </div>
        )}
        {p.phase === 'error' && (
          <div style={{ marginTop: 12 }}>
            <Progress percent={Math.round(p.progress.percent)} status="exception" />
            <div style={{ color: C.danger }}>{p.progress.message || '下载更新失败，请重试或使用浏览器下载'}</div>
          </div>
        )}
      </div>
    </Modal>
  );
}
