// The page's start-up wiring of the services: the HTTP transport reads the gateway URL from the settings,
// and the control-server client reads the session from the auth store and signs out on a refused token.
import { configureApiClient } from '../services/api_client';
import { normalizeBaseUrl } from '../services/base_url';
import { installTransport } from '../services/transport';
import { useAuthStore } from '../stores/auth_store';
import { getConfig } from '../stores/config_store';
import { logout } from '../stores/session';

export function installServices(): void {
  installTransport(() => getConfig().serverUrl);
  configureApiClient({
    baseUrl: () => normalizeBaseUrl(getConfig().serverUrl),
    token: () => useAuthStore.getState().token,
    signedIn: () => useAuthStore.getState().isAuthenticated,
    onUnauthorized: () => void logout(),
  });
}
