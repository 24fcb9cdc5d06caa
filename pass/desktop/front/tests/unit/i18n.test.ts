import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { choose_language, format, set_bundles, t, tn, LANGUAGES, format_relative } from '../../src/i18n';

const english = JSON.parse(readFileSync(new URL('../../lang/en.json', import.meta.url), 'utf8'));

describe('language choice', () => {
  it.each([
    ['pt_PT', [], 'pt-PT'],
    ['es-419', [], 'es-MX'],
    ['nn', [], 'nb'],
    ['xx', [], 'en'],
    ['no', [], 'nb'],
    ['es_AR', [], 'es-MX'],
    ['es', [], 'es-ES'],
    ['pt', [], 'pt-BR'],
    ['pt-BR', [], 'pt-BR'],
    ['zh-Hant', [], 'zh-TW'],
    ['zh_HK', [], 'zh-TW'],
    ['zh', [], 'zh-CN'],
    ['DE_de', [], 'de'],
    ['fr-CA', [], 'fr'],
    ['system', ['xx', 'sv_SE.UTF-8', 'de'], 'sv'],
    [null, ['ja_JP'], 'ja'],
    ['system', [], 'en'],
    ['', ['ko-KR'], 'ko'],
  ] as const)('%s with system %j picks %s', (setting, system, want) => {
    expect(choose_language(setting, system)).toBe(want);
  });

  it('lists 22 languages, English first', () => {
    expect(LANGUAGES).toHaveLength(22);
    expect(LANGUAGES[0]).toEqual({ code: 'en', name: 'English' });
    expect(LANGUAGES.every((l) => l.name.length > 0)).toBe(true);
  });
});

describe('placeholders', () => {
  it.each([
    ['%1$s copied · clears in %2$d s', ['Password', 30], 'Password copied · clears in 30 s'],
    ['%2$s before %1$s', ['a', 'b'], 'b before a'],
    ['%d items', [7], '7 items'],
    ['%1$d of %1$d', [3], '3 of 3'],
    ['no args %1$s', [], 'no args %1$s'],
    ['100% sure', [1], '100% sure'],
  ] as const)('%s', (text, args, want) => {
    expect(format(text, args)).toBe(want);
  });
});

describe('lookup', () => {
  it('uses the chosen bundle, then English, then the key', () => {
    set_bundles(english, { p: {}, s: { cancel: 'Abbrechen' } }, 'de');
    expect(t('cancel')).toBe('Abbrechen');
    expect(t('close')).toBe('Close');
    expect(t('no_such_key')).toBe('no_such_key');
    expect(t('search_n', 12)).toBe('Search 12 items');
  });

  it('picks plural forms by the language rules and falls back to other', () => {
    set_bundles(english, null, 'en');
    expect(tn('items_count', 1)).toBe('1 item');
    expect(tn('items_count', 0)).toBe('0 items');
    set_bundles(english, { p: { items_count: { one: '%d plik', few: '%d pliki', other: '%d plików' } }, s: {} }, 'pl');
    expect(tn('items_count', 3)).toBe('3 pliki');
    expect(tn('items_count', 5)).toBe('5 plików');
    set_bundles(english, { p: { items_count: { one: '%d x', other: '%d y' } }, s: {} }, 'ru');
    expect(tn('items_count', 3)).toBe('3 y');
  });

  it('relative times use the nearest whole unit', () => {
    set_bundles(english, null, 'en');
    const now = 1_700_000_000_000;
    expect(format_relative(now - 30_000, now)).toBe('30 seconds ago');
    expect(format_relative(now - 90 * 60_000, now)).toBe('2 hours ago');
    expect(format_relative(now - 3 * 86_400_000, now)).toBe('3 days ago');
  });
});

const LABEL_KEYS = [
  'identity_title', 'identity_first_name', 'identity_middle_name', 'identity_last_name', 'identity_email',
  'identity_phone', 'identity_company', 'identity_address1', 'identity_address2', 'identity_city', 'identity_state',
  'identity_postal_code', 'identity_country', 'identity_birthday', 'identity_document_number', 'identity_tax_id',
  'wifi_sec_wep',
];

// Texts added since: the damaged-file choice at unlock, the confirmed new kit,
// the notice of the locks that remembering loosened, the long note shown in part,
// the security check's own description, the import preview's warnings and the
// vault's size limit.
const ADDED_KEYS = [
  'import_already', 'import_nothing', 'new_kit_done', 'notes_cut', 'notes_more', 'open_previous_copy',
  'remember_relaxed_notice', 'sec_desc', 'vault_damaged_previous', 'vault_too_large',
  'import_empty', 'import_no_columns', 'import_no_rows', 'import_not_text', 'import_unclosed_quote',
];

describe('the bundles', () => {
  const dir = new URL('../../lang/', import.meta.url);
  const others = LANGUAGES.filter((l) => l.code !== 'en').map((l) => [l.code, JSON.parse(readFileSync(new URL(`${l.code}.json`, dir), 'utf8'))] as const);

  it('every language has exactly the English keys', () => {
    for (const [code, b] of others) {
      expect(Object.keys(b.s), code).toEqual(Object.keys(english.s));
      expect(Object.keys(b.p).sort(), code).toEqual(Object.keys(english.p).sort());
    }
  });

  it('the identity field and WEP labels are translated', () => {
    // Some labels are the same word in a language ("Telefon", "Email"); these are not.
    for (const [code, b] of others)
      for (const k of ['identity_first_name', 'identity_last_name', 'identity_birthday', 'identity_postal_code', 'wifi_sec_wep'])
        expect(b.s[k], `${code} ${k}`).not.toBe(english.s[k]);
  });
});

describe('the English bundle', () => {
  it('has the 472 keys in ascending order and the nine plurals', () => {
    const keys = Object.keys(english.s);
    // 472 named keys, plus the labels of the identity fields and of WEP, and the added ones.
    expect(keys).toHaveLength(472 + LABEL_KEYS.length + ADDED_KEYS.length);
    for (const k of [...LABEL_KEYS, ...ADDED_KEYS]) expect(keys).toContain(k);
    expect([...keys].sort()).toEqual(keys);
    expect(Object.keys(english.p).sort()).toEqual([
      'import_count', 'import_done', 'import_folders', 'import_skipped', 'items_count',
      'minutes', 'sec_analysed', 'seconds', 'sync_conflicts',
    ]);
    for (const forms of Object.values(english.p) as any[]) expect(forms.other).toContain('%d');
  });
});
