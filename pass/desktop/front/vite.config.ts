/// <reference types="vitest/config" />
// Builds the page into the fixed asset names the desktop program embeds: the
// program's asset table and its content-security hashes are keyed by these
// names, so every build must produce exactly them.
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));
const languages: { code: string }[] = JSON.parse(readFileSync(resolve(here, 'lang/languages.json'), 'utf8'));

const LANG_FILES: Record<string, string> = {
  da: 'da-D_L8U2-B', de: 'de-C1_bRJtc', en: 'en-CdUtC0Mv', 'es-ES': 'es-ES-CTugtEjG',
  'es-MX': 'es-MX-Dgw33n5r', fr: 'fr-CUvG2d6Y', hi: 'hi-BBy0O2EX', id: 'id-BtzBlpFr',
  it: 'it-gpnA_Ops', ja: 'ja-NS2Y-6MZ', ko: 'ko-fvdom4S2', nb: 'nb-BXIv3eyu',
  pl: 'pl-CQQWTFXC', 'pt-BR': 'pt-BR-DuX0TCYc', 'pt-PT': 'pt-PT-D2vFk-Mk', ro: 'ro-DBTqt2sL',
  ru: 'ru-B_RTgcU1', sv: 'sv-CFpw9-FA', tr: 'tr-CG-mpbuh', vi: 'vi-DxR_BR4r',
  'zh-CN': 'zh-CN-DN5Wl_rA', 'zh-TW': 'zh-TW-DoApz3sr',
};
const FONT_FILES: Record<string, string> = {
  'inter-latin-400-normal.woff2': 'inter-latin-CPTtOvWp.woff2',
  'inter-latin-ext-400-normal.woff2': 'inter-latin-ext-BFjIP6Tr.woff2',
  'newsreader-latin-400-normal.woff2': 'newsreader-latin-s-izfB6B.woff2',
  'newsreader-latin-ext-400-normal.woff2': 'newsreader-latin-ext-BQn1nviT.woff2',
};

const TABLE = 'zu-lang:table';
const BUNDLE = 'zu-lang:';

// One lazily loaded module per language. A language whose bundle is not written
// yet still gets its (empty) module, so the asset set never changes shape and
// lookups fall back to English.
function languageBundles(): Plugin {
  return {
    name: 'zu-language-bundles',
    resolveId(id) {
      if (id === TABLE || id.startsWith(BUNDLE)) return '\0' + id;
      return null;
    },
    load(id) {
      if (id === '\0' + TABLE) {
        const rows = languages.map((l) => `${JSON.stringify(l.code)}: () => import(${JSON.stringify(BUNDLE + l.code)})`);
        return `export default {${rows.join(',\n')}};`;
      }
      if (id.startsWith('\0' + BUNDLE)) {
        const code = id.slice(1 + BUNDLE.length);
        const file = resolve(here, 'lang', code + '.json');
        if (existsSync(file)) this.addWatchFile(file);
        const text = existsSync(file) ? readFileSync(file, 'utf8') : '{"p":{},"s":{}}';
        return `export default ${JSON.stringify(JSON.parse(text))};`;
      }
      return null;
    },
  };
}

// The program freezes Object.prototype before the page runs. A plain
// assignment to a property that Object.prototype also has (`constructor`,
// `valueOf`, `toString`) then throws, because the inherited property is
// read-only. Preact copies virtual nodes, which carry an own `constructor`, key
// by key, and the signals library assigns `valueOf` and `toString` to its
// prototype; both are rewritten into definitions.
function frozenPrototypeSafe(): Plugin {
  const own =
    'const __zuOwn=(o,k)=>({set value(v){Object.defineProperty(o,k,{value:v,writable:true,enumerable:true,configurable:true})}});\n';
  const rules: [RegExp, string][] = [
    [/([\w$]+)\.prototype\.(valueOf|toString)=/g, '__zuOwn($1.prototype,"$2").value='],
    [
      /for\s*\(\s*var\s+([\w$]+)\s+in\s+([\w$]+)\s*\)\s*([\w$]+)\[\1\]\s*=\s*\2\[\1\];?\s*return\s+\3/g,
      'for(var $1 in $2)__zuOwn($3,$1).value=$2[$1];return $3',
    ],
  ];
  return {
    name: 'zu-frozen-prototype-safe',
    transform(code, id) {
      if (!/[\\/]node_modules[\\/](preact|@preact[\\/]signals(-core)?)[\\/]/.test(id)) return null;
      let out = code;
      for (const [re, to] of rules) out = out.replace(re, to);
      return out === code ? null : { code: own + out, map: null };
    },
  };
}

export default defineConfig({
  plugins: [languageBundles(), frozenPrototypeSafe()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.ZU_FRONT_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    // The polyfill would be an inline script, which the page's policy refuses.
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-CoSsumTo.js',
        chunkFileNames: (chunk) => {
          const id = chunk.facadeModuleId ?? '';
          const at = id.indexOf(BUNDLE);
          const code = at >= 0 ? id.slice(at + BUNDLE.length) : '';
          if (LANG_FILES[code]) return `assets/${LANG_FILES[code]}.js`;
          throw new Error(`unexpected chunk ${chunk.name}`);
        },
        assetFileNames: (asset) => {
          const name = asset.names?.[0] ?? '';
          if (name.endsWith('.css')) return 'assets/index-CWpdaeMX.css';
          const base = name.split('/').pop() ?? '';
          if (FONT_FILES[base]) return `assets/${FONT_FILES[base]}`;
          throw new Error(`unexpected asset ${name}`);
        },
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
  },
});
