// The unlock screen: password or recovery key, remember-me and the
// waiting-for-keyring panel.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../bridge';
import { t } from '../i18n';
import { store } from '../store';
import { route, route_after, routes_started } from '../app';
import { PasswordField, Switch, TextField } from './common';

export function Unlock() {
  const info = store.info.value;
  const keystore = info?.keystore === true;
  const [useKey, setUseKey] = useState(false);
  const [secret, setSecret] = useState('');
  const [remember, setRemember] = useState<boolean>(info?.settings?.rememberDevice ?? false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [waiting, setWaiting] = useState(false);
  // The main file is damaged and its previous copy opens: the user decides.
  const [offerPrevious, setOfferPrevious] = useState(false);

  const tryAuto = async () => {
    try {
      const mark = routes_started();
      if (await api.auto_unlock()) return void route_after(mark);
      setWaiting((await api.remember_trouble().catch(() => false)) === true);
    } catch {
      setWaiting(false);
    }
  };
  useEffect(() => {
    if (info?.keystore && info?.remembered) void tryAuto();
  }, []);

  const open = async (previous: boolean) => {
    setBusy(true);
    setError(null);
    setOfferPrevious(false);
    const rem = keystore ? remember : null;
    const mark = routes_started();
    try {
      const r = useKey ? await api.unlock_recovery(secret, rem, previous) : await api.unlock(secret, rem, previous);
      if (r === 'ok') {
        setSecret('');
        return void route_after(mark);
      }
      if (r === 'wrong') setError(t(useKey ? 'recovery_wrong' : 'wrong_password'));
      else if (r === 'newerVersion') setError(t('newer_version'));
      else if (r === 'corruptedPrevious') {
        setOfferPrevious(true);
        setError(t('vault_damaged_previous'));
      } else setError(t('vault_corrupted'));
    } catch (err) {
      setError(t(String(err) === 'bad_format' ? 'recovery_invalid_format' : 'unlock_failed_generic'));
    } finally {
      setBusy(false);
    }
  };
  const submit = (e: Event) => {
    e.preventDefault();
    if (secret) void open(false);
  };

  const folder = store.sync.value?.folder ?? info?.settings?.syncFolder;
  if (waiting)
    return (
      <main class="narrow unlock" aria-labelledby="kr-title">
        <h1 id="kr-title">{t('remember_kr_wait')}</h1>
        <p>{t('remember_kr_auto')}</p>
        <div class="actions">
          <button type="button" onClick={() => setWaiting(false)}>{t('use_password')}</button>
          <button type="button" class="primary" onClick={() => void tryAuto()}>{t('eng_retry')}</button>
        </div>
      </main>
    );
  return (
    <main class="narrow unlock" aria-labelledby="unlock-title">
      <form onSubmit={submit} noValidate>
        <h1 id="unlock-title" class="serif">{t('unlock_title')}</h1>
        <p>
          {t('locked_text')}
          {folder && <span class="cloud" title={folder} aria-label={t('sync_folder')}> ☁</span>}
        </p>
        {useKey ? (
          <TextField label={t('recovery_key')} value={secret} onValue={(v) => (setSecret(v), setOfferPrevious(false))} hint={t('recovery_enter_hint')} autoFocus name="recovery" autocomplete="off" spellcheck={false} error={error} />
        ) : (
          <PasswordField label={t('master_password')} value={secret} onValue={(v) => (setSecret(v), setOfferPrevious(false))} autoFocus name="password" error={error} />
        )}
        {keystore && <Switch label={t('remember_device')} checked={remember} onChange={setRemember} />}
        <div class="actions">
          {offerPrevious && (
            <button type="button" disabled={busy || !secret} onClick={() => void open(true)}>
              {t('open_previous_copy')}
            </button>
          )}
          <button type="submit" class="primary" disabled={busy || !secret}>{t('unlock')}</button>
        </div>
        <button type="button" class="link" onClick={() => (setUseKey(!useKey), setSecret(''), setError(null))}>
          {useKey ? t('use_password') : t('forgot_password')}
        </button>
        <button type="button" class="link" onClick={() => (store.dialog.value = { kind: 'openOther' })}>
          {t('open_other_vault')}
        </button>
      </form>
    </main>
  );
}
