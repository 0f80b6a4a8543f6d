import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { ConfirmProvider } from './components/Confirm';
import { ToastProvider } from './components/Toasts';
import { CoreQueries } from './lib/CoreQueries';
import { createQueryClient } from './lib/query';
import { applyStoredAppearance } from './lib/settings';
import { App } from './shell/App';
import './styles.css';

// Safe-area insets of notched screens, kept as style variables for the layout.
function measureSafeArea(): void {
  const probe = document.createElement('div');
  probe.style.cssText = 'position:fixed;top:0;left:0;visibility:hidden;pointer-events:none;padding-top:env(safe-area-inset-top);padding-bottom:env(safe-area-inset-bottom)';
  document.body.appendChild(probe);
  const style = getComputedStyle(probe);
  document.documentElement.style.setProperty('--safe-top', style.paddingTop || '0px');
  document.documentElement.style.setProperty('--safe-bottom', style.paddingBottom || '0px');
  probe.remove();
}

measureSafeArea();
window.addEventListener('load', () => setTimeout(measureSafeArea, 300));
window.addEventListener('orientationchange', measureSafeArea);
let resizeTimer: ReturnType<typeof setTimeout> | undefined;
window.addEventListener('resize', () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(measureSafeArea, 150);
});

applyStoredAppearance();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <CoreQueries client={createQueryClient()}>
      <ToastProvider>
        <ConfirmProvider>
          <App />
        </ConfirmProvider>
      </ToastProvider>
    </CoreQueries>
  </StrictMode>,
);
