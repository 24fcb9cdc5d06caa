// The screens the rendering check visits, each reached from a fresh page the
// way a person would, by selectors that do not depend on the language.
import { join } from 'node:path';
import { open } from './harness.mjs';

const main = { info: { unlocked: true, keystore: true, remembered: true } };
const synced = { ...main, settings: { syncFolder: '/home/user/Dropbox/Zu' } };
const row = (page, id) => page.locator(`[data-row="${id}"]`).click();
const tab = (page, id) => page.keyboard.press('Control+,').then(() => page.locator(`#tab-${id}`).click());
const panelButton = (page, n) => page.locator('.settings-panel button').nth(n).click();

export const SCREENS = [
  { name: 'welcome', scenario: { info: { hasVault: false } }, drive: async () => {} },
  { name: 'welcome-create', scenario: { info: { hasVault: false, keystore: true } }, drive: (p) => p.locator('.choice').first().click() },
  { name: 'unlock', scenario: { info: { keystore: true }, settings: { syncFolder: '/home/user/Dropbox' } }, drive: async () => {} },
  { name: 'main-login', scenario: main, drive: (p) => row(p, 'id-0') },
  { name: 'main-card', scenario: main, drive: (p) => row(p, 'id-1') },
  { name: 'main-identity', scenario: main, drive: (p) => row(p, 'id-3') },
  { name: 'main-conflict', scenario: main, drive: (p) => row(p, 'id-6') },
  { name: 'main-empty', scenario: { ...main, items: 0 }, drive: async () => {} },
  { name: 'main-no-results', scenario: main, drive: (p) => p.locator('#search').fill('nothing matches this') },
  { name: 'row-menu', scenario: main, drive: (p) => p.locator('[data-row="id-0"]').click({ button: 'right' }) },
  { name: 'editor-login', scenario: main, drive: (p) => p.locator('[data-row="id-0"]').dblclick() },
  ...['card', 'note', 'identity', 'wifi', 'custom'].map((kind, i) => ({
    name: `editor-new-${kind}`,
    scenario: main,
    drive: async (p) => {
      await p.keyboard.press('Control+n');
      await p.locator('.type-grid .choice').nth(i + 1).click();
    },
  })),
  { name: 'editor-generator', scenario: main, drive: async (p) => (await p.locator('[data-row="id-0"]').dblclick(), await p.keyboard.press('Control+g')) },
  { name: 'new-item', scenario: main, drive: (p) => p.keyboard.press('Control+n') },
  { name: 'delete-item', scenario: main, drive: async (p) => (await row(p, 'id-0'), await p.keyboard.press('Delete')) },
  { name: 'new-folder', scenario: main, drive: (p) => p.locator('[data-nav="new-folder"]').click() },
  { name: 'codes', scenario: main, drive: (p) => p.locator('[data-nav="codes"]').click() },
  { name: 'health', scenario: main, drive: (p) => p.locator('[data-nav="health"]').click() },
  { name: 'generator', scenario: main, drive: (p) => p.locator('[data-nav="generator"]').click() },
  ...['general', 'security', 'sync', 'browser', 'data', 'about'].map((id) => ({ name: `settings-${id}`, scenario: synced, drive: (p) => tab(p, id) })),
  { name: 'change-password', scenario: main, drive: async (p) => (await tab(p, 'security'), await panelButton(p, 0)) },
  { name: 'new-kit', scenario: main, drive: async (p) => (await tab(p, 'security'), await panelButton(p, 1)) },
  { name: 'import', scenario: main, drive: async (p) => (await tab(p, 'data'), await panelButton(p, 0)) },
  { name: 'import-refused', scenario: { ...main, answers: { import_preview: { source: 'CSV', count: 0, folders: 0, skipped: 0, already: 0, problem: { reason: 'unclosed_quote', line: 12345 } } } }, drive: async (p) => (await tab(p, 'data'), await panelButton(p, 0)) },
  { name: 'open-file', scenario: main, drive: async (p) => (await tab(p, 'data'), await panelButton(p, 1)) },
  { name: 'export-csv', scenario: main, drive: async (p) => (await tab(p, 'data'), await panelButton(p, 4)) },
  { name: 'join', scenario: { ...main, answers: { sync_set_folder: { join: true } } }, drive: async (p) => (await tab(p, 'sync'), await p.locator('#other-ways ~ .actions button').first().click()) },
  { name: 'pair-phone', scenario: main, drive: async (p) => (await tab(p, 'sync'), await p.locator('.engine .actions button').nth(0).click()) },
  { name: 'pair-computer', scenario: main, drive: async (p) => (await tab(p, 'sync'), await p.locator('.engine .actions button').nth(1).click()) },
  { name: 'must-change', scenario: { info: { unlocked: true, mustChangePassword: true } }, drive: async () => {} },
  { name: 'browser-pairing', scenario: main, drive: (p) => p.evaluate(() => window.__mock.emit('pair-request', { pid: 'p1', name: 'Zu Pass for Firefox', browser: 'Firefox', code: '482913' })) },
  { name: 'passkey-create', scenario: main, drive: (p) => p.evaluate(() => window.__mock.emit('passkey-request', { rid: 'r1', kind: 'create', host: 'bank.example.com', rpId: 'bank.example.com', rpName: 'Bank', userName: 'ana', userDisplayName: 'Ana', targetId: 'id-0', targetName: 'Bank of Zürich', origin: 'https://bank.example.com', userHandle: 'x' })) },
  { name: 'passkey-get', scenario: main, drive: (p) => p.evaluate(() => window.__mock.emit('passkey-request', { rid: 'r2', kind: 'get', host: 'bank.example.com', rpId: 'bank.example.com', origin: 'https://bank.example.com', accounts: [{ credentialId: 'c1', itemId: 'id-0', itemName: 'Bank of Zürich', userName: 'ana', userDisplayName: 'Ana Pérez' }] })) },
  { name: 'passkey-exists', scenario: main, drive: (p) => p.evaluate(() => window.__mock.emit('passkey-request', { rid: 'r3', kind: 'exists', host: 'bank.example.com', rpId: 'bank.example.com', rpName: 'Bank', origin: 'https://bank.example.com' })) },
  { name: 'sync-banner', scenario: { ...synced, answers: { sync_status: { state: 'error', folder: '/home/user/Dropbox/Zu', lastOk: null, problem: { kind: 'differentVault', vault_id: 'v2' }, last: null, devices: [] } } }, drive: async () => {} },
  { name: 'update-available', scenario: { ...main, answers: { update_state: { state: 'available', version: '0.3.0', kind: 'deb', notes: '', page: null, size: 1, important: false, installKind: 'deb', remote: false } } }, drive: async () => {} },
  { name: 'update-manual', scenario: { ...main, answers: { update_state: { state: 'ready', version: '0.3.0', path: '/tmp/z.deb', notes: '', important: false, installKind: 'deb', remote: false }, update_install: { error: 'update_manual' } } }, drive: (p) => p.locator('.update-chip button').first().click() },
];

const KEY_LIKE = /\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\b/g;

// Opens one screen and returns what is wrong with it: page errors, texts that
// are bare keys or unfilled placeholders, and text that overflows its box.
export async function check_screen(env, screen, lang, scale, english, dir) {
  const scenario = { ...screen.scenario, settings: { ...(screen.scenario.settings ?? {}), language: lang } };
  // 200 % text is the window at 800 x 600 zoomed twice: 400 x 300 CSS pixels.
  const s = await open(env, scenario, { width: 800 / scale, height: 600 / scale }, scale);
  const where = `${screen.name} (${lang}, ${scale * 100} %)`;
  try {
    const { page } = s;
    await screen.drive(page);
    await page.waitForTimeout(0);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const found = await page.evaluate(() => {
      const texts = [document.body.innerText];
      for (const el of document.querySelectorAll('[aria-label], [placeholder], [title], [alt]'))
        for (const a of ['aria-label', 'placeholder', 'title', 'alt']) if (el.getAttribute(a)) texts.push(el.getAttribute(a));
      const overflow = [];
      if (document.documentElement.scrollWidth > document.documentElement.clientWidth + 1) overflow.push('page scrolls sideways');
      for (const el of document.querySelectorAll('button, label, h1, h2, h3, p, dt, li, legend, summary, option, .toast')) {
        const st = getComputedStyle(el);
        if (st.display === 'none' || st.visibility === 'hidden' || el.closest('.menu') === null && el.offsetParent === null && st.position !== 'fixed') continue;
        if (st.overflowX !== 'visible' || st.textOverflow === 'ellipsis') continue;
        if (el.scrollWidth > el.clientWidth + 1) overflow.push(`${el.tagName.toLowerCase()} "${el.textContent.trim().slice(0, 40)}" is ${el.scrollWidth}px in ${el.clientWidth}px`);
      }
      return { text: texts.join('\n'), overflow };
    });
    const problems = s.problems.map((p) => `${where}: ${p}`);
    for (const m of found.text.match(KEY_LIKE) ?? []) if (m in english.s || m in english.p) problems.push(`${where}: bare key ${m}`);
    for (const m of found.text.match(/%(\d+\$)?[sd]/g) ?? []) problems.push(`${where}: unfilled placeholder ${m}`);
    for (const o of found.overflow) problems.push(`${where}: ${o}`);
    // Pictures of every English screen, and of any screen with a problem.
    if (lang === 'en' || problems.length > 0)
      await page.screenshot({ path: join(dir, `${lang}-${scale * 100}-${screen.name}.png`) });
    return problems;
  } catch (e) {
    return [`${where}: ${String(e).split('\n')[0]}`];
  } finally {
    await s.close();
  }
}
