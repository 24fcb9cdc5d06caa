// The page's frame: start-up, the routing step, the program's events, theme,
// toasts, copying and the activity ping. Runs on the page's one thread.
import { api, listen } from './bridge';
import { choose_language, load_language, t } from './i18n';
import { store, ready, updater, upsert, type Toast } from './store';

export async function reload_info(): Promise<any> {
  try {
    const info = await api.app_info();
    store.info.value = info;
    apply_theme();
    return info;
  } catch {
    return store.info.value;
  }
}

// One list call at a time. A call made while one runs gets one more after it,
// shared with every other call made meanwhile: the one running may have been
// asked before the change the callers were told of. At 10,000 items each
// list is tens of milliseconds of the page's time.
let listRun: Promise<void> | null = null;
let listNext: Promise<void> | null = null;

export function reload_list(): Promise<void> {
  if (!listRun) return (listRun = list_once().finally(() => (listRun = null)));
  return (listNext ??= listRun.then(() => {
    listNext = null;
    return reload_list();
  }));
}

async function list_once(): Promise<void> {
  try {
    const r: any = await api.list();
    store.items.value = r.items ?? [];
    store.folders.value = r.folders ?? [];
  } catch {
    // a failed reload keeps what is shown
  }
}

export async function reload_sync(payload?: unknown): Promise<void> {
  try {
    store.sync.value = await api.sync_status();
  } catch {
    if (payload !== undefined) store.sync.value = payload;
  }
}

export async function reload_updater(): Promise<void> {
  try {
    updater.s.value = await api.update_state();
  } catch {
    // keep the last view
  }
}

async function reload_passkeys(): Promise<void> {
  try {
    store.passkeys.value = (await api.passkey_pending()) as any[];
  } catch {
    store.passkeys.value = [];
  }
}

let routesStarted = 0;
let lastRoute: Promise<void> = Promise.resolve();

// The screen the program's state asks for. `unlocked`: the program said it
// opened the vault, so the list (what the user waits for) is asked for beside
// the information. `info`: the information just read, not asked again.
export function route(opts: { unlocked?: boolean; info?: any } = {}): Promise<void> {
  routesStarted++;
  return (lastRoute = route_step(opts));
}

async function route_step({ unlocked = false, info }: { unlocked?: boolean; info?: any }): Promise<void> {
  const asked = info ? null : reload_info();
  const listing = unlocked ? reload_list() : null;
  if (info) {
    store.info.value = info;
    apply_theme();
  } else {
    info = await asked;
  }
  if (info?.unlocked) {
    store.screen.value = 'main';
    await Promise.all([listing ?? reload_list(), reload_passkeys(), reload_sync()]);
  } else {
    store.screen.value = info?.hasVault ? 'unlock' : 'welcome';
  }
}

// For a caller that opened the vault: the `unlocked` event has usually started
// a routing step since `mark` (routes_started() before asking), which is waited
// for instead of asking for everything twice; a routing step of its own only
// when none did or it did not reach the main screen.
export function routes_started(): number {
  return routesStarted;
}
export async function route_after(mark: number): Promise<void> {
  if (routesStarted > mark) {
    await lastRoute;
    if (store.screen.value === 'main') return;
  }
  await route({ unlocked: true });
}

export async function apply_language(info: any): Promise<void> {
  const system: string[] = info?.systemLangs?.length ? info.systemLangs : [...(navigator?.languages ?? [])];
  await load_language(choose_language(info?.settings?.language, system));
}

const darkQuery = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;

export function apply_theme(): void {
  const root = document.documentElement;
  const theme = store.info.value?.settings?.theme ?? 'system';
  root.dataset.theme = theme === 'dark' || theme === 'light' ? theme : darkQuery?.matches ? 'dark' : 'light';
  root.dataset.app = 'pass';
  const agent = typeof navigator === 'undefined' ? '' : navigator.userAgent;
  root.dataset.os = /windows/i.test(agent) ? 'windows' : 'linux';
}

// The name of the platform whose session remember-me opens with, from the
// `os` that app_info reports ("linux").
const PLATFORM_NAMES: Record<string, string> = { linux: 'Linux', windows: 'Windows', macos: 'macOS' };
export function platform_name(os: unknown): string {
  const key = typeof os === 'string' ? os.toLowerCase() : '';
  return PLATFORM_NAMES[key] ?? (key ? key.charAt(0).toUpperCase() + key.slice(1) : 'Linux');
}

export function on_locked(): void {
  store.items.value = [];
  store.selected.value = null;
  store.editing.value = null;
  store.dialog.value = null;
  store.passkeys.value = [];
  store.screen.value = 'unlock';
}

// While the welcome flow is between creating a vault and its end (the recovery
// kit, the import after it), the `unlocked` that creating emits must not take
// the page to the main screen: the kit would never be seen. The flow routes
// itself when it ends.
let routing_held = false;
export function hold_routing(on: boolean): void {
  routing_held = on;
}

export function listen_events(): void {
  listen('locked', on_locked);
  listen('unlocked', () => {
    if (!routing_held) void route({ unlocked: true });
  });
  listen('vault-changed', () => void reload_list());
  listen('remember', () => void reload_info());
  listen('update-state', () => void reload_updater());
  listen('notice', (p) =>
    show_toast(p === 'remember_on_notice' || p === 'remember_relaxed_notice' ? t(p) : String(p), 0, {
      label: t('tab_settings'),
      run: () => open_settings('security'),
    }),
  );
  listen('sync-status', (p) => void reload_sync(p));
  listen('pair-request', (p) => (store.pair.value = upsert(store.pair.value, p, 'pid')));
  listen('passkey-request', (p) => (store.passkeys.value = upsert(store.passkeys.value, p, 'rid')));
  listen('passkey-done', (p) => (store.passkeys.value = store.passkeys.value.filter((r) => r.rid !== p?.rid)));
}

export function open_settings(section: string): void {
  store.editing.value = null;
  store.view.value = 'settings';
  store.settingsSection.value = section;
}

let toastTimer: ReturnType<typeof setTimeout> | null = null;

// Replaces the current toast; it goes after min(secs, 6) s, or 3.5 s for 0.
export function show_toast(text: string, secs = 0, action: Toast['action'] = null): void {
  if (toastTimer) clearTimeout(toastTimer);
  const now = Date.now();
  store.toast.value = { text, secs, until: secs > 0 ? now + secs * 1000 : null, action };
  const shown = secs > 0 ? Math.min(secs, 6) * 1000 : 3500;
  toastTimer = setTimeout(() => {
    store.toast.value = null;
    toastTimer = null;
  }, shown);
}

export function close_toast(): void {
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = null;
  store.toast.value = null;
}

function copied_toast(label: string, n: number): void {
  if (n > 0) {
    show_toast(t('copied_clears', label, n), n, {
      label: t('clear_now'),
      run: () => {
        void api.clear_clipboard().catch(() => {});
        close_toast();
      },
    });
  }
}

export async function copy_field(id: string, path: string, label: string): Promise<void> {
  try {
    const n = Number(await api.copy(id, path)) || 0;
    if (n > 0) copied_toast(label, n);
    else show_toast(t('copied_label', label));
  } catch {
    show_toast(t('copy_failed'));
  }
}

export async function copy_text(text: string, secret = true): Promise<void> {
  try {
    const n = Number(await api.copy_text(text, secret)) || 0;
    if (n > 0) copied_toast(t('password'), n);
    else show_toast(t('copied'));
  } catch {
    show_toast(t('copy_failed'));
  }
}

// An error text the page knows shows its catalogue text; any other unchanged.
export function error_message(e: unknown, known: Record<string, string> = {}): string {
  const text = String(e);
  if (known[text]) return t(known[text]);
  return text;
}

let lastActivity = 0;
export function note_activity(now = Date.now()): void {
  if (store.screen.value !== 'main' || now - lastActivity <= 15000) return;
  lastActivity = now;
  void api.activity().catch(() => {});
}

export function reset_activity(): void {
  lastActivity = 0;
}

function allows_context_menu(target: EventTarget | null): boolean {
  const el = target instanceof Element ? target : null;
  return !!el?.closest('input, textarea, [data-selectable]');
}

export async function start(): Promise<void> {
  listen_events();
  for (const ev of ['keydown', 'mousedown', 'wheel'] as const)
    window.addEventListener(ev, () => note_activity(), { capture: true, passive: true });
  window.addEventListener('contextmenu', (e) => {
    if (!allows_context_menu(e.target) && !(e as any).zuHandled) e.preventDefault();
  });
  darkQuery?.addEventListener('change', apply_theme);
  let info: any = null;
  try {
    info = await api.app_info();
    store.info.value = info;
  } catch {
    // routing below tries again
  }
  await apply_language(info);
  await route({ info });
  ready.value = true;
  // Read by tests and the window's end-to-end driver.
  document.documentElement.dataset.ready = '1';
  await reload_updater();
}

// A command's rejection as the user reads it: the texts known here in the
// user's language, any other as it came.
export function command_error(e: unknown): string {
  const code = String(e);
  if (code === 'file too large' || code.endsWith(': file too large')) return t('vault_too_large');
  return code;
}
