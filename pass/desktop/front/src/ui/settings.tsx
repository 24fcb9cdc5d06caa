// Settings: general, security, sync (engine panel and other ways), browser,
// data (import, open, exports) and about.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../bridge';
import { LANGUAGES, format_relative, t, tn } from '../i18n';
import { store } from '../store';
import { apply_language, platform_name, reload_info, reload_sync, show_toast } from '../app';
import { Select, Switch, TextField, today } from './common';
import { EnginePanel } from './engine';
import { UpdateChip } from './update';
import { read_preview } from './welcome';
import { EXTENSION_PAGE, open_outside } from '../links';

const SECTIONS = [
  ['general', 'set_general'],
  ['security', 'set_security'],
  ['sync', 'set_sync'],
  ['browser', 'set_browser'],
  ['data', 'set_import_export'],
  ['about', 'set_about'],
] as const;

export async function patch_settings(patch: Record<string, unknown>): Promise<boolean> {
  try {
    await api.settings_set(patch);
    await reload_info();
    return true;
  } catch (e) {
    show_toast(String(e));
    return false;
  }
}

// 1, 5, 15, 60 and the current value, sorted; never 0.
// 0 (never, as remembering this computer may set it) is offered only when set.
export function autolock_choices(current: number): number[] {
  const set = new Set([1, 5, 15, 60]);
  if (current >= 0) set.add(current);
  return [...set].sort((a, b) => (a === 0 ? 1 : b === 0 ? -1 : a - b));
}
export const CLIPBOARD_CHOICES = [10, 20, 30, 45, 60, 90, 120, 0];

export function Settings() {
  const section = store.settingsSection.value;
  return (
    <section class="settings" aria-labelledby="settings-title">
      <h1 id="settings-title" class="sr-only">{t('tab_settings')}</h1>
      <div class="tabs" role="tablist" aria-label={t('tab_settings')}>
        {SECTIONS.map(([id, key]) => (
          <button role="tab" id={'tab-' + id} aria-selected={section === id} aria-controls="settings-panel" class={section === id ? 'active' : ''} key={id} onClick={() => (store.settingsSection.value = id)}>
            {t(key)}
          </button>
        ))}
      </div>
      <div id="settings-panel" role="tabpanel" aria-labelledby={'tab-' + section} class="settings-panel">
        {section === 'general' && <General />}
        {section === 'security' && <Security />}
        {section === 'sync' && <SyncSection />}
        {section === 'browser' && <BrowserSection />}
        {section === 'data' && <DataSection />}
        {section === 'about' && <About />}
      </div>
    </section>
  );
}

function General() {
  const s = store.info.value?.settings ?? {};
  const [name, setName] = useState(s.deviceName ?? '');
  return (
    <div>
      <p class="muted">{t('set_general_desc')}</p>
      <Select label={t('set_theme')} value={s.theme ?? 'system'} options={[['system', t('theme_system')], ['light', t('theme_light')], ['dark', t('theme_dark')]]} onChange={(v) => void patch_settings({ theme: v })} />
      <Select
        label={t('set_language')}
        value={s.language ?? 'system'}
        options={[['system', t('lang_system')], ...LANGUAGES.map((l) => [l.code, l.name] as [string, string])]}
        onChange={async (v) => {
          if (await patch_settings({ language: v })) await apply_language(store.info.value);
        }}
      />
      <TextField label={t('device_name')} value={name} onValue={setName} hint={t('device_name_text')} onBlur={() => name.trim() && name !== s.deviceName && void patch_settings({ deviceName: name.trim() })} />
      <Switch label={t('autostart')} text={t('autostart_text')} checked={!!s.autostart} onChange={(v) => void patch_settings({ autostart: v })} />
      <Switch label={t('keep_in_tray')} text={store.info.value?.tray === false ? t('tray_missing') : t('keep_in_tray_text')} checked={!!s.keepInTray} onChange={(v) => void patch_settings({ keepInTray: v })} />
    </div>
  );
}

function Security() {
  const info = store.info.value ?? {};
  const s = info.settings ?? {};
  const remember = async () => {
    const on = !info.remembered;
    try {
      await api.remember_set(on);
      const after = await reload_info();
      if (on && !after?.remembered) show_toast(t('remember_failed'));
    } catch {
      if (on) show_toast(t('remember_failed'));
    }
  };
  return (
    <div>
      <p class="muted">{t('security_desc')}</p>
      {info.keystore ? (
        <Switch label={t('remember_device')} text={info.remembered ? t('remember_set_text', platform_name(info.os)) : t('remember_off_hint')} checked={!!info.remembered} onChange={() => void remember()} />
      ) : (
        <p class="muted">{t('remember_unavailable')}</p>
      )}
      <h2>{t('set_autolock')}</h2>
      <Select label={t('autolock_text_2')} value={String(s.autolockMin ?? 5)} options={autolock_choices(Number(s.autolockMin ?? 5)).map((m) => [String(m), m === 0 ? t('clipboard_never') : tn('minutes', m)])} onChange={(v) => void patch_settings({ autolockMin: Number(v) })} />
      <Switch label={t('lock_session_text')} checked={!!s.lockOnSessionLock} onChange={(v) => void patch_settings({ lockOnSessionLock: v })} />
      <h2>{t('set_clipboard')}</h2>
      <Select label={t('clipboard_text')} value={String(s.clipboardSecs ?? 30)} options={CLIPBOARD_CHOICES.map((c) => [String(c), c === 0 ? t('clipboard_never') : tn('seconds', c)])} onChange={(v) => void patch_settings({ clipboardSecs: Number(v) })} />
      <h2>{t('master_password')}</h2>
      <p class="muted">{t('change_pw_info_desktop')}</p>
      <button onClick={() => (store.dialog.value = { kind: 'changePassword' })}>{t('change_master_password')}</button>
      <h2>{t('set_new_kit')}</h2>
      <p class="muted">{t('set_new_kit_text')}</p>
      <button onClick={() => (store.dialog.value = { kind: 'newKit' })}>{t('set_new_kit')}</button>
    </div>
  );
}

const FOLDER_PROBLEMS: Record<string, string> = {
  newerVersion: 'sync_newer',
  damaged: 'sync_damaged',
  unreachable: 'sync_unreachable',
  differentVault: 'sync_different',
};

// A folder problem arrives as a JSON text in the rejection, or as a plain code.
export function folder_problem_key(err: unknown): string | null {
  const text = String(err);
  if (text === 'not_a_folder') return 'sync_unreachable';
  try {
    const p = JSON.parse(text);
    if (p && typeof p === 'object') return FOLDER_PROBLEMS[p.kind] ?? null;
  } catch {
    // not JSON
  }
  return null;
}

function SyncSection() {
  useEffect(() => void reload_sync(), []);
  const sync = store.sync.value;
  const [error, setError] = useState<string | null>(null);
  const choose = async () => {
    setError(null);
    const folder = await api.pick('folder', t('sync_choose')).catch(() => null);
    if (!folder) return;
    try {
      const r: any = await api.sync_set_folder(folder);
      if (r?.join) store.dialog.value = { kind: 'join', folder };
    } catch (e) {
      const key = folder_problem_key(e);
      setError(key ? t(key) : String(e));
    }
    await reload_sync();
    await reload_info();
  };
  const run = (fn: () => Promise<unknown>) => async () => {
    try {
      await fn();
    } catch (e) {
      show_toast(String(e));
    }
    await reload_sync();
  };
  const s = store.info.value?.settings ?? {};
  return (
    <div>
      <EnginePanel />
      <section aria-labelledby="other-ways">
        <h2 id="other-ways">{t('eng_other_ways')}</h2>
        <p class="muted">{t('sync_desc_3')} {t('sync_works_with')}</p>
        <SyncStatusPanel sync={sync} />
        {error && <p class="msg error" role="alert">{error}</p>}
        <div class="actions wrap">
          <button onClick={() => void choose()}>{t('sync_choose')}</button>
          {sync?.folder && (
            <>
              <button onClick={run(() => api.sync_now())}>{t('sync_now')}</button>
              <button onClick={run(() => api.sync_stop())}>{t('sync_stop')}</button>
            </>
          )}
        </div>
        {sync?.folder && (
          <>
            <Switch label={t('sync_watch')} text={t('sync_watch_text')} checked={!!s.syncWatch} onChange={(v) => void patch_settings({ syncWatch: v })} />
            <div class="panel">
              <p>{t('sync_overwrite_text')}</p>
              <button class="danger" onClick={run(async () => (await api.sync_overwrite_folder(), await api.sync_now()))}>{t('sync_overwrite')}</button>
            </div>
            {sync.last && <LastRound last={sync.last} />}
          </>
        )}
      </section>
    </div>
  );
}

export function SyncStatusPanel({ sync }: { sync: any }) {
  if (!sync?.folder)
    return (
      <div class="panel">
        <h3>{t('sync_off_title')}</h3>
        <p>{t('sync_off_text')}</p>
      </div>
    );
  const state = sync.state;
  const problem = sync.problem?.kind ? t(FOLDER_PROBLEMS[sync.problem.kind] ?? 'sync_problem_short') : null;
  return (
    <div class={`panel sync-${state}`}>
      <p class="path" data-selectable>{sync.folder}</p>
      {state === 'error' ? (
        <p class="msg error">{problem ?? t('sync_problem_short')}</p>
      ) : state === 'warn' ? (
        <>
          <h3>{t('sync_rollback_title')}</h3>
          <p>{t('sync_rollback_text')}</p>
        </>
      ) : state === 'busy' ? (
        <p>{t('sync_busy')}</p>
      ) : state === 'ok' || sync.lastOk ? (
        <>
          <h3>{t('sync_ok_title')}</h3>
          <p>{t('sync_ok_text', sync.lastOk ? format_relative(Number(sync.lastOk)) : '—', store.items.value.length, (sync.devices ?? []).length)}</p>
        </>
      ) : (
        <h3>{t('sync_waiting_title')}</h3>
      )}
    </div>
  );
}

function LastRound({ last }: { last: any }) {
  const lines: string[] = [];
  if (last.changedLocal) lines.push(t('sync_got_changes'));
  if (last.wroteMain) lines.push(t('sync_merged_copy'));
  if ((last.conflictCopies ?? []).length) lines.push(tn('sync_conflicts', last.conflictCopies.length) + ' · ' + t('sync_conflicts_text'));
  if (last.rollback) lines.push(t('sync_rollback_text'));
  if (last.headerChanged) lines.push(t('sync_header_changed'));
  for (const f of last.ignoredFiles ?? []) lines.push(`${t('sync_ignored_file')}: ${f}`);
  if (!lines.length) lines.push(t('sync_nothing_new'));
  return (
    <div class="panel">
      <h3>{t('sync_last_round')}</h3>
      <ul class="plain">{lines.map((l, i) => <li key={i}>{l}</li>)}</ul>
    </div>
  );
}

function BrowserSection() {
  const [r, setR] = useState<any>(null);
  const s = store.info.value?.settings ?? {};
  const read = () => api.browser_pairings().then(setR, () => {});
  useEffect(() => void read(), []);
  const pairings: any[] = r?.pairings ?? (Array.isArray(r) ? r : []);
  const hosts: any[] = r?.hosts ?? [];
  return (
    <div>
      <p class="muted">{t('browser_desc')}</p>
      <Switch label={t('browser_integration')} text={t('browser_integration_text')} checked={!!s.browserIntegration} onChange={async (v) => (await patch_settings({ browserIntegration: v }), void read())} />
      <h2>{t('browser_hosts')}</h2>
      {hosts.length === 0 ? (
        <p class="muted">{t('browser_none_found')}</p>
      ) : (
        <ul class="plain">{hosts.map((h, i) => <li key={i}>{h.browser ?? h.name} {h.registered || h.ok ? '✓' : ''}</li>)}</ul>
      )}
      <h2>{t('browser_paired')}</h2>
      {pairings.length === 0 ? (
        <p class="muted">{t('browser_none_paired')}</p>
      ) : (
        <ul class="plain">
          {pairings.map((p) => (
            <li key={p.id}>
              <span class="row-text">
                <span class="row-name">{p.name} · {p.browser}</span>
                {p.lastUsed ? <span class="row-sub">{t('browser_last_used', format_relative(Number(p.lastUsed)))}</span> : null}
              </span>
              <button class="icon-btn danger" onClick={async () => (await api.browser_remove(p.id).catch((e) => show_toast(String(e))), void read())}>{t('remove')}</button>
            </li>
          ))}
        </ul>
      )}
      <div class="panel">
        <h3>{t('browser_install_title')}</h3>
        <p>{t('browser_install_text')}</p>
        <button onClick={() => open_outside(EXTENSION_PAGE)}>{t('browser_get_extension')}</button>
      </div>
    </div>
  );
}

function DataSection() {
  const importCsv = async () => {
    const path = await api.pick('csv', t('import_csv')).catch(() => null);
    if (!path) return;
    store.dialog.value = { kind: 'import', path, preview: await read_preview(path) };
  };
  const openFile = async () => {
    const path = await api.pick('vault', t('open_vault_file')).catch(() => null);
    if (path) store.dialog.value = { kind: 'openFile', path };
  };
  const backup = async (legacy: boolean) => {
    const name = legacy ? `ZuPass-android-1.0-${today()}.zupass` : `ZuPass-backup-${today()}.zupass`;
    const path = await api.pick('save-vault', legacy ? t('backup_legacy') : t('backup_export'), name).catch(() => null);
    if (!path) return;
    try {
      await api.export_backup(path, legacy);
      show_toast(t('backup_done'));
    } catch (e) {
      show_toast(`${t('backup_failed')}: ${String(e)}`);
    }
  };
  return (
    <div>
      <p class="muted">{t('data_desc')}</p>
      <div class="panel">
        <h3>{t('import_csv')}</h3>
        <p>{t('import_csv_text_desktop')}</p>
        <button onClick={() => void importCsv()}>{t('choose_file')}</button>
      </div>
      <div class="panel">
        <h3>{t('open_vault_file')}</h3>
        <p>{t('open_other_text')}</p>
        <button onClick={() => void openFile()}>{t('choose_file')}</button>
      </div>
      <div class="panel">
        <h3>{t('backup_export')}</h3>
        <p>{t('backup_export_text_desktop')}</p>
        <button onClick={() => void backup(false)}>{t('export_button')}</button>
      </div>
      <div class="panel">
        <h3>{t('backup_legacy')}</h3>
        <p>{t('backup_legacy_text')}</p>
        <button onClick={() => void backup(true)}>{t('export_button')}</button>
      </div>
      <div class="panel">
        <h3>{t('export_csv')}</h3>
        <p>{t('export_csv_text')}</p>
        <button onClick={() => (store.dialog.value = { kind: 'exportCsv' })}>{t('export_button')}</button>
      </div>
    </div>
  );
}

function About() {
  const info = store.info.value ?? {};
  return (
    <div>
      <h2 class="serif">{t('about_version', info.version ?? '')}</h2>
      <UpdateChip />
      <Switch label={t('upd_auto')} text={t('upd_auto_text')} checked={!!info.settings?.autoUpdate} onChange={(v) => void patch_settings({ autoUpdate: v })} />
      <h3>{t('about_data')}</h3>
      <p class="path" data-selectable>{info.dataDir}</p>
      <h3>{t('about_crypto')}</h3>
      <p>{t('crypto_desktop')}</p>
      <h3>{t('about_net_desktop')}</h3>
      <p>{t('about_net_desktop_text_2')}</p>
    </div>
  );
}
