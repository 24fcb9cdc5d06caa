'use strict';
// Drives the checks of the window test and reports them through the program's commands.
(async () => {
  const zu = window.__ZU__;
  await zu.invoke('started', {});
  const r = {};
  r.inlineRan = window.inlineRan === true;
  const s = document.createElement('script');
  s.textContent = 'window.dynamicInline = true;';
  document.head.appendChild(s);
  r.dynamicInlineRan = window.dynamicInline === true;
  r.lang = window.zuLang || null;
  r.other = window.zuOther === true;
  try {
    Object.prototype.zuPolluted = 1;
    r.protoError = 'none';
  } catch (e) {
    r.protoError = e.name;
  }
  r.echo = await zu.invoke('echo', { n: 42, s: 'ü€', list: [1, 2.5, true, null] });
  try { await zu.invoke('fail', { text: 'kaputt: nope' }); r.failed = 'resolved'; } catch (e) { r.failed = e; }
  try { await zu.invoke('no_such_command'); r.unknown = 'resolved'; } catch (e) { r.unknown = e; }
  try { await zu.invoke('plugin:window|set_size', {}); r.notAllowed = 'resolved'; } catch (e) { r.notAllowed = e; }
  r.version = await zu.invoke('plugin:app|version');
  const ordered = await zu.invoke('ordered_text', {});
  r.orderedKeys = Object.keys(ordered).join(',') + '|' + Object.keys(ordered.a).join(',');
  r.event = await new Promise((resolve) => {
    const stop = zu.listen('tick', (e) => { stop(); resolve(e.payload); });
    zu.invoke('emit_from_thread', { n: 7 });
  });
  try { await fetch('https://example.com/'); r.fetch = 'allowed'; } catch (e) { r.fetch = 'refused'; }
  r.styleWidth = getComputedStyle(document.getElementById('box')).width;
  r.secure = window.isSecureContext === true;
  zu.listen('navigate', (e) => { window.location.href = e.payload; });
  zu.listen('click', (e) => document.getElementById(e.payload || 'ext').click());
  await zu.invoke('done', r);
})();
