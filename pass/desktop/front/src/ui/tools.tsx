// The tools: password and passphrase generator, one-time codes, security report.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../bridge';
import { t, tn } from '../i18n';
import { normalise } from '../list';
import { store } from '../store';
import { copy_field, copy_text } from '../app';
import { Switch, TextField, useId } from './common';

export const PASSWORD_DEFAULTS = { length: 20, upper: true, lower: true, digits: true, symbols: true, avoidAmbiguous: true, requireEach: true };
export const PASSPHRASE_DEFAULTS = { words: 5, separator: '-', capitalize: true, includeNumber: true };

function Range({ label, min, max, value, onChange }: { label: string; min: number; max: number; value: number; onChange: (v: number) => void }) {
  const id = useId('r');
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <input id={id} type="range" min={min} max={max} value={value} onInput={(e) => onChange(Number((e.target as HTMLInputElement).value))} />
    </div>
  );
}

export function Generator({ embedded, onUse }: { embedded?: boolean; onUse?: (v: string) => void }) {
  const [mode, setMode] = useState<'password' | 'passphrase'>('password');
  const [pw, setPw] = useState(PASSWORD_DEFAULTS);
  const [pp, setPp] = useState(PASSPHRASE_DEFAULTS);
  const [out, setOut] = useState<{ value: string; bits: number | null } | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    const call = mode === 'password' ? api.generate_password(pw) : api.generate_passphrase(pp);
    call.then((r: any) => live && setOut(r), () => {});
    return () => {
      live = false;
    };
  }, [mode, pw, pp, round]);
  const body = (
    <div class="generator">
      <div class="segmented" role="radiogroup" aria-label={t('generator_sub')}>
        {(['password', 'passphrase'] as const).map((m) => (
          <button type="button" role="radio" aria-checked={mode === m} class={mode === m ? 'active' : ''} key={m} onClick={() => setMode(m)}>
            {t(m === 'password' ? 'gen_password' : 'gen_passphrase')}
          </button>
        ))}
      </div>
      <output class="gen-value mono" data-selectable aria-live="polite">{out?.value ?? ''}</output>
      {out?.bits !== null && out?.bits !== undefined && <p class="muted">{t('gen_entropy', Math.round(out.bits))}</p>}
      <div class="actions">
        <button type="button" onClick={() => setRound(round + 1)}>{t('gen_regenerate')}</button>
        <button type="button" onClick={() => out && void copy_text(out.value, true)}>{t('copy')}</button>
        {onUse && <button type="button" class="primary" onClick={() => out && onUse(out.value)}>{t('gen_use')}</button>}
      </div>
      {mode === 'password' ? (
        <>
          <Range label={t('gen_length', pw.length)} min={4} max={128} value={pw.length} onChange={(v) => setPw({ ...pw, length: v })} />
          <Switch label={t('gen_upper')} checked={pw.upper} onChange={(v) => setPw({ ...pw, upper: v })} />
          <Switch label={t('gen_lower')} checked={pw.lower} onChange={(v) => setPw({ ...pw, lower: v })} />
          <Switch label={t('gen_digits')} checked={pw.digits} onChange={(v) => setPw({ ...pw, digits: v })} />
          <Switch label={t('gen_symbols')} checked={pw.symbols} onChange={(v) => setPw({ ...pw, symbols: v })} />
          <Switch label={t('gen_ambiguous')} checked={pw.avoidAmbiguous} onChange={(v) => setPw({ ...pw, avoidAmbiguous: v })} />
        </>
      ) : (
        <>
          <Range label={t('gen_words', pp.words)} min={3} max={12} value={pp.words} onChange={(v) => setPp({ ...pp, words: v })} />
          <TextField label={t('gen_separator')} value={pp.separator} onValue={(v) => setPp({ ...pp, separator: v })} maxLength={3} />
          <Switch label={t('gen_capitalize')} checked={pp.capitalize} onChange={(v) => setPp({ ...pp, capitalize: v })} />
          <Switch label={t('gen_number')} checked={pp.includeNumber} onChange={(v) => setPp({ ...pp, includeNumber: v })} />
          <p class="muted small">{t('gen_wordlist_credit')}</p>
        </>
      )}
    </div>
  );
  if (embedded) return body;
  return (
    <section class="tool" aria-labelledby="gen-title">
      <h1 id="gen-title">{t('generator_sub')}</h1>
      {body}
    </section>
  );
}

export function Codes() {
  const [codes, setCodes] = useState<any[]>([]);
  const [q, setQ] = useState('');
  useEffect(() => {
    let live = true;
    const tick = () => api.totp_all().then((r: any) => live && setCodes(Array.isArray(r) ? r : []), () => live && setCodes([]));
    tick();
    const timer = setInterval(tick, 1000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  const words = normalise(q).split(/\s+/).filter(Boolean);
  const shown = codes.filter((c) => {
    const hay = normalise(`${c.name ?? ''} ${c.account ?? ''}`);
    return words.every((w) => hay.includes(w));
  });
  return (
    <section class="tool" aria-labelledby="codes-title">
      <h1 id="codes-title">{t('codes_sub')}</h1>
      <TextField label={t('search')} value={q} onValue={setQ} type="search" />
      {codes.length === 0 ? (
        <div class="empty">
          <h3>{t('auth_empty_title')}</h3>
          <p>{t('auth_empty_text_desktop')}</p>
        </div>
      ) : (
        <ul class="codes plain">
          {shown.map((c) => (
            <li key={c.id}>
              <button class="code-row" onClick={() => void copy_field(c.id, 'login.totp', t('totp_code'))} aria-label={`${t('copy_totp')}: ${c.name}`}>
                <span class="row-text">
                  <span class="row-name">{c.name}</span>
                  <span class="row-sub">{c.account}</span>
                </span>
                <span class="mono code">{c.code}</span>
                <span class="muted">{c.remaining}s</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function health_label(score: number): string {
  return score >= 80 ? 'sec_score_good' : score >= 50 ? 'sec_score_ok' : 'sec_score_bad';
}

export function Health() {
  const [r, setR] = useState<any>(null);
  useEffect(() => {
    let live = true;
    api.health().then((x) => live && setR(x), () => {});
    return () => {
      live = false;
    };
  }, [store.items.value]);
  const byId = new Map(store.items.value.map((i) => [i.id, i]));
  const open = (id: string) => {
    store.filter.value = 'all';
    store.query.value = '';
    store.view.value = 'items';
    store.selected.value = id;
  };
  const section = (title: string, text: string, ids: string[]) =>
    ids.length > 0 && (
      <section class="health-section" key={title}>
        <h2>{title} <span class="count">{ids.length}</span></h2>
        <p class="muted">{text}</p>
        <ul class="plain">
          {ids.map((id, i) => (
            <li key={id + i}>
              <button class="link-row" onClick={() => open(id)}>{byId.get(id)?.name ?? id}</button>
            </li>
          ))}
        </ul>
      </section>
    );
  return (
    <section class="tool" aria-labelledby="health-title">
      <h1 id="health-title">{t('tab_security')}</h1>
      <p class="muted">{t('sec_desc')} {t('sec_offline_note')}</p>
      {r && (
        <>
          <div class="score">
            <strong>{r.score}</strong>
            <span>{t(health_label(Number(r.score)))}</span>
            <span class="muted">{tn('sec_analysed', Number(r.analysed) || 0)}</span>
          </div>
          {section(t('sec_weak'), t('sec_weak_text'), r.weak ?? [])}
          {section(t('sec_reused'), t('sec_reused_text'), (r.reused ?? []).flat())}
          {section(t('sec_old'), t('sec_old_text'), r.old ?? [])}
          {section(t('sec_http'), t('sec_http_text'), r.insecureUrls ?? [])}
        </>
      )}
    </section>
  );
}
