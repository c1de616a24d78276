// The Mesh tab of the settings view: the saved servers with their link state, pairing by a code
// from the server's "Add agent" page, and a form for typing a server's details by hand. Every text
// a server sent is set as text, never as markup.
(function () {
  'use strict';

  const REFRESH_MS = 5000;
  const TEXTS = {
    en: {
      title: 'Kelto Mesh', refresh: 'Refresh', add: 'Add server', edit: 'Edit', remove: 'Remove',
      confirmRemove: 'Remove the Mesh server "{id}"?', empty: 'No Mesh servers yet.',
      readOnly: 'Read only', manage: 'Manage', access: 'Access',
      counts: '{q} buffered · {d} dropped · {s} delivered',
      'state.connected': 'Connected', 'state.connecting': 'Connecting', 'state.reconnecting': 'Reconnecting',
      'state.disabled': 'Disabled', 'state.invalid': 'Invalid configuration',
      code: 'Pairing code', codeHint: 'Paste the code from Mesh → Add agent', codeBad: 'This is not a valid pairing code',
      codeFor: 'Connects to {origin}', connect: 'Connect', manual: 'Enter details by hand', pairing: 'Pair with a code',
      cancel: 'Cancel', save: 'Save', id: 'ID', url: 'Server URL', workspace: 'Workspace ID', agent: 'Agent ID',
      username: 'Username', password: 'Password', passwordKept: 'Leave blank to keep the saved password',
      project: 'SDK project', disabled: 'Disabled', enabled: 'Enabled', loadFailed: 'Could not load Mesh servers',
    },
    he: {
      title: 'Kelto Mesh', refresh: 'רענון', add: 'הוספת שרת', edit: 'עריכה', remove: 'הסרה',
      confirmRemove: 'להסיר את שרת ה-Mesh "{id}"?', empty: 'אין עדיין שרתי Mesh.',
      readOnly: 'קריאה בלבד', manage: 'ניהול', access: 'הרשאה',
      counts: '{q} ממתינים · {d} נזרקו · {s} נמסרו',
      'state.connected': 'מחובר', 'state.connecting': 'מתחבר', 'state.reconnecting': 'מתחבר מחדש',
      'state.disabled': 'כבוי', 'state.invalid': 'הגדרה לא תקינה',
      code: 'קוד צימוד', codeHint: 'הדביקו את הקוד מ-Mesh ← הוספת סוכן', codeBad: 'זה אינו קוד צימוד תקין',
      codeFor: 'יתחבר אל {origin}', connect: 'חיבור', manual: 'הזנת פרטים ידנית', pairing: 'צימוד בקוד',
      cancel: 'ביטול', save: 'שמירה', id: 'מזהה', url: 'כתובת השרת', workspace: 'מזהה סביבת עבודה', agent: 'מזהה סוכן',
      username: 'שם משתמש', password: 'סיסמה', passwordKept: 'השאירו ריק כדי לשמור את הסיסמה השמורה',
      project: 'פרויקט SDK', disabled: 'כבוי', enabled: 'פעיל', loadFailed: 'לא ניתן לטעון את שרתי ה-Mesh',
    },
  };
  const lang = () => (document.documentElement.lang === 'he' ? 'he' : 'en');
  function t(key, vars) {
    let s = TEXTS[lang()][key] || TEXTS.en[key] || key;
    for (const [k, v] of Object.entries(vars || {})) s = s.split('{' + k + '}').join(String(v));
    return s;
  }
  const str = (v) => (typeof v === 'string' ? v : '');
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

  function node(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }
  function button(text, onClick, cls) {
    const b = node('button', cls || '', text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  const panel = node('div', 'mesh-panel');
  const messageNode = node('p', 'mesh-error');
  const st = { servers: [], error: '', message: '', form: null, projects: [], timer: 0, loading: null };

  // The code read the way the agent reads it, for the preview only: the agent checks it again.
  function decodeCode(code) {
    const text = code.trim();
    if (!text.startsWith('kelto1.') || text.length > 4096) return null;
    const rest = text.slice(7);
    if (!/^[A-Za-z0-9_-]*$/.test(rest)) return null;
    try {
      const bin = atob(rest.replace(/-/g, '+').replace(/_/g, '/'));
      const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
      const obj = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
      if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return null;
      if (Object.keys(obj).some((k) => k !== 'url' && k !== 'token')) return null;
      const u = new URL(str(obj.url));
      if (u.protocol !== 'https:' && u.protocol !== 'http:') return null;
      if (u.username || u.password || u.search || u.hash) return null;
      return u.origin;
    } catch (e) {
      return null;
    }
  }

  async function send(method, url, body) {
    const res = await fetch(url, {
      method,
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await res.json().catch(() => null);
    if (!res.ok) throw new Error(str(data && data.error) || 'HTTP ' + res.status);
    return data;
  }

  const visible = () => panel.offsetParent !== null && !document.hidden;
  function schedule() {
    clearTimeout(st.timer);
    st.timer = setTimeout(() => {
      st.timer = 0;
      if (visible() && !st.form) load();
      else schedule();
    }, REFRESH_MS);
  }

  function load() {
    if (st.loading) return st.loading;
    st.loading = (async () => {
      try {
        const data = await send('GET', '/ui/api/mesh/servers');
        st.servers = Array.isArray(data) ? data.filter((s) => s && typeof s === 'object') : [];
        st.error = '';
      } catch (e) {
        st.error = t('loadFailed') + ': ' + ((e && e.message) || '');
      } finally {
        st.loading = null;
      }
      render();
      schedule();
    })();
    return st.loading;
  }

  async function loadProjects() {
    try {
      const data = await send('GET', '/ui/api/projects');
      st.projects = Array.isArray(data && data.projects) ? data.projects.filter((p) => p && typeof p.id === 'string') : [];
    } catch (e) {
      st.projects = [];
    }
  }

  // A change answered with the new list, or with the error text shown under the forms.
  // A refusal leaves an open form as typed, with the text under it.
  async function change(method, url, body) {
    st.message = '';
    try {
      const data = await send(method, url, body);
      st.servers = Array.isArray(data) ? data : st.servers;
      st.form = null;
      render();
    } catch (e) {
      st.message = (e && e.message) || '';
      if (st.form) messageNode.textContent = st.message;
      else render();
    }
    schedule();
  }

  function titleOf(s) {
    const id = str(s.id);
    if (id.startsWith('mesh-')) {
      try {
        return new URL(str(s.url)).host || id;
      } catch (e) {
        return id;
      }
    }
    return id;
  }
  function stateText(state) {
    const known = ['connected', 'connecting', 'reconnecting', 'disabled'];
    return t(known.includes(state) ? 'state.' + state : 'state.invalid');
  }

  function card(s) {
    const box = node('div', 'mesh-card');
    box.appendChild(node('h4', 'mesh-card-title', titleOf(s)));
    box.appendChild(node('div', 'mesh-card-url', str(s.url)));
    box.appendChild(node('div', 'mesh-card-access', s.permission === 'manage' ? t('manage') : t('readOnly')));
    const status = s.status && typeof s.status === 'object' ? s.status : {};
    const line = node('div', 'mesh-card-status', stateText(str(status.state)));
    line.appendChild(node('span', 'mesh-card-counts',
      ' · ' + t('counts', { q: num(status.queued), d: num(status.dropped), s: num(status.delivered) })));
    box.appendChild(line);
    const actions = node('div', 'mesh-card-actions');
    actions.appendChild(button(t('edit'), () => openManual(s)));
    actions.appendChild(button(t('remove'), () => {
      if (window.confirm(t('confirmRemove', { id: str(s.id) }))) change('DELETE', '/ui/api/mesh/servers', { id: str(s.id) });
    }));
    box.appendChild(actions);
    return box;
  }

  function accessChoice(value, onChange) {
    const sel = node('select', 'mesh-access');
    for (const [v, label] of [['read_only', t('readOnly')], ['manage', t('manage')]]) {
      const o = node('option', '', label);
      o.value = v;
      sel.appendChild(o);
    }
    sel.value = value === 'manage' ? 'manage' : 'read_only';
    if (onChange) sel.addEventListener('change', onChange);
    return sel;
  }
  function field(form, label, input) {
    const row = node('label', 'mesh-field');
    row.appendChild(node('span', '', label));
    row.appendChild(input);
    form.appendChild(row);
    return input;
  }
  function textInput(value, max, type) {
    const i = node('input');
    i.type = type || 'text';
    i.maxLength = max;
    i.value = str(value);
    return i;
  }

  function openPairing() {
    st.form = { kind: 'pair' };
    st.message = '';
    render();
  }
  async function openManual(entry) {
    st.form = { kind: 'manual', entry: entry || null };
    st.message = '';
    await loadProjects();
    render();
  }

  function pairForm() {
    const form = node('div', 'mesh-form mesh-pair');
    const code = node('textarea', 'mesh-code');
    code.maxLength = 4096;
    code.placeholder = t('codeHint');
    field(form, t('code'), code);
    const preview = node('div', 'mesh-code-preview', t('codeHint'));
    form.appendChild(preview);
    code.addEventListener('input', () => {
      const origin = code.value.trim() ? decodeCode(code.value) : '';
      preview.textContent = origin === '' ? t('codeHint') : origin ? t('codeFor', { origin }) : t('codeBad');
    });
    const access = field(form, t('access'), accessChoice('read_only'));
    const actions = node('div', 'mesh-form-actions');
    actions.appendChild(button(t('connect'), () =>
      change('POST', '/ui/api/mesh/pair', { code: code.value.trim(), permission: access.value }), 'primary'));
    actions.appendChild(button(t('manual'), () => openManual(null)));
    actions.appendChild(button(t('cancel'), () => { st.form = null; render(); schedule(); }));
    form.appendChild(actions);
    return form;
  }

  function manualForm(entry) {
    const e = entry || {};
    const form = node('div', 'mesh-form mesh-manual');
    const id = field(form, t('id'), textInput(e.id, 64));
    id.readOnly = !!entry;
    const url = field(form, t('url'), textInput(e.url, 2048));
    const workspace = field(form, t('workspace'), textInput(e.workspace_id, 64));
    const agent = field(form, t('agent'), textInput(e.agent_id, 64));
    const username = field(form, t('username'), textInput(e.username, 256));
    const password = field(form, t('password'), textInput('', 4096, 'password'));
    if (e.password_set === true) password.placeholder = t('passwordKept');
    const project = node('select', 'mesh-project');
    const none = node('option', '', t('disabled'));
    none.value = '';
    project.appendChild(none);
    for (const p of st.projects) {
      const o = node('option', '', str(p.name) || p.id);
      o.value = p.id;
      project.appendChild(o);
    }
    project.value = str(e.sdk_project_id);
    const access = field(form, t('access'), accessChoice(e.permission, () => {
      project.disabled = access.value !== 'manage';
    }));
    field(form, t('project'), project);
    project.disabled = access.value !== 'manage';
    const enabled = node('input');
    enabled.type = 'checkbox';
    enabled.checked = entry ? e.enabled === true : true;
    field(form, t('enabled'), enabled);
    const actions = node('div', 'mesh-form-actions');
    actions.appendChild(button(t('save'), () => change('POST', '/ui/api/mesh/servers', {
      id: id.value.trim(),
      url: url.value.trim(),
      workspace_id: workspace.value.trim(),
      agent_id: agent.value.trim(),
      username: username.value.trim(),
      password: password.value,
      permission: access.value,
      sdk_project_id: access.value === 'manage' ? project.value.trim() : '',
      enabled: enabled.checked,
    }), 'primary'));
    if (!entry) actions.appendChild(button(t('pairing'), openPairing));
    actions.appendChild(button(t('cancel'), () => { st.form = null; render(); schedule(); }));
    form.appendChild(actions);
    return form;
  }

  function render() {
    panel.replaceChildren();
    const head = node('div', 'mesh-head');
    head.appendChild(node('h3', '', t('title')));
    head.appendChild(button(t('refresh'), () => load()));
    if (!st.form) head.appendChild(button(t('add'), openPairing, 'primary'));
    panel.appendChild(head);
    if (st.form) panel.appendChild(st.form.kind === 'pair' ? pairForm() : manualForm(st.form.entry));
    messageNode.textContent = st.message;
    panel.appendChild(messageNode);
    if (st.error) panel.appendChild(node('p', 'mesh-error mesh-load-error', st.error));
    if (!st.servers.length && !st.error) panel.appendChild(node('p', 'mesh-empty', t('empty')));
    for (const s of st.servers) panel.appendChild(card(s));
  }

  new MutationObserver(() => {
    if (!st.form) render();
  }).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });

  render();
  window.KeltoMesh = { load, render, decodeCode };
  if (window.KeltoSettings && window.KeltoSettings.addTab) {
    window.KeltoSettings.addTab({ name: 'mesh', labels: { en: TEXTS.en.title, he: TEXTS.he.title }, panel });
  }
})();
