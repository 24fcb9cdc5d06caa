// Prompts the program raises: browser pairing requests, passkey requests, and
// the banner for a sync folder that holds another vault.
import { useState } from 'preact/hooks';
import { api } from '../bridge';
import { t } from '../i18n';
import { store } from '../store';
import { reload_info, reload_sync, show_toast } from '../app';
import { Modal } from './common';

export function Prompts() {
  const pair = store.pair.value[0];
  if (pair) return <PairPrompt req={pair} />;
  const pk = store.passkeys.value[0];
  if (pk && store.screen.value === 'main') return <PasskeyPrompt req={pk} />;
  return null;
}

function PairPrompt({ req }: { req: any }) {
  const decide = async (allow: boolean) => {
    store.pair.value = store.pair.value.filter((p) => p.pid !== req.pid);
    try {
      await api.browser_decide(req.pid, allow);
      if (allow) show_toast(t('pair_done'));
    } catch (e) {
      show_toast(String(e));
    }
  };
  return (
    <Modal title={t('browser_integration')} onClose={() => void decide(false)}>
      <p>{t('pair_text', req.name || req.browser)}</p>
      <p class="muted">{req.browser}</p>
      <p>{t('pair_compare')}</p>
      <p class="pair-code mono" data-selectable>{req.code}</p>
      <div class="actions">
        <button type="button" onClick={() => void decide(false)}>{t('pair_deny')}</button>
        <button type="button" class="primary" onClick={() => void decide(true)}>{t('pair_allow')}</button>
      </div>
    </Modal>
  );
}

function account_label(a: any): string {
  return a.userDisplayName || a.userName || a.itemName || '';
}

function PasskeyPrompt({ req }: { req: any }) {
  const answer = async (allow: boolean, credentialId: string | null = null) => {
    store.passkeys.value = store.passkeys.value.filter((r) => r.rid !== req.rid);
    try {
      await api.passkey_decide(req.rid, allow, credentialId);
      if (allow && req.kind === 'create') show_toast(t('pk_saved'));
    } catch (e) {
      show_toast(String(e));
    }
  };
  const site = req.rpName || req.rpId || req.host;
  if (req.kind === 'create')
    return (
      <Modal title={t('pk_create_title')} onClose={() => void answer(false)}>
        <p>{t('pk_create_text', site, req.host)}</p>
        <p class="muted">{req.userName || req.userDisplayName}</p>
        <p>{req.targetName ? t('pk_create_into', req.targetName) : t('pk_create_new')}</p>
        <div class="actions">
          <button type="button" onClick={() => void answer(false)}>{t('pk_other_way')}</button>
          <button type="button" class="primary" onClick={() => void answer(true)}>{t('pk_save')}</button>
        </div>
      </Modal>
    );
  if (req.kind === 'exists')
    return (
      <Modal title={t('pk_exists_title')} onClose={() => void answer(false)}>
        <p>{t('pk_exists_text', site)}</p>
        <div class="actions">
          <button type="button" onClick={() => void answer(false)}>{t('pk_other_way')}</button>
          <button type="button" class="primary" onClick={() => void answer(true)}>{t('ok')}</button>
        </div>
      </Modal>
    );
  return (
    <Modal title={t('pk_get_title')} onClose={() => void answer(false)}>
      <p>{t('pk_get_text', site)}</p>
      <ul class="plain accounts">
        {(req.accounts ?? []).map((a: any) => (
          <li key={a.credentialId}>
            <button class="choice" onClick={() => void answer(true, a.credentialId)}>{account_label(a)}</button>
          </li>
        ))}
      </ul>
      <div class="actions">
        <button type="button" onClick={() => void answer(false)}>{t('pk_other_way')}</button>
      </div>
    </Modal>
  );
}

const dismissed = new Set<string>();

export function SyncBanner() {
  const [, setTick] = useState(0);
  const sync = store.sync.value;
  const problem = sync?.problem;
  const dialog = store.dialog.value;
  if (problem?.kind !== 'differentVault' || !sync?.folder || dialog?.kind === 'join' || dismissed.has(String(problem.vault_id))) return null;
  const disconnect = async () => {
    await api.sync_stop().catch((e) => show_toast(String(e)));
    await reload_sync();
    await reload_info();
  };
  return (
    <div class="banner warn" role="region" aria-label={t('sync_different')}>
      <p>{t('sync_other_text')}</p>
      <div class="actions">
        <button class="primary" onClick={() => (store.dialog.value = { kind: 'join', folder: sync.folder })}>{t('sync_other_join')}</button>
        <button onClick={() => void disconnect()}>{t('sync_disconnect')}</button>
        <button onClick={() => (dismissed.add(String(problem.vault_id)), setTick((x) => x + 1))}>{t('not_now')}</button>
      </div>
    </div>
  );
}
