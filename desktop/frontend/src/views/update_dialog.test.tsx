import { describe, it, expect, vi } from 'vitest';
import { screen, fireEvent } from '@testing-library/react';
import { UpdateDialog } from './UpdateDialog';
import { INITIAL_PROGRESS, UpdatePhase, megabytes, phaseFor } from './update_dialog_model';
import { renderUi } from '../test/render';

const offer = { version: '1.6.0', releaseDate: '', releaseNotes: '', url: 'https://dl/x.dmg', sha256: '' };

describe('update dialog', () => {
  it.each([
    ['cancelled', 'prompt'], ['downloading', 'downloading'], ['verifying', 'verifying'], ['ready', 'ready'],
    ['error', 'error'], ['weird', null],
  ])('progress %s → phase %s', (status, phase) => expect(phaseFor(status)).toBe(phase));

  it.each([[0, '0.0 MB'], [1_048_576, '1.0 MB'], [1_572_864, '1.5 MB']])('megabytes %d', (b, want) => expect(megabytes(b)).toBe(want));

  const cases: [UpdatePhase, Partial<typeof INITIAL_PROGRESS>, string[], string[], boolean][] = [
    ['prompt', {}, ['发布日期: 最新', '更新内容：', '性能与稳定性优化'], ['稍后提醒', '立即下载升级'], true],
    ['downloading', { totalBytes: 3_145_728, downloadedBytes: 1_048_576, percent: 33 }, ['正在下载安装包...', '1.0 MB / 3.0 MB'], ['取消下载'], false],
    ['verifying', { message: 'x', percent: 100 }, ['正在校验安装包 SHA256...'], ['取消下载'], false],
    ['ready', { filePath: '/tmp/u.dmg' }, ['安装包校验通过，正在为您自动完成安装并重启应用...'], ['关闭', '重新打开安装程序'], true],
    ['error', { message: '' }, ['下载更新失败，请重试或使用浏览器下载'], ['浏览器下载', '重试'], true],
  ];
  it.each(cases)('phase %s', async (phase, progress, texts, buttons, closable) => {
    const onClose = vi.fn();
    renderUi(
      <UpdateDialog offer={offer} phase={phase} progress={{ ...INITIAL_PROGRESS, ...progress }} onClose={onClose}
        onDownload={vi.fn()} onCancelDownload={vi.fn()} onInstall={vi.fn()} onBrowserDownload={vi.fn()} />,
    );
    expect(await screen.findByText('🚀发现新版本 Tavren v1.6.0')).toBeTruthy();
    for (const t of texts) expect(screen.getByText(t)).toBeTruthy();
    for (const b of buttons) expect(screen.getAllByRole('button', { name: b }).length).toBeGreaterThan(0);
    expect(!!document.querySelector('.ant-modal-close')).toBe(closable);
    fireEvent.keyDown(document.querySelector('.ant-modal-wrap, .ant-modal') as Element, { key: 'Escape' });
    if (!closable) expect(onClose).not.toHaveBeenCalled();
  });
});
