// Parses the "tavren://auth-callback?..." deep link. The text comes from outside (another process's command
// line), so every form is handled without trusting it: quotes, fragments, unparseable URLs.
export interface CallbackParams {
  code: string | null;
  state: string | null;
  error: string | null;
}

const FIELDS = ['code', 'state', 'error'] as const;

function stripQuotes(s: string): string {
  let t = s.trim();
  if (t.startsWith('"') || t.startsWith("'")) t = t.slice(1);
  if (t.endsWith('"') || t.endsWith("'")) t = t.slice(0, -1);
  return t;
}

function safeDecode(s: string): string {
  try {
    return decodeURIComponent(s.replace(/\+/g, ' '));
  } catch {
    return s;
  }
}

function scan(text: string, name: string): string | null {
  const re = new RegExp('[?&#]' + name + '=([^&#"\'/\\s]*)');
  const m = re.exec(text);
  return m ? safeDecode(m[1]) : null;
}

// The trimmed, unquoted link when it is a tavren:// link, else null.
export function normalizeCallbackText(raw: unknown): string | null {
  if (typeof raw !== 'string') return null;
  const t = stripQuotes(raw);
  return t.toLowerCase().startsWith('tavren://') ? t : null;
}

export function parseCallback(raw: unknown): CallbackParams | null {
  const text = normalizeCallbackText(raw);
  if (text === null) return null;
  const out: CallbackParams = { code: null, state: null, error: null };
  let url: URL;
  try {
    url = new URL(text.replace(/^tavren:\/\//i, 'http://'));
  } catch {
    for (const f of FIELDS) out[f] = scan(text, f);
    return out;
  }
  for (const f of FIELDS) out[f] = url.searchParams.get(f);
  if (!out.code && url.hash.length > 1) {
    const frag = new URLSearchParams(url.hash.slice(1));
    for (const f of FIELDS) if (out[f] === null) out[f] = frag.get(f);
  }
  return out;
}
