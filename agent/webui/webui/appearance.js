// Light, dark or automatic colours, chosen in the head before any style sheet loads so the first
// paint already has them. Inside the desktop app the app's own setting wins and the page only
// forwards choices to it.
(function () {
  'use strict';

  const KEY = 'kelto.appearance.mode';
  const MODES = ['light', 'dark', 'system'];
  const NAMES = {
    en: { light: 'Light', dark: 'Dark', system: 'Automatic', title: 'Appearance: {c}. Switch to {n}', synced: ' · Synced with the Mac app' },
    he: { light: 'בהיר', dark: 'כהה', system: 'אוטומטי', title: 'מראה: {c}. מעבר למצב {n}', synced: ' · מסונכרן עם אפליקציית ה-Mac' },
  };
  const ICONS = { light: 'ki-sun', dark: 'ki-moon', system: 'ki-auto' }; // icons.css
  const root = document.documentElement;
  const scheme = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

  // Storage that throws on every read (disabled by the browser) would stop every page script at
  // its first read; a memory stand-in keeps the page working for this visit.
  try {
    window.localStorage.getItem(KEY);
  } catch (e) {
    const mem = new Map();
    const stand = {
      getItem: (k) => (mem.has(String(k)) ? mem.get(String(k)) : null),
      setItem: (k, v) => { mem.set(String(k), String(v)); },
      removeItem: (k) => { mem.delete(String(k)); },
      clear: () => mem.clear(),
      key: (i) => [...mem.keys()][i] ?? null,
      get length() { return mem.size; },
    };
    try {
      Object.defineProperty(window, 'localStorage', { configurable: true, value: stand });
    } catch (e2) { /* left as it is */ }
  }

  let mode = 'light';
  let effective = 'light';
  let native = false;

  // Until the user chooses (or while storage is disabled) the page follows the browser; whatever
  // storage holds that is not a mode counts as light.
  function stored() {
    let v = null;
    try {
      v = window.localStorage.getItem(KEY);
    } catch (e) {
      return 'system';
    }
    if (v === null) return 'system';
    return MODES.includes(v) ? v : 'light';
  }

  function handler() {
    try {
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.keltoAppearance;
      return h && typeof h.postMessage === 'function' ? h : null;
    } catch (e) {
      return null;
    }
  }

  function validNative(v) {
    if (!v || typeof v !== 'object' || Array.isArray(v)) return false;
    if (Object.keys(v).some((k) => k !== 'mode' && k !== 'effective')) return false;
    if (!handler() || !MODES.includes(v.mode)) return false;
    if (v.effective !== 'light' && v.effective !== 'dark') return false;
    return v.mode === 'system' || v.effective === v.mode;
  }

  function systemDark() {
    return !!(scheme && scheme.matches);
  }

  function apply() {
    if (!native) effective = mode === 'system' ? (systemDark() ? 'dark' : 'light') : mode;
    root.setAttribute('data-theme', effective);
    root.setAttribute('data-appearance', mode);
    root.style.colorScheme = effective;
    refreshLabels();
  }

  function next(m) {
    return MODES[(MODES.indexOf(m) + 1) % MODES.length];
  }

  function title() {
    const texts = NAMES[root.lang === 'he' ? 'he' : 'en'];
    const s = texts.title.replace('{c}', texts[mode]).replace('{n}', texts[next(mode)]);
    return native ? s + texts.synced : s;
  }

  function refreshLabels() {
    if (!document.body) return;
    const text = title();
    for (const b of document.querySelectorAll('.appearance-toggle')) {
      b.title = text;
      b.setAttribute('aria-label', text);
      b.textContent = '';
      b.classList.remove(...Object.values(ICONS));
      b.classList.add('ki', ICONS[mode]);
      b.dataset.mode = mode;
    }
  }

  function setMode(m) {
    if (!MODES.includes(m)) return;
    if (native) {
      // The app answers through receiveNative on every agent page; the browser's own choice
      // stays as it was.
      const h = handler();
      if (h) h.postMessage({ mode: m });
      return;
    }
    try {
      window.localStorage.setItem(KEY, m);
    } catch (e) { /* the choice still holds for this page */ }
    mode = m;
    apply();
  }

  function receiveNative(v) {
    if (!validNative(v)) return false;
    native = true;
    mode = v.mode;
    effective = v.effective;
    apply();
    return true;
  }

  mode = stored();
  let given = null;
  try {
    given = window.KeltoNativeAppearance;
  } catch (e) { /* no value */ }
  if (!receiveNative(given)) apply();

  const onScheme = () => {
    if (!native && mode === 'system') apply();
  };
  if (scheme) {
    if (scheme.addEventListener) scheme.addEventListener('change', onScheme);
    else if (scheme.addListener) scheme.addListener(onScheme);
  }
  window.addEventListener('storage', (ev) => {
    if (native || (ev.key !== KEY && ev.key !== null)) return;
    mode = stored();
    apply();
  });

  function wire() {
    for (const b of document.querySelectorAll('.appearance-toggle')) {
      b.addEventListener('click', () => setMode(next(mode)));
    }
    refreshLabels();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();

  window.KeltoAppearance = {
    setMode,
    receiveNative,
    refreshLabels,
    mode: () => mode,
    effective: () => effective,
    native: () => native,
  };
})();
