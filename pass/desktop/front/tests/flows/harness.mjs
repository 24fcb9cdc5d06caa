// Shared set-up for the browser flows: one headless Chromium, the page on a
// loopback server, a fresh context per test with the mock bridge installed.
import { readFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serve } from './server.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const mockSource = readFileSync(join(here, 'mock.js'), 'utf8');

export const DEADLINE = 60_000;

export async function launch() {
  const dist = process.env.ZU_FRONT_DIST ?? join(here, '../../dist');
  const server = await serve(dist);
  // Playwright gives every launch a fresh, empty profile folder of its own.
  const browser = await chromium.launch({
    executablePath: process.env.ZU_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return { browser, server, dist };
}

// Opens the page with a scenario; waits until the page marked itself ready.
export async function open(env, scenario = {}, viewport = { width: 1100, height: 720 }, scale = 1) {
  const context = await env.browser.newContext({ viewport, deviceScaleFactor: scale, locale: 'en-US' });
  context.setDefaultTimeout(DEADLINE);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  // With `clock`, the page's timers run on a clock the test moves on.
  if (scenario.clock) await page.clock.install();
  await page.addInitScript({ content: `(${mockSource})(${JSON.stringify(scenario)});` });
  await page.goto(env.server.url);
  await page.waitForSelector('html[data-ready="1"]');
  return { page, context, problems, close: () => context.close() };
}

export async function calls(page, name) {
  const all = await page.evaluate(() => window.__mock.calls);
  return name ? all.filter((c) => c[0] === name) : all;
}

export function artifacts() {
  const dir = process.env.ZU_FRONT_ARTIFACTS ?? join(here, '../../artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Runs named async tests one after another and prints one line per test and
// the closing count line.
export async function run_tests(tests) {
  let passed = 0;
  let failed = 0;
  const only = process.env.ZU_FLOW_FILTER;
  const skip = process.env.ZU_FLOW_SKIP;
  for (const [name, fn] of tests) {
    if (only && !name.includes(only)) continue;
    if (skip && name.includes(skip)) continue;
    const t0 = Date.now();
    try {
      await fn();
      passed++;
      console.log(`ok    ${name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL  ${name}\n      ${String(e?.stack ?? e).split('\n').slice(0, 6).join('\n      ')}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  // A filter that picks nothing is a broken test set-up, not a pass.
  if (only && passed + failed === 0) return false;
  return failed === 0;
}

export function expect(cond, text) {
  if (!cond) throw new Error(text);
}
export function equal(a, b, text = '') {
  const [x, y] = [JSON.stringify(a), JSON.stringify(b)];
  if (x !== y) throw new Error(`${text} expected ${y}, got ${x}`);
}
