// The bridge to the desktop program: one function per command, each sending a
// record of named arguments, and the event subscription. It holds no state; the
// transport is `window.__ZU__`, which the program (or a test's mock) provides.

export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
}

declare global {
  interface Window {
    __ZU__?: Transport;
  }
}

function transport(): Transport {
  const t = window.__ZU__;
  if (!t) throw 'no bridge';
  return t;
}

// A rejection is a plain text, or an object whose `message` is used.
export function error_text(e: unknown): string {
  if (e !== null && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

export async function invoke<T = any>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await transport().invoke(cmd, args)) as T;
  } catch (e) {
    throw error_text(e);
  }
}

export function listen(event: string, handler: (payload: any) => void): () => void {
  return transport().listen(event, (e) => handler(e.payload));
}

type Opts = Record<string, unknown>;

export const api = {
  app_info: () => invoke('app_info'),
  activity: () => invoke('activity'),
  create_vault: (password: string, remember: boolean | null) => invoke<string>('create_vault', { password, remember }),
  unlock: (password: string, remember: boolean | null, previous = false) =>
    invoke<string>('unlock', { password, remember, previous }),
  unlock_recovery: (key: string, remember: boolean | null, previous = false) =>
    invoke<string>('unlock_recovery', { key, remember, previous }),
  auto_unlock: () => invoke<boolean>('auto_unlock'),
  remember_trouble: () => invoke<boolean>('remember_trouble'),
  remember_set: (on: boolean) => invoke('remember_set', { on }),
  lock: () => invoke('lock'),
  open_vault_file: (args: Opts) => invoke('open_vault_file', { args }),
  change_password: (old: string | null, next: string) => invoke('change_password', { old, new: next }),
  new_recovery_key: (password: string) => invoke<string>('new_recovery_key', { password }),
  confirm_recovery_key: (key: string) => invoke('confirm_recovery_key', { key }),
  list: () => invoke('list'),
  detail: (id: string) => invoke('detail', { id }),
  reveal: (id: string, path: string) => invoke<string>('reveal', { id, path }),
  copy: (id: string, path: string) => invoke<number>('copy', { id, path }),
  copy_text: (text: string, secret: boolean) => invoke<number>('copy_text', { text, secret }),
  clear_clipboard: () => invoke('clear_clipboard'),
  totp_now: (id: string) => invoke('totp_now', { id }),
  totp_all: () => invoke('totp_all'),
  item_for_edit: (id: string) => invoke('item_for_edit', { id }),
  save_item: (item: unknown) => invoke<string>('save_item', { item }),
  delete_item: (id: string) => invoke('delete_item', { id }),
  set_favorite: (id: string, favorite: boolean) => invoke('set_favorite', { id, favorite }),
  move_to_folder: (ids: string[], folderId: string | null) => invoke('move_to_folder', { ids, folderId }),
  duplicate_item: (id: string, suffix: string) => invoke<string>('duplicate_item', { id, suffix }),
  folder_save: (id: string | null, name: string) => invoke('folder_save', { id, name }),
  folder_delete: (id: string) => invoke('folder_delete', { id }),
  generate_password: (opts: Opts) => invoke('generate_password', { opts }),
  generate_passphrase: (opts: Opts) => invoke('generate_passphrase', { opts }),
  password_strength: (password: string, inputs: string[] = []) => invoke('password_strength', { password, inputs }),
  health: () => invoke('health'),
  totp_check: (text: string) => invoke('totp_check', { text }),
  card_info: (number: string) => invoke('card_info', { number }),
  suggest_name: (url: string) => invoke<string>('suggest_name', { url }),
  open_url: (url: string) => invoke('open_url', { url }),
  // The title is the dialog's, in the user's language.
  pick: (kind: string, title: string, defaultName: string | null = null) =>
    invoke<string | null>('pick', { kind, defaultName, title }),
  import_preview: (path: string) => invoke('import_preview', { path }),
  import_commit: (path: string) => invoke('import_commit', { path }),
  export_csv: (path: string, password: string) => invoke<number>('export_csv', { path, password }),
  export_backup: (path: string, legacy: boolean) => invoke('export_backup', { path, legacy }),
  settings_set: (patch: Opts) => invoke('settings_set', { patch }),
  sync_status: () => invoke('sync_status'),
  sync_set_folder: (path: string) => invoke('sync_set_folder', { path }),
  sync_join: (args: Opts) => invoke('sync_join', { args }),
  sync_now: () => invoke('sync_now'),
  sync_stop: () => invoke('sync_stop'),
  sync_overwrite_folder: () => invoke('sync_overwrite_folder'),
  browser_pairings: () => invoke('browser_pairings'),
  browser_decide: (pid: unknown, allow: boolean) => invoke('browser_decide', { pid, allow }),
  browser_remove: (id: string) => invoke('browser_remove', { id }),
  passkey_pending: () => invoke('passkey_pending'),
  passkey_decide: (rid: unknown, allow: boolean, credentialId: string | null) =>
    invoke('passkey_decide', { rid, allow, credentialId }),
  passkey_delete: (id: string, credentialId: string) => invoke('passkey_delete', { id, credentialId }),
  engine_state: () => invoke('engine_state'),
  engine_install: () => invoke('engine_install'),
  engine_pair_start: (fresh = false) => invoke('engine_pair_start', { fresh }),
  engine_pair_status: () => invoke('engine_pair_status'),
  engine_pair_cancel: () => invoke('engine_pair_cancel'),
  engine_pair_join: (code: string) => invoke('engine_pair_join', { code }),
  engine_use: () => invoke('engine_use'),
  engine_remove_device: (device: string) => invoke('engine_remove_device', { device }),
  engine_update_install: () => invoke('engine_update_install'),
  update_state: () => invoke('update_state'),
  update_check: () => invoke('update_check'),
  update_page: () => invoke('update_page'),
  update_install: () => invoke('update_install'),
  update_manual: () => invoke('update_manual'),
  update_reveal: () => invoke('update_reveal'),
};
