// The session-template library: a modal dialog with the library, the editor, replacement from
// pasted JSON, the fill-in form that starts a template, and export and import as files. It asks
// the page (KeltoTemplateHost) for the language and to open the conversation a start made.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      button: '\u25A1 New template session', title: 'Session templates', close: 'Close', search: 'Search templates',
      newTemplate: 'New template', import: 'Import', exportAll: 'Export all', exportViewable: 'Export viewable templates',
      refresh: 'Refresh', remoteReady: 'Plimbo templates ready: {n}', remoteEmpty: 'No Plimbo templates are assigned to this key',
      remoteFailed: 'Plimbo templates could not be loaded', remote: 'Plimbo', local: 'Local', verifyOff: 'Verification off',
      suggestionsOff: 'Suggestions off', useOnly: 'Use only', awaiting: 'Awaiting approval', reviewRequired: 'Review required',
      fields: '{n} fields', use: 'Use', review: 'Review', view: 'View', edit: 'Edit', duplicate: 'Duplicate', export: 'Export',
      copySuffix: ' (copy)', identity: 'Identity', templateID: 'Template ID', copy: 'Copy', copied: 'Copied',
      sourceID: 'Plimbo source ID', sourceHint: 'The full plimbo_ id depends on the key and the template revision',
      pullJob: 'For process pull jobs', updateCode: 'Update code', copyCode: 'Copy code', replaceCode: 'Replace code',
      revokeCode: 'Revoke code', confirmReplaceCode: 'Replace the update code? The old one stops working.',
      emptyTitle: 'No templates yet', example: 'Add an example template', footer: 'Template edits apply only to new conversations.',
      name: 'Name', description: 'Description', project: 'Project', noProject: 'No project', unavailable: '(unavailable)',
      projectName: 'Project name', model: 'Model', modelDefault: 'Agent default model', cli: 'CLI', level: 'Thinking level',
      levelDefault: 'Model default', verify: 'Keep answer verification', suggestions: 'Follow-up suggestions',
      permission: 'Permission', permDefault: 'Agent default', permAsk: 'Ask before actions', permBypass: 'Run without asking',
      locks: 'Locks', lockModel: 'Lock model', lockEffort: 'Lock thinking level', lockStorage: 'Lock Storage',
      lockPrompt: 'Lock and hide system prompt', field: 'Field', addField: 'Add field', up: 'Up', down: 'Down', remove: 'Remove',
      key: 'Key', label: 'Label', type: 'Type', required: 'Required', optional: 'optional', help: 'Help', default: 'Default',
      options: 'Choices (one per line)', checked: 'Checked', unchecked: 'Unchecked', insert: 'Insert',
      systemPrompt: 'System prompt (empty: the agent\'s)', skill: 'Opening skill / task instructions', save: 'Save',
      approve: 'Approve and save', delete: 'Delete', confirmDelete: 'Delete this template?', replaceJSON: 'Replace from JSON',
      readOnly: 'Plimbo templates are read only here.', localCopy: 'Create local copy', back: 'Back',
      unsaved: 'Discard unsaved changes?', validate: 'Validate', replace: 'Replace', validated: 'Valid. The template keeps its id.',
      tooLarge: 'The text is larger than 2 MB', badJSON: 'This is not valid JSON', start: 'Start', retry: 'Retry safely',
      preview: 'Preview', promptLocked: 'The system prompt is locked and hidden by this template.',
      useOnlyNote: 'This template is available for use only; its instructions cannot be viewed.',
      joinNote: 'Starting joins the project "{p}" (it is created when missing).', lockedSettings: 'Locked settings',
      message: 'Opening message', download: 'Download', appUpdate: 'Update the desktop app to download files.',
      importFile: 'Choose file', pasteJSON: 'Or paste the JSON of an export', doImport: 'Import',
      imported: 'Imported {n} templates. Review and save each before starting it.', yes: 'Yes', no: 'No',
      exampleName: 'WordPress security review', exampleDescription: 'Review a WordPress site for common security problems.',
      exampleSkill: 'Review the WordPress site at {{domain}} for security problems: outdated core, themes and plugins, exposed files, weak settings. Report findings by severity with fixes.\n\nNotes: {{notes}}',
      exampleDomain: 'Domain', exampleNotes: 'Notes', storageSteps: 'Storage instructions',
    },
    he: {
      button: '\u25A1 שיחה חדשה מתבנית', title: 'תבניות שיחה', close: 'סגירה', search: 'חיפוש תבניות',
      newTemplate: 'תבנית חדשה', import: 'ייבוא', exportAll: 'ייצוא הכול', exportViewable: 'ייצוא התבניות הגלויות',
      refresh: 'רענון', remoteReady: 'תבניות Plimbo מוכנות: {n}', remoteEmpty: 'לא הוקצו תבניות Plimbo למפתח זה',
      remoteFailed: 'לא ניתן לטעון את תבניות Plimbo', remote: 'Plimbo', local: 'מקומית', verifyOff: 'בלי אימות',
      suggestionsOff: 'בלי הצעות', useOnly: 'לשימוש בלבד', awaiting: 'ממתינה לאישור', reviewRequired: 'נדרשת סקירה',
      fields: '{n} שדות', use: 'שימוש', review: 'סקירה', view: 'צפייה', edit: 'עריכה', duplicate: 'שכפול', export: 'ייצוא',
      copySuffix: ' (עותק)', identity: 'זהות', templateID: 'מזהה תבנית', copy: 'העתקה', copied: 'הועתק',
      sourceID: 'מזהה מקור ב-Plimbo', sourceHint: 'המזהה המלא plimbo_ תלוי במפתח ובגרסת התבנית',
      pullJob: 'למשימות משיכה של תהליכים', updateCode: 'קוד עדכון', copyCode: 'העתקת קוד', replaceCode: 'החלפת קוד',
      revokeCode: 'ביטול קוד', confirmReplaceCode: 'להחליף את קוד העדכון? הקוד הישן יפסיק לעבוד.',
      emptyTitle: 'אין עדיין תבניות', example: 'הוספת תבנית לדוגמה', footer: 'שינויים בתבנית חלים רק על שיחות חדשות.',
      name: 'שם', description: 'תיאור', project: 'פרויקט', noProject: 'בלי פרויקט', unavailable: '(לא זמין)',
      projectName: 'שם פרויקט', model: 'מודל', modelDefault: 'מודל ברירת המחדל של הסוכן', cli: 'CLI', level: 'רמת חשיבה',
      levelDefault: 'ברירת המחדל של המודל', verify: 'שמירת אימות התשובות', suggestions: 'הצעות המשך',
      permission: 'הרשאה', permDefault: 'ברירת המחדל של הסוכן', permAsk: 'לשאול לפני פעולות', permBypass: 'לפעול בלי לשאול',
      locks: 'נעילות', lockModel: 'נעילת מודל', lockEffort: 'נעילת רמת חשיבה', lockStorage: 'נעילת אחסון',
      lockPrompt: 'נעילה והסתרה של הנחיית המערכת', field: 'שדה', addField: 'הוספת שדה', up: 'למעלה', down: 'למטה', remove: 'הסרה',
      key: 'מפתח', label: 'תווית', type: 'סוג', required: 'חובה', optional: 'רשות', help: 'עזרה', default: 'ברירת מחדל',
      options: 'אפשרויות (אחת בכל שורה)', checked: 'מסומן', unchecked: 'לא מסומן', insert: 'הוספה',
      systemPrompt: 'הנחיית מערכת (ריק: של הסוכן)', skill: 'משימת הפתיחה / הוראות', save: 'שמירה',
      approve: 'אישור ושמירה', delete: 'מחיקה', confirmDelete: 'למחוק את התבנית?', replaceJSON: 'החלפה מ-JSON',
      readOnly: 'תבניות Plimbo לקריאה בלבד כאן.', localCopy: 'יצירת עותק מקומי', back: 'חזרה',
      unsaved: 'לוותר על השינויים שלא נשמרו?', validate: 'בדיקה', replace: 'החלפה', validated: 'תקין. התבנית שומרת על המזהה שלה.',
      tooLarge: 'הטקסט גדול מ-2 MB', badJSON: 'זה אינו JSON תקין', start: 'התחלה', retry: 'ניסיון חוזר בטוח',
      preview: 'תצוגה מקדימה', promptLocked: 'הנחיית המערכת נעולה ומוסתרת בתבנית זו.',
      useOnlyNote: 'תבנית זו זמינה לשימוש בלבד; אי אפשר לצפות בהוראות שלה.',
      joinNote: 'ההתחלה מצטרפת לפרויקט "{p}" (הוא נוצר אם אינו קיים).', lockedSettings: 'הגדרות נעולות',
      message: 'הודעת הפתיחה', download: 'הורדה', appUpdate: 'יש לעדכן את אפליקציית שולחן העבודה כדי להוריד קבצים.',
      importFile: 'בחירת קובץ', pasteJSON: 'או הדבקת JSON של קובץ ייצוא', doImport: 'ייבוא',
      imported: 'יובאו {n} תבניות. יש לסקור ולשמור כל אחת לפני השימוש.', yes: 'כן', no: 'לא',
      exampleName: 'סקירת אבטחה ל-WordPress', exampleDescription: 'סקירת אתר WordPress לבעיות אבטחה נפוצות.',
      exampleSkill: 'בדקו את אתר ה-WordPress בכתובת {{domain}} לבעיות אבטחה: ליבה, ערכות עיצוב ותוספים מיושנים, קבצים חשופים, הגדרות חלשות. דווחו על הממצאים לפי חומרה עם תיקונים.\n\nהערות: {{notes}}',
      exampleDomain: 'דומיין', exampleNotes: 'הערות', storageSteps: 'הוראות אחסון',
    },
  };
  const API = '/ui/api/session-templates';
  const MAX_TEXT = 2 * 1024 * 1024;
  const FIELD_TYPES = ['text', 'textarea', 'url', 'number', 'select', 'checkbox'];

  const host = () => window.KeltoTemplateHost || {};
  const lang = () => (typeof host().lang === 'function' && host().lang() === 'he' ? 'he' : 'en');
  const t = (k, vars) => {
    let s = TEXTS[lang()][k] || TEXTS.en[k] || k;
    if (vars) for (const [name, v] of Object.entries(vars)) s = s.split('{' + name + '}').join(String(v));
    return s;
  };

  const st = { data: null, view: 'library', query: '', dirty: false, busy: false, draft: null, returnFocus: null };
  let root = null;

  function h(tag, attrs, ...kids) {
    const n = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'on') for (const [ev, fn] of Object.entries(v)) n.addEventListener(ev, fn);
      else if (k === 'class') n.className = v;
      else if (k === 'value') n.value = v;
      else if (k === 'checked') n.checked = !!v;
      else n.setAttribute(k, v === true ? '' : String(v));
    }
    for (const kid of kids.flat(Infinity)) if (kid !== null && kid !== undefined && kid !== false) n.append(kid);
    return n;
  }
  const button = (label, onClick, cls, extra) => h('button', Object.assign({ type: 'button', class: cls || 'zk-mini', on: { click: onClick } }, extra || {}), label);

  async function get(query) {
    const res = await fetch(API + (query ? '?' + new URLSearchParams(query) : ''), { credentials: 'same-origin', cache: 'no-store' });
    const body = await res.json().catch(() => ({ error: 'HTTP ' + res.status }));
    if (!res.ok || body.error) throw Object.assign(new Error(body.error || 'HTTP ' + res.status), { status: res.status });
    return body;
  }
  async function post(body) {
    const res = await fetch(API, {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const answer = await res.json().catch(() => ({ error: 'HTTP ' + res.status }));
    if (!res.ok || answer.error) throw Object.assign(new Error(answer.error || 'HTTP ' + res.status), { status: res.status, body: answer });
    return answer;
  }

  const viewable = (tpl) => tpl.allow_view !== false;
  const remoteOf = (tpl) => tpl.source === 'plimbo';
  const exportable = (tpl) => viewable(tpl) && !(remoteOf(tpl) && tpl.locks && tpl.locks.system_prompt);
  const projectNameOf = (tpl) => {
    const p = ((st.data && st.data.projects) || []).find((x) => x.id === tpl.project_id);
    return p ? p.name : tpl.project_name || '';
  };

  function uuid() {
    if (window.crypto && crypto.randomUUID) return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const x = Array.from(b, (v) => v.toString(16).padStart(2, '0')).join('');
    return x.slice(0, 8) + '-' + x.slice(8, 12) + '-' + x.slice(12, 16) + '-' + x.slice(16, 20) + '-' + x.slice(20);
  }
  function copy(text, btn) {
    if (navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
    if (btn) {
      btn.textContent = t('copied');
      setTimeout(() => { btn.textContent = t('copy'); }, 1500);
    }
  }

  // ---- the dialog frame ----

  function mount() {
    if (root) return;
    root = h('div', { class: 'st-overlay', hidden: true, on: { keydown: onKey, mousedown: (e) => { if (e.target === root) requestClose(); } } });
    document.body.append(root);
  }
  function frame(title, body, footer) {
    root.textContent = '';
    root.dir = lang() === 'he' ? 'rtl' : 'ltr';
    const closeBtn = button(t('close'), requestClose, 'zk-mini st-close', { 'aria-label': t('close'), disabled: st.busy });
    const dialog = h('div', { class: 'st-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': t('title'), 'data-view': st.view },
      h('header', { class: 'st-head' }, h('h2', {}, title), closeBtn),
      h('div', { class: 'st-alert', role: 'alert', hidden: true }),
      h('div', { class: 'st-body' }, body),
      h('footer', { class: 'st-foot' }, footer || []));
    root.append(dialog);
    root.hidden = false;
    const first = dialog.querySelector('.st-body input, .st-body textarea, .st-body button') || closeBtn;
    first.focus();
  }
  function showError(err) {
    const box = root && root.querySelector('.st-alert');
    if (!box) return;
    box.textContent = err ? err.message || String(err) : '';
    box.hidden = !err;
  }
  function setBusy(on) {
    st.busy = on;
    if (!root) return;
    for (const b of root.querySelectorAll('.st-foot button, .st-close')) b.disabled = on;
  }
  async function run(fn) {
    if (st.busy) return undefined;
    setBusy(true);
    showError(null);
    try {
      return await fn();
    } catch (err) {
      showError(err);
      return undefined;
    } finally {
      setBusy(false);
    }
  }
  function focusables() {
    return Array.from(root.querySelectorAll('button, input, select, textarea, [tabindex]')).filter((n) => !n.disabled && !n.hidden && n.offsetParent !== null);
  }
  function onKey(e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      requestClose();
    } else if (e.key === 'Tab') {
      const list = focusables();
      if (!list.length) return;
      const first = list[0];
      const last = list[list.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    }
  }
  function leaveAllowed() {
    return !st.dirty || window.confirm(t('unsaved'));
  }
  function requestClose() {
    if (st.busy || !leaveAllowed()) return;
    close();
  }
  function close() {
    st.dirty = false;
    if (root) {
      root.hidden = true;
      root.textContent = '';
    }
    if (st.returnFocus && st.returnFocus.focus) st.returnFocus.focus();
  }

  // ---- library ----

  async function open() {
    mount();
    st.returnFocus = document.activeElement;
    st.dirty = false;
    st.busy = false;
    await showLibrary();
  }

  async function showLibrary(note) {
    st.view = 'library';
    st.dirty = false;
    frame(t('title'), h('p', { class: 'st-muted' }, '…'));
    try {
      st.data = await get();
    } catch (err) {
      showError(err);
      return;
    }
    drawLibrary(note);
  }

  function badgesOf(tpl) {
    const out = [h('span', { class: 'st-badge' + (remoteOf(tpl) ? ' st-remote' : '') }, remoteOf(tpl) ? t('remote') : t('local'))];
    if (tpl.verify_answer !== true) out.push(h('span', { class: 'st-badge' }, t('verifyOff')));
    if (tpl.followup_suggestions === false) out.push(h('span', { class: 'st-badge' }, t('suggestionsOff')));
    if (tpl.permission) out.push(h('span', { class: 'st-badge' }, tpl.permission === 'ask' ? t('permAsk') : t('permBypass')));
    if (!viewable(tpl)) out.push(h('span', { class: 'st-badge' }, t('useOnly')));
    if (tpl.proposed_by) out.push(h('span', { class: 'st-badge st-warn' }, t('awaiting')));
    else if (tpl.needs_review) out.push(h('span', { class: 'st-badge st-warn' }, t('reviewRequired')));
    return out;
  }

  function identity(tpl) {
    const rows = [];
    if (tpl.id) {
      const copyBtn = button(t('copy'), () => copy(tpl.id, copyBtn));
      rows.push(h('div', { class: 'st-id-row' }, h('span', {}, t('templateID') + ': '), h('code', {}, tpl.id), copyBtn));
      const fragment = JSON.stringify({ template_id: tpl.id });
      const fragBtn = button(t('copy'), () => copy(fragment, fragBtn));
      rows.push(h('div', { class: 'st-id-row' }, h('span', {}, t('pullJob') + ': '), h('code', {}, fragment), fragBtn));
    }
    if (remoteOf(tpl) && tpl.source_id) {
      rows.push(h('div', { class: 'st-id-row' }, h('span', {}, t('sourceID') + ': '), h('code', {}, tpl.source_id)));
      rows.push(h('p', { class: 'st-muted' }, t('sourceHint')));
    }
    if (tpl.id && !remoteOf(tpl) && !tpl.needs_review && !tpl.proposed_by && exportable(tpl)) {
      const code = (action) => run(async () => {
        if (action === 'rotate_update_code' && !window.confirm(t('confirmReplaceCode'))) return;
        const a = await post({ action, id: tpl.id });
        if (a.update_token) copy(a.update_token);
      });
      rows.push(h('div', { class: 'st-id-row' }, h('span', {}, t('updateCode') + ': '),
        button(t('copyCode'), () => code('copy_update_code')),
        button(t('replaceCode'), () => code('rotate_update_code')),
        button(t('revokeCode'), () => code('revoke_update_code'))));
    }
    return h('details', { class: 'st-identity' }, h('summary', {}, t('identity')), rows);
  }

  function duplicateOf(tpl) {
    const c = JSON.parse(JSON.stringify(tpl));
    delete c.id;
    delete c.source;
    delete c.source_id;
    delete c.proposed_by;
    delete c.updated_at;
    delete c.needs_review;
    c.name = (c.name + t('copySuffix')).slice(0, 160);
    return c;
  }

  function card(tpl) {
    const fieldsText = t('fields', { n: (tpl.fields || []).length });
    const meta = [projectNameOf(tpl), tpl.model || t('modelDefault'), tpl.effort && tpl.effort !== 'default' ? tpl.effort : ''].filter(Boolean).join(' · ');
    let main;
    if (tpl.proposed_by) main = button(t('review'), () => showEditor(tpl), 'zk-mini st-primary');
    else if (tpl.needs_review) main = button(t('review'), () => showEditor(tpl), 'zk-mini st-primary');
    else main = button(t('use'), () => showFill(tpl), 'zk-mini st-primary');
    const actions = [main];
    if (viewable(tpl) && !tpl.proposed_by && !tpl.needs_review) actions.push(button(remoteOf(tpl) ? t('view') : t('edit'), () => showEditor(tpl)));
    if (exportable(tpl)) {
      actions.push(button(t('duplicate'), () => showEditor(duplicateOf(tpl))));
      if (tpl.id) actions.push(button(t('export'), () => showExport(tpl.id)));
    }
    return h('article', { class: 'st-card', 'data-id': tpl.id || '' },
      h('h3', {}, tpl.name),
      h('p', { class: 'st-muted' }, tpl.description || fieldsText),
      h('p', { class: 'st-meta' }, meta),
      h('div', { class: 'st-badges' }, badgesOf(tpl)),
      h('div', { class: 'st-actions' }, actions),
      identity(tpl));
  }

  function example() {
    return {
      name: t('exampleName'), description: t('exampleDescription'), skill: t('exampleSkill'), system_prompt: '',
      locks: { model: false, effort: false, storage: false }, model: '', effort: '',
      fields: [
        { key: 'domain', label: t('exampleDomain'), type: 'text', required: true, help: '' },
        { key: 'notes', label: t('exampleNotes'), type: 'textarea', required: false, help: '' },
      ],
    };
  }

  function drawLibrary(note) {
    const data = st.data;
    const all = data.templates || [];
    const search = h('input', { type: 'search', class: 'st-search', placeholder: t('search'), 'aria-label': t('search'), value: st.query });
    search.addEventListener('input', () => {
      st.query = search.value;
      const list = root.querySelector('.st-list');
      const next = drawList();
      list.replaceWith(next);
    });
    const drawList = () => {
      const qq = st.query.toLowerCase();
      const rows = all.filter((x) => !qq || (x.name || '').toLowerCase().includes(qq) || (x.description || '').toLowerCase().includes(qq))
        .sort((a, b) => (b.proposed_by ? 1 : 0) - (a.proposed_by ? 1 : 0));
      if (!all.length) {
        return h('div', { class: 'st-list st-empty' }, h('p', {}, t('emptyTitle')), button(t('example'), () => showEditor(example()), 'zk-mini st-primary'));
      }
      return h('div', { class: 'st-list' }, rows.map(card));
    };
    const plimbo = data.plimbo || {};
    let status = null;
    if (plimbo.connected || plimbo.error) {
      let text;
      let cls = 'st-status';
      if (plimbo.error) {
        text = t('remoteFailed') + ': ' + plimbo.error;
        cls += ' st-failed';
      } else if (plimbo.available && plimbo.count > 0) text = t('remoteReady', { n: plimbo.count });
      else text = plimbo.available ? t('remoteEmpty') : '';
      status = h('div', { class: cls, role: 'status' }, text);
    }
    const someHidden = all.some((x) => !exportable(x));
    const tools = h('div', { class: 'st-tools' },
      button(t('newTemplate'), () => showEditor(null), 'zk-mini st-primary'),
      button(t('import'), showImport),
      button(someHidden ? t('exportViewable') : t('exportAll'), () => showExport('')),
      plimbo.connected ? button(t('refresh'), () => showLibrary()) : null);
    const body = [tools, status, note ? h('p', { class: 'st-note' }, note) : null, search, drawList(), h('p', { class: 'st-muted st-footnote' }, t('footer'))];
    frame(t('title'), body);
  }

  // ---- editor ----

  function blankTemplate() {
    return { name: '', description: '', locks: { model: false, effort: false, storage: false }, model: '', effort: '', system_prompt: '', skill: '', fields: [] };
  }

  function showEditor(tpl) {
    if (tpl && !viewable(tpl)) return;
    if (!leaveAllowed()) return;
    st.view = 'editor';
    const d = JSON.parse(JSON.stringify(tpl || blankTemplate()));
    d.locks = Object.assign({ model: false, effort: false, storage: false, system_prompt: false }, d.locks || {});
    d.fields = d.fields || [];
    st.draft = d;
    st.dirty = false;
    drawEditor();
  }

  function input(label, value, onInput, attrs) {
    const n = h(attrs && attrs.multiline ? 'textarea' : 'input', Object.assign({ value: value || '' }, attrs && attrs.multiline ? { rows: attrs.rows || 3 } : { type: 'text' }, attrs && attrs.max ? { maxlength: attrs.max } : {}, attrs && attrs.list ? { list: attrs.list } : {}));
    if (attrs && attrs.readOnly) n.readOnly = true;
    n.addEventListener('input', () => { st.dirty = true; onInput(n.value); });
    return h('label', { class: 'st-label' }, h('span', {}, label), n);
  }
  function check(label, value, onChange, readOnly) {
    const n = h('input', { type: 'checkbox', checked: !!value });
    n.disabled = !!readOnly;
    n.addEventListener('change', () => { st.dirty = true; onChange(n.checked); });
    return h('label', { class: 'st-check' }, n, h('span', {}, label));
  }
  function select(label, value, choices, onChange, readOnly) {
    const n = h('select', {}, choices.map(([v, text]) => h('option', { value: v }, text)));
    n.value = value;
    n.disabled = !!readOnly;
    n.addEventListener('change', () => { st.dirty = true; onChange(n.value); });
    return h('label', { class: 'st-label' }, h('span', {}, label), n);
  }

  async function loadLevels(levelSelect, model, keep) {
    try {
      const a = await get({ view: 'levels', model: model || '' });
      const levels = a.levels || [];
      levelSelect.textContent = '';
      levelSelect.append(h('option', { value: 'default' }, t('levelDefault')));
      for (const l of levels) levelSelect.append(h('option', { value: l.id }, l.label || l.id));
      levelSelect.disabled = !levels.length || levelSelect.dataset.readOnly === '1';
      const want = keep && levels.some((l) => l.id === st.draft.effort) ? st.draft.effort : 'default';
      levelSelect.value = want;
      if (!keep) st.draft.effort = '';
    } catch (err) {
      showError(err);
    }
  }

  let lastBlock = null;
  function insertPlaceholder(key) {
    const area = lastBlock;
    if (!area || area.readOnly) return;
    const text = '{{' + key + '}}';
    const at = area.selectionStart || 0;
    area.value = area.value.slice(0, at) + text + area.value.slice(area.selectionEnd || at);
    area.selectionStart = area.selectionEnd = at + text.length;
    area.dispatchEvent(new Event('input'));
    area.focus();
  }

  function fieldEditor(f, i, readOnly) {
    const d = st.draft;
    const move = (delta) => {
      const j = i + delta;
      if (j < 0 || j >= d.fields.length) return;
      [d.fields[i], d.fields[j]] = [d.fields[j], d.fields[i]];
      st.dirty = true;
      drawEditor();
    };
    let def;
    if (f.type === 'checkbox') {
      def = select(t('default'), f.default === 'true' ? 'true' : f.default === 'false' ? 'false' : '', [['', '—'], ['true', t('checked')], ['false', t('unchecked')]], (v) => { f.default = v; }, readOnly);
    } else {
      def = input(t('default'), f.default, (v) => { f.default = v; }, { max: 8000, readOnly, multiline: f.type === 'textarea' });
    }
    return h('fieldset', { class: 'st-field' },
      h('legend', {}, t('field') + ' ' + (i + 1)),
      input(t('key'), f.key, (v) => { f.key = v; }, { max: 64, readOnly }),
      input(t('label'), f.label, (v) => { f.label = v; }, { max: 100, readOnly }),
      select(t('type'), f.type || 'text', FIELD_TYPES.map((x) => [x, x]), (v) => { f.type = v; f.default = ''; drawEditor(); }, readOnly),
      check(t('required'), f.required, (v) => { f.required = v; }, readOnly),
      input(t('help'), f.help, (v) => { f.help = v; }, { max: 1000, readOnly }),
      def,
      f.type === 'select' ? input(t('options'), (f.options || []).join('\n'), (v) => { f.options = v.split('\n').filter((x) => x !== ''); }, { multiline: true, readOnly }) : null,
      readOnly ? null : h('div', { class: 'st-actions' },
        button(t('up'), () => move(-1)), button(t('down'), () => move(1)),
        button(t('remove'), () => { d.fields.splice(i, 1); st.dirty = true; drawEditor(); })));
  }

  function drawEditor() {
    const d = st.draft;
    const readOnly = remoteOf(d);
    const data = st.data || { projects: [], models: [], cli_models: [] };
    const projects = data.projects || [];
    const projectChoices = [['', t('noProject')]].concat(projects.map((p) => [p.id, p.name]));
    if (d.project_id && !projects.some((p) => p.id === d.project_id)) projectChoices.push([d.project_id, (d.project_name || d.project_id) + ' ' + t('unavailable')]);
    const listID = 'st-models';
    const cli = new Set(data.cli_models || []);
    const modelList = h('datalist', { id: listID }, (data.models || []).map((m) => h('option', { value: m }, cli.has(m) ? m + ' (' + t('cli') + ')' : m)));
    const levelSelect = h('select', {});
    if (readOnly) levelSelect.dataset.readOnly = '1';
    levelSelect.addEventListener('change', () => { st.dirty = true; d.effort = levelSelect.value; });
    let modelTimer = null;
    const modelInput = input(t('model'), d.model, (v) => {
      d.model = v;
      clearTimeout(modelTimer);
      modelTimer = setTimeout(() => loadLevels(levelSelect, d.model, false), 300);
    }, { max: 200, list: listID, readOnly });
    const areas = {};
    const block = (label, key) => {
      const wrap = input(label, d[key], (v) => { d[key] = v; }, { multiline: true, rows: 6, max: 32000, readOnly });
      const area = wrap.querySelector('textarea');
      area.addEventListener('focus', () => { lastBlock = area; });
      areas[key] = area;
      return wrap;
    };
    // Steps telling the agent how to reuse and validate a stored value, added to the end of the
    // system prompt or the opening skill.
    const storageSteps = readOnly || !window.KeltoScopedStorage ? null : h('details', { class: 'ss-builder-wrap' }, h('summary', {}, t('storageSteps')),
      window.KeltoScopedStorage.builder({ onInsert: (target, text) => {
        const area = areas[target];
        area.value = area.value.trim() ? area.value.replace(/\s+$/, '') + '\n\n' + text : text;
        area.dispatchEvent(new Event('input'));
        area.focus();
      } }));
    const placeholders = readOnly ? null : h('div', { class: 'st-insert' }, d.fields.filter((f) => f.key).map((f) => button(t('insert') + ' {{' + f.key + '}}', () => insertPlaceholder(f.key))));
    const project = readOnly && !d.project_id && d.project_name
      ? input(t('projectName'), d.project_name, () => {}, { readOnly: true })
      : select(t('project'), d.project_id || '', projectChoices, (v) => { d.project_id = v; }, readOnly);
    const body = [
      readOnly ? h('p', { class: 'st-note' }, t('readOnly')) : null,
      input(t('name'), d.name, (v) => { d.name = v; }, { max: 160, readOnly }),
      input(t('description'), d.description, (v) => { d.description = v; }, { max: 1000, multiline: true, readOnly }),
      project,
      modelInput, modelList,
      h('label', { class: 'st-label' }, h('span', {}, t('level')), levelSelect),
      check(t('verify'), d.verify_answer === true, (v) => { d.verify_answer = v; }, readOnly),
      check(t('suggestions'), d.followup_suggestions !== false, (v) => { d.followup_suggestions = v; }, readOnly),
      select(t('permission'), d.permission || '', [['', t('permDefault')], ['ask', t('permAsk')], ['bypass', t('permBypass')]], (v) => { d.permission = v; }, readOnly),
      h('fieldset', { class: 'st-locks' }, h('legend', {}, t('locks')),
        check(t('lockModel'), d.locks.model, (v) => { d.locks.model = v; }, readOnly),
        check(t('lockEffort'), d.locks.effort, (v) => { d.locks.effort = v; }, readOnly),
        check(t('lockStorage'), d.locks.storage, (v) => { d.locks.storage = v; }, readOnly),
        check(t('lockPrompt'), d.locks.system_prompt, (v) => { d.locks.system_prompt = v; }, readOnly)),
      d.fields.map((f, i) => fieldEditor(f, i, readOnly)),
      readOnly || d.fields.length >= 32 ? null : button(t('addField'), () => {
        d.fields.push({ key: 'field_' + Date.now().toString(36), label: '', type: 'text', required: false, help: '' });
        st.dirty = true;
        drawEditor();
      }),
      placeholders,
      block(t('systemPrompt'), 'system_prompt'),
      block(t('skill'), 'skill'),
      storageSteps,
    ];
    const footer = [button(t('back'), () => { if (leaveAllowed()) showLibrary(); })];
    if (readOnly) {
      if (exportable(d)) footer.push(button(t('localCopy'), () => showEditor(duplicateOf(d)), 'zk-mini st-primary'));
    } else {
      footer.push(button(d.proposed_by ? t('approve') : t('save'), save, 'zk-mini st-primary'));
      if (d.id) footer.push(button(t('delete'), remove));
      if (d.id && !d.proposed_by && d.updated_at) footer.push(button(t('replaceJSON'), () => { if (leaveAllowed()) showReplace(d); }));
    }
    frame(d.id ? d.name : t('newTemplate'), body, footer);
    loadLevels(levelSelect, d.model, true);
  }

  function cleanDraft(d) {
    const out = JSON.parse(JSON.stringify(d));
    out.fields = (out.fields || []).map((f) => {
      const g = { key: f.key || '', label: f.label || '', type: f.type || 'text', required: !!f.required, help: f.help || '' };
      if (f.default) g.default = f.default;
      if (f.options && f.options.length) g.options = f.options;
      return g;
    });
    if (!out.locks.system_prompt) delete out.locks.system_prompt;
    if (out.effort === 'default') out.effort = '';
    return out;
  }

  function save() {
    const d = st.draft;
    return run(async () => {
      const tpl = cleanDraft(d);
      if (d.proposed_by) await post({ action: 'approve_proposal', id: d.id, expected_updated_at: d.updated_at || '', template: tpl });
      else await post({ action: 'save', template: tpl, expected_updated_at: d.updated_at || '' });
      st.dirty = false;
      setBusy(false);
      await showLibrary();
    });
  }

  function remove() {
    const d = st.draft;
    if (!window.confirm(t('confirmDelete'))) return undefined;
    return run(async () => {
      await post({ action: 'delete', id: d.id });
      st.dirty = false;
      setBusy(false);
      await showLibrary();
    });
  }

  // ---- replace from JSON ----

  function showReplace(tpl) {
    st.view = 'replace';
    st.dirty = false;
    const base = JSON.parse(JSON.stringify(tpl));
    for (const k of ['source', 'source_id', 'updated_at', 'needs_review', 'project_name']) delete base[k];
    base.project_id = tpl.project_id || '';
    const area = h('textarea', { class: 'st-json', rows: 18, spellcheck: 'false', value: JSON.stringify(cleanDraftLoose(base), null, 2) });
    const result = h('div', { class: 'st-result' });
    let validated = null;
    const replaceBtn = button(t('replace'), () => run(async () => {
      if (area.value !== validated) return;
      try {
        await post({ action: 'replace', id: tpl.id, expected_updated_at: tpl.updated_at || '', replacement: JSON.parse(area.value) });
      } catch (err) {
        if (err.status === 404 || err.status === 409) { validated = null; replaceBtn.disabled = true; result.textContent = ''; }
        throw err;
      }
      setBusy(false);
      await showLibrary();
    }), 'zk-mini st-primary', { disabled: true });
    area.addEventListener('input', () => { replaceBtn.disabled = area.value !== validated; });
    const validate = () => run(async () => {
      const text = area.value;
      if (new Blob([text]).size > MAX_TEXT) throw new Error(t('tooLarge'));
      let parsed;
      try { parsed = JSON.parse(text); } catch (e) { throw new Error(t('badJSON')); }
      try {
        const a = await post({ action: 'replace_preview', id: tpl.id, expected_updated_at: tpl.updated_at || '', replacement: parsed });
        const r = a.template;
        validated = text;
        result.textContent = '';
        result.append(h('p', { class: 'st-note' }, t('validated')),
          h('dl', {}, h('dt', {}, 'id'), h('dd', {}, r.id), h('dt', {}, t('name')), h('dd', {}, r.name),
            h('dt', {}, t('project')), h('dd', {}, projectNameOf(r) || t('noProject')), h('dt', {}, t('model')), h('dd', {}, r.model || t('modelDefault')),
            h('dt', {}, t('fields', { n: (r.fields || []).length })), h('dd', {}, '')),
          h('pre', { class: 'st-pre' }, JSON.stringify(r, null, 2)));
      } catch (err) {
        if (err.status === 404 || err.status === 409) validated = null;
        result.textContent = '';
        throw err;
      } finally {
        setTimeout(() => { replaceBtn.disabled = area.value !== validated; });
      }
    });
    frame(t('replaceJSON') + ': ' + tpl.name, [area, result], [button(t('back'), () => showLibrary()), button(t('validate'), validate), replaceBtn]);
  }
  function cleanDraftLoose(tpl) {
    if (tpl.locks && tpl.locks.system_prompt === false) delete tpl.locks.system_prompt;
    return tpl;
  }

  // ---- fill and start ----

  function showFill(tpl) {
    st.view = 'fill';
    st.dirty = false;
    const values = {};
    let requestID = null;
    const previewBox = h('div', { class: 'st-preview', hidden: true });
    const closePreview = () => { previewBox.hidden = true; previewBox.textContent = ''; };
    const inputs = (tpl.fields || []).map((f) => {
      const label = f.label + (f.required ? ' *' : ' (' + t('optional') + ')');
      let n;
      if (f.type === 'select') n = h('select', {}, h('option', { value: '' }, ''), (f.options || []).map((o) => h('option', { value: o }, o)));
      else if (f.type === 'textarea') n = h('textarea', { rows: 4 });
      else if (f.type === 'checkbox') n = h('input', { type: 'checkbox', checked: f.default === 'true' });
      else n = h('input', { type: f.type === 'url' ? 'url' : f.type === 'number' ? 'number' : 'text' });
      if (f.type === 'number') n.step = 'any';
      if (f.type !== 'checkbox') {
        n.maxLength = 8000;
        if (f.default) n.value = f.default;
      }
      n.dataset.key = f.key;
      const read = () => { values[f.key] = f.type === 'checkbox' ? (n.checked ? 'true' : 'false') : n.value; };
      read();
      n.addEventListener(f.type === 'checkbox' || f.type === 'select' ? 'change' : 'input', () => { read(); closePreview(); });
      return h('label', { class: f.type === 'checkbox' ? 'st-check' : 'st-label' }, f.type === 'checkbox' ? [n, h('span', {}, label)] : [h('span', {}, label), n], f.help ? h('small', { class: 'st-muted' }, f.help) : null);
    });
    const locked = [];
    const locks = tpl.locks || {};
    if (locks.model) locked.push(t('lockModel'));
    if (locks.effort) locked.push(t('lockEffort'));
    if (locks.storage) locked.push(t('lockStorage'));
    if (locks.system_prompt) locked.push(t('lockPrompt'));
    const info = [
      tpl.description ? h('p', {}, tpl.description) : null,
      !viewable(tpl) ? h('p', { class: 'st-note' }, t('useOnlyNote')) : null,
      h('p', { class: 'st-meta' }, [projectNameOf(tpl) || t('noProject'), tpl.model || t('modelDefault'), tpl.effort && tpl.effort !== 'default' ? tpl.effort : t('levelDefault')].join(' · ')),
      locked.length ? h('p', { class: 'st-meta' }, t('lockedSettings') + ': ' + locked.join(', ')) : null,
      !tpl.project_id && tpl.project_name ? h('p', { class: 'st-note' }, t('joinNote', { p: tpl.project_name })) : null,
      h('p', { class: 'st-meta' }, [t('verify') + ': ' + (tpl.verify_answer === true ? t('yes') : t('no')),
        t('suggestions') + ': ' + (tpl.followup_suggestions === false ? t('no') : t('yes')),
        t('permission') + ': ' + (tpl.permission === 'ask' ? t('permAsk') : tpl.permission === 'bypass' ? t('permBypass') : t('permDefault'))].join(' · ')),
    ];
    const doPreview = () => run(async () => {
      const a = await post({ action: 'preview', id: tpl.id, values });
      previewBox.textContent = '';
      previewBox.append(h('h4', {}, t('systemPrompt')),
        a.system_prompt_hidden ? h('p', { class: 'st-note' }, t('promptLocked')) : h('pre', { class: 'st-pre' }, a.system_prompt),
        h('h4', {}, t('message')), h('pre', { class: 'st-pre' }, a.message));
      previewBox.hidden = false;
    });
    const startBtn = button(t('start'), () => run(async () => {
      if (!requestID) requestID = uuid();
      let a;
      try {
        a = await post({ action: 'launch', id: tpl.id, request_id: requestID, values });
      } catch (err) {
        startBtn.textContent = t('retry');
        throw err;
      }
      close();
      if (typeof host().openSession === 'function') host().openSession(a.session_key, !a.reused);
    }), 'zk-mini st-primary');
    const footer = [button(t('back'), () => showLibrary())];
    if (viewable(tpl)) footer.push(button(t('preview'), doPreview));
    footer.push(startBtn);
    frame(tpl.name, [identity(tpl), info, h('form', { class: 'st-form', on: { submit: (e) => e.preventDefault() } }, inputs), previewBox], footer);
  }

  // ---- export and import ----

  function desktopWithoutDownloads() {
    const ua = navigator.userAgent || '';
    return ua.includes('KeltoAgent/') && !window.KeltoNativeDownloads;
  }

  async function showExport(id) {
    st.view = 'export';
    frame(t('export'), h('p', { class: 'st-muted' }, '…'));
    let bundle;
    try {
      bundle = await get(id ? { view: 'export', id } : { view: 'export' });
    } catch (err) {
      frame(t('export'), [], [button(t('back'), () => showLibrary())]);
      showError(err);
      return;
    }
    const text = JSON.stringify(bundle, null, 2);
    const copyBtn = button(t('copy'), () => copy(text, copyBtn));
    const download = () => {
      if (desktopWithoutDownloads()) {
        showError(new Error(t('appUpdate')));
        return;
      }
      const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
      const frameNode = h('iframe', { class: 'st-hidden-frame', hidden: true, title: 'download' });
      document.body.append(frameNode);
      const doc = frameNode.contentDocument;
      const link = (doc || document).createElement('a');
      link.href = url;
      link.download = 'kelto-session-templates.json';
      (doc ? doc.body : document.body).append(link);
      link.click();
      setTimeout(() => { URL.revokeObjectURL(url); frameNode.remove(); }, 300000);
    };
    frame(t('export'), h('pre', { class: 'st-pre st-export' }, text), [button(t('back'), () => showLibrary()), copyBtn, button(t('download'), download, 'zk-mini st-primary')]);
  }

  function showImport() {
    st.view = 'import';
    const area = h('textarea', { class: 'st-json', rows: 14, spellcheck: 'false', placeholder: t('pasteJSON'), 'aria-label': t('pasteJSON') });
    const file = h('input', { type: 'file', accept: 'application/json,.json', 'aria-label': t('importFile') });
    file.addEventListener('change', async () => {
      const f = file.files && file.files[0];
      if (!f) return;
      if (f.size > MAX_TEXT) { showError(new Error(t('tooLarge'))); return; }
      area.value = await f.text();
    });
    const doImport = () => run(async () => {
      const text = area.value;
      if (new Blob([text]).size > MAX_TEXT) throw new Error(t('tooLarge'));
      let bundle;
      try { bundle = JSON.parse(text); } catch (e) { throw new Error(t('badJSON')); }
      const a = await post({ action: 'import', bundle });
      setBusy(false);
      await showLibrary(t('imported', { n: a.imported }));
    });
    frame(t('import'), [h('label', { class: 'st-label' }, h('span', {}, t('importFile')), file), area], [button(t('back'), () => showLibrary()), button(t('doImport'), doImport, 'zk-mini st-primary')]);
  }

  // ---- entry ----

  function refreshLabels() {
    const btn = document.getElementById('sessionTemplatesBtn');
    if (btn) btn.textContent = t('button');
    if (root && !root.hidden && st.view === 'library' && st.data) drawLibrary();
  }

  window.KeltoTemplates = { open, refreshLabels, identity };

  function wire() {
    const btn = document.getElementById('sessionTemplatesBtn');
    if (btn && !btn.dataset.stWired) {
      btn.dataset.stWired = '1';
      btn.addEventListener('click', () => open());
    }
    refreshLabels();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();
