// @vitest-environment node
import { describe, it, expect } from 'vitest';
import { LOG_CAP, afterLinesChanged, appendEntry, copyTextOf, filterLogs, mergePolled, LogEntry } from './logs_model';

const entry = (i: number, extra: Partial<LogEntry> = {}): LogEntry => ({
  id: i, timestamp: `2026-12-17T12:0${i % 10}:00Z`, level: 'info', message: 'line ' + i, ...extra,
});

describe('logs model', () => {
  it('keeps at most 1,000 entries, dropping the oldest', () => {
    let held: LogEntry[] = [];
    held = mergePolled(held, Array.from({ length: 1200 }, (_, i) => entry(i)));
    expect(held).toHaveLength(LOG_CAP);
    expect(held[0].message).toBe('line 200');
    held = appendEntry(held, entry(5000));
    expect(held).toHaveLength(LOG_CAP);
    expect(held[0].message).toBe('line 201');
    expect(held[LOG_CAP - 1].message).toBe('line 5000');
  });

  it('keeps the held list (same object) when the poll ends with the same entry', () => {
    const held = [entry(1), entry(2)];
    expect(mergePolled(held, [entry(1), entry(2)])).toBe(held);
    expect(mergePolled(held, [entry(1), entry(3)])).not.toBe(held);
    expect(mergePolled(held, 'not a list')).toBe(held);
    expect(mergePolled([], [])).toEqual([]);
  });

  it.each([
    ['all', '', 3],
    ['warn', '', 1],
    ['all', '12:03', 1],
    ['all', 'TUNNEL', 1],
    ['error', 'tunnel', 0],
  ])('filter level=%s search=%j → %d', (level, search, n) => {
    const list = [entry(1), entry(3, { level: 'warn' }), entry(5, { message: 'Tunnel up' })];
    expect(filterLogs(list, level, search)).toHaveLength(n);
  });

  it('copy lines', () => {
    expect(copyTextOf([entry(1), { timestamp: 't', level: '', message: 'm' }])).toBe(
      '[2026-12-17T12:01:00Z] [INFO] line 1\n[t] [INFO] m');
  });

  // A box 340 high; lines changed under it (filter, cleared search, new entries).
  it.each([
    ['following, longer list: jumps to the new end', true, { scrollTop: 0, scrollHeight: 2000, clientHeight: 340 }, 1660, true],
    ['following, list fits: stays at the top, still following', true, { scrollTop: 0, scrollHeight: 200, clientHeight: 340 }, 0, true],
    ['paused mid-list: stays, still paused', false, { scrollTop: 500, scrollHeight: 2000, clientHeight: 340 }, null, false],
    ['paused, list now fits: at the end, so following', false, { scrollTop: 0, scrollHeight: 300, clientHeight: 340 }, null, true],
    ['paused within the slack of the end: following', false, { scrollTop: 1630, scrollHeight: 2000, clientHeight: 340 }, null, true],
  ])('after lines changed: %s', (_, following, box, scrollTop, follows) => {
    expect(afterLinesChanged(following, box)).toEqual({ scrollTop, following: follows });
  });
});
