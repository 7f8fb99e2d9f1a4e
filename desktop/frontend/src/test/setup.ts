import { afterEach, beforeEach } from 'vitest';
import { resetStores } from './reset';

beforeEach(() => {
  window.localStorage.clear();
  window.sessionStorage.clear();
  resetStores();
});

afterEach(() => {
  delete window.tavrenNative;
  delete window.tavrenAPI;
});
