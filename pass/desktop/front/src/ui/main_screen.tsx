// The main screen: sidebar, item list with search, detail pane, and the
// global keys. Reads the store; calls commands through the bridge.
import { computed } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../bridge';
import { format_relative, format_time, t, tn } from '../i18n';
import { count_items, filter_sorted, first_frame_rows, folder_color, sort_items, ITEM_KINDS, NEAR_END, ROW_WINDOW, type ItemSummary } from '../list';
import { store } from '../store';
import { copy_field, open_settings, reload_info, reload_list, show_toast } from '../app';
import { HIDDEN } from './common';
import { Editor } from './editor';
import { Codes, Generator, Health } from './tools';
import { Settings } from './settings';
import { UpdateChip } from './update';
import { SyncBanner } from './prompts';

const sortSetting = computed(() => store.info.value?.settings?.sort ?? 'name');
const sorted = computed(() => sort_items(store.items.value, sortSetting.value));
export const visible = computed(() => filter_sorted(sorted.value, store.filter.value, store.query.value, sortSetting.value));
const counts = computed(() => count_items(store.items.value));

const KIND_LABEL: Record<string, string> = {
  login: 'type_logins', card: 'type_cards', note: 'type_notes', identity: 'type_identities', wifi: 'type_wifi', custom: 'type_custom',
};
export const TYPE_LABEL: Record<string, string> = {
  login: 'type_login', card: 'type_card', note: 'type_note', identity: 'type_identity', wifi: 'type_wifi', custom: 'type_custom',
};

function in_field(el: Element | null): boolean {
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || (el as HTMLElement).isContentEditable);
}

function selected_item(): ItemSummary | undefined {
  return store.items.value.find((i) => i.id === store.selected.value);
}

export function copy_main_secret(it: ItemSummary): void {
  if (it.kind === 'card') void copy_field(it.id, 'card.number', t('card_number'));
  else if (it.kind === 'wifi') void copy_field(it.id, 'wifi.password', t('password'));
  else void copy_field(it.id, 'login.password', t('password'));
}

export function start_edit(id: string, type: string): void {
  store.view.value = 'items';
  store.editing.value = { id, type };
}

function move_selection(step: number): void {
  const list = visible.value;
  if (!list.length) return;
  const at = list.findIndex((i) => i.id === store.selected.value);
  const next = at < 0 ? (step > 0 ? 0 : list.length - 1) : Math.max(0, Math.min(list.length - 1, at + step));
  store.selected.value = list[next].id;
  requestAnimationFrame(() => document.querySelector(`[data-row="${CSS.escape(list[next].id)}"]`)?.scrollIntoView({ block: 'nearest' }));
}

function on_global_key(e: KeyboardEvent): void {
  if (store.screen.value !== 'main' || store.dialog.value) return;
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key.toLowerCase();
  if (ctrl && key === 'l') return (e.preventDefault(), void api.lock().catch(() => {}));
  if (ctrl && e.key === ',') return (e.preventDefault(), open_settings('general'));
  if (ctrl && key === 'f') {
    e.preventDefault();
    store.editing.value = null;
    store.view.value = 'items';
    requestAnimationFrame(() => document.getElementById('search')?.focus());
    return;
  }
  if (ctrl && key === 'n' && !store.editing.value) return (e.preventDefault(), void (store.dialog.value = { kind: 'newItem' }));
  if (store.view.value !== 'items' || store.editing.value) return;
  const active = document.activeElement;
  if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && (!in_field(active) || active?.id === 'search')) {
    e.preventDefault();
    return move_selection(e.key === 'ArrowDown' ? 1 : -1);
  }
  const it = selected_item();
  if (!it || in_field(active)) return;
  if (ctrl && key === 'c' && e.shiftKey) {
    if (it.hasTotp) (e.preventDefault(), void copy_field(it.id, 'login.totp', t('totp_code')));
  } else if (ctrl && key === 'c') {
    if (window.getSelection()?.toString()) return;
    e.preventDefault();
    copy_main_secret(it);
  } else if (ctrl && key === 'b') {
    if (it.kind === 'login') (e.preventDefault(), void copy_field(it.id, 'login.username', t('username')));
  } else if (ctrl && key === 'e') {
    e.preventDefault();
    start_edit(it.id, it.kind);
  } else if (e.key === 'Delete') {
    e.preventDefault();
    store.dialog.value = { kind: 'deleteItem', id: it.id, name: it.name };
  }
}

export function MainScreen() {
  useEffect(() => {
    window.addEventListener('keydown', on_global_key);
    return () => window.removeEventListener('keydown', on_global_key);
  }, []);
  const view = store.view.value;
  return (
    <div class="main">
      <Sidebar />
      <div class="content">
        <SyncBanner />
        {store.editing.value ? (
          <Editor key={store.editing.value.id ?? 'new'} />
        ) : view === 'items' ? (
          <div class="split">
            <ItemList />
            <Detail />
          </div>
        ) : view === 'codes' ? (
          <Codes />
        ) : view === 'health' ? (
          <Health />
        ) : view === 'generator' ? (
          <Generator />
        ) : (
          <Settings />
        )}
      </div>
    </div>
  );
}

function NavButton({ active, onClick, label, count, color, id }: { active: boolean; onClick: () => void; label: string; count?: number; color?: string; id?: string }) {
  return (
    <button data-nav={id} class={active ? 'nav active' : 'nav'} aria-current={active ? 'true' : undefined} onClick={onClick}>
      {color && <span class="dot" style={{ background: color }} aria-hidden="true" />}
      <span class="nav-label">{label}</span>
      {count !== undefined && <span class="count">{count}</span>}
    </button>
  );
}

function sync_line(sync: any): string {
  if (!sync?.folder) return t('sync_off_short');
  if (sync.state === 'busy') return t('sync_busy');
  if (sync.state === 'error') return t('sync_problem_short');
  if (sync.state === 'warn') return t('sync_rollback_short');
  if (sync.lastOk) return t('sync_ok_short', format_relative(sync.lastOk));
  return t('sync_waiting_short');
}

function Sidebar() {
  const c = counts.value;
  const f = store.filter.value;
  const view = store.view.value;
  const showItems = (filter: string) => {
    store.editing.value = null;
    store.view.value = 'items';
    store.filter.value = filter;
  };
  const showView = (v: 'codes' | 'health' | 'generator') => {
    store.editing.value = null;
    store.view.value = v;
  };
  const [menu, setMenu] = useState<string | null>(null);
  return (
    <nav class="sidebar" aria-label={t('nav_vault')}>
      <div class="brand">
        <span class="serif">{t('app_name')}</span>
        <small>{tn('items_count', c.all)}</small>
        <button class="icon-btn" onClick={() => void api.lock().catch(() => {})} title="Ctrl+L">{t('lock_now')}</button>
      </div>
      <button class="primary new-item" onClick={() => (store.dialog.value = { kind: 'newItem' })}>+ {t('new')}</button>
      <h2 class="group">{t('nav_vault')}</h2>
      <NavButton active={view === 'items' && f === 'all'} onClick={() => showItems('all')} label={t('filter_all')} count={c.all} />
      <NavButton active={view === 'items' && f === 'favorites'} onClick={() => showItems('favorites')} label={t('filter_favorites')} count={c.favorites} />
      {ITEM_KINDS.map((k) => (
        <NavButton key={k} active={view === 'items' && f === k} onClick={() => showItems(k)} label={t(KIND_LABEL[k])} count={c.kinds[k]} />
      ))}
      {c.conflicts > 0 && (
        <NavButton active={view === 'items' && f === 'conflicts'} onClick={() => showItems('conflicts')} label={t('conflict_copies')} count={c.conflicts} />
      )}
      <h2 class="group">{t('nav_tools')}</h2>
      <NavButton active={view === 'codes'} onClick={() => showView('codes')} label={t('tab_authenticator')} id="codes" />
      <NavButton active={view === 'health'} onClick={() => showView('health')} label={t('tab_security')} id="health" />
      <NavButton active={view === 'generator'} onClick={() => showView('generator')} label={t('tab_generator')} id="generator" />
      <h2 class="group">
        {t('folders')}
        <button class="icon-btn" data-nav="new-folder" aria-label={t('new_folder')} title={t('new_folder')} onClick={() => (store.dialog.value = { kind: 'folder', id: null, name: '' })}>+</button>
      </h2>
      {store.folders.value.map((fo) => (
        <div class="folder-row" key={fo.id} onContextMenu={(e) => (e.preventDefault(), setMenu(fo.id))}>
          <NavButton active={view === 'items' && f === 'folder:' + fo.id} onClick={() => showItems('folder:' + fo.id)} label={fo.name} count={c.folders[fo.id] ?? 0} color={folder_color(fo.name)} />
          <button class="icon-btn more" aria-label={`${t('more')}: ${fo.name}`} aria-expanded={menu === fo.id} onClick={() => setMenu(menu === fo.id ? null : fo.id)}>⋯</button>
          {menu === fo.id && (
            <Menu onClose={() => setMenu(null)}>
              <button role="menuitem" onClick={() => (setMenu(null), (store.dialog.value = { kind: 'folder', id: fo.id, name: fo.name }))}>{t('rename')}</button>
              <button role="menuitem" onClick={() => (setMenu(null), (store.dialog.value = { kind: 'deleteFolder', id: fo.id, name: fo.name }))}>{t('delete')}</button>
            </Menu>
          )}
        </div>
      ))}
      <div class="sidebar-foot">
        <UpdateChip />
        <button class="sync-line" onClick={() => open_settings('sync')}>{sync_line(store.sync.value)}</button>
        <button class={view === 'settings' ? 'nav active' : 'nav'} onClick={() => open_settings(store.settingsSection.value)} title="Ctrl+,">
          {t('tab_settings')}
        </button>
      </div>
    </nav>
  );
}

// A small pop-up menu; Escape or a click outside closes it.
export function Menu({ onClose, children, at }: { onClose: () => void; children: any; at?: { x: number; y: number } }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>('button')?.focus();
    const down = (e: MouseEvent) => !ref.current?.contains(e.target as Node) && onClose();
    document.addEventListener('mousedown', down);
    return () => document.removeEventListener('mousedown', down);
  }, []);
  const onKey = (e: KeyboardEvent) => {
    const items = [...(ref.current?.querySelectorAll<HTMLElement>('button') ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === 'Escape') (e.preventDefault(), e.stopPropagation(), onClose());
    else if (e.key === 'ArrowDown') (e.preventDefault(), items[(i + 1) % items.length]?.focus());
    else if (e.key === 'ArrowUp') (e.preventDefault(), items[(i - 1 + items.length) % items.length]?.focus());
  };
  return (
    <div class="menu" role="menu" ref={ref} onKeyDown={onKey} style={at ? { position: 'fixed', left: at.x, top: at.y } : undefined}>
      {children}
    </div>
  );
}

// The rows' events are handled once on the list (a row is found by its
// data-row), so drawing a row adds no listeners of its own.
function row_of(e: Event, list: readonly ItemSummary[]): ItemSummary | undefined {
  const id = (e.target as Element | null)?.closest?.('[data-row]')?.getAttribute('data-row');
  return id == null ? undefined : list.find((i) => i.id === id);
}

function ItemList() {
  const list = visible.value;
  const [shown, setShown] = useState(ROW_WINDOW);
  // Each list change draws the rows that fill the view first and the rest of
  // the window a frame later. The changes are counted so that a later change
  // always starts its own second step: a step left from an earlier change,
  // or two changes merged into one render, cannot leave the window half drawn.
  const [change, setChange] = useState(0);
  const [whole, setWhole] = useState(-1);  // the change whose window is all drawn
  const [firstRows, setFirstRows] = useState(() => first_frame_rows(window.innerHeight));
  // A search or filter change is counted after its first render; that render
  // draws only the first rows too, not the whole window of the new list.
  const search = store.filter.value + '\n' + store.query.value;
  const counted = useRef(search);
  const drawn = whole === change && counted.current === search ? null : firstRows;
  const [menu, setMenu] = useState<{ item: ItemSummary; x: number; y: number } | null>(null);
  const [sortMenu, setSortMenu] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);
  const first = useRef(true);
  useEffect(() => {
    counted.current = search;
    if (first.current) {
      first.current = false;
      return;
    }
    setShown(ROW_WINDOW);
    setFirstRows(first_frame_rows(scroller.current?.clientHeight ?? window.innerHeight));
    setChange((c) => c + 1);
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [store.filter.value, store.query.value]);
  const hasRows = list.length > 0;
  useEffect(() => {
    if (whole === change || !hasRows) return;
    // After the first rows are on screen, the rest of the window.
    let timer = 0;
    const frame = requestAnimationFrame(() => (timer = window.setTimeout(() => setWhole(change), 0)));
    return () => (cancelAnimationFrame(frame), clearTimeout(timer));
  }, [change, whole, hasRows]);
  const onScroll = () => {
    const el = scroller.current;
    if (drawn !== null) return;  // the window is not all drawn yet
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_END && shown < list.length) setShown(shown + ROW_WINDOW);
  };
  useEffect(onScroll, [shown, list.length, drawn]);
  const onSearchKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      store.query.value = '';
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (!store.selected.value && list.length) store.selected.value = list[0].id;
      const id = store.selected.value;
      if (id) document.querySelector<HTMLElement>(`[data-row="${CSS.escape(id)}"]`)?.focus();
    }
  };
  const sort = store.info.value?.settings?.sort ?? 'name';
  const setSort = async (s: string) => {
    setSortMenu(false);
    await api.settings_set({ sort: s }).catch(() => {});
    await reload_info();
  };
  const sel = store.selected.value;
  const empty = store.items.value.length === 0;
  return (
    <section class="list" aria-label={t('filter_all')}>
      <div class="list-head">
        <label for="search" class="sr-only">{t('search_vault')}</label>
        <input
          id="search"
          type="search"
          placeholder={`${t('search')} · ${tn('items_count', store.items.value.length)}`}
          value={store.query.value}
          onInput={(e) => (store.query.value = (e.target as HTMLInputElement).value)}
          onKeyDown={onSearchKey}
          autocomplete="off"
          spellcheck={false}
        />
        <div class="sort">
          <button class="icon-btn" aria-haspopup="menu" aria-expanded={sortMenu} onClick={() => setSortMenu(!sortMenu)}>{t('sort')}</button>
          {sortMenu && (
            <Menu onClose={() => setSortMenu(false)}>
              {(['name', 'modified', 'created'] as const).map((s) => (
                <button role="menuitemradio" aria-checked={sort === s} key={s} onClick={() => void setSort(s)}>{t('sort_' + s)}</button>
              ))}
            </Menu>
          )}
        </div>
      </div>
      <div
        class="rows"
        ref={scroller}
        onScroll={onScroll}
        role="listbox"
        aria-label={t('filter_all')}
        onClick={(e) => {
          const it = row_of(e, list);
          if (it) store.selected.value = it.id;
        }}
        onDblClick={(e) => {
          const it = row_of(e, list);
          if (it) start_edit(it.id, it.kind);
        }}
        onKeyDown={(e) => {
          const it = e.key === 'Enter' ? row_of(e, list) : undefined;
          if (it) start_edit(it.id, it.kind);
        }}
        onContextMenu={(e) => {
          const it = row_of(e, list);
          if (!it) return;
          e.preventDefault();
          store.selected.value = it.id;
          setMenu({ item: it, x: e.clientX, y: e.clientY });
        }}
      >
        {empty ? (
          <div class="empty">
            <h3>{t('empty_vault_title')}</h3>
            <p>{t('empty_vault_text_desktop')}</p>
            <button class="primary" onClick={() => (store.dialog.value = { kind: 'newItem' })}>{t('add_title')}</button>
          </div>
        ) : list.length === 0 ? (
          <div class="empty">
            <h3>{t('no_results_title')}</h3>
            <p>{t('no_results_text')}</p>
          </div>
        ) : (
          list.slice(0, drawn === null ? shown : Math.min(shown, drawn)).map((it) => (
            <div
              key={it.id}
              data-row={it.id}
              role="option"
              tabIndex={it.id === sel || (!sel && it === list[0]) ? 0 : -1}
              aria-selected={it.id === sel}
              class={it.id === sel ? 'row selected' : 'row'}
            >
              <span class="avatar" aria-hidden="true" style={{ background: folder_color(it.name) }}>{avatar_letter(it.name)}</span>
              <span class="row-text">
                <span class="row-name">{it.name || t('untitled')}{it.favorite && <span class="star" aria-label={t('favorite')}> ★</span>}</span>
                <span class="row-sub">{it.subtitle}</span>
              </span>
            </div>
          ))
        )}
      </div>
      {menu && <RowMenu item={menu.item} at={{ x: menu.x, y: menu.y }} onClose={() => setMenu(null)} />}
    </section>
  );
}

function RowMenu({ item, at, onClose }: { item: ItemSummary; at: { x: number; y: number }; onClose: () => void }) {
  const act = (fn: () => void) => () => (onClose(), fn());
  const openSite = async () => {
    try {
      const url = await api.reveal(item.id, 'uri.0');
      if (url) await api.open_url(url);
    } catch (e) {
      show_toast(String(e));
    }
  };
  return (
    <Menu onClose={onClose} at={at}>
      {item.kind === 'login' && (
        <>
          <button role="menuitem" onClick={act(() => void copy_field(item.id, 'login.username', t('username')))}>{t('copy_username')} <kbd>Ctrl+B</kbd></button>
          <button role="menuitem" onClick={act(() => void copy_field(item.id, 'login.password', t('password')))}>{t('copy_password')} <kbd>Ctrl+C</kbd></button>
          {item.hasTotp && <button role="menuitem" onClick={act(() => void copy_field(item.id, 'login.totp', t('totp_code')))}>{t('copy_totp')} <kbd>Ctrl+Shift+C</kbd></button>}
          <button role="menuitem" onClick={act(() => void openSite())}>{t('open_website')}</button>
        </>
      )}
      {item.kind === 'card' && <button role="menuitem" onClick={act(() => void copy_field(item.id, 'card.number', t('card_number')))}>{t('copy_card_number')}</button>}
      <button role="menuitem" onClick={act(() => start_edit(item.id, item.kind))}>{t('edit')} <kbd>Ctrl+E</kbd></button>
      <button role="menuitem" onClick={act(() => void set_favorite(item.id, !item.favorite))}>{item.favorite ? t('unfavorite') : t('favorite')}</button>
      <button role="menuitem" onClick={act(() => (store.dialog.value = { kind: 'move', ids: [item.id] }))}>{t('move_to_folder')}</button>
      <button role="menuitem" onClick={act(() => void duplicate(item.id))}>{t('duplicate')}</button>
      <button role="menuitem" class="danger" onClick={act(() => (store.dialog.value = { kind: 'deleteItem', id: item.id, name: item.name }))}>{t('delete')}</button>
    </Menu>
  );
}

export async function set_favorite(id: string, favorite: boolean): Promise<void> {
  try {
    await api.set_favorite(id, favorite);
    await reload_list();
  } catch (e) {
    show_toast(String(e));
  }
}

export async function duplicate(id: string): Promise<void> {
  try {
    const newId = await api.duplicate_item(id, t('copy_suffix'));
    await reload_list();
    store.selected.value = String(newId);
  } catch (e) {
    show_toast(String(e));
  }
}

const IDENTITY_FIELDS = ['title', 'firstName', 'middleName', 'lastName', 'email', 'phone', 'company', 'address1', 'address2', 'city', 'state', 'postalCode', 'country', 'birthday', 'documentNumber', 'taxId'];
export const IDENTITY_SECRET = new Set(['documentNumber', 'taxId']);
// The text key of an identity field: "postalCode" reads `identity_postal_code`.
export function identity_label(k: string): string {
  return t('identity_' + k.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase()));
}
// The security types the editor offers; the acronyms read the same in every
// language. Any other stored text is shown as it is.
export function wifi_security_options(current: string): [string, string][] {
  const known: [string, string][] = [['WPA', 'WPA/WPA2'], ['WPA3', 'WPA3'], ['WEP', t('wifi_sec_wep')], ['none', t('wifi_open')]];
  return known.some(([v]) => v === current) ? known : [...known, [current, current]];
}
export function wifi_security_label(v: string): string {
  return wifi_security_options(v).find(([k]) => k === v)![1];
}

function Detail() {
  const id = store.selected.value;
  const [d, setD] = useState<any>(null);
  const [revealed, setRevealed] = useState<Record<string, string>>({});
  const [code, setCode] = useState<any>(null);
  const [menu, setMenu] = useState(false);
  useEffect(() => {
    setRevealed({});
    setCode(null);
    if (!id) return setD(null);
    let live = true;
    api.detail(id).then((r) => live && setD(r), () => live && setD(null));
    return () => {
      live = false;
    };
  }, [id, store.items.value]);
  const hasTotp = !!d?.login?.totp;
  useEffect(() => {
    if (!id || !hasTotp) return;
    let live = true;
    const tick = () => api.totp_now(id).then((c) => live && setCode(c), () => {});
    tick();
    const timer = setInterval(tick, 1000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [id, hasTotp]);
  if (!id || !d)
    return (
      <section class="detail empty" aria-label={t('select_item')}>
        <p>{t('detail_hint')}</p>
      </section>
    );
  const toggle = async (path: string) => {
    if (path in revealed) {
      const { [path]: _, ...rest } = revealed;
      return setRevealed(rest);
    }
    try {
      const v = await api.reveal(d.id, path);
      setRevealed({ ...revealed, [path]: String(v) });
    } catch (e) {
      show_toast(String(e));
    }
  };
  const row = (label: string, value: string, path?: string, secret?: boolean) =>
    value ? (
      <div class="kv" key={label + (path ?? '')}>
        <dt>{label}</dt>
        <dd>
          <span class={secret ? 'value mono' : 'value'} data-selectable>
            {secret ? (path! in revealed ? revealed[path!] : HIDDEN) : value}
          </span>
          {secret && <button class="icon-btn" aria-pressed={path! in revealed} onClick={() => void toggle(path!)} aria-label={`${path! in revealed ? t('hide') : t('show')}: ${label}`}>{path! in revealed ? t('hide') : t('show')}</button>}
          {path && <button class="icon-btn" onClick={() => void copy_field(d.id, path, label)} aria-label={`${t('copy')}: ${label}`}>{t('copy')}</button>}
        </dd>
      </div>
    ) : null;
  const folder = store.folders.value.find((f) => f.id === d.folderId);
  const conflictOf = d.conflictOf;
  return (
    <section class="detail" aria-label={d.name}>
      {conflictOf !== undefined && (
        <div class="banner warn" role="note">
          <strong>{t('conflict_copy')}</strong>
          <p>{t('conflict_copy_text')}</p>
          <button onClick={() => (store.selected.value = String(conflictOf))}>{t('show_original')}</button>
        </div>
      )}
      <header class="detail-head">
        <h2 data-selectable>{d.name || t('untitled')}</h2>
        <button class="icon-btn star-btn" aria-pressed={!!d.favorite} aria-label={d.favorite ? t('unfavorite') : t('favorite')} onClick={() => void set_favorite(d.id, !d.favorite)}>{d.favorite ? '★' : '☆'}</button>
        <button onClick={() => start_edit(d.id, d.type)}>{t('edit')}</button>
        <div class="more-wrap">
          <button class="icon-btn" aria-haspopup="menu" aria-expanded={menu} aria-label={t('more')} onClick={() => setMenu(!menu)}>⋯</button>
          {menu && (
            <Menu onClose={() => setMenu(false)}>
              <button role="menuitem" onClick={() => (setMenu(false), (store.dialog.value = { kind: 'move', ids: [d.id] }))}>{t('move_to_folder')}</button>
              <button role="menuitem" onClick={() => (setMenu(false), void duplicate(d.id))}>{t('duplicate')}</button>
              <button role="menuitem" class="danger" onClick={() => (setMenu(false), (store.dialog.value = { kind: 'deleteItem', id: d.id, name: d.name }))}>{t('delete')}</button>
            </Menu>
          )}
        </div>
      </header>
      <p class="muted">{t(TYPE_LABEL[d.type] ?? 'type_custom')}{folder && ` · ${folder.name}`}</p>
      <dl>
        {d.login && (
          <>
            {row(t('username'), d.login.username, 'login.username')}
            {row(t('password'), d.login.password, 'login.password', true)}
            {d.strength !== null && d.strength !== undefined && d.login.password && (
              <div class="kv"><dt>{t('tab_security')}</dt><dd><meter min={0} max={4} value={d.strength} aria-label={t('strength_' + d.strength)} /> {t('strength_' + d.strength)}</dd></div>
            )}
            {hasTotp && (
              <div class="kv">
                <dt>{t('totp_code')}</dt>
                <dd>
                  <span class="value mono code">{code?.code ?? '······'}</span>
                  {code && <span class="muted"> {code.remaining}s</span>}
                  <button class="icon-btn" onClick={() => void copy_field(d.id, 'login.totp', t('totp_code'))}>{t('copy')}</button>
                </dd>
              </div>
            )}
            {(d.login.uris ?? []).map((u: string, i: number) => (
              <div class="kv" key={'u' + i}>
                <dt>{t('website')}</dt>
                <dd>
                  <span class="value" data-selectable>{u}</span>
                  <button class="icon-btn" onClick={() => void api.open_url(u).catch((e) => show_toast(String(e)))}>{t('open')}</button>
                  <button class="icon-btn" onClick={() => void copy_field(d.id, `uri.${i}`, t('website'))}>{t('copy')}</button>
                </dd>
              </div>
            ))}
          </>
        )}
        {d.card && (
          <>
            {row(t('cardholder'), d.card.cardholder, 'card.cardholder')}
            {row(t('card_number') + (d.cardBrand ? ` · ${d.cardBrand}` : ''), d.card.number, 'card.number', true)}
            {row(t('expiry'), [d.card.expMonth, d.card.expYear].filter(Boolean).join('/'))}
            {row(t('cvv'), d.card.cvv, 'card.cvv', true)}
            {row(t('card_pin'), d.card.pin, 'card.pin', true)}
          </>
        )}
        {d.identity && IDENTITY_FIELDS.map((k) => row(identity_label(k), d.identity[k] ?? '', `identity.${k}`, IDENTITY_SECRET.has(k)))}
        {d.wifi && (
          <>
            {row(t('wifi_ssid'), d.wifi.ssid, 'wifi.ssid')}
            {row(t('password'), d.wifi.password, 'wifi.password', true)}
            {row(t('wifi_security'), wifi_security_label(d.wifi.security))}
            {d.wifi.hidden && row(t('wifi_hidden'), '✓')}
          </>
        )}
        {(d.fields ?? []).map((f: any, i: number) => row(f.name || t('field_name'), f.value, `field.${i}`, f.kind === 'hidden'))}
        {d.notes && <NotesView key={d.id} notes={d.notes} />}
      </dl>
      {(d.passkeys ?? []).length > 0 && (
        <section aria-label={t('pk_section')}>
          <h3>{t('pk_section')}</h3>
          <ul class="plain">
            {d.passkeys.map((p: any) => (
              <li key={p.credentialId}>
                <span>{p.rpName || p.rpId} · {p.userName || p.userDisplayName}</span>
                <button class="icon-btn danger" onClick={() => (store.dialog.value = { kind: 'deletePasskey', id: d.id, credentialId: p.credentialId, rpId: p.rpId })}>{t('delete')}</button>
              </li>
            ))}
          </ul>
        </section>
      )}
      {(d.passwordHistory ?? []).length > 0 && (
        <details>
          <summary>{t('password_history', d.passwordHistory.length)}</summary>
          <ul class="plain">
            {d.passwordHistory.map((h: any, i: number) => (
              <li key={i}>
                <span class="mono">{`history.${i}` in revealed ? revealed[`history.${i}`] : HIDDEN}</span>
                <span class="muted"> {format_time(h.changed)}</span>
                <button class="icon-btn" onClick={() => void toggle(`history.${i}`)}>{`history.${i}` in revealed ? t('hide') : t('show')}</button>
              </li>
            ))}
          </ul>
        </details>
      )}
      <footer class="muted small">
        {d.modified ? (d.modifiedOn ? t('modified_on', format_time(d.modified), d.modifiedOn) : t('modified_at', format_time(d.modified))) : null}
        {d.created ? <div>{t('created_at', format_time(d.created))}</div> : null}
        {d.passwordChanged ? <div>{t('password_changed_at', format_time(d.passwordChanged))}</div> : null}
      </footer>
    </section>
  );
}

// Laying out megabytes of wrapped text holds the window for a long time: a long
// note shows its beginning, and more of it each time the user asks.
export const NOTES_SHOWN = 32 * 1024;
export function notes_cut(notes: string, shown: number): string {
  if (notes.length <= shown) return notes;
  // Not between the two halves of a surrogate pair.
  const low = notes.charCodeAt(shown);
  return notes.slice(0, low >= 0xdc00 && low <= 0xdfff ? shown - 1 : shown);
}

function NotesView({ notes }: { notes: string }) {
  const [shown, setShown] = useState(NOTES_SHOWN);
  const text = notes_cut(notes, shown);
  return (
    <div class="kv notes">
      <dt>{t('notes')}</dt>
      <dd>
        <pre data-selectable>{text}</pre>
        {text.length < notes.length && (
          <p class="muted">
            {t('notes_cut', text.length.toLocaleString(), notes.length.toLocaleString())}{' '}
            <button type="button" class="link" onClick={() => setShown(shown * 4)}>{t('notes_more')}</button>
          </p>
        )}
      </dd>
    </div>
  );
}

// The first character as the reader sees it: a whole emoji or accented letter,
// never half of a surrogate pair.
// One segmenter for every row: making one per row was most of the time a
// window of rows took to draw.
let graphemes: any;
export function avatar_letter(name: string): string {
  const text = name || '?';
  const seg = (Intl as any).Segmenter ? (graphemes ??= new (Intl as any).Segmenter(undefined, { granularity: 'grapheme' })) : null;
  const first: string = seg ? seg.segment(text)[Symbol.iterator]().next().value.segment : [...text][0];
  return first.toUpperCase();
}
