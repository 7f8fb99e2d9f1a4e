// Another page of the application changed a stored key: reload the store that owns it.
import { KEYS } from './storage';
import { useConfigStore } from './config_store';
import { useAuthStore } from './auth_store';

export function installStorageSync(): () => void {
  const onStorage = (e: StorageEvent) => {
    if (e.key === KEYS.config) useConfigStore.getState().reload();
    else if (e.key === KEYS.auth) useAuthStore.getState().reloadAuth();
  };
  window.addEventListener('storage', onStorage);
  return () => window.removeEventListener('storage', onStorage);
}
