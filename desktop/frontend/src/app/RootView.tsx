// The page's top-level view: routes by the fragment ("#preferences" → the preferences frame, any other →
// the compact status panel) and runs the start-up work for as long as it is shown.
import { useEffect, useState } from 'react';
import { App as AntApp } from 'antd';
import { PREFERENCES_HASH } from '../bridge/tavren_api';
import { setNotifier } from '../ui/notify';
import { startAppRuntime } from './runtime';
import { PreferencesFrame } from '../views/PreferencesFrame';
import { CompactPanel } from '../views/CompactPanel';

function currentRoute(): string {
  return window.location.hash || PREFERENCES_HASH;
}

export function RootView() {
  const { message } = AntApp.useApp();
  const [route, setRoute] = useState(currentRoute);

  useEffect(() => {
    setNotifier({
      success: (t, s) => void message.success(t, s),
      info: (t, s) => void message.info(t, s),
      warning: (t, s) => void message.warning(t, s),
      error: (t, s) => void message.error(t, s),
    });
    return () => setNotifier(null);
  }, [message]);

  useEffect(() => {
    const onHash = () => setRoute(currentRoute());
    window.addEventListener('hashchange', onHash);
    const stop = startAppRuntime();
    return () => {
      window.removeEventListener('hashchange', onHash);
      stop();
    };
  }, []);

  return route === PREFERENCES_HASH ? <PreferencesFrame /> : <CompactPanel />;
}
