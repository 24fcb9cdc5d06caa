// The item editor for the six item types: custom fields, websites, one-time
// code check, card check, the generator for a login's password, history and
// passkeys kept as the program sent them.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../bridge';
import { format_time, t } from '../i18n';
import { store } from '../store';
import { command_error, show_toast } from '../app';
import { PasswordField, Select, Switch, TextField, useId } from './common';
import { Generator } from './tools';
import { TYPE_LABEL, identity_label, IDENTITY_SECRET, wifi_security_options } from './main_screen';

const IDENTITY_KEYS = ['title', 'firstName', 'middleName', 'lastName', 'email', 'phone', 'company', 'address1', 'address2', 'city', 'state', 'postalCode', 'country', 'birthday', 'documentNumber', 'taxId'];

export function blank_item(type: string, filter: string): any {
  const item: any = {
    id: '', type, name: '',
    folderId: filter.startsWith('folder:') ? filter.slice(7) : null,
    favorite: false, notes: '', icon: null, fields: [], passwordHistory: [],
    created: 0, modified: 0, passwordChanged: 0,
  };
  if (type === 'login') item.login = { username: '', password: '', uris: [''], totp: '' };
  if (type === 'card') item.card = { cardholder: '', number: '', expMonth: '', expYear: '', cvv: '', pin: '' };
  if (type === 'identity') item.identity = Object.fromEntries(IDENTITY_KEYS.map((k) => [k, '']));
  if (type === 'wifi') item.wifi = { ssid: '', password: '', security: 'WPA', hidden: false };
  return item;
}

// What is sent on save: trimmed websites without empty rows, custom fields that
// have a name or a value. A missing name is filled by the caller.
export function prepare_item(item: any): any {
  const out = structuredClone(item);
  if (out.login) out.login.uris = (out.login.uris ?? []).map((u: string) => u.trim()).filter((u: string) => u);
  out.fields = (out.fields ?? []).filter((f: any) => f.name || f.value);
  return out;
}

export function Editor() {
  const editing = store.editing.value!;
  const [item, setItem] = useState<any>(editing.id ? null : blank_item(editing.type, store.filter.value));
  const original = useRef<string>(editing.id ? '' : JSON.stringify(item));
  const [error, setError] = useState<string | null>(null);
  const [gen, setGen] = useState(false);
  const [totpOk, setTotpOk] = useState<boolean | null>(null);
  const [card, setCard] = useState<any>(null);

  useEffect(() => {
    if (!editing.id) return;
    api.item_for_edit(editing.id).then(
      (it: any) => {
        if (it.login && !(it.login.uris ?? []).length) it.login.uris = [''];
        original.current = JSON.stringify(it);
        setItem(it);
      },
      (e) => {
        show_toast(String(e));
        store.editing.value = null;
      },
    );
  }, []);

  const totp = item?.login?.totp ?? '';
  useEffect(() => {
    if (!totp.trim()) return setTotpOk(null);
    let live = true;
    api.totp_check(totp).then((r: any) => live && setTotpOk(r === true || r?.ok === true || r?.valid === true), () => live && setTotpOk(false));
    return () => {
      live = false;
    };
  }, [totp]);
  const number = item?.card?.number ?? '';
  useEffect(() => {
    if (!number) return setCard(null);
    let live = true;
    api.card_info(number).then((r) => live && setCard(r), () => {});
    return () => {
      live = false;
    };
  }, [number]);

  const changed = () => item && JSON.stringify(item) !== original.current;
  const cancel = () => {
    if (changed()) store.dialog.value = { kind: 'discard', action: () => (store.editing.value = null) };
    else store.editing.value = null;
  };
  const save = async () => {
    if (!item) return;
    const out = prepare_item(item);
    if (!out.name.trim() && out.login?.uris?.[0]) out.name = String(await api.suggest_name(out.login.uris[0]).catch(() => ''));
    if (!out.name.trim()) return setError(t('name_required'));
    try {
      const id = await api.save_item(out);
      original.current = JSON.stringify(item);
      store.editing.value = null;
      // The program announces the change and the list is asked for again
      // then; at 10,000 items waiting for it here would hold "Saved" back.
      store.selected.value = String(id);
      show_toast(t('saved'));
    } catch (e) {
      show_toast(`${t('save_failed')}: ${command_error(e)}`);
    }
  };
  const onKey = (e: KeyboardEvent) => {
    const ctrl = e.ctrlKey || e.metaKey;
    if (ctrl && e.key.toLowerCase() === 's') (e.preventDefault(), void save());
    else if (e.key === 'Escape' && !store.dialog.value) (e.preventDefault(), cancel());
    else if (ctrl && e.key.toLowerCase() === 'g' && item?.login) (e.preventDefault(), setGen(!gen));
  };
  useEffect(() => {
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  if (!item) return <section class="editor" aria-busy="true" />;
  const set = (patch: any) => setItem({ ...item, ...patch });
  const setBody = (body: string, patch: any) => setItem({ ...item, [body]: { ...item[body], ...patch } });
  const title = editing.id ? t('edit_item', item.name || t('untitled')) : t('new_item', t(TYPE_LABEL[item.type] ?? 'type_custom'));
  return (
    <section class="editor" aria-label={title}>
      <form onSubmit={(e) => (e.preventDefault(), void save())} noValidate>
        <header class="editor-head">
          <h2>{title}</h2>
          <span class="muted small">{t('editor_hint')}</span>
        </header>
        <TextField label={t('name')} value={item.name} onValue={(v) => (set({ name: v }), setError(null))} error={error} autoFocus name="name" />
        <Select
          label={t('folder')}
          value={item.folderId ?? ''}
          options={[['', t('no_folder')], ...store.folders.value.map((f) => [f.id, f.name] as [string, string])]}
          onChange={(v) => set({ folderId: v || null })}
        />
        {item.login && (
          <fieldset>
            <legend>{t('type_login')}</legend>
            <TextField label={t('username')} value={item.login.username} onValue={(v) => setBody('login', { username: v })} autocomplete="off" name="username" />
            <PasswordField label={t('password')} value={item.login.password} onValue={(v) => setBody('login', { password: v })} hint={t('editor_keys')} name="password" />
            <button type="button" onClick={() => setGen(!gen)} aria-expanded={gen}>{t('generate')}</button>
            {gen && <Generator embedded onUse={(v) => (setBody('login', { password: v }), setGen(false))} />}
            <h3>{t('websites_apps')}</h3>
            {item.login.uris.map((u: string, i: number) => (
              <div class="uri-row" key={i}>
                <TextField label={`${t('website')} ${i + 1}`} value={u} onValue={(v) => setBody('login', { uris: item.login.uris.map((x: string, j: number) => (j === i ? v : x)) })} type="url" autocomplete="off" />
                {item.login.uris.length > 1 && (
                  <button type="button" class="icon-btn" aria-label={`${t('remove')}: ${t('website')} ${i + 1}`} onClick={() => setBody('login', { uris: item.login.uris.filter((_: string, j: number) => j !== i) })}>×</button>
                )}
              </div>
            ))}
            <button type="button" onClick={() => setBody('login', { uris: [...item.login.uris, ''] })}>+ {t('add_website')}</button>
            <TextField label={t('totp_secret')} value={item.login.totp} onValue={(v) => setBody('login', { totp: v })} hint={t('totp_hint_desktop')} error={totpOk === false ? t('totp_invalid') : null} autocomplete="off" spellcheck={false} />
          </fieldset>
        )}
        {item.card && (
          <fieldset>
            <legend>{t('type_card')}</legend>
            <TextField label={t('cardholder')} value={item.card.cardholder} onValue={(v) => setBody('card', { cardholder: v })} />
            <TextField label={t('card_number') + (card?.brand ? ` · ${card.brand}` : '')} value={item.card.number} onValue={(v) => setBody('card', { number: v })} inputMode="numeric" autocomplete="off" error={card && card.luhn === false ? t('card_number_check') : null} />
            <div class="two">
              <TextField label={t('exp_month')} value={item.card.expMonth} onValue={(v) => setBody('card', { expMonth: v })} placeholder={t('exp_month_hint')} inputMode="numeric" maxLength={2} />
              <TextField label={t('exp_year')} value={item.card.expYear} onValue={(v) => setBody('card', { expYear: v })} placeholder={t('exp_year_hint')} inputMode="numeric" maxLength={4} />
            </div>
            <div class="two">
              <PasswordField label={t('cvv')} value={item.card.cvv} onValue={(v) => setBody('card', { cvv: v })} />
              <PasswordField label={t('card_pin')} value={item.card.pin} onValue={(v) => setBody('card', { pin: v })} />
            </div>
          </fieldset>
        )}
        {item.identity && (
          <fieldset>
            <legend>{t('type_identity')}</legend>
            <div class="grid">
              {IDENTITY_KEYS.map((k) =>
                IDENTITY_SECRET.has(k) ? (
                  <PasswordField key={k} label={identity_label(k)} value={item.identity[k] ?? ''} onValue={(v) => setBody('identity', { [k]: v })} />
                ) : (
                  <TextField key={k} label={identity_label(k)} value={item.identity[k] ?? ''} onValue={(v) => setBody('identity', { [k]: v })} />
                ),
              )}
            </div>
          </fieldset>
        )}
        {item.wifi && (
          <fieldset>
            <legend>{t('type_wifi')}</legend>
            <TextField label={t('wifi_ssid')} value={item.wifi.ssid} onValue={(v) => setBody('wifi', { ssid: v })} />
            <PasswordField label={t('password')} value={item.wifi.password} onValue={(v) => setBody('wifi', { password: v })} />
            <Select label={t('wifi_security')} value={item.wifi.security} options={wifi_security_options(item.wifi.security)} onChange={(v) => setBody('wifi', { security: v })} />
            <Switch label={t('wifi_hidden')} checked={!!item.wifi.hidden} onChange={(v) => setBody('wifi', { hidden: v })} />
          </fieldset>
        )}
        <fieldset>
          <legend>{t('custom_fields')}</legend>
          {item.fields.map((f: any, i: number) => (
            <CustomField
              key={i}
              field={f}
              onChange={(nf) => set({ fields: item.fields.map((x: any, j: number) => (j === i ? nf : x)) })}
              onRemove={() => set({ fields: item.fields.filter((_: any, j: number) => j !== i) })}
            />
          ))}
          <button type="button" onClick={() => set({ fields: [...item.fields, { name: '', value: '', kind: 'text' }] })}>+ {t('add_field')}</button>
        </fieldset>
        <Notes value={item.notes} onValue={(v) => set({ notes: v })} />
        {(item.passwordHistory ?? []).length > 0 && (
          <p class="muted small">{t('password_history', item.passwordHistory.length)} · {t('last_change', format_time(item.passwordChanged || item.modified))}</p>
        )}
        <div class="actions sticky">
          <button type="button" onClick={cancel}>{t('cancel')}</button>
          <button type="submit" class="primary">{t('save')}</button>
        </div>
      </form>
    </section>
  );
}

function Notes({ value, onValue }: { value: string; onValue: (v: string) => void }) {
  const id = useId('n');
  return (
    <div class="field">
      <label for={id}>{t('notes')}</label>
      <textarea id={id} rows={4} value={value} onInput={(e) => onValue((e.target as HTMLTextAreaElement).value)} />
    </div>
  );
}

function CustomField({ field, onChange, onRemove }: { field: any; onChange: (f: any) => void; onRemove: () => void }) {
  const Value = field.kind === 'hidden' ? PasswordField : TextField;
  return (
    <div class="custom-field">
      <TextField label={t('field_name')} value={field.name} onValue={(v) => onChange({ ...field, name: v })} />
      <Value label={t('field_value')} value={field.value} onValue={(v) => onChange({ ...field, value: v })} />
      <Select label={t('field_name') + ' · ' + t('field_text') + '/' + t('field_hidden')} value={field.kind} options={[['text', t('field_text')], ['hidden', t('field_hidden')]]} onChange={(v) => onChange({ ...field, kind: v })} />
      <button type="button" class="icon-btn" onClick={onRemove} aria-label={`${t('remove')}: ${field.name || t('field_name')}`}>×</button>
    </div>
  );
}
