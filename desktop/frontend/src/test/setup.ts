import { afterEach, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetStores } from './reset';

// Files of pure functions run without a page (`@vitest-environment node`): nothing to reset there.
const page = typeof window !== 'undefined';

beforeEach(() => {
  if (!page) return;
  window.localStorage.clear();
  window.sessionStorage.clear();
  resetStores();
});

afterEach(() => {
  if (!page) return;
  cleanup();
  document.body.innerHTML = '';
  delete window.tavrenNative;
  delete window.tavrenAPI;
});
