// The daemon's in-memory log, polled every 2 s, filtered and followed to the end.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Button, Input, Select } from 'antd';
import { getBridge } from '../bridge/tavren_api';
import { errorMessage } from '../services/api_client';
import { notify } from '../ui/notify';
import { copyText } from '../ui/copy';
import { logTime } from '../ui/format';
import { C } from '../ui/theme';
import { LOG_CAP, LogEntry, afterLinesChanged, appendEntry, atEnd, copyTextOf, filterLogs, mergePolled } from './logs_model';

export const LOG_POLL_MS = 2000;

const BADGE: Record<string, [string, string]> = {
  warn: ['#b06000', '#fef7e0'],
  error: ['#c5221f', '#fce8e6'],
};

export function LogsTab() {
  const [entries, setEntries] = useState<LogEntry[]>([]);
  const [level, setLevel] = useState('all');
  const [search, setSearch] = useState('');
  const [busy, setBusy] = useState(false);
  const [following, setFollowing] = useState(true);
  const box = useRef<HTMLDivElement>(null);

  const poll = useCallback(async (loud: boolean) => {
    const bridge = getBridge();
    if (!bridge) return;
    if (loud) setBusy(true);
    try {
      const list = await bridge.getLogs();
      setEntries((held) => mergePolled(held, list));
      if (loud) notify.success('已刷新最新运行与核心日志');
    } catch (err) {
      if (loud) notify.error('获取日志失败: ' + errorMessage(err));
    } finally {
      if (loud) setBusy(false);
    }
  }, []);

  useEffect(() => {
    void poll(false);
    const timer = setInterval(() => void poll(false), LOG_POLL_MS);
    const off = getBridge()?.onNewLog((v) => setEntries((held) => appendEntry(held, v)));
    return () => {
      clearInterval(timer);
      off?.();
    };
  }, [poll]);

  // The same list object while nothing changed (a poll with the same last entry), so the box keeps its place.
  const shown = useMemo(() => filterLogs(entries, level, search), [entries, level, search]);
  const followingNow = useRef(following);
  followingNow.current = following;

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const next = afterLinesChanged(followingNow.current, el);
    if (next.scrollTop !== null) el.scrollTop = next.scrollTop;
    if (next.following !== followingNow.current) setFollowing(next.following);
  }, [shown]);

  const onScroll = () => {
    if (box.current) setFollowing(atEnd(box.current));
  };

  const copy = async () => {
    const list = shown.length ? shown : entries;
    if (!list.length) {
      notify.info('当前暂无可复制的日志记录');
      return;
    }
    if (await copyText(copyTextOf(list))) notify.success('已复制 ' + list.length + ' 条运行日志到剪贴板');
    else notify.error('写入剪贴板失败，请手动选择复制');
  };

  const clear = async () => {
    try {
      await getBridge()?.clearLogs();
    } catch (err) {
      notify.error(errorMessage(err));
      return;
    }
    setEntries([]);
    notify.info('已清空运行日志');
  };

  return (
    <div style={{ maxWidth: 720 }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <span style={{ fontSize: 13, color: C.textSecondary, flex: 1 }}>实时观察底层守护进程、安全专网隧道建立、路由接管与设备指纹上报日志。</span>
        <Button loading={busy} onClick={() => void poll(true)}>刷新</Button>
        <Button type="primary" onClick={() => void copy()}>复制日志</Button>
        <Button onClick={() => void clear()}>清空</Button>
      </div>
      <div style={{ display: 'flex', gap: 8, margin: '12px 0' }}>
        <Input data-testid="log-search" allowClear placeholder="搜索日志关键字..." value={search} onChange={(e) => setSearch(e.target.value)} />
        <Select
          data-testid="log-level"
          style={{ width: 150 }}
          value={level}
          onChange={setLevel}
          options={[
            { value: 'all', label: '全部级别' },
            { value: 'info', label: '信息 (Info)' },
            { value: 'warn', label: '警告 (Warn)' },
            { value: 'error', label: '错误 (Error)' },
          ]}
        />
      </div>
      <div
        ref={box}
        onScroll={onScroll}
        className="log-box selectable-text m3-card"
        data-testid="log-box"
        style={{ minHeight: 310, maxHeight: 370, height: 340, overflowY: 'auto', padding: '8px 12px', boxSizing: 'border-box' }}
      >
        {shown.length === 0 ? (
          <div style={{ color: C.textMuted, textAlign: 'center', paddingTop: 120 }}>暂无匹配的运行日志</div>
        ) : (
          shown.map((e, i) => {
            const [fg, bg] = BADGE[e.level] ?? ['#1a73e8', '#e8f0fe'];
            return (
              <div key={i} style={{ padding: '2px 0', lineHeight: 1.6 }} data-testid="log-line">
                <span style={{ color: C.textMuted }}>{'[' + logTime(e.timestamp) + ']'}</span>{' '}
                <span style={{ color: fg, background: bg, borderRadius: 4, padding: '0 4px', fontSize: 11 }}>{e.level.toUpperCase()}</span>{' '}
                <span style={{ whiteSpace: 'pre-wrap', wordBreak: 'break-all', color: e.level === 'error' ? '#c5221f' : C.text }}>{e.message}</span>
              </div>
            );
          })
        )}
      </div>
      <div style={{ display: 'flex', fontSize: 12, color: C.textMuted, marginTop: 8 }}>
        <span data-testid="log-count">{'缓存容量: ' + entries.length + ' / ' + LOG_CAP + ' 条'}</span>
        <span style={{ marginLeft: 'auto' }} data-testid="log-follow">
          {following ? (
            '自动滚屏中'
          ) : (
            <a onClick={() => {
              box.current?.scrollTo({ top: box.current.scrollHeight, behavior: 'smooth' });
              setFollowing(true);
            }}>已暂停滚屏 · 回到底部</a>
          )}
        </span>
      </div>
    </div>
  );
}
