// The logs tab's data rules: at most 1,000 entries held, the polling replacement rule, filtering, copying,
// and following the end of the log box.
export const LOG_CAP = 1000;
// The box follows the end while the user's scroll leaves it at most this far from the end.
export const FOLLOW_SLACK_PX = 35;

export interface LogEntry {
  id?: unknown;
  timestamp: string;
  level: string;
  message: string;
}

export function toEntry(v: unknown): LogEntry | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  return {
    id: o.id,
    timestamp: typeof o.timestamp === 'string' ? o.timestamp : '',
    level: typeof o.level === 'string' ? o.level : '',
    message: typeof o.message === 'string' ? o.message : o.message === undefined ? '' : JSON.stringify(o.message),
  };
}

function cap(list: LogEntry[]): LogEntry[] {
  return list.length > LOG_CAP ? list.slice(list.length - LOG_CAP) : list;
}

// A polled list replaces the held one, unless it looks the same (same length, same last entry): then the
// held list (and so the box's scroll position) stays untouched.
export function mergePolled(held: LogEntry[], polled: unknown): LogEntry[] {
  if (!Array.isArray(polled)) return held;
  const next = cap(polled.map(toEntry).filter((e): e is LogEntry => e !== null));
  if (held.length && next.length === held.length) {
    const a = held[held.length - 1];
    const b = next[next.length - 1];
    if (a.timestamp === b.timestamp && a.message === b.message) return held;
  }
  return next;
}

export function appendEntry(held: LogEntry[], v: unknown): LogEntry[] {
  const e = toEntry(v);
  return e ? cap([...held, e]) : held;
}

export function filterLogs(list: LogEntry[], level: string, search: string): LogEntry[] {
  const q = search.trim().toLowerCase();
  return list.filter(
    (e) => (level === 'all' || e.level === level) &&
      (!q || e.message.toLowerCase().includes(q) || e.timestamp.includes(q)),
  );
}

export function copyTextOf(entries: LogEntry[]): string {
  return entries.map((e) => '[' + e.timestamp + '] [' + (e.level.toUpperCase() || 'INFO') + '] ' + e.message).join('\n');
}

export interface BoxGeometry {
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
}

export function atEnd(box: BoxGeometry): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= FOLLOW_SLACK_PX;
}

// After the shown lines changed (new entries, another level, a changed or cleared search): a following box
// jumps to its new end; any other stays where it stands, and follows from now on only when that is the end
// (the new lines fit, or end there). Either way the footer's word matches what the box does.
export function afterLinesChanged(following: boolean, box: BoxGeometry): { scrollTop: number | null; following: boolean } {
  if (following) return { scrollTop: Math.max(0, box.scrollHeight - box.clientHeight), following: true };
  return { scrollTop: null, following: atEnd(box) };
}
