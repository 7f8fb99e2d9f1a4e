import { getBridge } from '../bridge/tavren_api';
import { notify } from '../ui/notify';

// Opens the branding's support address in the system browser; a refusal is shown as an error.
export function openSupport(url: string): void {
  if (!url) return;
  getBridge()?.openExternal(url).catch((err: unknown) => notify.error(err instanceof Error ? err.message : String(err)));
}
