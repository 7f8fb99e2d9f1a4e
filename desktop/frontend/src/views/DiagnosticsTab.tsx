// The daemon's self-test report, with the copyable raw state.
import { useCallback, useEffect, useState } from 'react';
import { Button, Collapse, Spin, Tag } from 'antd';
import { CheckCircleFilled, CloseCircleFilled, ExclamationCircleFilled, MinusCircleFilled, WarningFilled } from '@ant-design/icons';
import { getBridge } from '../bridge/tavren_api';
import { errorMessage } from '../services/api_client';
import { useTunnelStore, TunnelState } from '../stores/tunnel_store';
import { notify } from '../ui/notify';
import { copyText } from '../ui/copy';
import { C } from '../ui/theme';

export interface DiagnosticItem {
  key: string;
  name: string;
  message: string;
  status: string;
  latencyMs: number;
}

export interface DiagnosticReport {
  timestamp: string;
  overallStatus: string;
  summary: string;
  items: DiagnosticItem[];
}

const s = (v: unknown) => (typeof v === 'string' ? v : '');

export function parseReport(v: unknown): DiagnosticReport | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  if (!Array.isArray(o.items)) return null;
  return {
    timestamp: s(o.timestamp),
    overallStatus: s(o.overallStatus),
    summary: s(o.summary),
    items: o.items
      .filter((i): i is Record<string, unknown> => typeof i === 'object' && i !== null)
      .map((i) => ({
        key: s(i.key), name: s(i.name), message: s(i.message), status: s(i.status),
        latencyMs: typeof i.latencyMs === 'number' && Number.isFinite(i.latencyMs) ? i.latencyMs : 0,
      })),
  };
}

export function diagnosticsCopyText(t: TunnelState, report: DiagnosticReport | null, now = new Date()): string {
  return JSON.stringify({
    daemonOnline: t.daemonOnline, socketPath: t.socketPath, connected: t.connected, registered: t.registered,
    statusText: t.statusText, tunnelIP: t.tunnelIP, relay: t.relay, peersCount: Object.keys(t.peers ?? {}).length,
    peers: t.peers, diagnosticReport: report, errorMessage: t.errorMessage, timestamp: now.toISOString(),
  }, null, 2);
}

const BANNER: Record<string, [string, string, string]> = {
  pass: ['全部网络链路检测正常', C.primary, C.primaryBg],
  warn: ['网络基础连通，但存在部分警告项', C.warning, C.warningBg],
};

function statusIcon(status: string) {
  if (status === 'pass') return <CheckCircleFilled style={{ color: C.primary }} />;
  if (status === 'warn') return <WarningFilled style={{ color: C.warning }} />;
  if (status === 'fail') return <CloseCircleFilled style={{ color: C.danger }} />;
  return <MinusCircleFilled style={{ color: C.textMuted }} />;
}

const TAG_COLOUR: Record<string, string> = { pass: 'success', warn: 'warning', fail: 'error' };

export function DiagnosticsTab() {
  const tunnel = useTunnelStore((st) => st);
  const [report, setReport] = useState<DiagnosticReport | null>(null);
  const [running, setRunning] = useState(false);

  const run = useCallback(async () => {
    const bridge = getBridge();
    if (!bridge) return;
    setRunning(true);
    try {
      const r = parseReport(await bridge.getDiagnostics());
      if (r) {
        setReport(r);
        if (r.overallStatus === 'pass') notify.success('网络诊断完成，专网状态良好');
        else if (r.overallStatus === 'warn') notify.warning('诊断完成，存在部分提示项');
        else notify.error('诊断发现异常，请查看详情排查');
      }
    } catch (err) {
      notify.error('诊断失败: ' + errorMessage(err));
    } finally {
      setRunning(false);
    }
  }, []);

  useEffect(() => {
    void run();
  }, [run]);

  const copy = async () => {
    if (await copyText(diagnosticsCopyText(useTunnelStore.getState(), report))) notify.success('已复制完整诊断数据与日志状态至剪切板');
    else notify.error('写入剪贴板失败，请手动选择复制');
  };

  const [bTitle, bFg, bBg] = report ? BANNER[report.overallStatus] ?? ['检测发现网络连通异常', C.danger, C.dangerBg] : ['', '', ''];

  return (
    <div style={{ maxWidth: 720 }}>
      <div style={{ display: 'flex', alignItems: 'flex-start', gap: 8 }}>
        <div style={{ flex: 1 }}>
          <div style={{ fontSize: 16, fontWeight: 600 }}>网络健康与链路自检 (Diagnostics)</div>
          <div style={{ fontSize: 12, color: C.textSecondary, marginTop: 2 }}>自动检测本地互联网、控制面通信、虚拟网卡接口、对端中继与私网 DNS。</div>
        </div>
        <Button type="primary" loading={running} onClick={() => void run()}>重新检测</Button>
        <Button onClick={() => void copy()}>复制诊断包</Button>
      </div>

      {report && (
        <div data-testid="diag-banner" style={{ marginTop: 14, padding: '12px 16px', borderRadius: 12, background: bBg, color: bFg, display: 'flex', gap: 12, alignItems: 'center' }}>
          <span style={{ fontSize: 22 }}>{report.overallStatus === 'pass' ? <CheckCircleFilled /> : report.overallStatus === 'warn' ? <ExclamationCircleFilled /> : <CloseCircleFilled />}</span>
          <div style={{ flex: 1 }}>
            <div style={{ fontWeight: 600 }}>{bTitle}</div>
            <div style={{ fontSize: 12, color: C.text }}>{report.summary}</div>
          </div>
          <div style={{ fontSize: 11, color: C.textSecondary }}>{report.timestamp ? new Date(report.timestamp).toLocaleString('zh-CN', { hour12: false }) : ''}</div>
        </div>
      )}

      <div className="m3-card" style={{ padding: '14px 20px', marginTop: 14 }}>
        <div style={{ fontWeight: 600, marginBottom: 8 }}>自检项目清单</div>
        {running && !report ? (
          <div style={{ textAlign: 'center', padding: 24, color: C.textSecondary }}><Spin /> <div style={{ marginTop: 8 }}>正在探测各项网络链路指标...</div></div>
        ) : (
          (report?.items ?? []).map((item, i) => (
            <div key={item.key || i} data-testid="diag-item" style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '8px 0', borderTop: i ? `1px solid ${C.borderLight}` : 'none' }}>
              <span style={{ fontSize: 18 }}>{statusIcon(item.status)}</span>
              <div style={{ flex: 1 }}>
                <div style={{ fontWeight: 500 }}>{item.name}</div>
                <div style={{ fontSize: 12, color: C.textSecondary, whiteSpace: 'pre-wrap' }}>{item.message}</div>
              </div>
              {item.latencyMs > 0 && <Tag>{item.latencyMs + ' ms'}</Tag>}
              <Tag color={TAG_COLOUR[item.status] ?? 'default'}>{item.status.toUpperCase()}</Tag>
            </div>
          ))
        )}
      </div>

      <Collapse
        style={{ marginTop: 14 }}
        items={[{
          key: 'raw',
          label: '查看底层原始状态与网络堆栈 JSON',
          children: (
            <pre className="selectable-text" data-testid="diag-raw" style={{ background: C.terminalBg, color: C.terminalText, border: `1px solid ${C.terminalBorder}`, borderRadius: 10, padding: 12, maxHeight: 280, overflow: 'auto', fontSize: 11, margin: 0 }}>
              {diagnosticsCopyText(tunnel, report)}
            </pre>
          ),
        }]}
      />
    </div>
  );
}
