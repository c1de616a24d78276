// The Storage dialog: the small versioned values of the conversation on screen (its project's, or
// its own without a project). Every write names the scope the dialog showed and the version it
// loaded, so a value changed elsewhere is never overwritten unseen. It also offers the builder
// that writes storage instructions for a session template (KeltoScopedStorage.builder).
(function () {
  'use strict';

  const TEXTS = {
    en: {
      button: 'Storage', title: 'Storage', close: 'Close', scope: 'Scope', scopeSession: 'only this conversation',
      scopeProject: 'project "{name}" (shared by its conversations)',
      locked: 'This conversation\'s template locks Storage: values are read-only here. The agent can still update them by following the template\'s validation instructions.',
      empty: 'No values in this scope yet.', newValue: 'New value', refresh: 'Refresh', edit: 'Edit', view: 'View',
      delete: 'Delete', save: 'Save', back: 'Back', key: 'Key', value: 'Value', note: 'Note (purpose or validation performed)',
      updated: 'Updated', bytes: '{n} / {max} bytes',
      badKey: 'Key must start with a letter and contain 1-128 letters, digits, underscores, dots or hyphens',
      valueTooLong: 'The value is limited to 16,000 bytes', noteTooLong: 'The note is limited to 1,000 bytes',
      confirmDelete: 'Delete the stored value "{key}"?', unsaved: 'Discard unsaved changes?', saved: 'Saved "{key}".',
      deleted: 'Deleted "{key}".', conflictHelp: 'Refresh to load what is stored now and review it before you save or delete again.',
      refreshReview: 'Refresh and review', current: 'Stored now', missingNow: 'This key holds no value now; saving creates it.',
      scopeNow: 'The scope is now {scope}.', secretHint: 'Non-secret values only; credentials belong in the Vault.',
      builder: 'Instructions for a session template', builderHelp: 'Writes numbered steps telling the agent to reuse this value and validate it before saving.',
      purpose: 'Purpose', validation: 'Validation instructions', target: 'Add to', systemPrompt: 'System prompt',
      skill: 'Opening skill / task instructions', insert: 'Add instructions', copy: 'Copy', copied: 'Copied',
      needValidation: 'Describe how the agent must validate the value',
    },
    he: {
      button: 'אחסון', title: 'אחסון', close: 'סגירה', scope: 'היקף', scopeSession: 'רק השיחה הזו',
      scopeProject: 'הפרויקט "{name}" (משותף לשיחות שלו)',
      locked: 'התבנית של השיחה נועלת את האחסון: הערכים לקריאה בלבד כאן. הסוכן עדיין יכול לעדכן אותם לפי הוראות האימות של התבנית.',
      empty: 'אין עדיין ערכים בהיקף הזה.', newValue: 'ערך חדש', refresh: 'רענון', edit: 'עריכה', view: 'צפייה',
      delete: 'מחיקה', save: 'שמירה', back: 'חזרה', key: 'מפתח', value: 'ערך', note: 'הערה (מטרה או האימות שבוצע)',
      updated: 'עודכן', bytes: '\u2066{n} / {max}\u2069 בתים',
      badKey: 'המפתח חייב להתחיל באות ולהכיל 1-128 אותיות, ספרות, קווים תחתונים, נקודות או מקפים',
      valueTooLong: 'הערך מוגבל ל-16,000 בתים', noteTooLong: 'ההערה מוגבלת ל-1,000 בתים',
      confirmDelete: 'למחוק את הערך השמור "{key}"?', unsaved: 'לוותר על השינויים שלא נשמרו?', saved: '"{key}" נשמר.',
      deleted: '"{key}" נמחק.', conflictHelp: 'יש לרענן כדי לטעון את מה שנשמר עכשיו ולסקור אותו לפני שמירה או מחיקה חוזרת.',
      refreshReview: 'רענון וסקירה', current: 'שמור עכשיו', missingNow: 'אין עכשיו ערך במפתח הזה; השמירה תיצור אותו.',
      scopeNow: 'ההיקף עכשיו: {scope}.', secretHint: 'ערכים שאינם סודיים בלבד; פרטי גישה שייכים לכספת.',
      builder: 'הוראות לתבנית שיחה', builderHelp: 'כותב צעדים ממוספרים שמורים לסוכן להשתמש שוב בערך ולאמת אותו לפני השמירה.',
      purpose: 'מטרה', validation: 'הוראות אימות', target: 'הוספה אל', systemPrompt: 'הנחיית מערכת',
      skill: 'משימת הפתיחה / הוראות', insert: 'הוספת ההוראות', copy: 'העתקה', copied: 'הועתק',
      needValidation: 'יש לתאר איך הסוכן צריך לאמת את הערך',
    },
  };
  const API = '/ui/api/storage';
  const KEY_RULE = /^[A-Za-z][A-Za-z0-9_.-]{0,127}$/;
  const MAX_VALUE = 16000;
  const MAX_NOTE = 1000;

  const host = () => window.KeltoStorageHost || {};
  const lang = () => (typeof host().lang === 'function' && host().lang() === 'he' ? 'he' : 'en');
  const t = (k, vars, lng) => {
    const l = lng || lang();
    let s = TEXTS[l][k] || TEXTS.en[k] || k;
    if (vars) for (const [name, v] of Object.entries(vars)) s = s.split('{' + name + '}').join(String(v));
    return s;
  };
  // The server counts bytes, not characters.
  const bytes = (s) => new TextEncoder().encode(s).length;

  // session: the conversation the dialog was opened for, kept while it is open so that a write
  // never lands on a conversation switched to meanwhile.
  const st = { session: '', scope: null, readOnly: false, items: [], view: 'list', form: null, busy: false, returnFocus: null };
  let root = null;

  function h(tag, attrs, ...kids) {
    const n = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'on') for (const [ev, fn] of Object.entries(v)) n.addEventListener(ev, fn);
      else if (k === 'class') n.className = v;
      else if (k === 'value') n.value = v;
      else n.setAttribute(k, v === true ? '' : String(v));
    }
    for (const kid of kids.flat(Infinity)) if (kid !== null && kid !== undefined && kid !== false) n.append(kid);
    return n;
  }
  const button = (label, onClick, cls, extra) => h('button', Object.assign({ type: 'button', class: cls || 'zk-mini', on: { click: onClick } }, extra || {}), label);

  async function request(method, body, query) {
    const res = method === 'GET'
      ? await fetch(API + '?' + new URLSearchParams(query), { credentials: 'same-origin', cache: 'no-store' })
      : await fetch(API, { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const answer = await res.json().catch(() => ({ error: 'HTTP ' + res.status }));
    if (!res.ok || answer.error) throw Object.assign(new Error(answer.error || 'HTTP ' + res.status), { status: res.status });
    return answer;
  }
  const list = () => request('GET', null, { session_key: st.session });
  const read = (key) => request('GET', null, { session_key: st.session, key });
  const write = (action, fields) => request('POST', Object.assign({ action, session_key: st.session, expected_scope: st.scope }, fields));

  function scopeText(scope) {
    if (!scope) return '';
    return scope.kind === 'project' ? t('scopeProject', { name: scope.name }) : t('scopeSession');
  }
  const sameScope = (a, b) => !!a && !!b && a.kind === b.kind && a.id === b.id;

  // ---- the dialog frame ----

  function mount() {
    if (root) return;
    root = h('div', { class: 'ss-overlay', hidden: true, on: { keydown: onKey, mousedown: (e) => { if (e.target === root) requestClose(); } } });
    document.body.append(root);
  }
  function frame(body, footer, notice) {
    root.textContent = '';
    root.lang = lang();
    root.dir = lang() === 'he' ? 'rtl' : 'ltr';
    const closeBtn = button(t('close'), requestClose, 'zk-mini ss-close');
    const dialog = h('div', { class: 'ss-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': t('title'), 'data-view': st.view },
      h('header', { class: 'ss-head' }, h('h2', {}, t('title')), closeBtn),
      st.scope ? h('p', { class: 'ss-scope' }, t('scope') + ': ', h('strong', { dir: 'auto' }, scopeText(st.scope))) : null,
      st.readOnly ? h('p', { class: 'ss-lock', role: 'note' }, t('locked')) : null,
      h('div', { class: 'ss-alert', role: 'alert', hidden: true }),
      notice ? h('p', { class: 'ss-notice', role: 'status' }, notice) : null,
      h('div', { class: 'ss-body' }, body),
      h('footer', { class: 'ss-foot' }, footer || []));
    root.append(dialog);
    root.hidden = false;
    const first = dialog.querySelector('.ss-body input:not([readonly]), .ss-body textarea:not([readonly]), .ss-body button') || closeBtn;
    first.focus();
  }
  function showError(err, extra) {
    const box = root && root.querySelector('.ss-alert');
    if (!box) return;
    box.textContent = err ? err.message || String(err) : '';
    if (extra) box.append(...[].concat(extra));
    box.hidden = !err;
  }
  async function run(fn) {
    if (st.busy) return;
    st.busy = true;
    showError(null);
    try {
      await fn();
    } catch (err) {
      showError(err);
    } finally {
      st.busy = false;
    }
  }
  function onKey(e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      requestClose();
    } else if (e.key === 'Tab') {
      const all = Array.from(root.querySelectorAll('button, input, select, textarea')).filter((n) => !n.disabled && n.offsetParent !== null);
      if (!all.length) return;
      const first = all[0];
      const last = all[all.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    }
  }
  const dirty = () => !!st.form && st.form.dirty();
  const leaveAllowed = () => !dirty() || window.confirm(t('unsaved'));
  function requestClose() {
    if (!leaveAllowed()) return;
    close();
  }
  function close() {
    st.form = null;
    if (root) {
      root.hidden = true;
      root.textContent = '';
    }
    if (st.returnFocus && st.returnFocus.focus) st.returnFocus.focus();
  }

  // ---- the list ----

  async function open() {
    const key = typeof host().session === 'function' ? String(host().session() || '') : '';
    mount();
    st.returnFocus = document.activeElement;
    st.session = key;
    st.scope = null;
    st.readOnly = false;
    st.busy = false;
    await showList();
  }

  async function showList(notice) {
    st.view = 'list';
    st.form = null;
    frame(h('p', { class: 'ss-muted' }, '…'));
    let a;
    try {
      a = await list();
    } catch (err) {
      frame([], [button(t('refresh'), () => showList())]);
      showError(err);
      return;
    }
    st.scope = a.scope;
    st.readOnly = !!a.read_only;
    st.items = Array.isArray(a.items) ? a.items : [];
    drawList(notice);
  }

  function drawList(notice) {
    const rows = st.items.map((it) => h('li', { class: 'ss-item', 'data-key': it.key },
      h('div', { class: 'ss-item-main' },
        h('code', { class: 'ss-key', dir: 'ltr' }, it.key),
        it.note ? h('span', { class: 'ss-note', dir: 'auto' }, it.note) : null,
        h('span', { class: 'ss-muted' }, t('updated') + ' ' + (it.updated_at || ''))),
      h('div', { class: 'ss-actions' },
        button(st.readOnly ? t('view') : t('edit'), () => openItem(it.key)),
        st.readOnly ? null : button(t('delete'), () => removeFromList(it)))));
    const footer = [button(t('refresh'), () => showList())];
    if (!st.readOnly) footer.push(button(t('newValue'), () => showForm(null), 'zk-mini ss-primary'));
    frame([
      h('p', { class: 'ss-muted' }, t('secretHint')),
      rows.length ? h('ul', { class: 'ss-list' }, rows) : h('p', { class: 'ss-empty' }, t('empty')),
      h('details', { class: 'ss-builder-wrap' }, h('summary', {}, t('builder')), builder({})),
    ], footer, notice);
  }

  function openItem(key) {
    return run(async () => {
      const a = await read(key);
      st.scope = a.scope;
      st.readOnly = !!a.read_only;
      if (!a.found || !a.item) {
        st.busy = false;
        await showList();
        return;
      }
      showForm(a.item);
    });
  }

  async function remove(item) {
    if (!window.confirm(t('confirmDelete', { key: item.key }))) return false;
    await write('delete', { key: item.key, expected_version: item.version || '' });
    return true;
  }
  function removeFromList(it) {
    return run(async () => {
      // The listing carries each key's version, which is what the delete must present.
      try {
        if (!(await remove(it))) return;
      } catch (err) {
        if (err.status !== 409) throw err;
        showError(err, [h('br'), t('conflictHelp'), ' ', button(t('refreshReview'), () => showList(), 'zk-mini ss-refresh')]);
        return;
      }
      st.busy = false;
      await showList(t('deleted', { key: it.key }));
    });
  }

  // ---- the edit form ----

  // item: the loaded storageItem (with its value), or null for a new key.
  function showForm(item) {
    st.view = 'form';
    const base = { key: item ? item.key : '', value: item ? item.value || '' : '', note: item ? item.note || '' : '', version: item ? item.version : '' };
    const readOnly = st.readOnly;
    const keyInput = h('input', { type: 'text', class: 'ss-key-input', name: 'key', dir: 'ltr', maxlength: 128, spellcheck: 'false', autocomplete: 'off', value: base.key, 'aria-label': t('key') });
    keyInput.readOnly = readOnly || !!item;
    const valueInput = h('textarea', { name: 'value', rows: 5, dir: 'auto', spellcheck: 'false', value: base.value, 'aria-label': t('value') });
    const noteInput = h('textarea', { name: 'note', rows: 2, dir: 'auto', value: base.note, 'aria-label': t('note') });
    valueInput.readOnly = noteInput.readOnly = readOnly;
    const keyError = h('small', { class: 'ss-field-error', hidden: true }, t('badKey'));
    const valueCount = h('small', { class: 'ss-count' });
    const noteCount = h('small', { class: 'ss-count' });
    const review = h('div', { class: 'ss-review', hidden: true });
    const saveBtn = button(t('save'), () => save(), 'zk-mini ss-primary');
    const deleteBtn = item && !readOnly ? button(t('delete'), () => del()) : null;
    // After a conflict the form waits for a refresh, so nothing is overwritten unreviewed.
    let stale = false;

    const form = {
      dirty: () => !readOnly && (keyInput.value !== base.key || valueInput.value !== base.value || noteInput.value !== base.note),
    };
    st.form = form;

    function check() {
      const keyOK = KEY_RULE.test(keyInput.value);
      const vb = bytes(valueInput.value);
      const nb = bytes(noteInput.value);
      keyError.hidden = keyOK || keyInput.value === '';
      valueCount.textContent = vb > MAX_VALUE ? t('valueTooLong') : t('bytes', { n: vb, max: MAX_VALUE });
      noteCount.textContent = nb > MAX_NOTE ? t('noteTooLong') : t('bytes', { n: nb, max: MAX_NOTE });
      valueCount.classList.toggle('ss-over', vb > MAX_VALUE);
      noteCount.classList.toggle('ss-over', nb > MAX_NOTE);
      saveBtn.disabled = readOnly || stale || !keyOK || vb > MAX_VALUE || nb > MAX_NOTE;
      if (deleteBtn) deleteBtn.disabled = stale;
    }
    for (const n of [keyInput, valueInput, noteInput]) n.addEventListener('input', check);

    function conflict(err) {
      stale = true;
      check();
      showError(err, [h('br'), t('conflictHelp'), ' ', button(t('refreshReview'), () => refresh(), 'zk-mini ss-refresh')]);
    }
    function failed(err) {
      if (err.status === 409) conflict(err);
      else showError(err);
    }

    // Loads what is stored now as the new base version; the user's text stays in the fields and
    // the stored value is shown beside it for review.
    function refresh() {
      return run(async () => {
        const key = keyInput.value;
        const a = await read(key);
        // The version now belongs to this key; renaming it would send the wrong one.
        keyInput.readOnly = true;
        const moved = !sameScope(a.scope, st.scope);
        st.scope = a.scope;
        st.readOnly = !!a.read_only;
        const scopeLine = root.querySelector('.ss-scope strong');
        if (scopeLine) scopeLine.textContent = scopeText(st.scope);
        base.version = a.found && a.item ? a.item.version : '';
        review.textContent = '';
        review.append(...[
          moved ? h('p', { class: 'ss-notice' }, t('scopeNow', { scope: scopeText(st.scope) })) : null,
          a.found && a.item
            ? [h('h4', {}, t('current')), h('pre', { class: 'ss-pre', dir: 'auto' }, a.item.value || ''),
              a.item.note ? h('p', { class: 'ss-note', dir: 'auto' }, a.item.note) : null,
              h('p', { class: 'ss-muted' }, t('updated') + ' ' + (a.item.updated_at || ''))]
            : h('p', { class: 'ss-notice' }, t('missingNow'))].flat().filter(Boolean));
        review.hidden = false;
        stale = false;
        if (st.readOnly) {
          showForm(a.found ? a.item : null);
          return;
        }
        check();
      });
    }

    function save() {
      return run(async () => {
        check();
        if (saveBtn.disabled) return;
        const key = keyInput.value;
        try {
          await write('set', { key, value: valueInput.value, note: noteInput.value, expected_version: base.version || '' });
        } catch (err) {
          failed(err);
          return;
        }
        st.busy = false;
        await showList(t('saved', { key }));
      });
    }

    function del() {
      return run(async () => {
        try {
          if (!(await remove({ key: base.key, version: base.version }))) return;
        } catch (err) {
          failed(err);
          return;
        }
        st.busy = false;
        await showList(t('deleted', { key: base.key }));
      });
    }

    const field = (label, input, extra) => h('label', { class: 'ss-label' }, h('span', {}, label), input, extra || null);
    const footer = [button(t('back'), () => { if (leaveAllowed()) showList(); })];
    if (deleteBtn) footer.push(deleteBtn);
    if (!readOnly) footer.push(saveBtn);
    frame(h('form', { class: 'ss-form', on: { submit: (e) => { e.preventDefault(); save(); } } },
      field(t('key'), keyInput, keyError),
      field(t('value'), valueInput, valueCount),
      field(t('note'), noteInput, noteCount),
      review), footer);
    check();
  }

  // ---- the instruction builder ----

  const STEPS = {
    en: (k, purpose, validation) => [
      `Stored value "${k}"` + (purpose ? ` (${purpose})` : '') + ':',
      `1. Before asking the user, read it with storage_get {"key":"${k}"}.`,
      '2. If a value is found and it passes the validation in step 3, use it and do not ask again.',
      '3. Otherwise ask the user for it and validate it: ' + validation,
      `4. Only after validation succeeds, save it with storage_set {"key":"${k}","value":"...","note":"<the validation you performed>"}; when a value already exists, pass the item.version read in step 1 as expected_version (on a conflict, read again with storage_get first).`,
      `5. Read it back with storage_get {"key":"${k}"} and confirm the stored value is the one you validated.`,
    ],
    he: (k, purpose, validation) => [
      `ערך שמור "${k}"` + (purpose ? ` (${purpose})` : '') + ':',
      `1. לפני ששואלים את המשתמש, יש לקרוא אותו עם storage_get {"key":"${k}"}.`,
      '2. אם נמצא ערך והוא עומד באימות שבצעד 3, יש להשתמש בו בלי לשאול שוב.',
      '3. אחרת יש לבקש אותו מהמשתמש ולאמת אותו: ' + validation,
      `4. רק אחרי שהאימות הצליח, יש לשמור אותו עם storage_set {"key":"${k}","value":"...","note":"<האימות שבוצע>"}; כשכבר קיים ערך, יש להעביר את item.version שנקרא בצעד 1 בתור expected_version (בהתנגשות, יש לקרוא שוב עם storage_get קודם).`,
      `5. יש לקרוא אותו שוב עם storage_get {"key":"${k}"} ולוודא שהערך השמור הוא זה שאומת.`,
    ],
  };

  // The numbered steps for the agent, or an error text when the key or the validation is missing.
  function instructions(key, purpose, validation, lng) {
    const l = lng === 'he' ? 'he' : 'en';
    const k = String(key || '').trim();
    const v = String(validation || '').trim().replace(/\s*\n\s*/g, ' ');
    if (!KEY_RULE.test(k)) return { error: t('badKey', null, l) };
    if (!v) return { error: t('needValidation', null, l) };
    return { text: STEPS[l](k, String(purpose || '').trim().replace(/\s*\n\s*/g, ' '), v).join('\n') };
  }

  // The builder's fields. With onInsert(target, text) it offers the template's system prompt or
  // opening skill as targets; without it, the text is offered for copying.
  function builder({ onInsert, key }) {
    const keyInput = h('input', { type: 'text', name: 'builder-key', dir: 'ltr', maxlength: 128, spellcheck: 'false', value: key || '' });
    const purpose = h('input', { type: 'text', name: 'builder-purpose', dir: 'auto', maxlength: 300 });
    const validation = h('textarea', { name: 'builder-validation', dir: 'auto', rows: 3, maxlength: 2000 });
    const target = onInsert ? h('select', { name: 'builder-target' }, h('option', { value: 'system_prompt' }, t('systemPrompt')), h('option', { value: 'skill' }, t('skill'))) : null;
    const preview = h('pre', { class: 'ss-pre ss-builder-text', dir: 'auto' });
    const problem = h('small', { class: 'ss-field-error', hidden: true });
    const action = onInsert
      ? button(t('insert'), () => { const r = build(); if (r.text) onInsert(target.value, r.text); }, 'zk-mini ss-builder-add')
      : button(t('copy'), () => {
        const r = build();
        if (!r.text) return;
        if (navigator.clipboard) navigator.clipboard.writeText(r.text).catch(() => {});
        action.textContent = t('copied');
        setTimeout(() => { action.textContent = t('copy'); }, 1500);
      }, 'zk-mini ss-builder-copy');
    function build() {
      const r = instructions(keyInput.value, purpose.value, validation.value, lang());
      preview.textContent = r.text || '';
      preview.hidden = !r.text;
      const untouched = !keyInput.value && !validation.value;
      problem.textContent = r.error || '';
      problem.hidden = !r.error || untouched;
      action.disabled = !r.text;
      return r;
    }
    for (const n of [keyInput, purpose, validation]) n.addEventListener('input', build);
    const field = (label, input) => h('label', { class: 'ss-label' }, h('span', {}, label), input);
    const node = h('div', { class: 'ss-builder' },
      h('p', { class: 'ss-muted' }, t('builderHelp')),
      field(t('key'), keyInput), field(t('purpose'), purpose), field(t('validation'), validation),
      target ? field(t('target'), target) : null,
      problem, preview, h('div', { class: 'ss-actions' }, action));
    build();
    return node;
  }

  // ---- entry ----

  function refreshLabels() {
    const btn = document.getElementById('storageBtn');
    if (btn) btn.textContent = t('button');
    if (root && !root.hidden && st.view === 'list' && st.scope) drawList();
  }

  window.KeltoScopedStorage = { open, close, refreshLabels, builder, instructions };

  function wire() {
    const btn = document.getElementById('storageBtn');
    if (btn && !btn.dataset.ssWired) {
      btn.dataset.ssWired = '1';
      btn.addEventListener('click', () => open());
    }
    refreshLabels();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();
