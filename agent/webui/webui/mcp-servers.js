// The MCP servers card of the settings view: one row per configured server with its state,
// access and tools, a tool refresh, removal checked against a fresh list, a reload, a watch while
// the tab shows, and the form that adds or edits a server. Masked secrets go back as they came,
// so the agent keeps the stored values.
(function () {
  'use strict';

  const WATCH_MS = 8000;
  const TEXTS = {
    en: {
      disabled: 'disabled', connected: 'connected', error: 'error', connecting: 'connecting…',
      tools: '{n} tools', refresh: 'Refresh tools', refreshing: 'Refreshing…', edit: 'Edit', remove: 'Remove',
      refreshed: '{n}: refreshed · {c} tools',
      refreshFailed: 'Could not refresh tools. The last tool list was kept.',
      removeAsk: 'Remove MCP server {n}?', removed: '{n} removed',
      stillThere: '{n} is still configured — the agent did not remove it',
      reload: 'Reload list', reloadTip: 'Read the servers and their status from the agent again',
      projectsBadge: '{n} projects', global: 'Global', deleted: 'Deleted or unavailable project',
      noneSelected: 'No projects selected. This server is unavailable to all conversations.',
      globalHint: 'Every conversation can use this server, including conversations without a project. Project tool blocks still apply.',
      projectsHint: 'Only conversations in the selected projects can use this server. No selection means no access. The agent cannot change this restriction.',
      selected: '{n} projects selected', noProjects: 'Create a project from the sidebar, then reopen this form to select it.',
      projectsFailed: 'Could not load projects. Reopen this form to try again.',
      add: '＋ Add MCP server', name: 'Name (letters/digits/dash)', transport: 'Transport', url: 'URL',
      headers: 'API key or headers',
      headersHint: 'Paste just the key — Authorization: Bearer is added automatically. Full headers also work, one per line (Name: value).',
      command: 'Command', args: 'Arguments (space-separated)', env: 'Environment (one per line: KEY=value)',
      include: 'Only these tools (comma-separated)', exclude: 'Exclude tools', access: 'Available to',
      accessGlobal: 'Global: all conversations', accessProjects: 'Selected projects only', enabled: 'Enabled',
      save: 'Save & connect', cancel: 'Cancel',
      savedOK: '{n} connected - {c} tools available now', savedOff: 'Saved {n} (disabled).',
      notYet: '{n} saved but not connected yet: {e}',
    },
    he: {
      disabled: 'מושבת', connected: 'מחובר', error: 'שגיאה', connecting: 'מתחבר…',
      tools: '{n} כלים', refresh: 'רענון כלים', refreshing: 'מרענן…', edit: 'עריכה', remove: 'הסרה',
      refreshed: '{n}: רוענן · {c} כלים',
      refreshFailed: 'לא ניתן היה לרענן את הכלים. רשימת הכלים הקודמת נשמרה.',
      removeAsk: 'להסיר את שרת ה-MCP {n}?', removed: '{n} הוסר',
      stillThere: '{n} עדיין מוגדר — הסוכן לא הסיר אותו',
      reload: 'טעינת הרשימה מחדש', reloadTip: 'קריאה חוזרת של השרתים ומצבם מהסוכן',
      projectsBadge: '{n} פרויקטים', global: 'כללי', deleted: 'פרויקט שנמחק או אינו זמין',
      noneSelected: 'לא נבחרו פרויקטים. השרת אינו זמין לאף שיחה.',
      globalHint: 'כל שיחה יכולה להשתמש בשרת, גם שיחות ללא פרויקט. חסימות כלים של פרויקטים עדיין חלות.',
      projectsHint: 'רק שיחות בפרויקטים שנבחרו יכולות להשתמש בשרת. ללא בחירה אין גישה. הסוכן אינו יכול לשנות הגבלה זו.',
      selected: '{n} פרויקטים נבחרו', noProjects: 'צרו פרויקט מסרגל הצד, ואז פתחו שוב טופס זה כדי לבחור בו.',
      projectsFailed: 'לא ניתן היה לטעון פרויקטים. פתחו שוב את הטופס כדי לנסות שוב.',
      add: '＋ הוספת שרת MCP', name: 'שם (אותיות/ספרות/מקף)', transport: 'תעבורה', url: 'כתובת',
      headers: 'מפתח API או כותרות',
      headersHint: 'הדביקו רק את המפתח — Authorization: Bearer נוסף אוטומטית. אפשר גם כותרות מלאות, אחת בכל שורה (Name: value).',
      command: 'פקודה', args: 'ארגומנטים (מופרדים ברווח)', env: 'סביבה (אחד בכל שורה: KEY=value)',
      include: 'רק הכלים האלה (מופרדים בפסיק)', exclude: 'כלים להחרגה', access: 'זמין עבור',
      accessGlobal: 'כללי: כל השיחות', accessProjects: 'פרויקטים נבחרים בלבד', enabled: 'פעיל',
      save: 'שמירה והתחברות', cancel: 'ביטול',
      savedOK: '{n} מחובר - {c} כלים זמינים כעת', savedOff: '{n} נשמר (מושבת).',
      notYet: '{n} נשמר אך עדיין לא מחובר: {e}',
    },
  };

  const arr = (v) => (Array.isArray(v) ? v : []);
  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

  // A lone key becomes the bearer header; otherwise one "Name: value" per line, the last of a
  // name winning. None when nothing gives a header, so the stored ones stay.
  function parseHeaders(text) {
    const v = String(text || '').trim();
    if (v && !v.includes(':') && !/[\r\n]/.test(v)) {
      return { Authorization: /^bearer\s/i.test(v) ? v : 'Bearer ' + v };
    }
    return parsePairs(v, ':');
  }
  function parsePairs(text, sep) {
    const out = {};
    let any = false;
    for (const line of String(text || '').split(/\r?\n/)) {
      const at = line.indexOf(sep);
      if (at < 1) continue;
      const name = line.slice(0, at).trim();
      if (!name) continue;
      out[name] = line.slice(at + 1).trim();
      any = true;
    }
    return any ? out : undefined;
  }
  const splitList = (text) => String(text || '').split(',').map((s) => s.trim()).filter(Boolean);
  const restricted = (s) => (typeof s.access === 'string' && s.access !== '' && s.access !== 'global') || arr(s.project_ids).length > 0;

  async function request(method, path, body) {
    const init = { method, credentials: 'same-origin', cache: 'no-store', headers: { 'Content-Type': 'application/json' } };
    if (body !== undefined) init.body = JSON.stringify(body);
    const res = await fetch('/ui/api/' + path, init);
    const data = await res.json().catch(() => null);
    if (!res.ok) {
      const err = new Error((data && data.error) || 'HTTP ' + res.status);
      err.status = res.status;
      throw err;
    }
    return obj(data);
  }

  const st = {
    panel: null, lang: () => 'en', list: [], json: '', refreshing: new Set(), selected: new Set(),
    projects: null, gen: 0, timer: 0, editing: false, ui: null,
  };
  const t = (key, vars) => {
    let s = TEXTS[st.lang() === 'he' ? 'he' : 'en'][key] || TEXTS.en[key] || key;
    if (vars) for (const k of Object.keys(vars)) s = s.split('{' + k + '}').join(String(vars[k]));
    return s;
  };
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  function notice(text, isError) {
    if (!st.ui) return;
    st.ui.notice.textContent = text;
    st.ui.notice.classList.toggle('error', !!isError);
  }

  function projectName(id) {
    const p = arr(st.projects).find((x) => obj(x).id === id);
    return p ? p.name || id : t('deleted') + ': ' + id;
  }

  function stateOf(s) {
    if (s.enabled !== true) return ['disabled', t('disabled')];
    if (s.healthy === true) return ['connected', t('connected')];
    if (s.last_error) return ['error', t('error')];
    return ['connecting', t('connecting')];
  }

  function badge(s) {
    const b = el('span', 'mcp-access');
    if (restricted(s)) {
      const ids = arr(s.project_ids);
      b.textContent = '🔒 ' + t('projectsBadge', { n: ids.length });
      b.title = ids.length ? ids.map(projectName).join(', ') : t('noneSelected');
    } else {
      b.textContent = '🌐 ' + t('global');
      b.title = t('globalHint');
    }
    return b;
  }

  function drawRows() {
    if (!st.ui) return;
    const box = st.ui.rows;
    box.textContent = '';
    if (!st.list.length) {
      box.appendChild(el('p', 'mcp-empty', '-'));
      return;
    }
    for (const raw of st.list) {
      const s = obj(raw);
      const row = el('div', 'mcp-row');
      row.dataset.name = s.name || '';
      const [cls, label] = stateOf(s);
      const state = el('span', 'mcp-state ' + cls, label);
      if (s.last_error) state.title = s.last_error;
      const names = arr(s.tools);
      let toolText = t('tools', { n: Number(s.tool_count) || 0 });
      if (names.length) toolText += ' · ' + names.slice(0, 6).join(', ');
      const tools = el('span', 'mcp-tools', toolText);
      tools.title = names.join(', ');
      const refresh = el('button', 'mcp-refresh', st.refreshing.has(s.name) ? t('refreshing') : t('refresh'));
      refresh.type = 'button';
      refresh.disabled = s.enabled !== true || st.refreshing.has(s.name);
      refresh.addEventListener('click', () => refreshTools(s.name));
      const edit = el('button', 'mcp-edit', t('edit'));
      edit.type = 'button';
      edit.addEventListener('click', () => fillForm(s));
      const remove = el('button', 'mcp-remove', t('remove'));
      remove.type = 'button';
      remove.addEventListener('click', () => removeServer(s.name));
      row.append(el('strong', 'mcp-name', s.name || ''), state, badge(s), tools, refresh, edit, remove);
      box.appendChild(row);
    }
  }

  function draw(servers) {
    st.list = arr(servers);
    st.json = JSON.stringify(st.list);
    drawRows();
  }

  async function refreshTools(name) {
    st.refreshing.add(name);
    drawRows();
    try {
      const r = await request('POST', 'mcp/refresh', { name });
      if (Array.isArray(r.servers)) draw(r.servers);
      notice(t('refreshed', { n: name, c: Number(r.tool_count) || 0 }));
    } catch (e) {
      notice(t('refreshFailed') + ' ' + e.message, true);
    } finally {
      st.refreshing.delete(name);
      drawRows();
    }
  }

  async function removeServer(name) {
    if (!window.confirm(t('removeAsk', { n: name }))) return;
    try {
      await request('DELETE', 'mcp?name=' + encodeURIComponent(name));
      const fresh = await request('GET', 'mcp');
      draw(fresh.servers);
      if (st.list.some((s) => obj(s).name === name)) notice(t('stillThere', { n: name }), true);
      else notice(t('removed', { n: name }));
    } catch (e) {
      notice('⚠ ' + e.message, true);
    }
  }

  async function reload() {
    st.ui.reload.disabled = true;
    try {
      draw((await request('GET', 'mcp')).servers);
    } catch (e) {
      notice('⚠ ' + e.message, true);
    } finally {
      st.ui.reload.disabled = false;
    }
  }

  // ---- the watch ----

  const watching = () => !!st.panel && st.panel.isConnected && !st.panel.closest('[hidden]') &&
    document.visibilityState === 'visible';
  function startWatch() {
    if (st.timer || !watching()) return;
    st.timer = setTimeout(tick, WATCH_MS);
  }
  async function tick() {
    st.timer = 0;
    if (!watching()) return;
    try {
      const r = await request('GET', 'mcp');
      const list = arr(r.servers);
      if (JSON.stringify(list) !== st.json) draw(list);
    } catch (e) {
      if (e.status === 401) return; // signed out: the sign-in starts it again
    }
    startWatch();
  }
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') startWatch(); });

  // ---- the form ----

  function field(form, key, input) {
    const row = el('label', 'mcp-field');
    row.dataset.field = key;
    const cap = el('span', 'mcp-label');
    row.append(cap, input);
    form.appendChild(row);
    return { row, cap, input, key };
  }

  function buildForm() {
    const box = el('details', 'mcp-form');
    const summary = el('summary');
    box.appendChild(summary);
    const form = el('div', 'mcp-form-body');
    box.appendChild(form);
    const input = (type) => { const i = el('input'); i.type = type || 'text'; return i; };
    const f = {};
    f.name = field(form, 'name', input());
    const transport = el('select');
    transport.append(new Option('http', 'http'), new Option('stdio', 'stdio'));
    f.transport = field(form, 'transport', transport);
    f.url = field(form, 'url', input());
    f.headers = field(form, 'headers', el('textarea'));
    f.headersHint = el('span', 'settings-hint');
    f.headers.row.appendChild(f.headersHint);
    f.command = field(form, 'command', input());
    f.args = field(form, 'args', input());
    f.env = field(form, 'env', el('textarea'));
    f.include = field(form, 'include', input());
    f.exclude = field(form, 'exclude', input());
    const access = el('select');
    access.append(new Option('', 'global'), new Option('', 'projects'));
    f.access = field(form, 'access', access);
    f.accessHint = el('span', 'settings-hint');
    f.checklist = el('div', 'mcp-projects');
    f.count = el('span', 'mcp-count');
    f.access.row.append(f.accessHint, f.checklist, f.count);
    f.enabled = field(form, 'enabled', input('checkbox'));
    const save = el('button', 'mcp-save');
    save.type = 'button';
    const cancel = el('button', 'mcp-cancel');
    cancel.type = 'button';
    const status = el('span', 'mcp-status');
    status.setAttribute('role', 'status');
    form.append(save, cancel);
    Object.assign(f, { box, summary, save, cancel, status });
    transport.addEventListener('change', showTransport);
    access.addEventListener('change', drawChecklist);
    box.addEventListener('toggle', () => { if (box.open && !f.name.input.value.trim()) resetForm(); });
    cancel.addEventListener('click', () => { box.open = false; });
    save.addEventListener('click', saveServer);
    return f;
  }

  function formTexts() {
    const f = st.ui.form;
    f.summary.textContent = t('add');
    for (const k of ['name', 'transport', 'url', 'headers', 'command', 'args', 'env', 'include', 'exclude', 'access', 'enabled'])
      f[k].cap.textContent = t(k);
    f.headersHint.textContent = t('headersHint');
    f.access.input.options[0].textContent = t('accessGlobal');
    f.access.input.options[1].textContent = t('accessProjects');
    f.save.textContent = t('save');
    f.cancel.textContent = t('cancel');
  }

  function showTransport() {
    const f = st.ui.form;
    const stdio = f.transport.input.value === 'stdio';
    for (const k of ['url', 'headers']) f[k].row.hidden = stdio;
    for (const k of ['command', 'args', 'env']) f[k].row.hidden = !stdio;
  }

  function resetForm() {
    fillFields({ enabled: true, transport: 'http' }, false);
  }

  function fillForm(s) {
    fillFields(s, true);
    st.ui.form.box.open = true;
  }

  function fillFields(s, editing) {
    const f = st.ui.form;
    st.editing = editing;
    f.name.input.value = s.name || '';
    f.name.input.readOnly = editing;
    f.transport.input.value = s.transport === 'stdio' ? 'stdio' : 'http';
    f.url.input.value = s.url || '';
    f.headers.input.value = Object.entries(obj(s.headers)).map(([k, v]) => k + ': ' + v).join('\n');
    f.command.input.value = s.command || '';
    f.args.input.value = arr(s.args).join(' ');
    f.env.input.value = Object.entries(obj(s.env)).map(([k, v]) => k + '=' + v).join('\n');
    f.include.input.value = arr(s.tools_include).join(', ');
    f.exclude.input.value = arr(s.tools_exclude).join(', ');
    f.access.input.value = restricted(s) ? 'projects' : 'global';
    f.enabled.input.checked = s.enabled !== false;
    f.status.textContent = '';
    st.selected = new Set(arr(s.project_ids));
    showTransport();
    loadProjects();
  }

  async function loadProjects() {
    const gen = ++st.gen;
    drawChecklist();
    try {
      const r = await request('GET', 'projects');
      if (gen !== st.gen) return; // a newer fill draws its own answer
      st.projects = arr(r.projects);
      drawChecklist();
      drawRows();
    } catch (e) {
      if (gen === st.gen) st.ui.form.count.textContent = t('projectsFailed');
    }
  }

  function drawChecklist() {
    const f = st.ui.form;
    const only = f.access.input.value === 'projects';
    f.accessHint.textContent = only ? t('projectsHint') : t('globalHint');
    f.checklist.hidden = !only;
    f.count.hidden = !only;
    f.checklist.textContent = '';
    const known = arr(st.projects).map(obj);
    if (!known.length && !st.selected.size) f.checklist.appendChild(el('p', 'mcp-no-projects', t('noProjects')));
    const entries = known.map((p) => [p.id, p.name || p.id]);
    for (const id of st.selected) if (!known.some((p) => p.id === id)) entries.push([id, t('deleted') + ': ' + id]);
    for (const [id, label] of entries) {
      const row = el('label', 'mcp-project');
      const box = el('input');
      box.type = 'checkbox';
      box.value = id;
      box.checked = st.selected.has(id);
      box.addEventListener('change', () => {
        if (box.checked) st.selected.add(id);
        else st.selected.delete(id);
        countLine();
      });
      row.append(box, document.createTextNode(' ' + label));
      f.checklist.appendChild(row);
    }
    countLine();
  }
  function countLine() {
    const n = st.selected.size;
    st.ui.form.count.textContent = n ? t('selected', { n }) : t('noneSelected');
  }

  function formBody() {
    const f = st.ui.form;
    const projects = f.access.input.value === 'projects';
    const argText = f.args.input.value.trim();
    return {
      name: f.name.input.value.trim(),
      transport: f.transport.input.value,
      url: f.url.input.value.trim(),
      headers: parseHeaders(f.headers.input.value),
      command: f.command.input.value.trim(),
      args: argText ? argText.split(/\s+/) : [],
      env: parsePairs(f.env.input.value, '='),
      tools_include: splitList(f.include.input.value),
      tools_exclude: splitList(f.exclude.input.value),
      enabled: f.enabled.input.checked,
      timeout_seconds: 60,
      access: projects ? 'projects' : 'global',
      project_ids: projects ? [...st.selected] : [],
    };
  }

  async function saveServer() {
    const f = st.ui.form;
    const body = formBody();
    f.status.textContent = t('connecting');
    f.save.disabled = true;
    try {
      const r = await request('POST', 'mcp', body);
      if (Array.isArray(r.servers)) draw(r.servers);
      const s = obj(r.server);
      if (s.healthy === true || s.enabled === false) {
        f.status.textContent = s.enabled === false ? t('savedOff', { n: body.name })
          : '✓ ' + t('savedOK', { n: body.name, c: Number(s.tool_count) || 0 });
        f.box.open = false;
        f.name.input.value = '';
      } else {
        f.status.textContent = '⚠ ' + t('notYet', { n: body.name, e: s.last_error || t('connecting') });
      }
    } catch (e) {
      f.status.textContent = '✗ ' + e.message;
    } finally {
      f.save.disabled = false;
    }
  }

  // ---- mounting ----

  function render() {
    if (!st.ui) return;
    st.ui.reload.textContent = t('reload');
    st.ui.reload.title = t('reloadTip');
    formTexts();
    drawRows();
  }

  // panel: the element of the MCP tab; opts.lang tells the page language.
  function attach(panel, opts) {
    st.panel = panel;
    st.lang = (opts && opts.lang) || st.lang;
    const card = el('div', 'mcp-card');
    const rows = el('div', 'mcp-rows');
    const reloadBtn = el('button', 'mcp-reload');
    reloadBtn.type = 'button';
    reloadBtn.addEventListener('click', reload);
    const note = el('p', 'mcp-notice');
    note.setAttribute('role', 'status');
    card.append(rows, reloadBtn, note);
    panel.appendChild(card);
    st.ui = { card, rows, reload: reloadBtn, notice: note };
    st.ui.form = buildForm();
    // The status stays in sight when a saved form folds.
    card.append(st.ui.form.box, st.ui.form.status);
    render();
    request('GET', 'projects').then((r) => { st.projects = arr(r.projects); drawRows(); }).catch(() => {});
  }

  window.KeltoMCP = {
    attach,
    draw,
    render,
    // Entering the tab starts the watch.
    load: startWatch,
    parseHeaders,
    parsePairs,
  };
})();
