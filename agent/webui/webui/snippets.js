// Snippet badges of the conversation: saved messages for all conversations, the project or this
// conversation, sent, queued or inserted through the host page, with a dialog for their fields
// and an editor. The agent renders the final text; the panel never sends anything itself.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      title: 'Snippets', global: 'All conversations', session: 'This conversation', add: '+ Snippet',
      more: 'More actions', sendNow: 'Send now', queue: 'Add to queue', insert: 'Insert', edit: 'Edit',
      remove: 'Delete', confirmDelete: 'Delete this snippet?', yes: 'Delete', cancel: 'Cancel', save: 'Save',
      use: 'Use', name: 'Title', message: 'Message', fields: 'Fields', field: 'Field name', multi: 'Multiple lines',
      deflt: 'Default', required: 'Required', addField: '+ Field', place: 'Insert placeholder', drop: 'Remove field',
      scope: 'Offered in', project: 'This project', color: 'Colour', preview: 'Preview', notFilled: 'not filled in',
      fieldCount: '{n} fields', badName: 'Give each field a unique name using letters, numbers, spaces, dots, dashes or underscores (up to 80 characters)',
      undefinedField: 'Define the field "{n}" or remove its placeholder from the message',
      unusedField: 'Insert the field "{n}" into the message before saving',
      needText: 'Provide a title and a message.', tooMany: 'A snippet can have up to 16 fields',
      failed: 'Snippets are not available right now',
    },
    he: {
      title: 'קטעים שמורים', global: 'כל השיחות', session: 'השיחה הזאת', add: '+ קטע',
      more: 'פעולות נוספות', sendNow: 'שליחה עכשיו', queue: 'הוספה לתור', insert: 'הוספה לתיבה', edit: 'עריכה',
      remove: 'מחיקה', confirmDelete: 'למחוק את הקטע?', yes: 'מחיקה', cancel: 'ביטול', save: 'שמירה',
      use: 'שימוש', name: 'כותרת', message: 'הודעה', fields: 'שדות', field: 'שם השדה', multi: 'כמה שורות',
      deflt: 'ברירת מחדל', required: 'חובה', addField: '+ שדה', place: 'הוספת מציין מקום', drop: 'הסרת השדה',
      scope: 'מוצע ב', project: 'הפרויקט הזה', color: 'צבע', preview: 'תצוגה מקדימה', notFilled: 'לא מולא',
      fieldCount: '{n} שדות', badName: 'תנו לכל שדה שם ייחודי מאותיות, ספרות, רווחים, נקודות, מקפים או קווים תחתונים (עד 80 תווים)',
      undefinedField: 'הגדירו את השדה "{n}" או הסירו את מציין המקום שלו מההודעה',
      unusedField: 'הוסיפו את השדה "{n}" להודעה לפני השמירה',
      needText: 'כתבו כותרת והודעה.', tooMany: 'לקטע יכולים להיות עד 16 שדות',
      failed: 'הקטעים אינם זמינים כרגע',
    },
  };
  const COLORS = ['blue', 'teal', 'green', 'amber', 'rose', 'purple', 'slate'];
  const NAME = /^[\p{L}\p{Nd}_][\p{L}\p{Nd}_ .\-]{0,79}$/u;
  const PLACEHOLDER = /\{\{([^{}\r\n]*)\}\}/g;

  const panel = document.createElement('section');
  panel.className = 'ksn-panel';
  panel.hidden = true;
  const list = document.createElement('div');
  list.className = 'ksn-list';
  const alertLine = document.createElement('div');
  alertLine.className = 'ksn-alert';
  alertLine.setAttribute('role', 'alert');
  alertLine.hidden = true;
  panel.append(list, alertLine);

  let host = null;
  let session = '';
  let generation = 0;  // answers of an older conversation or a closed dialog are dropped
  let lastAnswer = '';
  let data = null;
  let sending = false;
  let dialog = null;

  function lang() { return host && host.lang && host.lang() === 'he' ? 'he' : 'en'; }
  function t(key, n) {
    const s = TEXTS[lang()][key] || TEXTS.en[key] || key;
    return n === undefined ? s : s.replace('{n}', n);
  }
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function names(text) {
    const out = [];
    for (const m of text.matchAll(PLACEHOLDER)) out.push(m[1].trim());
    return out;
  }

  async function post(body) {
    const res = await fetch('/ui/api/snippets', {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const j = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(j.error || t('failed'));
    return j;
  }

  function showAlert(text) {
    alertLine.textContent = text || '';
    alertLine.hidden = !text;
  }

  function init(h) { host = h; }

  function reset(key) {
    session = key || '';
    generation++;
    lastAnswer = '';
    data = null;
    closeDialog();
    showAlert('');
    render();
  }

  async function load(key) {
    if (key !== session) reset(key);
    if (!session) return;
    const mine = generation;
    try {
      const res = await fetch('/ui/api/snippets?session_key=' + encodeURIComponent(session), { credentials: 'same-origin' });
      const text = await res.text();
      if (mine !== generation) return;
      if (!res.ok) {
        showAlert((JSON.parse(text || '{}').error) || t('failed'));
        return;
      }
      if (text === lastAnswer) return;  // unchanged: nothing to redraw
      lastAnswer = text;
      data = JSON.parse(text);
      showAlert('');
      render();
    } catch (e) {
      if (mine === generation) showAlert(t('failed'));
    }
  }

  function render() {
    list.textContent = '';
    panel.hidden = !session;
    if (!data) return;
    const groups = [
      ['global', t('global')],
      ['project', data.project_name || t('project')],
      ['session', t('session')],
    ];
    for (const [scope, label] of groups) {
      const items = data.snippets.filter((s) => s.scope === scope);
      if (!items.length) continue;
      const group = el('div', 'ksn-group');
      group.append(el('span', 'ksn-group-label', label));
      for (const s of items) group.append(badge(s));
      list.append(group);
    }
    const add = el('button', 'ksn-add', t('add'));
    add.type = 'button';
    add.disabled = sending;
    add.addEventListener('click', () => openEditor(null));
    list.append(add);
  }

  function badge(s) {
    const wrap = el('span', 'ksn-badge ksn-' + (COLORS.includes(s.color) ? s.color : 'blue'));
    const main = el('button', 'ksn-use', s.title);
    main.type = 'button';
    main.disabled = sending;
    if (s.fields.length) main.append(el('span', 'ksn-count', t('fieldCount', s.fields.length)));
    main.addEventListener('click', () => use(s, 'next'));
    const arrow = el('button', 'ksn-more', '▾');
    arrow.type = 'button';
    arrow.disabled = sending;
    arrow.setAttribute('aria-label', t('more'));
    arrow.setAttribute('aria-haspopup', 'menu');
    arrow.addEventListener('click', () => openMenu(arrow, s));
    wrap.append(main, arrow);
    return wrap;
  }

  function openMenu(anchor, s) {
    closeDialog();
    const menu = el('div', 'ksn-menu');
    menu.setAttribute('role', 'menu');
    // Removing the focused item blurs it, and the blur would remove the menu a second time.
    let open = true;
    const close = () => {
      if (!open) return;
      open = false;
      menu.remove();
    };
    const entries = [
      [t('sendNow'), () => use(s, 'steer')],
      [t('queue'), () => use(s, 'next')],
      [t('insert'), () => use(s, 'insert')],
      [t('edit'), () => openEditor(s)],
      [t('remove'), () => confirmDelete(s)],
    ];
    const buttons = entries.map(([label, act]) => {
      const b = el('button', 'ksn-menu-item', label);
      b.type = 'button';
      b.setAttribute('role', 'menuitem');
      b.addEventListener('click', () => { close(); act(); });
      menu.append(b);
      return b;
    });
    menu.addEventListener('keydown', (e) => {
      const i = buttons.indexOf(document.activeElement);
      if (e.key === 'ArrowDown') buttons[(i + 1) % buttons.length].focus();
      else if (e.key === 'ArrowUp') buttons[(i - 1 + buttons.length) % buttons.length].focus();
      else if (e.key === 'Escape') { close(); anchor.focus(); }
      else if ((e.key === 'Enter' || e.key === ' ') && i >= 0) buttons[i].click();
      else return;
      e.preventDefault();
    });
    menu.addEventListener('focusout', (e) => { if (!menu.contains(e.relatedTarget)) close(); });
    anchor.parentNode.append(menu);
    buttons[0].focus();
  }

  async function apply(text, mode) {
    if (mode === 'insert') return host.insert(text);
    sending = true;
    render();
    try {
      await host.send(text, mode);
    } catch (e) {
      showAlert(e.message);
    } finally {
      sending = false;
      render();
    }
  }

  function use(s, mode) {
    if (!s.fields.length) return apply(s.text, mode);
    openFields(s, mode);
  }

  function openDialog(title) {
    closeDialog();
    const back = el('div', 'ksn-backdrop');
    const box = el('div', 'ksn-dialog');
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    box.append(el('h3', 'ksn-dialog-title', title));
    const error = el('div', 'ksn-error');
    error.setAttribute('role', 'alert');
    back.append(box);
    back.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeDialog(); });
    document.body.append(back);
    dialog = { back, box, error, generation: ++generation };
    return dialog;
  }
  function closeDialog() {
    if (dialog) dialog.back.remove();
    dialog = null;
  }
  function current(d) { return dialog === d && d.generation === generation; }
  function buttonsRow(d, primary, onPrimary) {
    const row = el('div', 'ksn-actions');
    const ok = el('button', 'ksn-primary', primary);
    ok.type = 'submit';
    const cancel = el('button', '', t('cancel'));
    cancel.type = 'button';
    cancel.addEventListener('click', closeDialog);
    row.append(ok, cancel);
    d.box.append(d.error, row);
    d.box.addEventListener('submit', (e) => { e.preventDefault(); onPrimary(); });
    return row;
  }

  function openFields(s, mode) {
    const d = openDialog(s.title);
    const form = el('form', 'ksn-form');
    const inputs = new Map();
    const preview = el('div', 'ksn-preview');
    const update = () => {
      preview.textContent = '';
      let at = 0;
      for (const m of s.text.matchAll(PLACEHOLDER)) {
        preview.append(s.text.slice(at, m.index));
        const f = s.fields.find((x) => x.name === m[1].trim());
        const v = f ? inputs.get(f.name).value : m[0];
        if (f && f.required && !v.trim()) preview.append(el('mark', 'ksn-missing', f.name + ' (' + t('notFilled') + ')'));
        else preview.append(v);
        at = m.index + m[0].length;
      }
      preview.append(s.text.slice(at));
    };
    for (const f of s.fields) {
      const label = el('label', 'ksn-field', f.name + (f.required ? ' *' : ''));
      const input = el(f.multiline ? 'textarea' : 'input');
      input.value = f.default || '';
      input.maxLength = 8000;
      input.required = !!f.required;
      input.addEventListener('input', update);
      inputs.set(f.name, input);
      label.append(input);
      form.append(label);
    }
    form.append(el('div', 'ksn-preview-label', t('preview')), preview);
    d.box.append(form);
    update();
    const submit = async () => {
      const values = {};
      for (const [name, input] of inputs) values[name] = input.value;
      try {
        const j = await post({ action: 'render', session_key: session, id: s.id, version: s.version, values });
        if (!current(d)) return;
        closeDialog();
        apply(j.text, mode);
      } catch (e) {
        if (current(d)) d.error.textContent = e.message;
      }
    };
    // The form owns submit so Enter in a field sends it.
    d.box = form;
    buttonsRow(d, t('use'), submit);
    const first = form.querySelector('input,textarea');
    if (first) first.focus();
  }

  // The rules the agent applies, checked first so the editor can say what to change.
  function checkEditor(title, text, fields) {
    if (!title.trim() || !text.trim()) return t('needText');
    if (fields.length > 16) return t('tooMany');
    const seen = new Set();
    for (const f of fields) {
      if (!NAME.test(f.name) || seen.has(f.name)) return t('badName');
      seen.add(f.name);
    }
    const used = names(text);
    for (const n of used) if (!seen.has(n)) return t('undefinedField', n);
    for (const f of fields) if (!used.includes(f.name)) return t('unusedField', f.name);
    return '';
  }

  function openEditor(s) {
    const d = openDialog(s ? t('edit') : t('add'));
    const form = el('form', 'ksn-form');
    const title = el('input');
    title.maxLength = 120;
    title.value = s ? s.title : '';
    const text = el('textarea', 'ksn-text');
    text.maxLength = 32000;
    text.value = s ? s.text : '';
    const rows = el('div', 'ksn-rows');
    const rowState = [];
    const rewrite = (from, to) => {
      text.value = text.value.replace(PLACEHOLDER, (m, inner) => (inner.trim() === from ? (to === null ? '' : '{{' + to + '}}') : m));
    };
    const addRow = (f) => {
      const row = el('div', 'ksn-row');
      const name = el('input');
      name.maxLength = 80;
      name.placeholder = t('field');
      name.value = f.name;
      let before = f.name.trim();
      name.addEventListener('change', () => { const now = name.value.trim(); if (before && now) rewrite(before, now); before = now; });
      const multi = el('input');
      multi.type = 'checkbox';
      multi.checked = !!f.multiline;
      const deflt = el('input');
      deflt.maxLength = 2000;
      deflt.placeholder = t('deflt');
      deflt.value = f.default || '';
      const req = el('input');
      req.type = 'checkbox';
      req.checked = !!f.required;
      const place = el('button', '', '{{ }}');
      place.type = 'button';
      place.title = t('place');
      place.addEventListener('click', () => {
        const at = text.selectionStart || text.value.length;
        text.value = text.value.slice(0, at) + '{{' + name.value.trim() + '}}' + text.value.slice(text.selectionEnd || at);
        text.focus();
      });
      const drop = el('button', '', '×');
      drop.type = 'button';
      drop.title = t('drop');
      const entry = { name, multi, deflt, req };
      drop.addEventListener('click', () => { rewrite(name.value.trim(), null); rowState.splice(rowState.indexOf(entry), 1); row.remove(); });
      const lab = (c, l) => { const x = el('label', 'ksn-check', l); x.prepend(c); return x; };
      row.append(name, lab(multi, t('multi')), deflt, lab(req, t('required')), place, drop);
      rows.append(row);
      rowState.push(entry);
    };
    for (const f of (s ? s.fields : [])) addRow(f);
    const addField = el('button', '', t('addField'));
    addField.type = 'button';
    addField.addEventListener('click', () => { if (rowState.length < 16) addRow({ name: '', required: true }); });
    const scope = el('select');
    for (const [v, l] of [['session', t('session')], ['project', data && data.project_name ? data.project_name : t('project')], ['global', t('global')]]) {
      const o = el('option', '', l);
      o.value = v;
      o.disabled = v === 'project' && !(data && data.project_id);
      scope.append(o);
    }
    scope.value = s ? s.scope : 'session';
    const color = el('select');
    const sample = el('span', 'ksn-badge ksn-sample');
    const paint = () => { sample.className = 'ksn-badge ksn-sample ksn-' + color.value; sample.textContent = title.value || t('preview'); };
    for (const c of COLORS) { const o = el('option', '', c); o.value = c; color.append(o); }
    color.value = s && COLORS.includes(s.color) ? s.color : 'blue';
    color.addEventListener('change', paint);
    title.addEventListener('input', paint);
    paint();
    const labelled = (l, c) => { const x = el('label', 'ksn-field', l); x.append(c); return x; };
    form.append(labelled(t('name'), title), labelled(t('message'), text), el('div', 'ksn-rows-label', t('fields')), rows, addField,
      labelled(t('scope'), scope), labelled(t('color'), color), sample);
    d.box.append(form);
    const save = async () => {
      const fields = rowState.map((r) => ({ name: r.name.value.trim(), multiline: r.multi.checked, required: r.req.checked, default: r.deflt.value }));
      const problem = checkEditor(title.value, text.value, fields);
      if (problem) { d.error.textContent = problem; return; }
      try {
        await post({ action: s ? 'update' : 'create', session_key: session, id: s ? s.id : 0, version: s ? s.version : 0,
          title: title.value, text: text.value, scope: scope.value, color: color.value, fields });
        if (!current(d)) return;
        closeDialog();
        lastAnswer = '';
        load(session);
      } catch (e) {
        if (current(d)) d.error.textContent = e.message;
      }
    };
    d.box = form;
    const row = buttonsRow(d, t('save'), save);
    if (s) {
      const del = el('button', 'ksn-danger', t('remove'));
      del.type = 'button';
      del.addEventListener('click', () => {
        if (del.dataset.armed) return remove(s, d);
        del.dataset.armed = '1';
        del.textContent = t('confirmDelete') + ' ' + t('yes');
      });
      row.append(del);
    }
    title.focus();
  }

  function confirmDelete(s) {
    const d = openDialog(t('confirmDelete'));
    const form = el('form', 'ksn-form');
    form.append(el('p', '', s.title));
    d.box.append(form);
    d.box = form;
    buttonsRow(d, t('yes'), () => remove(s, d));
  }

  async function remove(s, d) {
    try {
      await post({ action: 'delete', session_key: session, id: s.id, version: s.version });
      if (!current(d)) return;
      closeDialog();
      lastAnswer = '';
      load(session);
    } catch (e) {
      if (current(d)) d.error.textContent = e.message;
    }
  }

  window.KeltoSnippets = { panel, init, load, reset };
})();
