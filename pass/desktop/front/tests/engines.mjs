// Fails when a locked package declares a Node.js range that refuses the oldest
// Node the build supports (Debian 12's). A machine with a newer Node installs
// and runs such a package without a word, so nothing else would notice.
//   node tests/engines.mjs [package-lock.json]    ZU_NODE_MIN=18.20.0 (the version to check)
import { readFileSync } from 'node:fs';

const min = process.env.ZU_NODE_MIN ?? '18.20.0';
const lockPath = process.argv[2] ?? 'package-lock.json';

// The part of npm's range grammar that engines fields use: comparators
// (>=, >, <=, <, =, ^, ~, none), partial versions (18, 18.x, *), hyphen
// ranges and ||. Anything else is an error, so an unreadable range fails
// rather than passes.
function parseVersion(text) {
  const m = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:[-+][0-9A-Za-z.+-]*)?$/.exec(text);
  if (!m) throw new Error(`cannot read version "${text}"`);
  const parts = [m[1], m[2], m[3]].map((p) => (p === undefined || /^[xX*]$/.test(p) ? null : Number(p)));
  // A wildcard ends the version: 18.x.5 means 18.x.
  const cut = parts.indexOf(null);
  return cut < 0 ? parts : parts.slice(0, cut);
}

const cmp = (a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];
const full = (p) => [p[0] ?? 0, p[1] ?? 0, p[2] ?? 0];
// The first version after every version that starts with the given parts.
function after(p) {
  if (p.length === 0) return null;
  const q = [...p];
  q[q.length - 1] += 1;
  return full(q);
}

// Each comparator becomes bounds: lo (inclusive) and hi (exclusive).
function bounds(op, p) {
  if (p.length === 0) return op === '<' || op === '>' ? { lo: [0, 0, 0], hi: [0, 0, 0] } : {};
  switch (op) {
    case '':
    case '=':
      return { lo: full(p), hi: after(p) };
    case '>=':
      return { lo: full(p) };
    case '>':
      return { lo: p.length === 3 ? [p[0], p[1], p[2] + 1] : after(p) };
    case '<':
      return { hi: full(p) };
    case '<=':
      return { hi: p.length === 3 ? [p[0], p[1], p[2] + 1] : after(p) };
    case '~':
      return { lo: full(p), hi: after(p.slice(0, Math.min(p.length, 2))) };
    case '^': {
      // Up to the next change of the leftmost non-zero part.
      let keep = p.findIndex((n) => n !== 0);
      if (keep < 0) keep = p.length - 1;
      return { lo: full(p), hi: after(p.slice(0, keep + 1)) };
    }
  }
  throw new Error(`cannot read operator "${op}"`);
}

export function satisfies(version, range) {
  const v = full(parseVersion(version));
  return range.split('||').some((set) => {
    let text = set.trim().replace(/(>=|<=|[<>=~^])\s+/g, '$1');
    const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
    if (hyphen) text = `>=${hyphen[1]} <=${hyphen[2]}`;
    const tokens = text === '' ? ['*'] : text.split(/\s+/);
    return tokens.every((tok) => {
      const m = /^(>=|<=|[<>=~^]?)(.*)$/.exec(tok);
      const { lo, hi } = bounds(m[1], parseVersion(m[2]));
      return (!lo || cmp(v, lo) >= 0) && (!hi || cmp(v, hi) < 0);
    });
  });
}

// The reader itself, on ranges real packages declare.
const cases = [
  ['>=18', true], ['>=18.0.0', true], ['>= 16', true], ['^18.0.0 || ^20.0.0 || >=22.0.0', true],
  ['^20.19.0 || >=22.12.0', false], ['>=20', false], ['^10 || ^12 || ^13.7 || ^14 || >=15.0.1', true],
  ['^8.16.0 || ^10.6.0 || >=11.0.0', true], ['>=18.20.5', false], ['<18.20', false], ['18', true],
  ['18.x', true], ['~18.19.0', false], ['16 - 18', true], ['*', true], ['', true], ['>=14.17', true],
];
const wrong = cases.filter(([r, want]) => satisfies('18.20.4', r) !== want);
if (wrong.length) {
  console.error(`the range reader is wrong on: ${wrong.map(([r]) => JSON.stringify(r)).join(', ')}`);
  process.exit(1);
}

const lock = JSON.parse(readFileSync(lockPath, 'utf8'));
const refused = [];
for (const [path, pkg] of Object.entries(lock.packages ?? {})) {
  const range = pkg.engines?.node;
  if (path === '' || typeof range !== 'string') continue;
  try {
    if (!satisfies(min, range)) refused.push(`${path.replace(/^.*node_modules\//, '')} ${pkg.version}: node ${range}`);
  } catch (e) {
    refused.push(`${path} ${pkg.version}: ${e.message}`);
  }
}
if (refused.length) {
  console.error(`${refused.length} locked packages refuse Node.js ${min}:\n  ${refused.join('\n  ')}`);
  process.exit(1);
}
console.log(`every locked package accepts Node.js ${min}`);
