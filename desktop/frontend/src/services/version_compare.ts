// Semantic-version comparison of update offers: numbers position by position, then pre-release texts.
interface ParsedVersion {
  numbers: number[];
  pre: string;
}

function parseVersion(v: string): ParsedVersion {
  let s = (v ?? '').trim().replace(/^[vV]/, '').trim();
  const plus = s.indexOf('+');
  if (plus >= 0) s = s.slice(0, plus);
  const dash = s.indexOf('-');
  const core = dash >= 0 ? s.slice(0, dash) : s;
  const pre = dash >= 0 ? s.slice(dash + 1) : '';
  const numbers = core.split('.').map((part) => {
    const m = /^\d+/.exec(part);
    return m ? parseInt(m[0], 10) : 0;
  });
  return { numbers, pre };
}

const NUMERIC = /^\d+$/;

function comparePre(a: string, b: string): number {
  const pa = a.split('.');
  const pb = b.split('.');
  for (let i = 0; ; i++) {
    if (i >= pa.length && i >= pb.length) return 0;
    if (i >= pa.length) return -1;
    if (i >= pb.length) return 1;
    const x = pa[i];
    const y = pb[i];
    if (x === y) continue;
    const xn = NUMERIC.test(x);
    const yn = NUMERIC.test(y);
    if (xn && yn) return Math.sign(parseInt(x, 10) - parseInt(y, 10));
    if (xn) return -1;
    if (yn) return 1;
    return x < y ? -1 : 1;
  }
}

export function compareVersions(a: string, b: string): number {
  const va = parseVersion(a);
  const vb = parseVersion(b);
  const n = Math.max(va.numbers.length, vb.numbers.length);
  for (let i = 0; i < n; i++) {
    const d = (va.numbers[i] ?? 0) - (vb.numbers[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  if (!va.pre && !vb.pre) return 0;
  if (!va.pre) return 1;
  if (!vb.pre) return -1;
  return comparePre(va.pre, vb.pre);
}
