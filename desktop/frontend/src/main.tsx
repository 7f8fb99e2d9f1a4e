import React from 'react';
import { createRoot } from 'react-dom/client';
import { App as AntApp, ConfigProvider } from 'antd';
import zhCN from 'antd/es/locale/zh_CN';
import './styles.css';
import { installTavrenAPI } from './bridge/tavren_api';
import { installStorageSync } from './stores/storage_sync';
import { RootView } from './app/RootView';
import { installServices } from './app/wiring';
import { theme } from './ui/theme';

// The bridge and the services exist before the first view is drawn.
installTavrenAPI();
installServices();
installStorageSync();

createRoot(document.getElementById('root')!).render(
  <React.StrictMode>
    <ConfigProvider locale={zhCN} theme={theme} button={{ autoInsertSpace: false }}>
      <AntApp>
        <RootView />
      </AntApp>
    </ConfigProvider>
  </React.StrictMode>,
);
