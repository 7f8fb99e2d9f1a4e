// Lint of the web interface: rules that catch real faults (promises nobody awaits or catches, hooks called
// conditionally or with stale dependencies, import cycles) and the layering of src/:
//
//   lib/       helpers for any layer (reading JSON values); imports nothing of the page
//   bridge/    the native bridge
//   ui/        shared components, formats and the notice sink; know nothing of the page's state
//   services/  the control server, the transport, the update check and the daemon status decoder; no stores
//   stores/    the page's state and the operations that change it
//   auth/      the browser sign-in
//   views/     the screens
//   app/       the root view, start-up wiring and the actions the screens share
//
// A lower layer never imports a higher one, so no layer can close a cycle through another.
import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import { importX, createNodeResolver } from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';

// `target` (a folder or file under src/) may import nothing from the folders and files in `above`.
const layer = (target, ...above) => ({
  target: `./src/${target}`,
  from: above.map((d) => `./src/${d}`),
  message: `${target} sits below ${above.join(', ')}: pass what it needs in instead.`,
});

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/', 'browser/', 'public/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    plugins: { 'import-x': importX, 'react-hooks': reactHooks },
    settings: {
      'import-x/extensions': ['.ts', '.tsx', '.js'],
      'import-x/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js'] })],
    },
    rules: {
      // A promise left alone loses its failure: an unhandled rejection in the page, nothing shown.
      '@typescript-eslint/no-floating-promises': 'error',
      '@typescript-eslint/no-misused-promises': ['error', { checksVoidReturn: { attributes: false } }],
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      'import-x/no-cycle': ['error', { maxDepth: Infinity }],
      'import-x/no-self-import': 'error',
    },
  },
  {
    // The layering holds for the page's own modules; tests may set up the page as its start-up does.
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/**/*.test.{ts,tsx}', 'src/test/**'],
    rules: {
      'import-x/no-restricted-paths': [
        'error',
        {
          zones: [
            layer('lib/', 'bridge/', 'ui/', 'services/', 'stores/', 'auth/', 'views/', 'app/'),
            layer('bridge/', 'ui/', 'services/', 'stores/', 'auth/', 'views/', 'app/'),
            layer('ui/', 'bridge/', 'services/', 'stores/', 'auth/', 'views/', 'app/'),
            layer('services/', 'ui/', 'stores/', 'auth/', 'views/', 'app/'),
            layer('stores/', 'ui/', 'auth/', 'views/', 'app/'),
            layer('auth/', 'views/', 'app/'),
            layer('views/', 'app/RootView.tsx', 'app/runtime.ts', 'app/self_heal.ts', 'app/wiring.ts'),
          ],
        },
      ],
    },
  },
  {
    files: ['src/**/*.test.{ts,tsx}', 'src/test/**'],
    rules: {
      // Tests poke at failures and answers of any shape.
      '@typescript-eslint/no-explicit-any': 'off',
    },
  },
);
