import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { ConfigProvider } from 'antd';
import zhCN from 'antd/es/locale/zh_CN';
import { theme } from '../ui/theme';

export function renderUi(ui: ReactElement) {
  return render(<ConfigProvider locale={zhCN} theme={theme} button={{ autoInsertSpace: false }}>{ui}</ConfigProvider>);
}
