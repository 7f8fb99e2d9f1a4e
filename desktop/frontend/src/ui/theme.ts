// Colours and the component library's theme.
import type { ThemeConfig } from 'antd';

export const C = {
  primary: '#1a73e8',
  primaryDark: '#1557b0',
  primaryLight: '#a8c7fa',
  primaryBg: '#e8f0fe',
  warning: '#b06000',
  warningBg: '#fef7e0',
  warningBorder: '#feefc3',
  danger: '#d93025',
  dangerBg: '#fce8e6',
  dangerBorder: '#fad2cf',
  text: '#202124',
  textSecondary: '#5f6368',
  textMuted: '#80868b',
  pageBg: '#f8f9fa',
  surface: '#ffffff',
  surfaceVariant: '#f1f3f4',
  border: '#dadce0',
  borderLight: '#f1f3f4',
  borderSecondary: '#e8eaed',
  terminalBg: '#0f172a',
  terminalBorder: '#334155',
  terminalText: '#e2e8f0',
  relayOrange: '#f2994a',
};

export const FONT_FAMILY =
  '"Google Sans", "PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", "WenQuanYi Micro Hei", ' +
  '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif';

export const theme: ThemeConfig = {
  token: {
    colorPrimary: C.primary,
    colorSuccess: C.primary,
    colorInfo: C.primary,
    colorWarning: C.warning,
    // The theme's own warning surfaces: the library would derive a tan background from the warning colour.
    colorWarningBg: C.warningBg,
    colorWarningBorder: C.warningBorder,
    colorError: C.danger,
    colorText: C.text,
    colorTextSecondary: C.textSecondary,
    colorTextTertiary: C.textMuted,
    colorBgLayout: C.pageBg,
    colorBgContainer: C.surface,
    colorBorder: C.border,
    colorBorderSecondary: C.borderSecondary,
    borderRadius: 10,
    borderRadiusLG: 16,
    borderRadiusSM: 6,
    fontFamily: FONT_FAMILY,
  },
  components: {
    Button: { borderRadius: 999, borderRadiusLG: 999, borderRadiusSM: 999, controlHeight: 36, fontWeight: 500 },
  },
};

export const LOGO_URL = './logo.png';
