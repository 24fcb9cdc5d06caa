// The sync engine's panel (state, devices, updates) and the pairing dialog.
// The QR code is shown as an image made from the SVG text, never as markup.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../bridge';
import { format_relative, t } from '../i18n';
import { store } from '../store';
import { reload_info, reload_sync, show_toast } from '../app';
import { Modal, TextField } from './common';
import { ENGINE_DOWNLOAD_PAGE, open_outside } from '../links';
import { poll_every } from '../poll';

export function qr_image_src(svg: string): string {
  const bytes = new TextEncoder().encode(svg);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return 'data:image/svg+xml;base64,' + btoa(bin);
}

// "1234 5678" for an eight-digit code: the first four digits, a space, the rest.
export function group_code(code: string): string {
  return code.length > 4 ? `${code.slice(0, 4)} ${code.slice(4)}` : code;
}

export function code_digits(typed: string): string {
  return typed.replace(/\D/g, '');
}

export function sort_devices(devices: any[]): any[] {
  return [...devices].sort((a, b) => (a.this === b.this ? String(a.name ?? '').localeCompare(String(b.name ?? '')) : a.this ? -1 : 1));
}

export function EnginePanel() {
  const [s, setS] = useState<any>(undefined);
  const [pair, setPair] = useState<'phone' | 'computer' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const read = () => api.engine_state().then((r) => setS(r), () => {});
  useEffect(() => poll_every(read, 4000), []);
  const install = async () => {
    setError(null);
    try {
      setS(await api.engine_install());
    } catch (e) {
      setError(t(String(e) === 'no_bundle' ? 'eng_missing_download' : 'eng_failed'));
    }
  };
  const use = async () => {
    try {
      const r: any = await api.engine_use();
      if (r?.join) store.dialog.value = { kind: 'join', folder: r.path };
    } catch (e) {
      show_toast(String(e));
    }
    await reload_sync();
    await reload_info();
    await read();
  };
  const update = async () => {
    try {
      await api.engine_update_install();
    } catch (e) {
      if (String(e) !== 'update_manual') show_toast(String(e));
    }
  };
  if (s === undefined) return <p class="muted">{t('eng_checking')}</p>;
  const update_ready = s?.update?.state === 'ready';
  return (
    <section class="engine" aria-labelledby="eng-title">
      <h2 id="eng-title">{t('eng_title')}</h2>
      <p class="muted">{t('eng_desc')}</p>
      {error && <p class="msg error" role="alert">{error}</p>}
      {!s?.running && !s?.installed && (
        <div class="panel">
          <h3>{t('eng_missing_title')}</h3>
          <p>{t('eng_missing_text')}</p>
          {s?.bundle ? (
            <button class="primary" onClick={() => void install()}>{t('eng_install')}</button>
          ) : (
            <button onClick={() => open_outside(ENGINE_DOWNLOAD_PAGE)}>{t('eng_download')}</button>
          )}
        </div>
      )}
      {!s?.running && s?.installed && (
        <div class="panel">
          <p>{t('eng_offline')}</p>
          <button onClick={() => void install()}>{t('eng_retry')}</button>
        </div>
      )}
      {s?.running && (
        <>
          {!s.using && (
            <div class="panel">
              <p>{store.info.value?.settings?.syncFolder ? t('eng_use_other_text') : t('eng_use_text')}</p>
              <button class="primary" onClick={() => void use()}>{t('eng_use_btn')}</button>
            </div>
          )}
          <h3>{t('sync_devices')}</h3>
          {(s.devices ?? []).length <= 1 && <p class="muted">{t('eng_none')}</p>}
          <ul class="plain devices">
            {sort_devices(s.devices ?? []).map((d) => (
              <li key={d.id}>
                <span class="row-text">
                  <span class="row-name">{d.name}{d.this && ` · ${t('this_device')}`}</span>
                  <span class="row-sub">
                    {d.platform}
                    {' · '}
                    {d.online ? t('eng_online') : d.lastSeen ? t('eng_seen', format_relative(Number(d.lastSeen))) : t('eng_offline')}
                  </span>
                </span>
                {!d.this && (
                  <button class="icon-btn danger" onClick={() => (store.dialog.value = { kind: 'removeDevice', device: d.id, name: d.name, after: read })}>{t('remove')}</button>
                )}
              </li>
            ))}
          </ul>
          {s.update && s.update.state === 'available' && <button onClick={() => void update()}>{t('eng_update')}</button>}
          {s.updateRemote && <p class="muted">{t('eng_update_remote')}</p>}
          {update_ready && s.update?.needs_admin && <p class="muted">{t('upd_manual_text')}</p>}
          <div class="actions">
            <button onClick={() => setPair('phone')}>{t('eng_phone')}</button>
            <button onClick={() => setPair('computer')}>{t('eng_computer')}</button>
          </div>
        </>
      )}
      {pair && <PairingDialog mode={pair} onClose={() => setPair(null)} onPaired={() => (setPair(null), void read())} />}
    </section>
  );
}

const JOIN_ERRORS: Record<string, string> = { already_in_group: 'pair_err_grouped', not_running: 'pair_err_generic' };

export function PairingDialog({ mode, onClose, onPaired }: { mode: 'phone' | 'computer'; onClose: () => void; onPaired: (name: string) => void }) {
  const [sub, setSub] = useState<'show' | 'enter'>('show');
  const [start, setStart] = useState<any>(null);
  const [left, setLeft] = useState(0);
  const [paired, setPaired] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [typed, setTyped] = useState('');
  const [joining, setJoining] = useState(false);
  const done = useRef(false);
  const showing = mode === 'phone' || sub === 'show';

  const finish = (name: string) => {
    done.current = true;
    setPaired(name);
    setTimeout(() => onPaired(name), 1200);
  };
  const begin = async (fresh: boolean) => {
    setError(null);
    try {
      const r: any = await api.engine_pair_start(fresh);
      setStart(r);
      setLeft(Number(r?.expires) || 0);
    } catch (e) {
      setError(t(String(e) === 'not_trusted' ? 'pair_err_grouped' : 'eng_failed'));
    }
  };
  useEffect(() => {
    if (showing) void begin(false);
  }, [showing]);
  useEffect(() => {
    if (!showing || !start || done.current) return;
    const tick = setInterval(() => setLeft((x) => Math.max(0, x - 1)), 1000);
    const stop = poll_every(async () => {
      const st: any = await api.engine_pair_status().catch(() => null);
      if (!st || done.current) return;
      if (st.state === 'paired' && st.name) {
        stop();
        clearInterval(tick);
        finish(String(st.name));
      } else if (st.state !== 'waiting') {
        setLeft(0);
      }
    }, 1200);
    return () => {
      clearInterval(tick);
      stop();
    };
  }, [start, showing]);
  const close = () => {
    if (!done.current) void api.engine_pair_cancel().catch(() => {});
    onClose();
  };
  const join = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setJoining(true);
    try {
      const r: any = await api.engine_pair_join(code_digits(typed));
      finish(String(r?.name ?? ''));
    } catch (err) {
      setError(t(JOIN_ERRORS[String(err)] ?? 'pair_err_code'));
    } finally {
      setJoining(false);
    }
  };
  const mins = Math.floor(left / 60);
  const secs = String(left % 60).padStart(2, '0');
  return (
    <Modal title={t('pair_title')} onClose={close}>
      {paired !== null ? (
        <p class="ok" role="status">{t('pair_paired', paired)}</p>
      ) : (
        <>
          {mode === 'computer' && (
            <div class="segmented" role="radiogroup" aria-label={t('pair_title')}>
              <button type="button" role="radio" aria-checked={sub === 'show'} class={sub === 'show' ? 'active' : ''} onClick={() => setSub('show')}>{t('pair_pc_show')}</button>
              <button type="button" role="radio" aria-checked={sub === 'enter'} class={sub === 'enter' ? 'active' : ''} onClick={() => setSub('enter')}>{t('pair_pc_enter')}</button>
            </div>
          )}
          {showing ? (
            <div class="pair-show">
              {mode === 'phone' ? (
                <ol>
                  <li>{t('pair_phone_step1')}</li>
                  <li>{t('pair_phone_step2')}</li>
                  <li>{t('pair_phone_step3')}</li>
                </ol>
              ) : (
                <p>{t('pair_pc_show_text')}</p>
              )}
              {start?.qr && mode === 'phone' && <img class="qr" src={qr_image_src(String(start.qr))} alt={t('pair_phone_step3')} width={200} height={200} />}
              {start?.code && (
                <p class="pair-code mono" data-selectable aria-label={t('pair_code_hint', start.code)}>
                  {mode === 'phone' ? t('pair_code_hint', group_code(String(start.code))) : group_code(String(start.code))}
                </p>
              )}
              {start && (left > 0 ? <p class="muted">{t('pair_expires', `${mins}:${secs}`)}</p> : <p class="msg error">{t('pair_expired')}</p>)}
              {start && left > 0 && <p class="muted"><span class="spinner small" aria-hidden="true" /> {t('pair_waiting')}</p>}
              {start && <button type="button" onClick={() => void begin(true)}>{t('pair_new_code')}</button>}
            </div>
          ) : (
            <form onSubmit={join} noValidate>
              <p>{t('pair_pc_enter_text')}</p>
              <TextField label={t('ext_pair_code')} value={typed} onValue={setTyped} placeholder="1234 5678" maxLength={9} inputMode="numeric" autocomplete="off" name="pair-code" autoFocus />
              <button type="submit" class="primary" disabled={joining || !code_digits(typed)}>{joining ? t('pair_joining') : t('pair_join')}</button>
            </form>
          )}
          {error && <p class="msg error" role="alert">{error}</p>}
        </>
      )}
      <div class="actions">
        <button type="button" data-close onClick={close}>{t('close')}</button>
      </div>
    </Modal>
  );
}
