// The mock bridge: stands in for the program's `window.__ZU__` in the browser.
// Every call is recorded in `__mock.calls`; answers come from a scenario the
// test passes (a value, {error} for a rejection, {hang: true} for no answer
// ever), or from the defaults
// below. `__mock.emit` plays an event as the program would.
(scenario) => {
  const now = Date.now();
  const settings = {
    theme: 'light', language: 'system', sort: 'name', deviceId: 'dev-1', deviceName: 'Laptop',
    autolockMin: 5, clipboardSecs: 30, lockOnSessionLock: true, keepInTray: true, syncWatch: true,
    browserIntegration: true, autoUpdate: true, autostart: true, autostartMigrated: true, engineDeclined: false,
    rememberDevice: null, syncFolder: null, syncLastSha: null, syncLastOk: null, ...(scenario.settings ?? {}),
  };
  const info = {
    version: '0.2.12', os: 'linux', hasVault: true, unlocked: false, mustChangePassword: false, settings,
    systemLangs: ['en_US'], tray: true, dataDir: '/home/user/.local/share/zupass', failures: 0,
    keystore: false, remembered: false, ...(scenario.info ?? {}),
  };
  const kinds = ['login', 'card', 'note', 'identity', 'wifi', 'custom'];
  const folders = [
    { id: 'f-work', name: 'Work' },
    { id: 'f-home', name: 'Home and family' },
  ];
  const items = [];
  const count = scenario.items ?? 12;
  for (let i = 0; i < count; i++) {
    const kind = kinds[i % 6];
    const name = i === 0 ? 'Bank of Zürich' : `Item ${String(i).padStart(5, '0')} ${kind}`;
    items.push({
      id: `id-${i}`, kind, name, subtitle: kind === 'login' ? `user${i}@example.com` : '',
      folderId: i % 5 === 0 ? 'f-work' : i % 7 === 0 ? 'f-home' : null, favorite: i % 11 === 0,
      hasTotp: kind === 'login' && i % 2 === 0, conflict: i === 6, icon: null,
      created: now - i * 3600e3, modified: now - i * 60e3,
      search: `${name} user${i}@example.com`.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase(),
    });
  }
  const detail = (id) => {
    const s = items.find((x) => x.id === id) ?? items[0];
    const base = {
      id: s.id, type: s.kind, name: s.name, favorite: s.favorite, notes: 'A note\nwith two lines', fields: [
        { name: 'PIN hint', value: 'birthday', kind: 'text' }, { name: 'Recovery', value: '•', kind: 'hidden' },
      ], passwordHistory: [{ password: '•', changed: now - 86400e3 }], created: s.created, modified: s.modified,
      passwordChanged: s.modified, passkeys: [], cardBrand: '', strength: null, modifiedOn: 'Phone',
    };
    if (s.folderId) base.folderId = s.folderId;
    if (s.conflict) base.conflictOf = 'id-0';
    if (s.kind === 'login') {
      base.login = { username: `user@example.com`, password: '•', uris: ['https://bank.example.com/login'], totp: s.hasTotp ? '•' : '' };
      base.strength = 3;
      base.passkeys = [{ credentialId: 'cred-1', rpId: 'bank.example.com', rpName: 'Bank', userName: 'user', userDisplayName: 'User', created: now }];
    }
    if (s.kind === 'card') { base.card = { cardholder: 'A. Person', number: '•••• 4242', expMonth: '08', expYear: '2029', cvv: '•', pin: '•' }; base.cardBrand = 'Visa'; }
    if (s.kind === 'identity') base.identity = { title: 'Dr', firstName: 'Ana', middleName: '', lastName: 'Pérez', email: 'ana@example.com', phone: '+34 600 000 000', company: 'Zu', address1: 'Calle Mayor 1', address2: '', city: 'Madrid', state: '', postalCode: '28001', country: 'ES', birthday: '1990-01-01', documentNumber: '•', taxId: '•' };
    if (s.kind === 'wifi') base.wifi = { ssid: 'HomeNet', password: '•', security: 'WPA', hidden: false };
    return base;
  };
  const edit = (id) => {
    const d = detail(id);
    delete d.passkeys; delete d.cardBrand; delete d.strength; delete d.modifiedOn;
    if (d.login) d.login.password = 'secret-password';
    return d;
  };
  const defaults = {
    app_info: () => info,
    activity: () => null,
    list: () => ({ items, folders }),
    detail: ({ id }) => detail(id),
    reveal: ({ path }) => (path.startsWith('uri') ? 'https://bank.example.com/login' : 'revealed-value'),
    copy: () => 30,
    copy_text: () => 30,
    clear_clipboard: () => null,
    totp_now: () => ({ code: '123456', period: 30, remaining: 17 }),
    totp_all: () => items.filter((i) => i.hasTotp).slice(0, 20).map((i) => ({ id: i.id, name: i.name, account: 'user@example.com', code: '654321', period: 30, remaining: 12 })),
    item_for_edit: ({ id }) => edit(id),
    save_item: ({ item }) => item.id || 'id-new',
    password_strength: ({ password }) => ({ score: password.length >= 14 ? 4 : 1, guessesLog10: password.length }),
    generate_password: ({ opts }) => ({ value: 'x'.repeat(opts.length), bits: opts.length * 6.5 }),
    generate_passphrase: ({ opts }) => ({ value: Array(opts.words).fill('word').join(opts.separator), bits: opts.words * 12.9 }),
    health: () => ({ analysed: 10, weak: ['id-0'], reused: [['id-6', 'id-12']], old: ['id-18'], insecureUrls: ['id-24'], score: 60 }),
    totp_check: ({ text }) => (text.length > 8 ? { ok: true, issuer: 'Bank', account: 'user', code: '123456' } : { ok: false }),
    card_info: () => ({ brand: 'Visa', luhn: true, formatted: '4242 4242 4242 4242' }),
    suggest_name: () => 'example.com',
    pick: () => '/home/user/picked',
    import_preview: () => ({ source: 'Bitwarden', count: 120, folders: 4, skipped: 2 }),
    import_commit: () => 120,
    sync_status: () => ({ state: 'ok', folder: info.settings.syncFolder, lastOk: now - 120e3, problem: null, last: null, devices: [] }),
    passkey_pending: () => [],
    browser_pairings: () => ({ pairings: [{ id: 'p1', name: 'Zu Pass for Firefox', browser: 'Firefox', created: now - 86400e3, lastUsed: now - 3600e3 }], pending: [], hosts: [{ browser: 'Firefox', registered: true }, { browser: 'Chromium', registered: true }], chromeId: 'x', firefoxId: 'y' }),
    engine_state: () => ({ autoInstall: false, bundle: true, installed: true, kind: 'user', os: 'linux', running: true, version: '0.2.0', name: 'Laptop', paired: true, using: false, vaultInFolder: false, folder: '/home/user/Zu Sync/pass', devices: [{ id: 'd1', name: 'Laptop', this: true, platform: 'linux', online: true }, { id: 'd2', name: 'Phone', this: false, platform: 'android', online: false, lastSeen: now - 7200e3 }], updateRemote: false }),
    engine_pair_start: () => ({ code: '12345678', link: 'zu://pair/1', qr: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="2" height="2"/><rect x="2" y="2" width="2" height="2"/></svg>', expires: 300, name: 'Laptop' }),
    engine_pair_status: () => ({ ok: true, open: true, state: 'waiting' }),
    engine_pair_cancel: () => null,
    engine_pair_join: () => ({ name: 'Desk PC', state: {} }),
    update_state: () => ({ state: 'idle', installKind: 'deb', remote: false }),
    update_manual: () => ({ path: '/tmp/zupass.deb', command: "sudo apt install '/tmp/zupass.deb'" }),
  };
  const answers = scenario.answers ?? {};
  const listeners = new Map();
  const calls = [];
  // With `timing`, note when the list is answered and when the first row
  // appears (the benchmark reads both).
  if (scenario.timing) {
    const seen = new MutationObserver(() => {
      if (document.querySelector('[data-row]')) {
        window.__mock.firstRowAt = performance.now();
        seen.disconnect();
      }
    });
    document.addEventListener('DOMContentLoaded', () => seen.observe(document.body, { childList: true, subtree: true }));
  }
  const api = {
    invoke(cmd, args) {
      calls.push([cmd, JSON.parse(JSON.stringify(args ?? {}))]);
      // Events the program emits before it replies (create_vault: unlocked).
      const before = scenario.emitBefore?.[cmd];
      if (before) for (const h of listeners.get(before) ?? []) h({ event: before, payload: null });
      if (cmd === 'list' && scenario.timing) window.__mock.listAt = performance.now();
      if (cmd in answers) {
        const a = answers[cmd];
        if (a && typeof a === 'object' && 'error' in a) return Promise.reject(a.error);
        if (a && typeof a === 'object' && a.hang === true) return new Promise(() => {});
        return Promise.resolve(a);
      }
      if (cmd in defaults) {
        try {
          return Promise.resolve(defaults[cmd](args ?? {}));
        } catch (e) {
          return Promise.reject(String(e));
        }
      }
      return Promise.resolve(null);
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  window.__mock = {
    calls,
    answers,
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h({ event, payload });
    },
  };
  Object.defineProperty(window, '__ZU__', { value: Object.freeze(api), writable: false });
  // The program freezes the prototype before the page runs; so does the mock.
  Object.freeze(Object.prototype);
}
