import { afterEach, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetStores } from './reset';

beforeEach(() => {
  window.localStorage.clear();
  window.sessionStorage.clear();
  resetStores();
});

afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
  delete window.tavrenNative;
  delete window.tavrenAPI;
});
