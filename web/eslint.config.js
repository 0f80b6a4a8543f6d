// The hooks rules and the accessibility rules over the interface's sources;
// `npm test` runs it before the suite.
import tsParser from '@typescript-eslint/parser';
import jsxA11y from 'eslint-plugin-jsx-a11y';
import reactHooks from 'eslint-plugin-react-hooks';

export default [
  { ignores: ['dist/', 'node_modules/', 'src/generated/'] },
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: { parser: tsParser, parserOptions: { ecmaFeatures: { jsx: true } } },
    plugins: { 'react-hooks': reactHooks, 'jsx-a11y': jsxA11y },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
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
