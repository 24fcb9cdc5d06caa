// The page's root: the busy placeholder until ready, then the screen the store
// names, the open dialog, the prompts and the toast.
import { useEffect, useState } from 'preact/hooks';
import { langVersion } from '../i18n';
import { ready, store } from '../store';
import { Busy } from './common';
import { Welcome } from './welcome';
import { Unlock } from './unlock';
import { MainScreen } from './main_screen';
import { Dialogs } from './dialogs';
import { Prompts } from './prompts';

export function App() {
  langVersion.value;
  const screen = store.screen.value;
  const info = store.info.value;
  // The forced password change opens by itself and cannot be dismissed.
  useEffect(() => {
    if (ready.value && screen === 'main' && info?.mustChangePassword && store.dialog.value?.kind !== 'mustChange') store.dialog.value = { kind: 'mustChange' };
  });
  if (!ready.value) return <Busy />;
  return (
    <>
      {screen === 'welcome' && <Welcome />}
      {screen === 'unlock' && <Unlock />}
      {screen === 'main' && <MainScreen />}
      {screen === 'loading' && <Busy />}
      <Dialogs />
      <Prompts />
      <ToastView />
    </>
  );
}

function ToastView() {
  const toast = store.toast.value;
  const [, setNow] = useState(0);
  useEffect(() => {
    if (!toast?.until) return;
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, [toast]);
  if (!toast) return <div class="toast-slot" aria-live="polite" />;
  const left = toast.until ? Math.max(0, (toast.until - Date.now()) / 1000) : 0;
  const frac = toast.until && toast.secs ? left / toast.secs : 0;
  return (
    <div class="toast-slot" aria-live="polite">
      <div class="toast" role="status">
        {toast.until && (
          <svg class="ring" viewBox="0 0 20 20" width="20" height="20" aria-hidden="true">
            <circle cx="10" cy="10" r="8" pathLength="100" stroke-dasharray={`${frac * 100} 100`} />
          </svg>
        )}
        <span>{toast.text}</span>
        {toast.action && <button class="link" onClick={toast.action.run}>{toast.action.label}</button>}
      </div>
    </div>
  );
}
