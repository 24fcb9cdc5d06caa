// Language choice, the loaded bundles and text lookup. Module state, changed
// only on the page's one thread; `langVersion` lets components re-render when
// the language changes.
import { signal } from '@preact/signals';
import languageList from '../lang/languages.json';
import table from 'zu-lang:table';

export type PluralForms = Partial<Record<Intl.LDMLPluralRule, string>> & { other: string };
export interface Bundle {
  p: Record<string, PluralForms>;
  s: Record<string, string>;
}
export interface Language {
  code: string;
  name: string;
}

export const LANGUAGES: readonly Language[] = languageList;
const CODES = LANGUAGES.map((l) => l.code);

// The language of the list that a tag such as "pt_PT", "es-419" or "nn" selects,
// or null when none does.
function match_tag(tag: string): string | null {
  const t = tag.replace('_', '-').toLowerCase();
  if (!t) return null;
  const exact = CODES.find((c) => c.toLowerCase() === t);
  if (exact) return exact;
  const first = t.split('-')[0];
  const has = (...parts: string[]) => parts.some((p) => t.includes(p));
  switch (first) {
    case 'es':
      return has('mx', '419', 'ar', 'co', 'cl', 'pe', 'us', 've') ? 'es-MX' : 'es-ES';
    case 'pt':
      return t === 'pt-pt' || t.endsWith('-pt') ? 'pt-PT' : 'pt-BR';
    case 'zh':
      return has('tw', 'hk', 'hant', 'mo') ? 'zh-TW' : 'zh-CN';
    case 'no':
    case 'nn':
    case 'nb':
      return 'nb';
  }
  return CODES.find((c) => c.toLowerCase().split('-')[0] === first) ?? null;
}

// The setting when it names a language, else the system's languages in order;
// English when nothing matches.
export function choose_language(setting: string | null | undefined, systemLangs: readonly string[]): string {
  const candidates = setting && setting !== 'system' ? [setting] : systemLangs;
  for (const c of candidates) {
    const m = match_tag(String(c));
    if (m) return m;
  }
  return 'en';
}

let english: Bundle | null = null;
let chosen: Bundle = { p: {}, s: {} };
let current = 'en';
export const langVersion = signal(0);

// Intl formatters cost far more to build than to use; one of each per
// language, dropped when the language changes.
const formatters = new Map<string, unknown>();
function formatter<T>(kind: string, make: () => T): T {
  const key = `${kind}|${current}`;
  let f = formatters.get(key) as T | undefined;
  if (f === undefined) {
    f = make();
    formatters.set(key, f);
  }
  return f;
}

export function current_language(): string {
  return current;
}

async function fetch_bundle(code: string): Promise<Bundle> {
  const load = table[code];
  if (!load) return { p: {}, s: {} };
  return (await load()).default;
}

export async function load_language(code: string): Promise<void> {
  if (!english) english = await fetch_bundle('en');
  chosen = code === 'en' ? english : await fetch_bundle(code);
  current = code;
  document.documentElement.lang = code;
  langVersion.value++;
}

// For tests: installs bundles without loading modules.
export function set_bundles(en: Bundle, other: Bundle | null, code: string): void {
  english = en;
  chosen = other ?? en;
  current = code;
  langVersion.value++;
}

// Fills "%1$s", "%2$d", ... by position and "%d" with the first argument.
export function format(text: string, args: readonly unknown[]): string {
  return text.replace(/%(?:(\d+)\$)?([sd])/g, (whole, pos: string | undefined, _kind: string) => {
    const i = pos === undefined ? 0 : Number(pos) - 1;
    return i >= 0 && i < args.length ? String(args[i]) : whole;
  });
}

export function t(key: string, ...args: unknown[]): string {
  const text = chosen.s[key] ?? english?.s[key] ?? key;
  return args.length ? format(text, args) : text;
}

export function has_text(key: string): boolean {
  return key in chosen.s || (english !== null && key in english.s);
}

// A plural text: the form for `n` by the language's rules, else `other`; `n`
// fills the first placeholder.
export function tn(key: string, n: number, ...rest: unknown[]): string {
  const forms = chosen.p[key] ?? english?.p[key];
  if (!forms) return key;
  let rule: Intl.LDMLPluralRule = 'other';
  try {
    rule = formatter('plural', () => new Intl.PluralRules(current)).select(n);
  } catch {
    // an engine without this locale's rules: `other`
  }
  return format(forms[rule] ?? forms.other, [n, ...rest]);
}

export function format_time(ms: number): string {
  try {
    return formatter('time', () => new Intl.DateTimeFormat(current, { dateStyle: 'medium', timeStyle: 'short' })).format(new Date(ms));
  } catch {
    return new Date(ms).toISOString();
  }
}

// A past or future time as "3 minutes ago": seconds under a minute, minutes
// under an hour, hours under a day, else days, each rounded.
export function format_relative(ms: number, now: number = Date.now()): string {
  const diff = (ms - now) / 1000;
  const abs = Math.abs(diff);
  let value: number;
  let unit: Intl.RelativeTimeFormatUnit;
  if (abs < 60) [value, unit] = [diff, 'second'];
  else if (abs < 3600) [value, unit] = [diff / 60, 'minute'];
  else if (abs < 86400) [value, unit] = [diff / 3600, 'hour'];
  else [value, unit] = [diff / 86400, 'day'];
  // Half a unit rounds away from now, in the past as in the future.
  const rounded = Math.sign(value) * Math.round(Math.abs(value)) || 0;
  try {
    return formatter('relative', () => new Intl.RelativeTimeFormat(current, { numeric: 'auto' })).format(rounded, unit);
  } catch {
    return `${rounded} ${unit}`;
  }
}
