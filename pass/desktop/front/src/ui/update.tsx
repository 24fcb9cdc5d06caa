// The update chip: the updater's state and its one action.
import { api } from '../bridge';
import { t } from '../i18n';
import { store, updater } from '../store';
import { reload_updater, show_toast } from '../app';

export async function update_action(): Promise<void> {
  const s = updater.s.value;
  if (s.state === 'available' && !s.kind) {
    await api.update_page().catch((e) => show_toast(String(e)));
    return;
  }
  updater.installing.value = true;
  try {
    await api.update_install();
  } catch (e) {
    if (String(e) === 'update_manual') {
      const manual = await api.update_manual().catch(() => null);
      if (manual) store.dialog.value = { kind: 'updateManual', manual };
    } else {
      show_toast(t('upd_failed'));
    }
  } finally {
    updater.installing.value = false;
    await reload_updater();
  }
}

export async function update_check(): Promise<void> {
  updater.s.value = { ...updater.s.value, state: 'checking' };
  await api.update_check().catch(() => {});
  await reload_updater();
}

export function UpdateChip() {
  const s = updater.s.value;
  const installing = updater.installing.value;
  let text: string;
  let action: (() => void) | null = null;
  let actionLabel = t('upd_action');
  switch (s.state) {
    case 'checking':
      text = t('upd_checking');
      break;
    case 'available':
      text = t('upd_available', s.version);
      action = () => void update_action();
      break;
    case 'downloading':
      text = t('upd_downloading', s.version);
      break;
    case 'ready':
      text = s.remote ? t('upd_remote') : t('upd_ready', s.version);
      if (!s.remote) action = () => void update_action();
      break;
    case 'failed':
      text = t('upd_failed');
      action = () => void update_check();
      actionLabel = t('upd_check');
      break;
    case 'upToDate':
      text = t('upd_uptodate');
      break;
    default:
      text = '';
      action = () => void update_check();
      actionLabel = t('upd_check');
  }
  if (installing) {
    text = t('upd_installing');
    action = null;
  }
  return (
    <div class={`update-chip state-${s.state}`} role="status" aria-label={t('upd_title')}>
      {text && <span>{text}</span>}
      {action && <button class="link" onClick={action}>{actionLabel}</button>}
    </div>
  );
}
