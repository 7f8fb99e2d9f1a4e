// The User-Agent text every control-server request carries.
import { version } from '../../package.json';

// The application's product version is this package's version: the native side embeds the same field
// (device facts, About), so the page and the application cannot name different versions.
export const APP_VERSION: string = version;

interface NavigatorLike {
  userAgent?: string;
  userAgentData?: { architecture?: string } | undefined;
}

export function getUserAgent(nav: NavigatorLike = navigator as NavigatorLike): string {
  const ua = nav.userAgent ?? '';
  let system = 'Desktop';
  if (ua.includes('Macintosh') || ua.includes('Mac OS')) system = 'macOS';
  else if (ua.includes('Windows')) system = 'Windows';
  else if (ua.includes('Linux')) system = 'Linux';
  const reportedArch = (nav.userAgentData?.architecture ?? '').toLowerCase();
  const arch = ua.includes('arm64') || ua.includes('aarch64') || reportedArch.startsWith('arm') ? 'arm64' : 'x64';
  return `tavren-desktop/${APP_VERSION} (${system}; ${arch})`;
}
