// The welcome flow for a computer without a vault: create, open a vault file,
// join the phone's sync folder, pair with the phone, import a CSV.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api } from '../bridge';
import { t, tn } from '../i18n';
import { store } from '../store';
import { copy_text, hold_routing, reload_info, route, show_toast } from '../app';
import { PasswordField, Switch, TextField, today } from './common';
import { PairingDialog } from './engine';
import { poll_every } from '../poll';

type Step = 'choose' | 'create' | 'kit' | 'open' | 'waitvault' | 'import';

export function join_path(folder: string): string {
  const trimmed = folder.replace(/[\\/]+$/, '');
  const sep = folder.includes('\\') && !folder.includes('/') ? '\\' : '/';
  return `${trimmed}${sep}zupass-vault.zupass`;
}

function Choice({ title, text, onClick, primary }: { title: string; text: string; onClick: () => void; primary?: boolean }) {
  return (
    <li>
      <button class={primary ? 'choice primary' : 'choice'} onClick={onClick}>
        <strong>{title}</strong>
        <span>{text}</span>
      </button>
    </li>
  );
}

export function Welcome() {
  const [step, setStep] = useState<Step>('choose');
  const [engine, setEngine] = useState<any>(null);
  const [pairing, setPairing] = useState(false);
  const [fromImport, setFromImport] = useState(false);
  const [kit, setKit] = useState('');
  const [openPath, setOpenPath] = useState<string | null>(null);
  const [joinFolder, setJoinFolder] = useState<string | null>(null);

  useEffect(() => {
    if (step !== 'choose' || pairing) return;
    let live = true;
    const stop = poll_every(() => api.engine_state().then((s) => live && setEngine(s), () => {}), 4000);
    return () => {
      live = false;
      stop();
    };
  }, [step, pairing]);

  // From creating a vault to the end of the flow, routing waits for the flow.
  const holding = step === 'create' || step === 'kit' || step === 'import';
  useEffect(() => {
    hold_routing(holding);
    return () => hold_routing(false);
  }, [holding]);
  const finish = () => (hold_routing(false), void route());

  if (step === 'create')
    return <CreateStep onBack={() => setStep('choose')} onDone={(key) => (setKit(key), setStep('kit'))} />;
  if (step === 'kit')
    return <KitStep kit={kit} onNext={() => (fromImport ? setStep('import') : finish())} />;
  if (step === 'open')
    return <OpenStep path={openPath} folder={joinFolder} onBack={() => setStep('choose')} onDone={finish} />;
  if (step === 'waitvault')
    return <WaitVault onBack={() => setStep('choose')} onFound={(folder) => (setJoinFolder(folder), setOpenPath(null), setStep('open'))} />;
  if (step === 'import') return <ImportStep onDone={finish} />;

  const running = engine?.running === true;
  const hasDevices = running && engine?.paired && engine?.vaultInFolder;
  const pickPhone = async () => {
    const folder = await api.pick('folder', t('sync_choose')).catch(() => null);
    if (!folder) return;
    setJoinFolder(folder);
    setOpenPath(join_path(folder));
    setStep('open');
  };
  const pickFile = async () => {
    const path = await api.pick('vault', t('open_vault_file')).catch(() => null);
    if (!path) return;
    setJoinFolder(null);
    setOpenPath(path);
    setStep('open');
  };
  return (
    <main class="welcome" aria-labelledby="welcome-title">
      <header>
        <h1 id="welcome-title" class="serif">{t('welcome_title')}</h1>
        <p class="lead">{t('welcome_lead')}</p>
      </header>
      <ul class="choices">
        <Choice primary title={t('welcome_create')} text={t('welcome_create_text')} onClick={() => setStep('create')} />
        {hasDevices && (
          <Choice title={t('welcome_devices')} text={t('welcome_devices_text')} onClick={() => (setJoinFolder(engine.folder), setOpenPath(null), setStep('open'))} />
        )}
        {running && !hasDevices && (
          <Choice title={t('eng_phone')} text={t('welcome_pair_text')} onClick={() => setPairing(true)} />
        )}
        <Choice title={t('welcome_phone')} text={t('welcome_phone_text')} onClick={pickPhone} />
        <Choice title={t('welcome_open_file')} text={t('welcome_open_file_text')} onClick={pickFile} />
        <Choice title={t('welcome_import')} text={t('welcome_import_text')} onClick={() => (setFromImport(true), setStep('create'))} />
      </ul>
      <section class="features">
        <div>
          <h2>{t('welcome_same_title')}</h2>
          <p>{t('welcome_same_text')}</p>
        </div>
        <div>
          <h2>{t('welcome_sync_title')}</h2>
          <p>{t('welcome_sync_text')}</p>
        </div>
        <div>
          <h2>{t('welcome_browser_title')}</h2>
          <p>{t('welcome_browser_text')}</p>
        </div>
      </section>
      {pairing && (
        <PairingDialog
          mode="phone"
          onClose={() => setPairing(false)}
          onPaired={() => (setPairing(false), setStep('waitvault'))}
        />
      )}
    </main>
  );
}

// Checks that come before any command: length, then the confirmation.
export function check_new_password(pw: string, confirm: string): string | null {
  if (pw.length < 10) return 'create_min_length';
  if (pw !== confirm) return 'passwords_dont_match';
  return null;
}

// The rule for every new master password, at creation and at a change: long
// enough, confirmed, and not too easy to guess. The text key of the refusal.
export async function refuse_new_password(pw: string, confirm: string): Promise<string | null> {
  const bad = check_new_password(pw, confirm);
  if (bad) return bad;
  const s: any = await api.password_strength(pw);
  return (s?.score ?? 0) < 2 ? 'create_too_weak' : null;
}

function CreateStep({ onBack, onDone }: { onBack: () => void; onDone: (key: string) => void }) {
  const [pw, setPw] = useState('');
  const [confirm, setConfirm] = useState('');
  const [remember, setRemember] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const keystore = store.info.value?.keystore === true;
  const submit = async (e: Event) => {
    e.preventDefault();
    const first = check_new_password(pw, confirm);
    if (first) return setError(t(first));
    setBusy(true);
    try {
      const bad = await refuse_new_password(pw, confirm);
      if (bad) return setError(t(bad));
      const key = await api.create_vault(pw, keystore ? remember : null);
      setPw('');
      setConfirm('');
      await reload_info();
      onDone(String(key));
    } catch (err) {
      setError(`${t('create_failed')}: ${String(err)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <main class="narrow" aria-labelledby="create-title">
      <form onSubmit={submit} noValidate>
        <h1 id="create-title">{t('create_title')}</h1>
        <p>{t('create_text')}</p>
        <PasswordField label={t('master_password')} value={pw} onValue={(v) => (setPw(v), setError(null))} hint={t('create_tip')} autoFocus name="password" />
        <PasswordField label={t('confirm_password')} value={confirm} onValue={(v) => (setConfirm(v), setError(null))} name="confirm" />
        {keystore && <Switch label={t('remember_device')} checked={remember} onChange={setRemember} />}
        {error && <p class="msg error" role="alert">{error}</p>}
        <div class="actions">
          <button type="button" onClick={onBack}>{t('back')}</button>
          <button type="submit" class="primary" disabled={busy}>{busy ? t('create_busy') : t('create_button')}</button>
        </div>
      </form>
    </main>
  );
}

export function KitView({ kit, onNext, nextLabel }: { kit: string; onNext: () => void; nextLabel?: string }) {
  const [confirmed, setConfirmed] = useState(false);
  // The kit replaces the step that had the focus (the password field): the
  // focus moves to its first control, or it would fall to the page and keys
  // such as Escape and Tab would no longer reach the dialog.
  const first = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => first.current?.focus(), []);
  return (
    <div class="kit">
      <p>{t('kit_text')}</p>
      <code class="recovery" data-selectable aria-label={t('recovery_key')}>{kit}</code>
      <div class="print-kit" aria-hidden="true">
        <h1>{t('kit_title')}</h1>
        <p>{t('app_name')} · {today()}</p>
        {/* The key comes from the stylesheet: on the screen it is there once. */}
        <p><code data-key={kit} /></p>
        <p>{t('kit_text')}</p>
        <p>{t('kit_warning')}</p>
      </div>
      <p class="warn">{t('kit_warning')}</p>
      <div class="actions">
        <button type="button" ref={first} onClick={() => void copy_text(kit, true)}>{t('copy')}</button>
        <button type="button" onClick={() => window.print()}>{t('print')}</button>
      </div>
      <Switch label={t('kit_confirm')} checked={confirmed} onChange={setConfirmed} />
      <div class="actions">
        <button type="button" class="primary" disabled={!confirmed} onClick={onNext}>{nextLabel ?? t('next')}</button>
      </div>
    </div>
  );
}

function KitStep({ kit, onNext }: { kit: string; onNext: () => void }) {
  return (
    <main class="narrow" aria-labelledby="kit-title">
      <h1 id="kit-title">{t('kit_title')}</h1>
      <KitView kit={kit} onNext={onNext} />
    </main>
  );
}

const OPEN_ERRORS: Record<string, string> = {
  bad_format: 'recovery_invalid_format',
  newer_version: 'newer_version',
  no_vault: 'folder_no_vault',
};

function OpenStep({ path, folder, onBack, onDone }: { path: string | null; folder: string | null; onBack: () => void; onDone: () => void }) {
  const [useKey, setUseKey] = useState(false);
  const [secret, setSecret] = useState('');
  const [remember, setRemember] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const keystore = store.info.value?.keystore === true;
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    const cred = useKey ? { recoveryKey: secret } : { password: secret };
    try {
      if (folder) await api.sync_join({ path: folder, ...cred, mode: 'replace' });
      else await api.open_vault_file({ path, ...cred });
      if (keystore && !remember) await api.remember_set(false).catch(() => {});
      onDone();
    } catch (err) {
      const code = String(err);
      if (code === 'wrong') setError(t(useKey ? 'recovery_wrong' : 'wrong_password'));
      else setError(t(OPEN_ERRORS[code] ?? 'restore_not_backup'));
    } finally {
      setBusy(false);
    }
  };
  return (
    <main class="narrow" aria-labelledby="open-title">
      <form onSubmit={submit} noValidate>
        <h1 id="open-title">{folder ? t('join_title') : t('open_vault_file')}</h1>
        <p>{folder ? t('join_text') : t('open_vault_file_text')}</p>
        {(folder ?? path) && <p class="path" data-selectable>{folder ?? path}</p>}
        {useKey ? (
          <TextField label={t('recovery_key')} value={secret} onValue={setSecret} hint={t('recovery_enter_hint')} autoFocus name="recovery" autocomplete="off" spellcheck={false} />
        ) : (
          <PasswordField label={folder ? t('join_password') : t('restore_password')} value={secret} onValue={setSecret} autoFocus name="password" />
        )}
        <button type="button" class="link" onClick={() => (setUseKey(!useKey), setSecret(''), setError(null))}>
          {useKey ? t('use_password') : t('restore_use_recovery')}
        </button>
        {keystore && <Switch label={t('remember_device')} checked={remember} onChange={setRemember} />}
        {error && <p class="msg error" role="alert">{error}</p>}
        <div class="actions">
          <button type="button" onClick={onBack}>{t('back')}</button>
          <button type="submit" class="primary" disabled={busy || !secret}>{t('open')}</button>
        </div>
      </form>
    </main>
  );
}

function WaitVault({ onBack, onFound }: { onBack: () => void; onFound: (folder: string) => void }) {
  const [stopped, setStopped] = useState(false);
  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    (async () => {
      const used: any = await api.engine_use().catch(() => null);
      const state: any = await api.engine_state().catch(() => null);
      if (!live) return;
      if (!used?.path && !state?.folder) return setStopped(true);
      stop = poll_every(async () => {
        const s: any = await api.engine_state().catch(() => null);
        if (live && s?.vaultInFolder && s?.folder) {
          stop?.();
          live = false;
          onFound(s.folder);
        }
      }, 1500);
    })();
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return (
    <main class="narrow" aria-labelledby="wait-title">
      <h1 id="wait-title">{t('welcome_wait_vault')}</h1>
      <p>{stopped ? t('eng_failed') : t('welcome_wait_vault_text')}</p>
      {!stopped && <span class="spinner" role="status" aria-label={t('welcome_wait_vault')} />}
      <div class="actions">
        <button type="button" onClick={onBack}>{t('back')}</button>
      </div>
    </main>
  );
}

export function ImportStep({ onDone }: { onDone: () => void }) {
  const [preview, setPreview] = useState<any>(null);
  const [path, setPath] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const choose = async () => {
    setError(null);
    const p = await api.pick('csv', t('import_csv')).catch(() => null);
    if (!p) return;
    setPreview(await read_preview(p));
    setPath(p);
  };
  const commit = async () => {
    try {
      const n = Number(await api.import_commit(path!));
      show_toast(tn('import_done', n));
      onDone();
    } catch {
      setError(t('import_failed'));
    }
  };
  return (
    <main class="narrow" aria-labelledby="import-title">
      <h1 id="import-title">{t('import_csv')}</h1>
      <p>{t('import_help')}</p>
      {preview && <ImportSummary preview={preview} />}
      {error && <p class="msg error" role="alert">{error}</p>}
      <div class="actions">
        <button type="button" onClick={onDone}>{t('skip')}</button>
        <button type="button" onClick={choose}>{t('choose_file')}</button>
        {importable(preview) && <button type="button" class="primary" onClick={commit}>{t('import_button')}</button>}
      </div>
    </main>
  );
}

// The preview of a file, or for a file refused as it was read, a preview
// that only carries the reason.
export async function read_preview(path: string): Promise<any> {
  try {
    return await api.import_preview(path);
  } catch (e) {
    return { count: 0, problem: { reason: String(e) } };
  }
}

// A preview with nothing to import says why, and nothing is offered.
export const importable = (preview: any) => Number(preview?.count) > 0 && !preview?.problem;

function import_problem_text(problem: any): string {
  switch (problem?.reason) {
    case 'empty':
      return t('import_empty');
    case 'not_text':
      return t('import_not_text');
    case 'unclosed_quote':
      return t('import_unclosed_quote', Number(problem.line) || 0);
    case 'no_columns':
      return t('import_no_columns');
    case 'no_rows':
      return t('import_no_rows');
    case 'no_items':
      return t('import_nothing');
  }
  return problem ? t('import_failed') : t('import_nothing');
}

export function ImportSummary({ preview }: { preview: any }) {
  if (!importable(preview)) return <p class="msg error" role="alert">{import_problem_text(preview?.problem)}</p>;
  return (
    <div class="import-summary">
      <p>{t('import_detected', preview.source)}</p>
      <ul>
        <li>{tn('import_count', Number(preview.count) || 0)}</li>
        <li>{tn('import_folders', Number(preview.folders) || 0)}</li>
        {Number(preview.skipped) > 0 && <li>{tn('import_skipped', Number(preview.skipped))}</li>}
      </ul>
      {Number(preview.already) > 0 && <p class="warn">{t('import_already', Number(preview.already), Number(preview.count))}</p>}
      <p class="warn">{t('import_delete_csv')}</p>
    </div>
  );
}
