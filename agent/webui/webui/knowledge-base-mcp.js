// The knowledge MCP export in the settings' MCP tab: the export switch, the connections with their
// editor, and the one-time configuration a new key is shown in. A key never goes into storage or
// a URL; it lives only in the dialog that shows it.
(function () {
  'use strict';

  const API = '/ui/api/knowledge/mcp';
  const TEXTS = {
    en: {
      title: 'Knowledge MCP export', endpoint: 'Endpoint', endpointNote: 'The endpoint uses this agent\'s own address, port and TLS.',
      unavailable: 'Knowledge MCP needs Plimbo, PostgreSQL 16+ and pgvector 0.8+.', refresh: 'Refresh',
      on: 'The export is on', off: 'The export is off', turnOn: 'Switch export on', turnOff: 'Switch export off',
      add: 'New connection', none: 'No connections yet.', all: 'All knowledge bases', revoked: 'Revoked', expired: 'Expired',
      expires: 'Expires', noExpiry: 'No expiry', edit: 'Edit', rotate: 'New key', revoke: 'Revoke',
      confirmRotate: 'Replace this connection\'s key? The old key stops working at once.',
      confirmRevoke: 'Revoke this connection? This cannot be undone.',
      name: 'Name', scope: 'Access', allBases: 'All knowledge bases', chosen: 'Chosen knowledge bases',
      level: { '': 'None', read: 'Read', write: 'Write' }, paused: 'paused', expiry: 'Expiry (optional)',
      save: 'Save', cancel: 'Cancel', close: 'Close', copy: 'Copy', copied: 'Copied', download: 'Download',
      chooseOne: 'Choose at least one KB and its permission.', nameRequired: 'A name of up to 120 characters is required.',
      shownOnce: 'This key is shown only once. Copy or download the configuration now.',
      offNotice: 'The export is off: switch it on to use this key', invalid: 'Invalid response from agent',
    },
    he: {
      title: 'ייצוא ידע ב-MCP', endpoint: 'נקודת קצה', endpointNote: 'נקודת הקצה משתמשת בכתובת, בפורט וב-TLS של הסוכן עצמו.',
      unavailable: 'ייצוא הידע ב-MCP דורש Plimbo,‏ PostgreSQL 16 ומעלה ו-pgvector 0.8 ומעלה.', refresh: 'רענון',
      on: 'הייצוא פעיל', off: 'הייצוא כבוי', turnOn: 'הפעלת הייצוא', turnOff: 'כיבוי הייצוא',
      add: 'חיבור חדש', none: 'אין עדיין חיבורים.', all: 'כל מאגרי הידע', revoked: 'בוטל', expired: 'פג תוקף',
      expires: 'תוקף עד', noExpiry: 'ללא תפוגה', edit: 'עריכה', rotate: 'מפתח חדש', revoke: 'ביטול',
      confirmRotate: 'להחליף את המפתח של החיבור? המפתח הישן יפסיק לעבוד מיד.',
      confirmRevoke: 'לבטל את החיבור? אי אפשר לחזור מזה.',
      name: 'שם', scope: 'גישה', allBases: 'כל מאגרי הידע', chosen: 'מאגרים נבחרים',
      level: { '': 'ללא', read: 'קריאה', write: 'כתיבה' }, paused: 'מושהה', expiry: 'תפוגה (רשות)',
      save: 'שמירה', cancel: 'ביטול', close: 'סגירה', copy: 'העתקה', copied: 'הועתק', download: 'הורדה',
      chooseOne: 'Choose at least one KB and its permission.', nameRequired: 'נדרש שם של עד 120 תווים.',
      shownOnce: 'המפתח מוצג פעם אחת בלבד. העתיקו או הורידו את ההגדרה עכשיו.',
      offNotice: 'הייצוא כבוי: הפעילו אותו כדי להשתמש במפתח הזה', invalid: 'תשובה לא תקינה מהסוכן',
    },
  };

  let lang = 'en';
  let state = null;
  const t = (k) => (TEXTS[lang] || TEXTS.en)[k];
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const button = (text, onClick, cls) => {
    const b = el('button', cls || 'zk-mini', text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  };
  const root = () => document.getElementById('kbMCPSettings');
  const endpointURL = () => location.origin + ((state && state.endpoint) || '/mcp/kb');

  async function call(body) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), 30000);
    try {
      const res = await fetch(API, {
        method: body ? 'POST' : 'GET', credentials: 'same-origin', signal: ctl.signal,
        headers: { 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : undefined,
      });
      const text = await res.text();
      let json;
      try { json = JSON.parse(text); } catch (e) {
        throw new Error(res.ok ? t('invalid') : text.slice(0, 300));
      }
      if (!res.ok) throw new Error((json && json.error) || text.slice(0, 300));
      return json;
    } finally {
      clearTimeout(timer);
    }
  }

  function showError(box, err) {
    let note = box.querySelector('.kb-mcp-error');
    if (!note) {
      note = el('p', 'kb-mcp-error');
      note.setAttribute('role', 'alert');
      box.prepend(note);
    }
    note.textContent = err && err.message ? err.message : String(err);
  }

  function baseName(id) {
    const kb = (state.knowledge_bases || []).find((b) => b.id === id);
    return kb ? kb.name : id;
  }

  function scopeText(c) {
    if (c.all_permission) return t('all') + ' · ' + t('level')[c.all_permission];
    return Object.entries(c.permissions || {}).map(([id, lv]) => baseName(id) + ' · ' + t('level')[lv]).join(', ');
  }

  function stateText(c) {
    if (c.revoked) return t('revoked');
    if (c.expires_at && Date.parse(c.expires_at) <= Date.now()) return t('expired');
    if (c.expires_at) return t('expires') + ' ' + new Date(c.expires_at).toLocaleString();
    return t('noExpiry');
  }

  function draw() {
    const box = root();
    if (!box) return;
    box.replaceChildren();
    box.dir = lang === 'he' ? 'rtl' : 'ltr';
    box.classList.add('kb-mcp');
    box.appendChild(el('h3', 'kb-mcp-title', t('title')));
    if (!state) return;
    if (!state.available) {
      box.appendChild(el('p', 'kb-mcp-reason', state.reason || t('unavailable')));
      box.appendChild(button(t('refresh'), () => load(lang)));
      return;
    }
    const ep = el('p', 'kb-mcp-endpoint');
    ep.append(el('span', '', t('endpoint') + ': '), el('code', '', endpointURL()));
    box.append(ep, el('p', 'settings-note', t('endpointNote')));
    const bar = el('div', 'kb-mcp-bar');
    bar.append(el('span', 'kb-mcp-switch-state', state.enabled ? t('on') : t('off')),
      button(state.enabled ? t('turnOff') : t('turnOn'), () => change({ action: 'configure', enabled: !state.enabled }), 'zk-mini kb-mcp-switch'),
      button(t('add'), () => editor(null), 'zk-mini kb-mcp-add'));
    box.appendChild(bar);
    const list = el('ul', 'kb-mcp-list');
    for (const c of state.connections || []) {
      const li = el('li', 'kb-mcp-connection');
      li.dataset.id = c.id;
      li.append(el('strong', 'kb-mcp-name', c.name), el('span', 'kb-mcp-scope', scopeText(c)), el('span', 'kb-mcp-state', stateText(c)));
      if (!c.revoked) {
        li.append(button(t('edit'), () => editor(c), 'zk-mini kb-mcp-edit'),
          button(t('rotate'), () => { if (confirm(t('confirmRotate'))) change({ action: 'rotate', id: c.id, version: c.version }); }, 'zk-mini kb-mcp-rotate'),
          button(t('revoke'), () => { if (confirm(t('confirmRevoke'))) change({ action: 'revoke', id: c.id, version: c.version }); }, 'zk-mini kb-mcp-revoke'));
      }
      list.appendChild(li);
    }
    if (!(state.connections || []).length) list.appendChild(el('li', 'kb-mcp-empty', t('none')));
    box.appendChild(list);
  }

  async function change(body, dialog) {
    try {
      const out = await call(body);
      if (out && out.token) showKey(out, dialog);
      else if (dialog) dialog.remove();
      await refresh();
    } catch (e) {
      showError(dialog ? dialog.querySelector('.kb-mcp-form') || dialog : root(), e);
    }
  }

  function localInput(iso) {
    if (!iso) return '';
    const d = new Date(iso);
    const pad = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
  }

  function editor(c) {
    const dialog = el('div', 'kb-mcp-dialog');
    dialog.setAttribute('role', 'dialog');
    dialog.dir = lang === 'he' ? 'rtl' : 'ltr';
    const form = el('form', 'kb-mcp-form');
    const name = el('input', 'kb-mcp-name-input');
    name.name = 'name';
    name.maxLength = 120;
    name.required = true;
    name.value = c ? c.name : '';
    const nameLabel = el('label', '', t('name') + ' ');
    nameLabel.appendChild(name);

    const mode = el('select', 'kb-mcp-mode');
    mode.name = 'mode';
    for (const [v, label] of [['all', t('allBases')], ['chosen', t('chosen')]]) {
      const o = el('option', '', label);
      o.value = v;
      mode.appendChild(o);
    }
    const all = el('select', 'kb-mcp-all');
    all.name = 'all_permission';
    for (const v of ['read', 'write']) {
      const o = el('option', '', t('level')[v]);
      o.value = v;
      all.appendChild(o);
    }
    const bases = el('div', 'kb-mcp-bases');
    const levels = new Map();
    for (const kb of state.knowledge_bases || []) {
      const row = el('label', 'kb-mcp-base');
      const sel = el('select', 'kb-mcp-level');
      sel.dataset.kb = kb.id;
      for (const v of ['', 'read', 'write']) {
        const o = el('option', '', t('level')[v]);
        o.value = v;
        sel.appendChild(o);
      }
      sel.value = (c && c.permissions && c.permissions[kb.id]) || '';
      levels.set(kb.id, sel);
      row.append(el('span', '', kb.name + (kb.enabled ? '' : ' (' + t('paused') + ')') + ' '), sel);
      bases.appendChild(row);
    }
    const chosen = c && !c.all_permission;
    mode.value = chosen ? 'chosen' : 'all';
    all.value = (c && c.all_permission) || 'read';
    const sync = () => { all.hidden = mode.value !== 'all'; bases.hidden = mode.value === 'all'; };
    mode.addEventListener('change', sync);
    sync();
    const expiry = el('input', 'kb-mcp-expiry');
    expiry.type = 'datetime-local';
    expiry.name = 'expires_at';
    expiry.value = localInput(c && c.expires_at);
    const expiryLabel = el('label', '', t('expiry') + ' ');
    expiryLabel.appendChild(expiry);
    const scopeLabel = el('label', '', t('scope') + ' ');
    scopeLabel.appendChild(mode);

    const actions = el('div', 'kb-mcp-actions');
    const save = el('button', 'zk-mini kb-mcp-save', t('save'));
    save.type = 'submit';
    actions.append(save, button(t('cancel'), () => dialog.remove(), 'zk-mini kb-mcp-cancel'));
    form.append(nameLabel, scopeLabel, all, bases, expiryLabel, actions);
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const trimmed = name.value.trim();
      if (!trimmed || name.value.length > 120) return showError(form, new Error(t('nameRequired')));
      const body = { action: c ? 'update' : 'create', name: name.value, all_permission: '', permissions: {},
        expires_at: expiry.value ? new Date(expiry.value).toISOString() : null };
      if (mode.value === 'all') {
        body.all_permission = all.value;
      } else {
        for (const [id, sel] of levels) if (sel.value) body.permissions[id] = sel.value;
        if (!Object.keys(body.permissions).length) return showError(form, new Error(t('chooseOne')));
      }
      if (c) { body.id = c.id; body.version = c.version; }
      change(body, dialog);
    });
    dialog.appendChild(form);
    root().appendChild(dialog);
    name.focus();
  }

  function showKey(out, dialog) {
    if (!dialog) {
      dialog = el('div', 'kb-mcp-dialog');
      dialog.setAttribute('role', 'dialog');
      root().appendChild(dialog);
    }
    dialog.dir = lang === 'he' ? 'rtl' : 'ltr';
    const text = JSON.stringify({
      mcpServers: { 'kelto-knowledge': { type: 'http', url: endpointURL(), headers: { Authorization: 'Bearer ' + out.token } } },
    }, null, 2);
    const area = el('textarea', 'kb-mcp-config');
    area.readOnly = true;
    area.dir = 'ltr';
    area.rows = 10;
    area.value = text;
    const copy = button(t('copy'), async () => {
      try { await navigator.clipboard.writeText(text); copy.textContent = t('copied'); } catch (e) { area.select(); }
    }, 'zk-mini kb-mcp-copy');
    const download = button(t('download'), () => {
      const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
      const a = el('a');
      a.href = url;
      a.download = 'kelto-knowledge-mcp.json';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    }, 'zk-mini kb-mcp-download');
    const parts = [el('p', 'kb-mcp-once', t('shownOnce')), area];
    if (out.export_enabled === false) {
      parts.push(el('p', 'kb-mcp-off-notice', t('offNotice')),
        button(t('turnOn'), async (ev) => {
          ev.target.disabled = true;
          try { await call({ action: 'configure', enabled: true }); ev.target.remove(); await refresh(); } catch (e) { showError(dialog, e); ev.target.disabled = false; }
        }, 'zk-mini kb-mcp-enable'));
    }
    const actions = el('div', 'kb-mcp-actions');
    actions.append(copy, download, button(t('close'), () => dialog.remove(), 'zk-mini kb-mcp-close'));
    parts.push(actions);
    dialog.replaceChildren(...parts);
  }

  async function refresh() {
    try {
      state = await call(null);
    } catch (e) {
      state = null;
      draw();
      showError(root(), e);
      return;
    }
    // An open dialog (a key shown once) stays over the redrawn list.
    const open = root() && root().querySelector('.kb-mcp-dialog');
    draw();
    if (open) root().appendChild(open);
  }

  function load(l) {
    lang = l === 'he' ? 'he' : 'en';
    if (!root()) return Promise.resolve();
    return refresh();
  }

  window.KeltoKBMCP = { load };
})();
