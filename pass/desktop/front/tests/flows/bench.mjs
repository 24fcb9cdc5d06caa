// Benchmarks of the page in headless Chromium: the first render of the list,
// a search keystroke, and the compressed size of what the program embeds
// (fonts aside). Prints figures only; ZU_BENCH_TINY runs each once, small.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { launch, open } from './harness.mjs';

const tiny = !!process.env.ZU_BENCH_TINY;
const count = tiny ? 200 : 10000;
const rounds = tiny ? 1 : 15;
const env = await launch();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Time from the `list` reply to the first row in the document, and from a
// typed search to the list changing.
async function render_and_search() {
  const s = await open(env, { info: { unlocked: true }, items: count, timing: true });
  try {
    const { page } = s;
    await page.locator('[data-row]').first().waitFor();
    const render = await page.evaluate(() => window.__mock.firstRowAt - window.__mock.listAt);
    const keys = await page.evaluate(async (n) => {
      const input = document.getElementById('search');
      const rows = document.querySelector('.rows');
      const out = [];
      const queries = ['i', 'it', 'ite', 'item', 'item 0', 'item 01', 'item 012', 'item 0123'];
      for (let i = 0; i < n * queries.length; i++) {
        const q = queries[i % queries.length];
        const t0 = performance.now();
        await new Promise((r) => {
          const mo = new MutationObserver(() => (mo.disconnect(), r()));
          mo.observe(rows, { childList: true, subtree: true, characterData: true });
          input.value = q;
          input.dispatchEvent(new Event('input', { bubbles: true }));
        });
        out.push(performance.now() - t0);
        if (i % queries.length === queries.length - 1) {
          input.value = '';
          input.dispatchEvent(new Event('input', { bubbles: true }));
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        }
      }
      return out;
    }, rounds);
    return { render, keys };
  } finally {
    await s.close();
  }
}

const renders = [];
const keys = [];
for (let i = 0; i < (tiny ? 1 : 7); i++) {
  const r = await render_and_search();
  renders.push(r.render);
  keys.push(...r.keys);
}

const dist = process.env.ZU_FRONT_DIST ?? fileURLToPath(new URL('../../dist', import.meta.url));
let compressed = 0;
let raw = 0;
for (const f of ['index.html', ...readdirSync(join(dist, 'assets')).map((a) => `assets/${a}`)]) {
  if (f.endsWith('.woff2')) continue;
  const body = readFileSync(join(dist, f));
  raw += body.length;
  compressed += brotliCompressSync(body, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
}

console.log(`items: ${count}`);
console.log(`first render of the list: median ${median(renders).toFixed(1)} ms over ${renders.length} (aim < 100 ms)`);
console.log(`search keystroke: median ${median(keys).toFixed(2)} ms, max ${Math.max(...keys).toFixed(2)} ms over ${keys.length} (aim < 16 ms)`);
console.log(`bundle without fonts: ${(compressed / 1024).toFixed(1)} KiB brotli, ${(raw / 1024).toFixed(1)} KiB raw (aim < 300 KiB compressed)`);
await env.browser.close();
await env.server.close();
