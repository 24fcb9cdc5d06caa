import { describe, expect, it } from 'vitest';
import { count_items, filter_and_sort, first_frame_rows, folder_color, normalise, ROW_WINDOW, type ItemSummary } from '../../src/list';

function item(over: Partial<ItemSummary>): ItemSummary {
  const name = over.name ?? 'x';
  return {
    id: name, kind: 'login', name, subtitle: '', folderId: null, favorite: false, hasTotp: false,
    conflict: false, icon: null, created: 0, modified: 0, search: normalise(name), ...over,
  };
}

const items = [
  item({ name: 'Zeta', created: 3, modified: 1 }),
  item({ name: 'alpha', favorite: true, created: 1, modified: 3 }),
  item({ name: 'Émile Bank', kind: 'card', folderId: 'f1', created: 2, modified: 2 }),
  item({ name: 'beta', conflict: true, kind: 'note', folderId: 'f1', favorite: true }),
];
const names = (l: ItemSummary[]) => l.map((i) => i.name);

describe('filters and sorting', () => {
  it.each([
    ['all', '', 'name', ['alpha', 'beta', 'Émile Bank', 'Zeta']],
    ['all', 'e', 'name', ['beta', 'Émile Bank', 'Zeta']],
    ['all', '', 'modified', ['alpha', 'Émile Bank', 'Zeta', 'beta']],
    ['all', '', 'created', ['Zeta', 'Émile Bank', 'alpha', 'beta']],
    ['favorites', '', 'name', ['alpha', 'beta']],
    ['conflicts', '', 'name', ['beta']],
    ['folder:f1', '', 'name', ['beta', 'Émile Bank']],
    ['card', '', 'name', ['Émile Bank']],
    ['all', 'EMILE   bank', 'name', ['Émile Bank']],
    ['all', 'bank zz', 'name', []],
  ] as const)('filter %s query %j sort %s', (filter, query, sort, want) => {
    expect(names(filter_and_sort(items, filter, query, sort))).toEqual(want);
  });

  it('groups favourites first only with filter all, no query and name order', () => {
    const plain = [item({ name: 'a' }), item({ name: 'b', favorite: true }), item({ name: 'c' })];
    expect(names(filter_and_sort(plain, 'all', '', 'name'))).toEqual(['b', 'a', 'c']);
    expect(names(filter_and_sort(plain, 'all', ' ', 'name'))).toEqual(['b', 'a', 'c']);
    expect(names(filter_and_sort(plain, 'login', '', 'name'))).toEqual(['a', 'b', 'c']);
    expect(names(filter_and_sort(plain, 'all', 'a', 'name'))).toEqual(['a']);
  });

  it('counts every filter', () => {
    const c = count_items(items);
    expect(c).toMatchObject({ all: 4, favorites: 2, conflicts: 1, folders: { f1: 2 } });
    expect(c.kinds).toEqual({ login: 2, card: 1, note: 1, identity: 0, wifi: 0, custom: 0 });
  });
});

describe('first frame of a window', () => {
  it.each([
    [640, 30],
    [0, 34],
    [-5, 34],
    [100_000, ROW_WINDOW],
  ])('a view %d px high draws %d rows first', (height, rows) => {
    expect(first_frame_rows(height)).toBe(rows);
  });
});

describe('folder colour', () => {
  // Reference values computed by hand from the 31-multiplier hash.
  it.each([
    ['', '#1E88E5'],
    ['a', '#43A047'],
    ['ab', '#00ACC1'],
    ['A', '#43A047'],
    ['Work', folder_color('work')],
    ['Banking & Finance', folder_color('banking & finance')],
  ])('%j', (name, want) => {
    expect(folder_color(name)).toBe(want);
  });

  it('wraps as a signed 32-bit integer', () => {
    // A long name overflows 32 bits many times; the result must still be in the palette
    // and agree with an independent BigInt computation.
    const name = 'a very long folder name that overflows the hash'.repeat(3);
    let h = 0n;
    for (const ch of name.toLowerCase()) h = BigInt.asIntN(32, h * 31n + BigInt(ch.charCodeAt(0)));
    const idx = Number((h < 0n ? -h : h) % 12n);
    expect(folder_color(name)).toBe(
      ['#1E88E5', '#43A047', '#E53935', '#8E24AA', '#FB8C00', '#00897B', '#3949AB', '#D81B60', '#6D4C41', '#00ACC1', '#7CB342', '#5E35B1'][idx],
    );
  });
});
