// Pure list logic: search normalisation, filters, sorting, per-filter counters
// and the folder colour. No state; safe to call from anywhere.

export const ITEM_KINDS = ['login', 'card', 'note', 'identity', 'wifi', 'custom'] as const;
export type ItemKind = (typeof ITEM_KINDS)[number];

export interface ItemSummary {
  id: string;
  kind: ItemKind;
  name: string;
  subtitle: string;
  folderId: string | null;
  favorite: boolean;
  hasTotp: boolean;
  conflict: boolean;
  icon: string | null;
  created: number;
  modified: number;
  search: string;
}
export interface Folder {
  id: string;
  name: string;
}

// Canonical decomposition, combining marks removed, lower case: the same form
// the program gives the items' search texts.
export function normalise(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

export function query_words(query: string): string[] {
  return normalise(query).split(/\s+/).filter((w) => w.length > 0);
}

export function passes_filter(item: ItemSummary, filter: string): boolean {
  if (filter === 'all') return true;
  if (filter === 'favorites') return item.favorite;
  if (filter === 'conflicts') return item.conflict;
  if (filter.startsWith('folder:')) return item.folderId === filter.slice(7);
  return item.kind === filter;
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

export function compare_names(a: string, b: string): number {
  return collator.compare(a, b);
}

// The items in the order of the `sort` setting: "modified" and "created"
// newest first, else by name without case or accents. Kept apart from the
// filter so a keystroke does not sort again.
export function sort_items(items: readonly ItemSummary[], sort: string): ItemSummary[] {
  const out = [...items];
  if (sort === 'modified') out.sort((a, b) => b.modified - a.modified);
  else if (sort === 'created') out.sort((a, b) => b.created - a.created);
  else out.sort((a, b) => compare_names(a.name, b.name));
  return out;
}

// The sorted items that pass the filter and contain every word of the query;
// favourites first with filter "all", no query and name order.
export function filter_sorted(sorted: readonly ItemSummary[], filter: string, query: string, sort: string): ItemSummary[] {
  const words = query_words(query);
  // One pass, no closures per item: this runs on every keystroke over every item.
  const grouped = filter === 'all' && words.length === 0 && sort === 'name';
  const favourites: ItemSummary[] = [];
  const out: ItemSummary[] = [];
  next: for (const it of sorted) {
    if (filter !== 'all' && !passes_filter(it, filter)) continue;
    for (const w of words) if (!it.search.includes(w)) continue next;
    // A stable split keeps the name order inside each group.
    if (grouped && it.favorite) favourites.push(it);
    else out.push(it);
  }
  return grouped ? favourites.concat(out) : out;
}

export function filter_and_sort(items: readonly ItemSummary[], filter: string, query: string, sort: string): ItemSummary[] {
  return filter_sorted(sort_items(items, sort), filter, query, sort);
}

export interface Counts {
  all: number;
  favorites: number;
  conflicts: number;
  kinds: Record<string, number>;
  folders: Record<string, number>;
}

export function count_items(items: readonly ItemSummary[]): Counts {
  const c: Counts = { all: items.length, favorites: 0, conflicts: 0, kinds: {}, folders: {} };
  for (const k of ITEM_KINDS) c.kinds[k] = 0;
  for (const it of items) {
    if (it.favorite) c.favorites++;
    if (it.conflict) c.conflicts++;
    c.kinds[it.kind] = (c.kinds[it.kind] ?? 0) + 1;
    if (it.folderId !== null) c.folders[it.folderId] = (c.folders[it.folderId] ?? 0) + 1;
  }
  return c;
}

export const FOLDER_PALETTE = [
  '#1E88E5', '#43A047', '#E53935', '#8E24AA', '#FB8C00', '#00897B',
  '#3949AB', '#D81B60', '#6D4C41', '#00ACC1', '#7CB342', '#5E35B1',
] as const;

export function folder_color(name: string): string {
  let h = 0;
  for (const ch of name.toLowerCase()) h = (Math.imul(h, 31) + ch.charCodeAt(0)) | 0;
  return FOLDER_PALETTE[Math.abs(h) % 12];
}

// Rows are drawn in windows of this many; the next window is added when the
// list is scrolled to within NEAR_END pixels of its end.
export const ROW_WINDOW = 150;
export const NEAR_END = 600;

// A window is drawn in two steps: first the rows that fill the view (its
// height over the smallest row height, plus a margin), then, a frame later,
// the rest of the window. The first frame of a list of 10,000 items then does
// a fraction of the work; the window is still ROW_WINDOW rows.
export const MIN_ROW_HEIGHT = 32;
export const FIRST_ROWS_MARGIN = 10;
export function first_frame_rows(view_height: number): number {
  const fit = Math.ceil(Math.max(0, view_height) / MIN_ROW_HEIGHT);
  return Math.min(ROW_WINDOW, (fit || 24) + FIRST_ROWS_MARGIN);
}
