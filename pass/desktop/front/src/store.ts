// The page's one store, which every screen reads, and the updater's view.
// Signals, read and written on the page's one thread only.
import { signal, type Signal } from '@preact/signals';
import type { Folder, ItemSummary } from './list';

export interface Toast {
  text: string;
  secs: number;
  until: number | null;
  action: { label: string; run: () => void } | null;
}
export interface Dialog {
  kind: string;
  [key: string]: any;
}

export function initial_state() {
  return {
    screen: 'loading' as 'loading' | 'welcome' | 'unlock' | 'main',
    info: null as any,
    items: [] as ItemSummary[],
    folders: [] as Folder[],
    view: 'items' as 'items' | 'codes' | 'health' | 'generator' | 'settings',
    filter: 'all',
    query: '',
    selected: null as string | null,
    editing: null as { id: string | null; type: string } | null,
    settingsSection: 'general',
    sync: null as any,
    toast: null as Toast | null,
    dialog: null as Dialog | null,
    pair: [] as any[],
    passkeys: [] as any[],
  };
}
type State = ReturnType<typeof initial_state>;
export type Store = { [K in keyof State]: Signal<State[K]> };

function make_store(): Store {
  const init = initial_state();
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(init)) out[k] = signal(v);
  return out as Store;
}

export const store: Store = make_store();
export const ready = signal(false);

export const updater = {
  s: signal<any>({ state: 'idle' }),
  installing: signal(false),
};

// Back to the initial values (tests and a fresh start).
export function reset_store(): void {
  const init = initial_state();
  for (const [k, v] of Object.entries(init)) (store as any)[k].value = v;
  ready.value = false;
  updater.s.value = { state: 'idle' };
  updater.installing.value = false;
}

// Replaces any entry with the same key and appends the new one.
export function upsert<T extends Record<string, unknown>>(list: readonly T[], entry: T, key: string): T[] {
  return [...list.filter((e) => e[key] !== entry[key]), entry];
}
