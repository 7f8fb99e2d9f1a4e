// Phases of the update dialog, driven by the native download's progress events.
export type UpdatePhase = 'prompt' | 'downloading' | 'verifying' | 'ready' | 'error';

export interface UpdateProgress {
  status: string;
  percent: number;
  downloadedBytes: number;
  totalBytes: number;
  message: string;
  filePath: string;
}

export const INITIAL_PROGRESS: UpdateProgress = {
  status: 'downloading', percent: 0, downloadedBytes: 0, totalBytes: 0, message: '', filePath: '',
};

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function parseProgress(v: unknown): UpdateProgress | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  return {
    status: str(o.status), percent: Math.max(0, Math.min(100, num(o.percent))), downloadedBytes: num(o.downloadedBytes),
    totalBytes: num(o.totalBytes), message: str(o.message), filePath: str(o.filePath),
  };
}

// The phase a progress value leads to; null leaves the phase as it is.
export function phaseFor(status: string): UpdatePhase | null {
  switch (status) {
    case 'cancelled': return 'prompt';
    case 'downloading': case 'verifying': case 'ready': case 'error': return status;
    default: return null;
  }
}

export function megabytes(bytes: number): string {
  return (bytes > 0 ? bytes / 1_048_576 : 0).toFixed(1) + ' MB';
}

export function closable(phase: UpdatePhase): boolean {
  return phase !== 'downloading' && phase !== 'verifying';
}
