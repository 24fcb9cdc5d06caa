// The modal dialogs, chosen by the kind of the store's `dialog`. Every one but
// mustChange closes on Escape and on a click beside it.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../bridge';
import { t, tn } from '../i18n';
import { store } from '../store';
import { command_error, copy_text, reload_info, reload_list, route, show_toast } from '../app';
import { Modal, PasswordField, Select, TextField } from './common';
import { check_new_password, importable, ImportSummary, KitView, refuse_new_password } from './welcome';
import { TYPE_LABEL } from './main_screen';
import { ITEM_KINDS } from '../list';

const close = () => (store.dialog.value = null);

// "wrong", "bad_format" and other rejections of the password dialogs.
export function dialog_error(e: unknown, recovery = false): string {
  const code = String(e);
  if (code === 'wrong') return t(recovery ? 'recovery_wrong' : 'wrong_password');
  if (code === 'bad_format') return t('recovery_invalid_format');
  return command_error(code);
}

export function Dialogs() {
  const d = store.dialog.value;
  if (!d) return null;
  switch (d.kind) {
    case 'newItem':
      return <NewItem />;
    case 'deleteItem':
      return <Confirm title={t('delete_item_title')} text={t('delete_item_text', d.name || t('untitled'))} label={t('delete')} run={async () => {
        await api.delete_item(d.id);
        store.selected.value = null;
        await reload_list();
        show_toast(t('deleted'));
      }} />;
    case 'deletePasskey':
      return <Confirm title={t('pk_delete_title')} text={t('pk_delete_text', d.rpId)} label={t('delete')} run={async () => {
        await api.passkey_delete(d.id, d.credentialId);
        await reload_list();
        show_toast(t('deleted'));
      }} />;
    case 'folder':
      return <FolderDialog id={d.id} name={d.name} />;
    case 'deleteFolder':
      return <Confirm title={t('delete_folder_title')} text={t('delete_folder_text', d.name)} label={t('delete')} run={async () => {
        await api.folder_delete(d.id);
        if (store.filter.value === 'folder:' + d.id) store.filter.value = 'all';
        await reload_list();
      }} />;
    case 'removeDevice':
      return <Confirm title={t('eng_remove_title', d.name)} text={t('eng_remove_text')} label={t('remove')} run={async () => {
        await api.engine_remove_device(d.device);
        d.after?.();
      }} />;
    case 'move':
      return <MoveDialog ids={d.ids} />;
    case 'discard':
      return <Confirm title={t('discard_title')} text={t('discard_text')} label={t('discard')} run={async () => d.action?.()} />;
    case 'mustChange':
      return <ChangePassword forced />;
    case 'updateManual':
      return <UpdateManual manual={d.manual} />;
    case 'changePassword':
      return <ChangePassword />;
    case 'newKit':
      return <NewKit />;
    case 'exportCsv':
      return <ExportCsv />;
    case 'import':
      return <ImportDialog path={d.path} preview={d.preview} />;
    case 'openFile':
      return <OpenFile path={d.path} mode={d.mode} />;
    case 'openOther':
      return <OpenOther />;
    case 'join':
      return <JoinDialog folder={d.folder} />;
  }
  return null;
}

function Actions({ busy, label, disabled, danger }: { busy?: boolean; label: string; disabled?: boolean; danger?: boolean }) {
  return (
    <div class="actions">
      <button type="button" data-close onClick={close}>{t('cancel')}</button>
      <button type="submit" class={danger ? 'danger' : 'primary'} disabled={busy || disabled}>{label}</button>
    </div>
  );
}

function Confirm({ title, text, label, run }: { title: string; text: string; label: string; run: () => Promise<unknown> }) {
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    try {
      await run();
      close();
    } catch (err) {
      show_toast(String(err));
      setBusy(false);
    }
  };
  return (
    <Modal title={title} onClose={close}>
      <form onSubmit={submit}>
        <p>{text}</p>
        <Actions busy={busy} label={label} danger />
      </form>
    </Modal>
  );
}

function NewItem() {
  return (
    <Modal title={t('add_title')} onClose={close}>
      <div class="type-grid">
        {ITEM_KINDS.map((k) => (
          <button key={k} class="choice" onClick={() => (close(), (store.selected.value = null), (store.view.value = 'items'), (store.editing.value = { id: null, type: k }))}>
            {t(TYPE_LABEL[k])}
          </button>
        ))}
      </div>
      <div class="actions">
        <button type="button" data-close onClick={close}>{t('cancel')}</button>
      </div>
    </Modal>
  );
}

function FolderDialog({ id, name: initial }: { id: string | null; name: string }) {
  const [name, setName] = useState(initial ?? '');
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!name.trim()) return;
    try {
      await api.folder_save(id, name.trim());
      await reload_list();
      close();
    } catch (err) {
      show_toast(String(err));
    }
  };
  return (
    <Modal title={id ? t('rename') : t('new_folder')} onClose={close}>
      <form onSubmit={submit}>
        <TextField label={t('name')} value={name} onValue={setName} autoFocus />
        <Actions label={t('save')} disabled={!name.trim()} />
      </form>
    </Modal>
  );
}

function MoveDialog({ ids }: { ids: string[] }) {
  const first = store.items.value.find((i) => i.id === ids[0]);
  const [target, setTarget] = useState(first?.folderId ?? '');
  const submit = async (e: Event) => {
    e.preventDefault();
    try {
      await api.move_to_folder(ids, target || null);
      await reload_list();
      close();
    } catch (err) {
      show_toast(String(err));
    }
  };
  return (
    <Modal title={t('move_to_folder')} onClose={close}>
      <form onSubmit={submit}>
        <Select label={t('folder')} value={target} options={[['', t('no_folder')], ...store.folders.value.map((f) => [f.id, f.name] as [string, string])]} onChange={setTarget} />
        <Actions label={t('move_to_folder')} />
      </form>
    </Modal>
  );
}

// The forced change after a recovery-key unlock (no current password, cannot be
// dismissed) and the ordinary change from the settings.
function ChangePassword({ forced }: { forced?: boolean }) {
  const [old, setOld] = useState('');
  const [pw, setPw] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    const first = check_new_password(pw, confirm);
    if (first) return setError(t(first));
    setBusy(true);
    try {
      const bad = await refuse_new_password(pw, confirm);
      if (bad) return setError(t(bad));
      await api.change_password(forced ? null : old, pw);
      close();
      await reload_info();
      show_toast(t('change_pw_done'));
    } catch (err) {
      setError(dialog_error(err));
    } finally {
      setBusy(false);
    }
  };
  const clear = (set: (v: string) => void) => (v: string) => (set(v), setError(null));
  return (
    <Modal title={t('change_master_password')} onClose={forced ? () => {} : close} sticky={forced}>
      <form onSubmit={submit} noValidate>
        {forced ? <p>{t('must_change_text')}</p> : <p class="muted">{t('change_pw_info_desktop')}</p>}
        {!forced && <PasswordField label={t('current_password')} value={old} onValue={clear(setOld)} name="current" autoFocus />}
        <PasswordField label={t('new_password')} value={pw} onValue={clear(setPw)} name="new-password" hint={t('create_min_length')} />
        <PasswordField label={t('confirm_password')} value={confirm} onValue={clear(setConfirm)} name="confirm" />
        {error && <p class="msg error" role="alert">{error}</p>}
        {forced ? (
          <div class="actions">
            <button type="submit" class="primary" disabled={busy}>{t('change')}</button>
          </div>
        ) : (
          <Actions busy={busy} label={t('change')} disabled={!old} />
        )}
      </form>
    </Modal>
  );
}

function NewKit() {
  const [pw, setPw] = useState('');
  const [kit, setKit] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    try {
      setKit(String(await api.new_recovery_key(pw)));
      setPw('');
    } catch (err) {
      setError(dialog_error(err));
    }
  };
  // The vault takes the new key only now; closing before leaves the old one.
  const confirm = async () => {
    if (!kit) return;
    try {
      await api.confirm_recovery_key(kit);
      close();
      show_toast(t('new_kit_done'));
    } catch (err) {
      setError(dialog_error(err));
    }
  };
  return (
    <Modal title={t('kit_title')} onClose={close}>
      {kit ? (
        <>
          <KitView kit={kit} onNext={() => void confirm()} nextLabel={t('close')} />
          {error && <p class="msg error" role="alert">{error}</p>}
        </>
      ) : (
        <form onSubmit={submit} noValidate>
          <p class="warn">{t('new_kit_warning')}</p>
          <PasswordField label={t('master_password')} value={pw} onValue={(v) => (setPw(v), setError(null))} error={error} autoFocus />
          <Actions label={t('next')} disabled={!pw} />
        </form>
      )}
    </Modal>
  );
}

function ExportCsv() {
  const [pw, setPw] = useState('');
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    const path = await api.pick('save-csv', t('export_csv')).catch(() => null);
    if (!path) return;
    try {
      const n = Number(await api.export_csv(path, pw));
      close();
      show_toast(t('export_done_n', n), 6);
    } catch (err) {
      setError(dialog_error(err));
    }
  };
  return (
    <Modal title={t('export_csv')} onClose={close}>
      <form onSubmit={submit} noValidate>
        <p class="warn">{t('export_csv_warning')}</p>
        <PasswordField label={t('master_password')} value={pw} onValue={(v) => (setPw(v), setError(null))} error={error} autoFocus />
        <Actions label={t('export_button')} disabled={!pw} />
      </form>
    </Modal>
  );
}

function ImportDialog({ path, preview }: { path: string; preview: any }) {
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    try {
      const n = Number(await api.import_commit(path));
      await reload_list();
      close();
      show_toast(tn('import_done', n));
    } catch {
      show_toast(t('import_failed'));
      setBusy(false);
    }
  };
  return (
    <Modal title={t('import_csv')} onClose={close}>
      <form onSubmit={submit}>
        <ImportSummary preview={preview} />
        {importable(preview) ? (
          <Actions busy={busy} label={t('import_button')} />
        ) : (
          <div class="actions">
            <button type="button" data-close onClick={close}>{t('close')}</button>
          </div>
        )}
      </form>
    </Modal>
  );
}

// Password or recovery key, and merge or replace, for a vault file or a folder.
function Credentials({ title, text, modeLabels, run, fixedMode }: {
  title: string;
  text: string;
  modeLabels: [string, string];
  fixedMode?: string;
  run: (cred: Record<string, string>, mode: string) => Promise<void>;
}) {
  const [useKey, setUseKey] = useState(false);
  const [secret, setSecret] = useState('');
  const [mode, setMode] = useState(fixedMode ?? 'merge');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await run(useKey ? { recoveryKey: secret } : { password: secret }, mode);
    } catch (err) {
      setError(dialog_error(err, useKey));
      setBusy(false);
    }
  };
  return (
    <Modal title={title} onClose={close}>
      <form onSubmit={submit} noValidate>
        <p>{text}</p>
        {useKey ? (
          <TextField label={t('recovery_key')} value={secret} onValue={setSecret} hint={t('recovery_enter_hint')} autoFocus autocomplete="off" spellcheck={false} />
        ) : (
          <PasswordField label={t('restore_password')} value={secret} onValue={setSecret} autoFocus />
        )}
        <button type="button" class="link" onClick={() => (setUseKey(!useKey), setSecret(''))}>{useKey ? t('use_password') : t('restore_use_recovery')}</button>
        {!fixedMode && (
          <fieldset class="radios">
            <legend>{t('open')}</legend>
            {(['merge', 'replace'] as const).map((m, i) => (
              <label key={m}>
                <input type="radio" name="mode" value={m} checked={mode === m} onChange={() => setMode(m)} /> {modeLabels[i]}
              </label>
            ))}
          </fieldset>
        )}
        {mode === 'replace' && <p class="warn">{t('restore_replace_warning')}</p>}
        {error && <p class="msg error" role="alert">{error}</p>}
        <Actions busy={busy} label={t('open')} disabled={!secret} />
      </form>
    </Modal>
  );
}

function OpenFile({ path, mode }: { path: string; mode?: string }) {
  return (
    <Credentials
      title={t('open_vault_file')}
      text={t('open_vault_file_text')}
      modeLabels={[t('open_file_merge'), t('open_file_replace')]}
      fixedMode={mode}
      run={async (cred, m) => {
        const r: any = await api.open_vault_file({ path, ...cred, mode: m });
        close();
        if (r && typeof r === 'object' && 'merged' in r) show_toast(tn('import_done', Number(r.items) || 0));
        else show_toast(t('restore_done'));
        await route();
      }}
    />
  );
}

function OpenOther() {
  useEffect(() => {
    api.pick('vault', t('open_other_vault')).then(
      (path) => (store.dialog.value = path ? { kind: 'openFile', path, mode: 'replace' } : null),
      () => close(),
    );
  }, []);
  return null;
}

function JoinDialog({ folder }: { folder: string }) {
  return (
    <Credentials
      title={t('join_title')}
      text={`${t('join_text')} ${t('join_after')}`}
      modeLabels={[t('join_merge'), t('join_replace')]}
      run={async (cred, m) => {
        const r: any = await api.sync_join({ path: folder, ...cred, mode: m });
        close();
        await reload_list();
        show_toast(t('join_done', Number(r?.added) || 0));
      }}
    />
  );
}

function UpdateManual({ manual }: { manual: any }) {
  return (
    <Modal title={t('upd_manual_title')} onClose={close} wide>
      <p>{t('upd_manual_text')}</p>
      <pre class="command mono" data-selectable>{manual?.command}</pre>
      <p class="path" data-selectable>{manual?.path}</p>
      <div class="actions">
        <button type="button" onClick={() => void copy_text(String(manual?.command ?? ''), false)}>{t('copy')}</button>
        <button type="button" onClick={() => void api.update_reveal().catch((e) => show_toast(String(e)))}>{t('upd_open_folder')}</button>
        <button type="button" class="primary" data-close onClick={close}>{t('close')}</button>
      </div>
    </Modal>
  );
}

