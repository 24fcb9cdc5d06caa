// The generated language table of the build (see vite.config.ts).
declare module 'zu-lang:table' {
  const table: Record<string, () => Promise<{ default: import('./i18n').Bundle }>>;
  export default table;
}
