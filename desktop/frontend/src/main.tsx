import React from 'react';
import { createRoot } from 'react-dom/client';
import { ConfigProvider } from 'antd';
import zhCN from 'antd/es/locale/zh_CN';
import './styles.css';

function Placeholder() {
  return <div style={{ padding: 24 }}>Tavren</div>;
}

createRoot(document.getElementById('root')!).render(
  <React.StrictMode>
    <ConfigProvider locale={zhCN}>
      <Placeholder />
    </ConfigProvider>
  </React.StrictMode>,
);
