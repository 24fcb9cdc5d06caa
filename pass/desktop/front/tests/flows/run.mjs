// Browser flows of the web front end against the mock bridge.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, open, calls, run_tests, expect, equal, artifacts, DEADLINE } from './harness.mjs';
import { SCREENS, check_screen } from './screens.mjs';

const env = await launch();
const here = fileURLToPath(new URL('.', import.meta.url));
const quiet = ['app_info', 'update_state', 'engine_state', 'activity'];
const busy = (list) => list.filter((c) => !quiet.includes(c[0]));

const tests = [];
const test = (name, fn) => tests.push([name, fn]);

test('a nine-character password is refused before any command', async () => {
  const s = await open(env, { info: { hasVault: false } });
  try {
    const { page } = s;
    await page.getByRole('button', { name: /Create a new vault/ }).click();
    await page.getByLabel('Master password', { exact: true }).fill('123456789');
    await page.getByLabel('Confirm password', { exact: true }).fill('123456789');
    await page.getByRole('button', { name: 'Create vault' }).click();
    await page.getByText('Use at least 10 characters', { exact: true }).last().waitFor();
    equal(busy(await calls(page)), [], 'commands called:');
    // Ten characters pass the length check; a weak score stops before create_vault.
    await page.getByLabel('Master password', { exact: true }).fill('aaaaaaaaaa');
    await page.getByLabel('Confirm password', { exact: true }).fill('aaaaaaaaab');
    await page.getByRole('button', { name: 'Create vault' }).click();
    await page.getByText("The passwords don't match").waitFor();
    equal(busy(await calls(page)), [], 'commands called:');
    await page.getByLabel('Confirm password', { exact: true }).fill('aaaaaaaaaa');
    await page.getByRole('button', { name: 'Create vault' }).click();
    await page.getByText('This password is too easy to guess').waitFor();
    equal(busy(await calls(page)).map((c) => c[0]), ['password_strength']);
    equal((await calls(page, 'password_strength'))[0][1], { password: 'aaaaaaaaaa', inputs: [] });
    expect(s.problems.length === 0, s.problems.join('\n'));
  } finally {
    await s.close();
  }
});

test('a strong password creates the vault and shows the recovery kit', async () => {
  // As the program does, `unlocked` arrives before the reply: the kit must still show.
  const s = await open(env, { info: { hasVault: false, keystore: true }, answers: { create_vault: 'ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567' }, emitBefore: { create_vault: 'unlocked' } });
  try {
    const { page } = s;
    await page.getByRole('button', { name: /Create a new vault/ }).click();
    await page.getByLabel('Master password', { exact: true }).fill('correct horse battery');
    await page.getByLabel('Confirm password', { exact: true }).fill('correct horse battery');
    await page.getByRole('button', { name: 'Create vault' }).click();
    await page.getByText('ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567').waitFor();
    // Remembering stays off until the user turns it on.
    equal((await calls(page, 'create_vault'))[0][1], { password: 'correct horse battery', remember: false });
    const next = page.getByRole('button', { name: 'Next' });
    expect(await next.isDisabled(), 'next is enabled before the confirmation');
    await page.getByLabel('I have saved my recovery key').check();
    await next.click();
    await page.waitForFunction(() => window.__mock.calls.filter((c) => c[0] === 'app_info').length >= 3);
  } finally {
    await s.close();
  }
});

test('must-change ignores Escape and clicks beside it', async () => {
  const s = await open(env, { info: { unlocked: true, mustChangePassword: true } });
  try {
    const { page } = s;
    const dialog = page.getByRole('dialog', { name: 'Change master password' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    await page.keyboard.press('Escape');
    expect(await dialog.isVisible(), 'the dialog closed');
    equal(await page.getByLabel('Current password').count(), 0, 'current password field');
    await dialog.getByLabel('New password').fill('short');
    await dialog.getByLabel('Confirm password', { exact: true }).fill('short');
    await dialog.getByRole('button', { name: 'Change' }).click();
    await dialog.getByText('Use at least 10 characters', { exact: true }).last().waitFor();
    equal(await calls(page, 'change_password'), []);
    await dialog.getByLabel('New password').fill('a much better secret');
    await dialog.getByLabel('Confirm password', { exact: true }).fill('a much better secret');
    await page.evaluate(() => (window.__mock.answers.app_info = { unlocked: true, hasVault: true, mustChangePassword: false, settings: { theme: 'light', sort: 'name', language: 'system' }, systemLangs: [] }));
    await dialog.getByRole('button', { name: 'Change' }).click();
    await page.getByText('Master password changed').waitFor();
    equal((await calls(page, 'change_password'))[0][1], { old: null, new: 'a much better secret' });
    await dialog.waitFor({ state: 'detached' });
  } finally {
    await s.close();
  }
});

test('a typed pairing code 1234-5678 is sent as its eight digits', async () => {
  const s = await open(env, { info: { unlocked: true } });
  try {
    const { page } = s;
    await page.keyboard.press('Control+,');
    await page.getByRole('tab', { name: 'Sync' }).click();
    await page.getByRole('button', { name: 'Add a computer' }).click();
    const dialog = page.getByRole('dialog', { name: 'Pair a device' });
    await dialog.getByText('1234 5678').waitFor();
    await dialog.getByRole('radio', { name: 'Enter a code' }).click();
    const field = dialog.getByLabel('Pairing code');
    equal(await field.getAttribute('placeholder'), '1234 5678');
    await field.fill('1234-5678');
    await dialog.getByRole('button', { name: 'Pair', exact: true }).click();
    await dialog.getByText('Paired with Desk PC').waitFor();
    equal((await calls(page, 'engine_pair_join')).map((c) => c[1]), [{ code: '12345678' }]);
    // The dialog hands the name to its caller, which closes it: no cancel.
    await dialog.waitFor({ state: 'detached' });
    equal(await calls(page, 'engine_pair_cancel'), [], 'cancel after success:');
  } finally {
    await s.close();
  }
});

test('closing the pairing dialog before success cancels the session', async () => {
  const s = await open(env, { info: { unlocked: true } });
  try {
    const { page } = s;
    await page.keyboard.press('Control+,');
    await page.getByRole('tab', { name: 'Sync' }).click();
    await page.getByRole('button', { name: 'Add a phone' }).click();
    const dialog = page.getByRole('dialog', { name: 'Pair a device' });
    const img = dialog.getByRole('img');
    await img.waitFor();
    expect((await img.getAttribute('src')).startsWith('data:image/svg+xml;base64,'), 'QR is not an image');
    equal(await dialog.locator('svg').count(), 0, 'inline svg elements:');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    equal((await calls(page, 'engine_pair_cancel')).length, 1);
  } finally {
    await s.close();
  }
});

test('10,000 items scroll in windows of 150 and search', async () => {
  const s = await open(env, { info: { unlocked: true }, items: 10000 });
  try {
    const { page } = s;
    const rows = page.locator('[data-row]');
    await page.getByRole('option').first().waitFor();
    // The rows that fill the view come first, the rest of the window a frame later.
    await page.waitForFunction(() => document.querySelectorAll('[data-row]').length === 150, null, { timeout: DEADLINE });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    equal(await rows.count(), 150, 'first window:');
    await page.locator('.rows').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForFunction(() => document.querySelectorAll('[data-row]').length === 300, null, { timeout: DEADLINE });
    await page.getByRole('searchbox').fill('09876');
    await page.waitForFunction(() => document.querySelectorAll('[data-row]').length === 1);
    equal(await rows.first().getAttribute('data-row'), 'id-9876');
    await page.getByRole('searchbox').fill('zurich');
    await page.getByText('Bank of Zürich').first().waitFor();
    await page.getByRole('searchbox').press('Enter');
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-row') === 'id-0');
    await page.getByRole('searchbox').fill('');
    await page.waitForFunction(() => document.querySelectorAll('[data-row]').length === 150);
    expect(s.problems.length === 0, s.problems.join('\n'));
  } finally {
    await s.close();
  }
});

// Each search change redraws the list in two steps; whatever order the
// steps and the typing fall in, the list ends whole and keeps loading.
test('after any search change the list fills its window and keeps loading', async () => {
  const s = await open(env, { info: { unlocked: true }, items: 2000 });
  try {
    const { page } = s;
    const box = page.getByRole('searchbox');
    const count = () => page.evaluate(() => document.querySelectorAll('[data-row]').length);
    await page.getByRole('option').first().waitFor();
    for (let round = 0; round < 12; round++) {
      // Typed a key at a time, so the changes land between the list's steps.
      await box.pressSequentially(round % 2 ? 'zur' : '0', { delay: round % 3 });
      await box.fill('');
      await page.waitForFunction(() => document.querySelectorAll('[data-row]').length === 150, null, { timeout: DEADLINE })
        .catch(async () => { throw new Error(`round ${round}: ${await count()} rows after the search was cleared`); });
    }
    await page.locator('.rows').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForFunction(() => document.querySelectorAll('[data-row]').length === 300, null, { timeout: DEADLINE });
    expect(s.problems.length === 0, s.problems.join('\n'));
  } finally {
    await s.close();
  }
});

// A keystroke's first drawing is the rows that fill the view; the rest of the
// window follows.
test('a search keystroke first draws only the rows that fill the view', async () => {
  const s = await open(env, { info: { unlocked: true }, items: 2000 });
  try {
    const { page } = s;
    await page.waitForFunction(() => document.querySelectorAll('[data-row]').length === 150, null, { timeout: DEADLINE });
    const first = await page.evaluate(() => new Promise((done) => {
      const seen = new MutationObserver(() => (seen.disconnect(), done(document.querySelectorAll('[data-row]').length)));
      seen.observe(document.querySelector('.rows'), { childList: true, subtree: true });
      const box = document.getElementById('search');
      box.value = '1';
      box.dispatchEvent(new Event('input', { bubbles: true }));
    }));
    expect(first < 60, `the first drawing after the keystroke had ${first} rows`);
    await page.waitForFunction(() => document.querySelectorAll('[data-row]').length === 150, null, { timeout: DEADLINE });
    expect(s.problems.length === 0, s.problems.join('\n'));
  } finally {
    await s.close();
  }
});

test('copying shows the clearing countdown and arrow keys move the selection', async () => {
  const s = await open(env, { info: { unlocked: true } });
  try {
    const { page } = s;
    await page.getByRole('option').first().click();
    await page.keyboard.press('ArrowDown');
    const selected = await page.locator('[aria-selected="true"]').getAttribute('data-row');
    const list = await page.locator('[data-row]').evaluateAll((els) => els.map((e) => e.getAttribute('data-row')));
    equal(selected, list[1], 'selection after ArrowDown:');
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+c');
    await page.getByText(/copied · clears in 30 s/).waitFor();
    await page.getByRole('button', { name: 'Clear now' }).click();
    equal((await calls(page, 'clear_clipboard')).length, 1);
  } finally {
    await s.close();
  }
});

test('unlock answers: wrong password, recovery key format, success', async () => {
  const s = await open(env, { answers: { unlock: 'wrong', unlock_recovery: { error: 'bad_format' } } });
  try {
    const { page } = s;
    await page.getByLabel('Master password', { exact: true }).fill('nope');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByText('Wrong password').waitFor();
    equal((await calls(page, 'unlock'))[0][1], { password: 'nope', remember: null, previous: false });
    await page.getByRole('button', { name: /Forgot your password/ }).click();
    await page.getByLabel('Recovery key').fill('xxxx');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByText("That isn't a valid recovery key").waitFor();
  } finally {
    await s.close();
  }
});

test('remember is off at unlock until turned on', async () => {
  const s = await open(env, { info: { keystore: true }, answers: { unlock: 'wrong' } });
  try {
    const { page } = s;
    const sw = page.getByRole('switch', { name: 'Remember on this computer' }).or(page.getByLabel('Remember on this computer'));
    expect(!(await sw.first().isChecked()), 'remember is on before the user chose it');
    await page.getByLabel('Master password', { exact: true }).fill('nope');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByText('Wrong password').waitFor();
    equal((await calls(page, 'unlock'))[0][1], { password: 'nope', remember: false, previous: false });
  } finally {
    await s.close();
  }
});

test('a damaged vault file is said, and its previous copy opens only when asked', async () => {
  const s = await open(env, { answers: { unlock: 'corrupted' } });
  try {
    const { page } = s;
    await page.getByLabel('Master password', { exact: true }).fill('right one');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByText('The vault file is damaged', { exact: true }).waitFor();
    equal(await page.getByText('Wrong password').count(), 0);
    equal(await page.getByRole('button', { name: 'Open the previous copy' }).count(), 0);
    await page.evaluate(() => (window.__mock.answers.unlock = 'corruptedPrevious'));
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByText(/its previous copy opens/).waitFor();
    await page.evaluate(() => (window.__mock.answers.unlock = 'ok'));
    await page.getByRole('button', { name: 'Open the previous copy' }).click();
    await page.waitForFunction(() => window.__mock.calls.filter((c) => c[0] === 'unlock').length === 3);
    equal((await calls(page, 'unlock')).map((c) => c[1].previous), [false, false, true]);
  } finally {
    await s.close();
  }
});

test('a password change is held to the strength rule of creation', async () => {
  const s = await open(env, { info: { unlocked: true } });
  try {
    const { page } = s;
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('tab', { name: 'Security' }).click();
    await page.getByRole('button', { name: 'Change master password' }).click();
    await page.getByLabel('Current password', { exact: true }).fill('old password here');
    await page.getByLabel('New password', { exact: true }).fill('aaaaaaaaaaaa');
    await page.getByLabel('Confirm password', { exact: true }).fill('aaaaaaaaaaaa');
    await page.getByRole('button', { name: 'Change', exact: true }).click();
    await page.getByText('This password is too easy to guess').waitFor();
    equal((await calls(page, 'change_password')).length, 0);
    await page.getByLabel('New password', { exact: true }).fill('correct horse battery');
    await page.getByLabel('Confirm password', { exact: true }).fill('correct horse battery');
    await page.getByRole('button', { name: 'Change', exact: true }).click();
    await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'change_password'));
  } finally {
    await s.close();
  }
});

test('auto-unlock false and keyring trouble false leave the plain form', async () => {
  const s = await open(env, { info: { keystore: true, remembered: true }, answers: { auto_unlock: false, remember_trouble: false } });
  try {
    const { page } = s;
    await page.waitForFunction(() => window.__mock.calls.some((c) => c[0] === 'remember_trouble'));
    await page.getByLabel('Master password', { exact: true }).waitFor();
    equal(await page.getByText('Waiting for your keyring…').count(), 0);
  } finally {
    await s.close();
  }
});

test('a CSV that gives nothing says why in the preview, in English and Spanish, and offers no import', async () => {
  const en = JSON.parse(readFileSync(join(here, '../../lang/en.json'), 'utf8')).s;
  const es = JSON.parse(readFileSync(join(here, '../../lang/es-ES.json'), 'utf8')).s;
  const cases = [
    [{ error: 'not_text' }, 'import_not_text', null],
    [{ error: 'empty' }, 'import_empty', null],
    [{ error: 'read_failed' }, 'import_failed', null],
    [{ source: 'CSV', count: 2, folders: 0, skipped: 0, already: 0, problem: { reason: 'unclosed_quote', line: 17 } }, 'import_unclosed_quote', '17'],
    [{ source: 'CSV', count: 0, folders: 0, skipped: 3, already: 0, problem: { reason: 'no_columns', columns: 1, delimiter: ',' } }, 'import_no_columns', null],
    [{ source: 'CSV', count: 0, folders: 0, skipped: 0, already: 0, problem: { reason: 'no_rows' } }, 'import_no_rows', null],
    [{ source: 'CSV', count: 0, folders: 0, skipped: 2, already: 0, problem: { reason: 'no_items' } }, 'import_nothing', null],
  ];
  for (const [language, texts] of [['en', en], ['es-ES', es]]) {
    for (const [answer, key, arg] of cases) {
      const s = await open(env, { info: { unlocked: true }, settings: { language }, answers: { import_preview: answer } });
      try {
        const { page } = s;
        await page.keyboard.press('Control+,');
        await page.getByRole('tab', { name: texts.set_import_export }).click();
        await page.getByRole('button', { name: texts.choose_file }).first().click();
        const dialog = page.getByRole('dialog', { name: texts.import_csv });
        await dialog.getByText(arg ? texts[key].replace('%1$s', arg) : texts[key], { exact: true }).waitFor();
        equal(await dialog.getByRole('button', { name: texts.import_button }).count(), 0, `${language} ${key}: Import buttons`);
        await dialog.getByRole('button', { name: texts.close }).waitFor();
        equal((await calls(page, 'pick'))[0][1], { kind: 'csv', defaultName: null, title: texts.import_csv });
        equal(await calls(page, 'import_commit'), [], `${language} ${key}: import_commit`);
      } finally {
        await s.close();
      }
    }
  }
});

test('the page follows the language setting and falls back to English', async () => {
  const s = await open(env, { info: { unlocked: true }, settings: { language: 'xx' } });
  try {
    equal(await s.page.evaluate(() => document.documentElement.lang), 'en');
    await s.page.getByRole('button', { name: 'All items' }).waitFor();
  } finally {
    await s.close();
  }
});

test('a poll that has no answer yet is not asked again', async () => {
  // The welcome screen's engine check, and the pairing dialog's status check.
  const cases = [
    { scenario: { info: { hasVault: false }, answers: { engine_state: { hang: true } } }, name: 'engine_state' },
    { scenario: { info: { hasVault: false }, answers: { engine_pair_status: { hang: true } } }, name: 'engine_pair_status', open: 'Add a phone' },
  ];
  for (const c of cases) {
    const s = await open(env, { ...c.scenario, clock: true });
    try {
      const { page } = s;
      if (c.open) {
        await page.getByRole('button', { name: new RegExp(c.open) }).click();
        await page.getByText('Or type this code: 1234 5678').waitFor();
      }
      await page.waitForFunction((n) => window.__mock.calls.some((x) => x[0] === n), c.name);
      await page.clock.runFor(40_000);
      equal((await calls(page, c.name)).length, 1, `${c.name} calls:`);
    } finally {
      await s.close();
    }
  }
});

// Every screen in every bundle that exists: no missing key, no text that
// overflows its box, at 800 x 600 and at 200 % text size; screenshots kept.
const bundles = readdirSync(join(here, '../../lang'))
  .filter((f) => f.endsWith('.json') && f !== 'languages.json')
  .map((f) => f.slice(0, -5));
const english = JSON.parse(readFileSync(join(here, '../../lang/en.json'), 'utf8'));
for (const lang of bundles) {
  const scales = lang === 'en' ? [1, 2] : [2];
  for (const scale of scales) {
    test(`every screen renders in ${lang} at ${scale * 100} % text`, async () => {
      const bundle = JSON.parse(readFileSync(join(here, `../../lang/${lang}.json`), 'utf8'));
      const missing = [...Object.keys(english.s).filter((k) => !(k in bundle.s)), ...Object.keys(english.p).filter((k) => !(k in bundle.p))];
      expect(missing.length === 0, `${lang} lacks ${missing.slice(0, 10).join(', ')}`);
      const problems = [];
      // A few pages at a time: each screen starts from a fresh page.
      const queue = [...SCREENS];
      const worker = async () => {
        for (let screen = queue.shift(); screen; screen = queue.shift())
          problems.push(...(await check_screen(env, screen, lang, scale, english, artifacts())));
      };
      await Promise.all([worker(), worker(), worker(), worker()]);
      expect(problems.length === 0, problems.slice(0, 20).join('\n'));
    });
  }
}

const ok = await run_tests(tests);
await env.browser.close();
await env.server.close();
process.exit(ok ? 0 : 1);
