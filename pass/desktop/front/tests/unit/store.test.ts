import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';

// A transport that records calls and answers from a table, and lets the test
// fire events the way the program does.
const calls: [string, any][] = [];
const answers: Record<string, (args: any) => unknown> = {};
const handlers = new Map<string, ((e: { event: string; payload: unknown }) => void)[]>();
function fire(event: string, payload: unknown) {
  for (const h of handlers.get(event) ?? []) h({ event, payload });
}
const flush = () => new Promise((r) => setTimeout(r, 0));

let app: typeof import('../../src/app');
let s: typeof import('../../src/store');

beforeAll(async () => {
  const g = globalThis as any;
  g.window = g;
  g.document = { documentElement: { dataset: {}, lang: '' } };
  g.__ZU__ = {
    invoke(cmd: string, args: any) {
      calls.push([cmd, args]);
      const a = answers[cmd];
      if (!a) return Promise.reject(`no answer for ${cmd}`);
      try {
        return Promise.resolve(a(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event: string, h: any) {
      handlers.set(event, [...(handlers.get(event) ?? []), h]);
      return () => {};
    },
  };
  app = await import('../../src/app');
  s = await import('../../src/store');
  app.listen_events();
  const i18n = await import('../../src/i18n');
  i18n.set_bundles(JSON.parse(readFileSync(new URL('../../lang/en.json', import.meta.url), 'utf8')), null, 'en');
});

beforeEach(() => {
  s.reset_store();
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
});

const info = (over: object = {}) => ({ unlocked: false, hasVault: true, settings: { theme: 'dark', language: 'system' }, systemLangs: [], ...over });

describe('store', () => {
  it('starts with the documented values', () => {
    const st = s.store;
    expect(st.screen.value).toBe('loading');
    expect(st.view.value).toBe('items');
    expect(st.filter.value).toBe('all');
    expect(st.settingsSection.value).toBe('general');
    expect([st.info.value, st.selected.value, st.editing.value, st.toast.value, st.dialog.value]).toEqual([null, null, null, null, null]);
    expect([st.items.value, st.folders.value, st.pair.value, st.passkeys.value]).toEqual([[], [], [], []]);
    expect(s.updater.s.value).toEqual({ state: 'idle' });
  });

  it('routes to main, loading the list, passkeys and sync status', async () => {
    answers.app_info = () => info({ unlocked: true });
    answers.list = () => ({ items: [{ id: 'a' }], folders: [{ id: 'f', name: 'F' }] });
    answers.passkey_pending = () => {
      throw 'off';
    };
    answers.sync_status = () => ({ state: 'off' });
    await app.route();
    expect(s.store.screen.value).toBe('main');
    expect(s.store.items.value).toEqual([{ id: 'a' }]);
    expect(s.store.passkeys.value).toEqual([]);
    expect(s.store.sync.value).toEqual({ state: 'off' });
    expect((globalThis as any).document.documentElement.dataset).toMatchObject({ theme: 'dark', app: 'pass', os: 'linux' });
  });

  it.each([
    [{ hasVault: true }, 'unlock'],
    [{ hasVault: false }, 'welcome'],
  ])('routes a locked program with %j to %s', async (over, screen) => {
    answers.app_info = () => info(over);
    await app.route();
    expect(s.store.screen.value).toBe(screen);
  });

  it('a locked event empties the vault view', () => {
    s.store.items.value = [{ id: 'x' } as any];
    s.store.selected.value = 'x';
    s.store.editing.value = { id: 'x', type: 'login' };
    s.store.dialog.value = { kind: 'move' };
    s.store.passkeys.value = [{ rid: 1 }];
    s.store.screen.value = 'main';
    fire('locked', null);
    expect(s.store.items.value).toEqual([]);
    expect([s.store.selected.value, s.store.editing.value, s.store.dialog.value]).toEqual([null, null, null]);
    expect(s.store.passkeys.value).toEqual([]);
    expect(s.store.screen.value).toBe('unlock');
  });

  it('an unlocked event routes, unless the welcome flow holds routing', async () => {
    answers.app_info = () => info({ unlocked: true });
    answers.list = () => ({ items: [], folders: [] });
    answers.passkey_pending = () => [];
    answers.sync_status = () => ({ state: 'off' });
    s.store.screen.value = 'welcome';
    app.hold_routing(true);
    fire('unlocked', null);
    await flush();
    expect(calls).toEqual([]);
    expect(s.store.screen.value).toBe('welcome');
    app.hold_routing(false);
    fire('unlocked', null);
    await flush();
    await flush();
    expect(calls[0][0]).toBe('app_info');
    expect(s.store.screen.value).toBe('main');
  });

  it.each([
    ['its unlocked event routed first', true],
    ['no unlocked event came', false],
  ])('an unlock lists once when %s', async (_, event) => {
    answers.app_info = () => info({ unlocked: true });
    answers.list = () => ({ items: [{ id: 'a' }], folders: [] });
    answers.passkey_pending = () => [];
    answers.sync_status = () => ({ state: 'off' });
    s.store.screen.value = 'unlock';
    const mark = app.routes_started();
    if (event) fire('unlocked', null);
    await app.route_after(mark);
    expect(calls.filter((c) => c[0] === 'list').length).toBe(1);
    expect(s.store.screen.value).toBe('main');
    expect(s.store.items.value).toEqual([{ id: 'a' }]);
  });

  it('list reloads asked while one runs share one more after it', async () => {
    let n = 0;
    answers.list = () => ({ items: [{ id: String(++n) }], folders: [] });
    await Promise.all([app.reload_list(), app.reload_list(), app.reload_list()]);
    expect(calls.map((c) => c[0])).toEqual(['list', 'list']);
    expect(s.store.items.value).toEqual([{ id: '2' }]);
  });

  it('a failed list reload keeps the previous items', async () => {
    s.store.items.value = [{ id: 'keep' } as any];
    fire('vault-changed', null);
    await flush();
    expect(calls.map((c) => c[0])).toEqual(['list']);
    expect(s.store.items.value).toEqual([{ id: 'keep' }]);
  });

  it('a sync-status event shows its payload when sync_status fails', async () => {
    fire('sync-status', { state: 'busy' });
    await flush();
    expect(s.store.sync.value).toEqual({ state: 'busy' });
    answers.sync_status = () => ({ state: 'ok' });
    fire('sync-status', { state: 'busy' });
    await flush();
    expect(s.store.sync.value).toEqual({ state: 'ok' });
  });

  it('pairing and passkey requests replace entries with the same key', () => {
    fire('pair-request', { pid: 1, name: 'a' });
    fire('pair-request', { pid: 2, name: 'b' });
    fire('pair-request', { pid: 1, name: 'c' });
    expect(s.store.pair.value).toEqual([{ pid: 2, name: 'b' }, { pid: 1, name: 'c' }]);
    fire('passkey-request', { rid: 'r1', kind: 'get' });
    fire('passkey-request', { rid: 'r2', kind: 'create' });
    fire('passkey-request', { rid: 'r1', kind: 'exists' });
    expect(s.store.passkeys.value.map((r) => r.rid + r.kind)).toEqual(['r2create', 'r1exists']);
    fire('passkey-done', { rid: 'r2' });
    expect(s.store.passkeys.value.map((r) => r.rid)).toEqual(['r1']);
  });

  it('a notice shows a toast with a settings action', () => {
    fire('notice', 'remember_on_notice');
    const toast = s.store.toast.value!;
    expect(toast.text).toBe('Zu Pass now opens with your session');
    expect(toast.secs).toBe(0);
    expect(toast.until).toBeNull();
    toast.action!.run();
    expect(s.store.view.value).toBe('settings');
    expect(s.store.settingsSection.value).toBe('security');
    fire('notice', 'Plain words');
    expect(s.store.toast.value!.text).toBe('Plain words');
  });
});

describe('copying', () => {
  it('a reply of N seconds shows a countdown with a clear action', async () => {
    answers.copy = () => 30;
    answers.clear_clipboard = () => null;
    await app.copy_field('id1', 'login.password', 'Password');
    expect(calls[0]).toEqual(['copy', { id: 'id1', path: 'login.password' }]);
    const toast = s.store.toast.value!;
    expect(toast.text).toBe('Password copied · clears in 30 s');
    expect(toast.secs).toBe(30);
    expect(toast.until).toBeGreaterThan(Date.now());
    toast.action!.run();
    expect(calls.map((c) => c[0])).toContain('clear_clipboard');
    expect(s.store.toast.value).toBeNull();
  });

  it('a reply of 0 shows no countdown and no action', async () => {
    answers.copy = () => 0;
    await app.copy_field('id1', 'login.username', 'User name');
    expect(s.store.toast.value).toMatchObject({ text: 'User name copied', until: null, action: null });
  });

  it('a failure shows copy_failed', async () => {
    answers.copy = () => {
      throw 'locked';
    };
    await app.copy_field('id1', 'login.username', 'User name');
    expect(s.store.toast.value!.text).toBe("Couldn't copy");
  });

  it('copies a text as a secret by default', async () => {
    answers.copy_text = () => 0;
    await app.copy_text('abc');
    expect(calls[0]).toEqual(['copy_text', { text: 'abc', secret: true }]);
    expect(s.store.toast.value!.text).toBe('Copied');
  });
});

describe('toasts and activity', () => {
  it('a toast goes after min(secs, 6) seconds, or 3.5 s without secs', () => {
    vi.useFakeTimers();
    try {
      app.show_toast('a', 30);
      vi.advanceTimersByTime(5999);
      expect(s.store.toast.value?.text).toBe('a');
      vi.advanceTimersByTime(1);
      expect(s.store.toast.value).toBeNull();
      app.show_toast('b');
      vi.advanceTimersByTime(3499);
      expect(s.store.toast.value?.text).toBe('b');
      app.show_toast('c', 2);
      vi.advanceTimersByTime(2000);
      expect(s.store.toast.value).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('pings activity on the main screen at most every 15 s', () => {
    answers.activity = () => null;
    app.reset_activity();
    app.note_activity(100_000);
    expect(calls).toHaveLength(0);
    s.store.screen.value = 'main';
    app.note_activity(100_000);
    app.note_activity(115_000);
    app.note_activity(115_001);
    expect(calls.map((c) => c[0])).toEqual(['activity', 'activity']);
  });
});

describe('platform name', () => {
  it('names the platform of app_info for the remember-me text', () => {
    expect(app.platform_name('linux')).toBe('Linux');
    expect(app.platform_name('windows')).toBe('Windows');
    expect(app.platform_name('macos')).toBe('macOS');
    expect(app.platform_name('freebsd')).toBe('Freebsd');
    expect(app.platform_name(undefined)).toBe('Linux');
  });
});
