// The Knowledge panel: the knowledge base of the conversation on screen, its pages, their
// history and attachments, and the writing controls when agent access allows them.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      title: 'Knowledge', close: 'Close', library: 'Library', page: 'Page', history: 'History', settings: 'Settings',
      search: 'Search pages', filter: 'Status', current: 'Current', disputed: 'Disputed', archived: 'Archived',
      all: 'All', more: 'More', pause: 'Pause agent access', enable: 'Enable agent access', newPage: 'New page',
      edit: 'Edit', archive: 'Archive', unarchive: 'Restore to active', restore: 'Restore this version',
      reindex: 'Re-index', link: 'Link', unlink: 'Remove link', resolve: 'Resolve', detach: 'Detach',
      import: 'Import file', attach: 'Attach file', reason: 'Reason for this change', save: 'Save', cancel: 'Cancel',
      sources: 'Sources', links: 'Links', incoming: 'Linked from', attachments: 'Attachments', download: 'Download',
      preview: 'Preview', open: 'Open', total: 'pages', ready: 'ready', pending: 'pending', failed: 'failed',
      vhistorical: 'historical version', varchived: 'archived', vready: 'indexed', vretrying: 'retrying', vpending: 'pending',
      tooLarge: 'Files over 16 MiB cannot be uploaded', existing: 'Open the existing page', duplicate: 'This content already exists; showing the existing page',
      kind: 'Kind', key: 'Key', pageTitle: 'Title', content: 'Content', source: 'Source', sourceDate: 'Source date',
      status: 'Status', target: 'Target page id', relation: 'Relation', resolution: 'Resolution', bases: 'Knowledge bases',
      defaultKB: 'Default', apply: 'Apply', empty: 'No pages', version: 'version', access: 'Access',
    },
    he: {
      title: 'ידע', close: 'סגירה', library: 'ספרייה', page: 'דף', history: 'היסטוריה', settings: 'הגדרות',
      search: 'חיפוש דפים', filter: 'מצב', current: 'נוכחיים', disputed: 'במחלוקת', archived: 'בארכיון',
      all: 'הכול', more: 'עוד', pause: 'השהיית גישת הסוכן', enable: 'הפעלת גישת הסוכן', newPage: 'דף חדש',
      edit: 'עריכה', archive: 'העברה לארכיון', unarchive: 'החזרה לפעיל', restore: 'שחזור גרסה זו',
      reindex: 'אינדוקס מחדש', link: 'קישור', unlink: 'הסרת קישור', resolve: 'הכרעה', detach: 'ניתוק',
      import: 'ייבוא קובץ', attach: 'צירוף קובץ', reason: 'סיבת השינוי', save: 'שמירה', cancel: 'ביטול',
      sources: 'מקורות', links: 'קישורים', incoming: 'מקושר מ', attachments: 'קבצים מצורפים', download: 'הורדה',
      preview: 'תצוגה', open: 'פתיחה', total: 'דפים', ready: 'מוכנים', pending: 'ממתינים', failed: 'נכשלו',
      vhistorical: 'גרסה היסטורית', varchived: 'בארכיון', vready: 'באינדקס', vretrying: 'ניסיון חוזר', vpending: 'ממתין',
      tooLarge: 'לא ניתן להעלות קבצים מעל 16 MiB', existing: 'פתיחת הדף הקיים', duplicate: 'התוכן כבר קיים; מוצג הדף הקיים',
      kind: 'סוג', key: 'מפתח', pageTitle: 'כותרת', content: 'תוכן', source: 'מקור', sourceDate: 'תאריך מקור',
      status: 'מצב', target: 'מזהה דף יעד', relation: 'קשר', resolution: 'הכרעה', bases: 'מאגרי ידע',
      defaultKB: 'ברירת מחדל', apply: 'החלה', empty: 'אין דפים', version: 'גרסה', access: 'גישה',
    },
  };
  const MAX_FILE = 16 * 1024 * 1024;
  const host = () => window.KeltoStorageHost || {};
  const lang = () => (typeof host().lang === 'function' && host().lang() === 'he' ? 'he' : 'en');
  const t = (k) => TEXTS[lang()][k] || TEXTS.en[k] || k;
  const session = () => (typeof host().session === 'function' ? String(host().session() || '') : '');

  const st = { pins: null, status: null, filter: 'current', query: '', offset: 0, items: [], page: null, viewVersion: 0, historyOffset: 0 };
  let root = null;

  function h(tag, attrs, ...kids) {
    const n = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'on') for (const [ev, fn] of Object.entries(v)) n.addEventListener(ev, fn);
      else if (k === 'class') n.className = v;
      else n.setAttribute(k, v === true ? '' : String(v));
    }
    for (const kid of kids.flat(Infinity)) if (kid !== null && kid !== undefined && kid !== false) n.append(kid);
    return n;
  }

  function pinsOf(a) {
    return { expected_project: a.project, expected_kb: a.kb_project, expected_binding: a.binding_version };
  }

  async function call(method, action, fields) {
    const params = Object.assign({ session_key: session(), action }, st.pins || {}, fields || {});
    let res;
    if (method === 'GET') {
      const q = new URLSearchParams();
      for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
      res = await fetch('/ui/api/knowledge?' + q, { credentials: 'same-origin', cache: 'no-store' });
    } else {
      res = await fetch('/ui/api/knowledge', {
        method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(params),
      });
    }
    const body = await res.json().catch(() => ({ error: 'HTTP ' + res.status }));
    if (!res.ok || body.error) throw Object.assign(new Error(body.error || 'HTTP ' + res.status), { existing: body.existing });
    return body;
  }

  async function upload(action, file, fields) {
    if (file.size > MAX_FILE) throw new Error(t('tooLarge'));
    const form = new FormData();
    form.append('metadata', JSON.stringify(Object.assign({ session_key: session(), action }, st.pins, fields || {})));
    form.append('file', file, file.name);
    const res = await fetch('/ui/api/knowledge/upload', { method: 'POST', credentials: 'same-origin', body: form });
    const body = await res.json().catch(() => ({ error: 'HTTP ' + res.status }));
    if (!res.ok || body.error) throw Object.assign(new Error(body.error || 'HTTP ' + res.status), { existing: body.existing });
    return body;
  }

  function ensureRoot() {
    if (root) return root;
    root = h('section', { id: 'kbPanel', class: 'kb-panel', role: 'dialog', 'aria-label': t('title') });
    document.body.append(root);
    return root;
  }

  const canWrite = () => st.status && st.status.enabled && st.status.access === 'write';

  function showError(err) {
    const box = root && root.querySelector('.kb-error');
    if (!box) return;
    box.textContent = err.message || String(err);
    if (err.existing && err.existing.id) {
      box.append(' ', h('button', { type: 'button', class: 'zk-mini kb-existing', on: { click: () => openPage(err.existing.id, 0) } }, t('existing')));
    }
    box.hidden = false;
  }

  function guarded(fn) {
    return async (...args) => {
      try {
        if (root) root.querySelector('.kb-error').hidden = true;
        await fn(...args);
      } catch (err) {
        showError(err);
      }
    };
  }

  function askReason() {
    const r = window.prompt(t('reason'), '');
    return r === null ? null : r.trim();
  }

  function frame(body, tab) {
    ensureRoot();
    root.lang = lang();
    root.dir = lang() === 'he' ? 'rtl' : 'ltr';
    const s = st.status || {};
    const counts = s.total === undefined ? '' : `${s.total} ${t('total')} · ${s.ready} ${t('ready')} · ${s.pending} ${t('pending')} · ${s.failed} ${t('failed')}`;
    const tabs = ['library', 'page', 'history', 'settings'].map((name) =>
      h('button', { type: 'button', class: 'kb-tab' + (name === tab ? ' kb-tab-on' : ''), 'data-tab': name, disabled: (name === 'page' || name === 'history') && !st.page,
        on: { click: guarded(() => (name === 'library' ? showLibrary() : name === 'page' ? openPage(st.page.id, st.viewVersion) : name === 'history' ? showHistory(0) : showSettings())) } }, t(name)));
    const toggle = s.project ? h('button', { type: 'button', class: 'zk-mini kb-access', on: { click: guarded(async () => {
      const a = await call('POST', 'configure', { enabled: !s.enabled });
      setStatus(a);
      await showLibrary();
    }) } }, s.enabled ? t('pause') : t('enable')) : null;
    root.replaceChildren(
      h('header', { class: 'kb-head' },
        h('strong', { class: 'kb-title' }, t('title')),
        h('span', { class: 'kb-project', dir: 'auto' }, s.name || s.kb_project || ''),
        h('span', { class: 'kb-counts' }, counts), toggle,
        h('button', { type: 'button', class: 'zk-mini kb-close', on: { click: close } }, t('close'))),
      h('nav', { class: 'kb-tabs' }, tabs),
      h('div', { class: 'kb-error', role: 'alert', hidden: true }),
      h('div', { class: 'kb-body' }, body));
    root.hidden = false;
  }

  function setStatus(a) {
    st.status = a;
    st.pins = pinsOf(a);
  }

  async function loadStatus(kb) {
    st.pins = null;
    const a = await call('GET', 'status', kb ? { kb_id: kb, expected_kb: kb } : {});
    setStatus(a);
  }

  function vectorState(item, historical) {
    if (historical) return t('vhistorical');
    if (item.status === 'archived') return t('varchived');
    if (item.vector_status) return t('v' + item.vector_status);
    if (item.indexed_version === item.version) return t('vready');
    return item.vector_error ? t('vretrying') : t('vpending');
  }

  async function showLibrary(more) {
    if (!more) {
      st.offset = 0;
      st.items = [];
    }
    const searching = st.query && st.status.enabled;
    const a = searching
      ? await call('POST', 'search', { query: st.query, status: st.filter, offset: st.offset, limit: 25 })
      : await call('GET', 'list', { query: st.query, status: st.filter, offset: st.offset, limit: 25 });
    const items = Array.isArray(a.items) ? a.items : [];
    st.items = st.items.concat(items);
    st.offset += items.length;
    const search = h('input', { type: 'search', class: 'kb-search', placeholder: t('search'), value: st.query, dir: 'auto' });
    search.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      st.query = search.value.trim();
      guarded(showLibrary)();
    });
    const filter = h('select', { class: 'kb-filter', 'aria-label': t('filter') },
      ['current', 'disputed', 'archived', 'all'].map((v) => h('option', { value: v, selected: v === st.filter }, t(v))));
    filter.addEventListener('change', () => {
      st.filter = filter.value;
      guarded(showLibrary)();
    });
    const rows = st.items.map((it) => h('li', { class: 'kb-item', 'data-id': it.id },
      h('button', { type: 'button', class: 'kb-item-open', dir: 'auto', on: { click: guarded(() => openPage(it.id, 0)) } }, it.title || it.key || it.id),
      h('div', { class: 'kb-item-meta' }, `${it.kind || ''} · ${it.key || ''} · ${t('version')} ${it.version} · ${it.status} · ${vectorState(it, false)}`),
      h('div', { class: 'kb-snippet', dir: 'auto' }, it.snippet || '')));
    const tools = canWrite() ? h('div', { class: 'kb-tools' },
      h('button', { type: 'button', class: 'zk-mini kb-new', on: { click: () => editor(null) } }, t('newPage')),
      fileButton(t('import'), (f) => upload('import', f, { reason: askReason() || '' }).then((r) => openPage(r.page.id, 0, r.duplicate)))) : null;
    frame([
      h('div', { class: 'kb-bar' }, search, filter, tools),
      a.notice ? h('p', { class: 'kb-notice' }, a.notice) : null,
      rows.length ? h('ul', { class: 'kb-list' }, rows) : h('p', { class: 'kb-empty' }, t('empty')),
      items.length === 25 ? h('button', { type: 'button', class: 'zk-mini', on: { click: guarded(() => showLibrary(true)) } }, t('more')) : null,
    ], 'library');
  }

  function fileButton(label, send) {
    const input = h('input', { type: 'file', hidden: true });
    input.addEventListener('change', guarded(async () => {
      const f = input.files && input.files[0];
      input.value = '';
      if (f) await send(f);
    }));
    return h('label', { class: 'zk-mini kb-file' }, label, input);
  }

  function fileURL(page, att, preview) {
    const q = new URLSearchParams(Object.assign({ session_key: session(), page_id: page.id, version: String(page.version), id: att.id }, st.pins));
    if (preview) q.set('preview', '1');
    return '/ui/api/knowledge/file?' + q;
  }

  async function openPage(id, version, duplicate) {
    const a = await call('GET', 'get', { id, version: version || 0 });
    const p = a.page || {};
    st.page = p;
    st.viewVersion = version || 0;
    const historical = !!version && version !== a.latest_version && !!a.versions;
    const content = h('div', { class: 'kb-content', dir: 'auto' });
    if (typeof a.content_html === 'string') content.innerHTML = a.content_html; // allow-listed by the server
    else content.textContent = p.content || '';
    const titles = {};
    for (const l of Array.isArray(a.linked_pages) ? a.linked_pages : []) titles[l.id] = l.title;
    const write = canWrite() && !version;
    const sources = (p.sources || []).map((s) => h('li', {},
      /^https?:\/\//i.test(s.reference || '') ? h('a', { href: s.reference, target: '_blank', rel: 'noopener noreferrer', dir: 'auto' }, s.reference) : h('span', { dir: 'auto' }, s.reference || ''),
      s.date ? ' (' + s.date + ')' : ''));
    const links = (p.links || []).map((l) => h('li', {},
      h('button', { type: 'button', class: 'kb-link', on: { click: guarded(() => openPage(l.id, 0)) } }, titles[l.id] || l.id), ' ', l.relation || '',
      write ? h('button', { type: 'button', class: 'zk-mini', on: { click: guarded(() => onPage('link', { target_id: l.id, relation: l.relation, remove: true })) } }, t('unlink')) : null));
    const incoming = (Array.isArray(a.incoming) ? a.incoming : []).map((l) => h('li', {},
      h('button', { type: 'button', class: 'kb-link', on: { click: guarded(() => openPage(l.id, 0)) } }, l.title || l.id)));
    const atts = (p.attachments || []).map((att) => h('li', { class: 'kb-attachment' },
      h('span', { dir: 'auto' }, att.name), ` (${att.mime}, ${att.size} B) `,
      h('a', { href: fileURL(p, att, false), class: 'kb-download' }, t('download')), ' ',
      h('a', { href: fileURL(p, att, true), target: '_blank', rel: 'noopener', class: 'kb-preview' }, t('preview')),
      write ? h('button', { type: 'button', class: 'zk-mini', on: { click: guarded(() => onPage('detach', { attachment_id: att.id })) } }, t('detach')) : null));
    const section = (title, list) => (list.length ? [h('h4', {}, title), h('ul', {}, list)] : []);
    const controls = canWrite() ? h('div', { class: 'kb-tools' },
      write ? h('button', { type: 'button', class: 'zk-mini kb-edit', on: { click: () => editor(p) } }, t('edit')) : null,
      write && p.status !== 'archived' ? h('button', { type: 'button', class: 'zk-mini', on: { click: guarded(() => onPage('archive')) } }, t('archive')) : null,
      write && p.status === 'archived' ? h('button', { type: 'button', class: 'zk-mini', on: { click: guarded(() => onPage('save', { status: 'active', kind: p.kind, key: p.key, title: p.title, content: p.content })) } }, t('unarchive')) : null,
      write ? h('button', { type: 'button', class: 'zk-mini', on: { click: guarded(() => onPage('reindex')) } }, t('reindex')) : null,
      write ? h('button', { type: 'button', class: 'zk-mini', on: { click: guarded(() => linkPrompt('link')) } }, t('link')) : null,
      write ? h('button', { type: 'button', class: 'zk-mini', on: { click: guarded(() => linkPrompt('resolve')) } }, t('resolve')) : null,
      write ? fileButton(t('attach'), (f) => upload('attach', f, { id: p.id, expected_version: p.version, reason: askReason() || '' }).then(() => openPage(p.id, 0))) : null,
      version ? h('button', { type: 'button', class: 'zk-mini kb-restore', on: { click: guarded(() => restore(p.id, version)) } }, t('restore')) : null) : null;
    frame([
      duplicate ? h('p', { class: 'kb-notice' }, t('duplicate')) : null,
      h('h3', { class: 'kb-page-title', dir: 'auto' }, p.title || ''),
      h('div', { class: 'kb-item-meta' }, `${p.kind || ''} · ${p.key || ''} · ${t('version')} ${p.version} · ${p.status} · ${vectorState(Object.assign({}, p, a), historical)}`),
      controls, content,
      section(t('sources'), sources), section(t('links'), links), section(t('incoming'), incoming), section(t('attachments'), atts),
    ], 'page');
  }

  async function latestVersion(id) {
    const a = await call('GET', 'get', { id });
    return a.page.version;
  }

  async function onPage(action, fields) {
    const reason = askReason();
    if (reason === null) return;
    const p = st.page;
    const a = await call('POST', action, Object.assign({ id: p.id, expected_version: await latestVersion(p.id), reason }, fields || {}));
    await openPage((a.page && a.page.id) || p.id, 0);
  }

  async function restore(id, version) {
    const reason = askReason();
    if (reason === null) return;
    await call('POST', 'restore', { id, version, expected_version: await latestVersion(id), reason });
    await openPage(id, 0);
  }

  async function linkPrompt(action) {
    const target = window.prompt(t('target'), '');
    if (!target) return;
    if (action === 'link') return onPage('link', { target_id: target.trim(), relation: (window.prompt(t('relation'), 'related') || 'related').trim() });
    return onPage('resolve', { target_id: target.trim(), resolution: (window.prompt(t('resolution'), '') || '').trim() });
  }

  function editor(p) {
    const field = (label, name, value, area) => h('label', { class: 'kb-field' }, label,
      area ? h('textarea', { name, dir: 'auto', rows: 12 }, value || '') : h('input', { name, dir: 'auto', value: value || '' }));
    const src = p && p.sources && p.sources[0];
    const form = h('form', { class: 'kb-editor' },
      field(t('kind'), 'kind', p ? p.kind : 'page'), field(t('key'), 'key', p && p.key), field(t('pageTitle'), 'title', p && p.title),
      field(t('content'), 'content', p && p.content, true), field(t('source'), 'source', src && src.reference),
      field(t('sourceDate'), 'source_date', src && src.date), field(t('status'), 'status', p ? p.status : 'active'),
      field(t('reason'), 'reason', ''),
      h('button', { type: 'submit', class: 'zk-mini kb-save' }, t('save')),
      h('button', { type: 'button', class: 'zk-mini', on: { click: guarded(() => (p ? openPage(p.id, 0) : showLibrary())) } }, t('cancel')));
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      guarded(async () => {
        const v = Object.fromEntries(new FormData(form).entries());
        const fields = { kind: v.kind, key: v.key, title: v.title, content: v.content, status: v.status, reason: v.reason };
        if (v.source) {
          fields.source = v.source;
          if (v.source_date) fields.source_date = v.source_date;
        }
        if (p) Object.assign(fields, { id: p.id, expected_version: p.version });
        const a = await call('POST', 'save', fields);
        await openPage(a.page.id, 0, a.duplicate);
      })();
    });
    frame(form, 'page');
  }

  async function showHistory(offset) {
    st.historyOffset = offset;
    const a = await call('GET', 'history', { id: st.page.id, offset, limit: 30 });
    const versions = Array.isArray(a.versions) ? a.versions : [];
    frame([
      h('ul', { class: 'kb-history' }, versions.map((v) => h('li', { class: 'kb-version' },
        h('button', { type: 'button', class: 'kb-link', on: { click: guarded(() => openPage(st.page.id, v.version)) } }, `${t('version')} ${v.version}`),
        ` ${v.created_at || v.updated_at || ''} · ${v.actor || ''} · `, h('span', { dir: 'auto' }, v.reason || '')))),
      offset > 0 ? h('button', { type: 'button', class: 'zk-mini', on: { click: guarded(() => showHistory(Math.max(0, offset - 30))) } }, '‹') : null,
      versions.length === 30 ? h('button', { type: 'button', class: 'zk-mini', on: { click: guarded(() => showHistory(offset + 30)) } }, '›') : null,
    ], 'history');
  }

  async function showSettings() {
    const a = await call('POST', 'catalog', {});
    const bases = Array.isArray(a.knowledge_bases) ? a.knowledge_bases : [];
    const rows = bases.map((b) => h('li', { class: 'kb-base' },
      h('span', { dir: 'auto' }, b.name || b.id), ' ',
      h('select', { 'data-kb': b.id, 'aria-label': t('access') }, ['', 'read', 'write'].map((v) => h('option', { value: v, selected: (b.access || '') === v }, v || '—'))),
      h('label', {}, h('input', { type: 'radio', name: 'kb-default', value: b.id, checked: b.id === a.default_kb }), t('defaultKB')),
      h('button', { type: 'button', class: 'zk-mini', on: { click: guarded(async () => { await loadStatus(b.id); await showLibrary(); }) } }, t('open'))));
    const apply = h('button', { type: 'button', class: 'zk-mini kb-apply', on: { click: guarded(async () => {
      const kb_bindings = [...root.querySelectorAll('select[data-kb]')].filter((s) => s.value).map((s) => ({ kb_id: s.dataset.kb, access: s.value }));
      const chosen = root.querySelector('input[name="kb-default"]:checked');
      const r = await call('POST', 'configure', { kb_bindings, default_kb: chosen ? chosen.value : a.default_kb, enabled: !!st.status.enabled });
      setStatus(r);
      await showSettings();
    }) } }, t('apply'));
    frame([h('h4', {}, t('bases')), h('ul', { class: 'kb-bases' }, rows), apply], 'settings');
  }

  function close() {
    if (root) root.hidden = true;
  }

  // Opens the panel for the conversation on screen: the library, or one page when an id is given
  // (a kb_open link or event), under the identity pins it was named with.
  async function open(id, version, project, kb, binding) {
    ensureRoot();
    frame(h('p', { class: 'kb-loading' }, '…'), id ? 'page' : 'library');
    try {
      if (id && project && kb && Number(binding) > 0) {
        st.pins = { expected_project: project, expected_kb: kb, expected_binding: Number(binding) };
        const a = await call('GET', 'status', { kb_id: kb });
        st.status = a;
      } else {
        await loadStatus(kb && kb !== project ? kb : '');
      }
      if (id) await openPage(String(id), Number(version) || 0);
      else await showLibrary();
    } catch (err) {
      frame(h('p', {}, ''), id ? 'page' : 'library');
      showError(err);
    }
  }

  window.KeltoKB = { open, close };

  function wire() {
    const btn = document.getElementById('knowledgeBtn');
    if (btn && !btn.dataset.kbWired) {
      btn.dataset.kbWired = '1';
      btn.addEventListener('click', () => open());
    }
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();
