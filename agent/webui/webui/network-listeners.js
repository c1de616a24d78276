// The "Listening interfaces" block of the security settings: one card per interface with its
// addresses, and the choice of interfaces the agent listens on besides this computer.
(function () {
  'use strict';

  const API = '/ui/api/listeners';
  const RELOAD_MS = 5000;
  const TEXT = {
    en: {
      title: 'Listening interfaces',
      hint: 'The agent always listens on this computer. Tick the network interfaces it should also be reachable on.',
      local: 'This computer',
      unavailable: 'Not available now: the interface has no usable address.',
      listening: 'Listening',
      notListening: 'Not listening',
      copy: 'Copy',
      copied: 'Copied',
      apply: 'Apply interfaces',
      refresh: 'Refresh',
      saved: 'Saved.',
      loadFailed: 'Cannot load the interfaces.',
    },
    he: {
      title: 'ממשקי האזנה',
      hint: 'הסוכן מאזין תמיד במחשב הזה. סמנו את ממשקי הרשת שבהם הוא יהיה זמין גם כן.',
      local: 'המחשב הזה',
      unavailable: 'לא זמין כעת: לממשק אין כתובת שמישה.',
      listening: 'מאזין',
      notListening: 'לא מאזין',
      copy: 'העתקה',
      copied: 'הועתק',
      apply: 'החלת ממשקים',
      refresh: 'רענון',
      saved: 'נשמר.',
      loadFailed: 'לא ניתן לטעון את הממשקים.',
    },
  };

  function texts() {
    return document.documentElement.lang === 'he' ? TEXT.he : TEXT.en;
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function sorted(set) {
    return Array.from(set).sort(function (a, b) { return a < b ? -1 : a > b ? 1 : 0; });
  }

  function sameNames(a, b) {
    const x = sorted(a);
    const y = sorted(b);
    return x.length === y.length && x.every(function (v, i) { return v === y[i]; });
  }

  // opts.signedIn(): whether reloading makes sense (default: always); opts.fetch for tests.
  function mount(container, opts) {
    opts = opts || {};
    const doFetch = opts.fetch || window.fetch.bind(window);
    const signedIn = opts.signedIn || function () { return true; };
    let rows = [];
    let selected = new Set(); // what the agent has
    let ticked = null; // the user's unsaved choice; null while it equals `selected`
    let message = '';
    let busy = false;

    const root = el('section', 'net-listeners');
    container.append(root);

    function choice() {
      return ticked || selected;
    }

    function render() {
      const t = texts();
      root.replaceChildren();
      root.append(el('h3', 'net-listeners-title', t.title), el('p', 'net-listeners-hint', t.hint));
      const list = el('div', 'net-listeners-list');
      for (const row of rows) list.append(card(row, t));
      root.append(list);

      const bar = el('div', 'net-listeners-actions');
      const apply = el('button', 'net-listeners-apply', t.apply);
      apply.type = 'button';
      apply.disabled = busy || sameNames(choice(), selected);
      apply.addEventListener('click', save);
      const refresh = el('button', 'net-listeners-refresh', t.refresh);
      refresh.type = 'button';
      refresh.addEventListener('click', function () { load(); });
      bar.append(apply, refresh);
      root.append(bar);
      if (message) root.append(el('p', 'net-listeners-message', message));
    }

    function card(row, t) {
      const c = el('div', 'net-listeners-card');
      c.dataset.name = row.name;
      const label = el('label', 'net-listeners-name');
      const box = document.createElement('input');
      box.type = 'checkbox';
      if (row.local) {
        box.checked = true;
        box.disabled = true;
      } else {
        box.checked = choice().has(row.name);
        box.addEventListener('change', function () {
          const next = new Set(choice());
          if (box.checked) next.add(row.name);
          else next.delete(row.name);
          ticked = sameNames(next, selected) ? null : next;
          message = '';
          render();
        });
      }
      label.append(box, document.createTextNode(' ' + (row.local ? t.local : row.name)));
      c.append(label);
      if (!row.available) c.append(el('p', 'net-listeners-unavailable', t.unavailable));
      for (const u of row.urls || []) {
        const line = el('div', 'net-listeners-url');
        line.append(el('code', '', u.url));
        const state = el('span', u.listening ? 'net-listeners-on' : 'net-listeners-off',
          u.listening ? t.listening : t.notListening);
        if (u.error) {
          state.title = u.error;
          state.textContent += ': ' + u.error;
        }
        const copy = el('button', 'net-listeners-copy', t.copy);
        copy.type = 'button';
        copy.disabled = !u.listening;
        copy.addEventListener('click', function () {
          if (!u.listening || !navigator.clipboard) return;
          navigator.clipboard.writeText(u.url).then(function () { copy.textContent = texts().copied; }, function () {});
        });
        line.append(state, copy);
        c.append(line);
      }
      return c;
    }

    function take(data) {
      rows = Array.isArray(data && data.interfaces) ? data.interfaces : [];
      selected = new Set(rows.filter(function (r) { return !r.local && r.selected; }).map(function (r) { return r.name; }));
      if (ticked && sameNames(ticked, selected)) ticked = null;
    }

    async function load() {
      try {
        const res = await doFetch(API, { credentials: 'same-origin', cache: 'no-store' });
        const data = await res.json().catch(function () { return {}; });
        if (!res.ok) {
          message = data.error || texts().loadFailed;
        } else {
          take(data);
          if (message === texts().loadFailed) message = '';
        }
      } catch (e) {
        message = texts().loadFailed;
      }
      render();
    }

    async function save() {
      const names = sorted(choice());
      busy = true;
      render();
      try {
        const res = await doFetch(API, {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ interfaces: names }),
        });
        const data = await res.json().catch(function () { return {}; });
        if (res.ok) {
          ticked = null;
          take(data);
          message = texts().saved;
        } else {
          message = data.error || String(res.status);
        }
      } catch (e) {
        message = String(e && e.message || e);
      }
      busy = false;
      render();
    }

    // Reloads only while the block is shown and the user is signed in.
    const timer = setInterval(function () {
      if (busy || document.hidden || !root.isConnected || root.offsetParent === null || !signedIn()) return;
      load();
    }, RELOAD_MS);

    render();
    load();
    return {
      element: root,
      reload: load,
      render: render,
      stop: function () { clearInterval(timer); },
    };
  }

  window.KeltoNetworkListeners = { mount: mount, texts: TEXT };
})();
