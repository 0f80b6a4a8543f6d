// The hooks rules, the accessibility rules and the pages' boundaries over the
// interface's sources; `npm test` runs it before the suite.
import { readdirSync } from 'node:fs';
import tsParser from '@typescript-eslint/parser';
import importPlugin from 'eslint-plugin-import';
import jsxA11y from 'eslint-plugin-jsx-a11y';
import reactHooks from 'eslint-plugin-react-hooks';

// A page's folder is its own: from outside it (the shell, components, other
// pages) only the page module pages/<Page>/<Page>.tsx is imported, and the few
// parts named here that other places show too.
const pages = readdirSync(new URL('./src/pages', import.meta.url), { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .map((d) => d.name);
const sharedParts = {
  // The shell floats a server's terminals over every page.
  Servers: ['./TerminalView.tsx'],
  // The Servers page opens the file manager's window on a server.
  FileTirrel: ['./FileWindow.tsx'],
};
const pageZones = pages.map((page) => ({
  target: ['./src/shell', './src/components', './src/lib', ...pages.filter((p) => p !== page).map((p) => `./src/pages/${p}`)],
  from: `./src/pages/${page}`,
  except: [`./${page}.tsx`, ...(sharedParts[page] ?? [])],
  message: `only the page module pages/${page}/${page}.tsx is for use outside its folder`,
}));

export default [
  { ignores: ['dist/', 'node_modules/', 'src/generated/'] },
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: { parser: tsParser, parserOptions: { ecmaFeatures: { jsx: true } } },
    plugins: { 'react-hooks': reactHooks, 'jsx-a11y': jsxA11y, import: importPlugin },
    settings: { 'import/resolver': { node: { extensions: ['.ts', '.tsx', '.js'] } } },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      'import/no-restricted-paths': ['error', { zones: pageZones }],
      ...jsxA11y.flatConfigs.recommended.rules,
      // A dialog's first field, and the sign-in screen's, take the focus on purpose.
      'jsx-a11y/no-autofocus': 'off',
      // A focusable separator is a window splitter, a widget the keyboard moves.
      'jsx-a11y/no-noninteractive-tabindex': ['error', { tags: [], roles: ['tabpanel', 'separator'], allowExpressionValues: true }],
    },
  },
  {
    // Presses that are the mouse's shortcut for what a key already does: the modal backdrop and the
    // side menu's scrim close (Escape does so from the keyboard), and a card opens (its name is the
    // open button, the keyboard's way in).
    files: ['src/components/Modal.tsx', 'src/shell/Layout.tsx', 'src/pages/Servers/ServerCard.tsx', 'src/pages/Servers/pve/HostView.tsx', 'src/pages/Servers/pve/PveHosts.tsx'],
    rules: {
      'jsx-a11y/click-events-have-key-events': 'off',
      'jsx-a11y/no-static-element-interactions': 'off',
      'jsx-a11y/no-noninteractive-element-interactions': 'off',
    },
  },
];
