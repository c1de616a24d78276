// The project process dialog: a project's processes with their state, the settings form with the
// Cloudflare Access token, pairing and verification, recent jobs, help for server developers and
// deletion. It asks the page (KeltoProcessHost) for the language and to open a job's conversation.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      title: 'Processes: {p}', close: 'Close', intro: 'A process lets a job server you trust hand work to this project: the agent pulls jobs over a signed and encrypted connection, runs each in a conversation of the project and reports the result back.',
      newProcess: 'New process', refresh: 'Refresh', empty: 'No processes in this project yet.',
      blocked: 'Authentication blocked', setup: 'Setup needed', enabled: 'Enabled', paused: 'Paused',
      stats: 'Executing {e} · Waiting {w} · Pending callbacks {c}', clearCallbacks: 'Clear callbacks',
      confirmClear: 'Clear {n} pending callbacks of "{p}"? The server will not receive them.',
      settings: 'Settings', connection: 'Connection', jobs: 'Recent jobs', developers: 'For developers',
      pause: 'Pause', enable: 'Enable', delete: 'Delete', back: 'Back', pullNow: 'Pull now', save: 'Save',
      unsaved: 'Discard unsaved changes?', sessionLimit: 'Simultaneous sessions (1 to 16)', apply: 'Apply',
      interval: 'Pull interval (seconds, 10 to 604800)', activeLimit: 'Active work limit per job (minutes, 1 to 1440)',
      waitLimit: 'Waiting limit per job (minutes, 1 to 10080)', deadline: 'Overall deadline per job (minutes, 0: none, up to 43200)',
      name: 'Name', pullURL: 'Pull URL', template: 'Template', jobTemplate: 'Supplied with each job',
      unavailable: '{id} (unavailable)', allowInline: 'Allow a template definition inside a job',
      verifySSL: 'Verify the server certificate', locked: 'Pause the process and wait for its jobs and callbacks to change these settings.',
      cfTitle: 'Cloudflare Access', cfSaved: 'saved', cfOptional: 'optional',
      cfNote: 'The service token is sent with pairing, pulls and callbacks. It needs HTTPS with certificate verification and is stored encrypted.',
      cfPending: 'With pending callbacks the token can still be replaced while the process is paused.',
      cfClientID: 'Client ID', cfSecret: 'Client secret', cfKeep: 'Leave blank to keep the saved secret', cfRemove: 'Remove the saved token',
      fingerprint: 'Pinned server fingerprint', verify: 'Verify pinned server', verified: 'The server answered with the pinned keys.',
      resetPairing: 'Reset pairing', confirmReset: 'Reset the pairing of "{p}"? The server must be set up again with a new setup code.',
      step1: 'Create a setup code here.', step2: 'Give it to the job server (it holds a one-time secret and expires).',
      step3: 'When the server has loaded it, pair: the agent pins the server\'s keys.',
      makeBundle: 'Create setup code', copy: 'Copy', copied: 'Copied', pair: 'Pair', paired: 'Paired.',
      bundleWarning: 'This setup code holds a one-time secret. Share it only with the job server, and do not keep it.',
      noRuns: 'No jobs yet.', started: 'Started {t}', pending: 'Pending callbacks {n}', discarded: 'Discarded callbacks {n}',
      openConversation: 'Open conversation', timedOut: 'Time limit reached, unfinished',
      devIntro: 'The job server answers POST requests at the pull URL. Every request and answer is a signed envelope whose body is encrypted for the other side; a server is paired once with a setup code and then pinned.',
      devJobs: 'A pull answers up to the free session slots in jobs. A job names a template and its values; the agent runs it in a new conversation of this project and posts "started" and "finished" events to the job\'s callback URL, which must be on the pull URL\'s origin.',
      devChoose: 'Template for the example', fields: 'Fields', noFields: 'No fields', exampleJob: 'Example job',
      serverOps: 'Server operations', guide: 'Protocol guide', remoteMark: ' (Plimbo)',
      opPair: 'pair: check the setup code\'s secret and answer with the server\'s keys',
      opPing: 'ping: prove the pinned keys still sign',
      opPull: 'pull: hand out jobs, at most the free session slots',
      opCallback: 'callback: acknowledge each event by its id',
      deleteTitle: 'Delete "{p}"', deleteEndpoint: 'Endpoint: {u}', deleteLive: 'Jobs are still running. They must finish before the process can be deleted; pause it so no new jobs start.',
      deleteConsent: 'Clear the {n} pending callbacks; the server will not receive them.', deleteKeep: 'The conversations of its jobs stay.',
      none: 'none',
    },
    he: {
      title: 'תהליכים: {p}', close: 'סגירה', intro: 'תהליך מאפשר לשרת משימות שאתם סומכים עליו להעביר עבודה לפרויקט: הסוכן מושך משימות בחיבור חתום ומוצפן, מריץ כל אחת בשיחה של הפרויקט ומדווח את התוצאה בחזרה.',
      newProcess: 'תהליך חדש', refresh: 'רענון', empty: 'אין עדיין תהליכים בפרויקט.',
      blocked: 'האימות נחסם', setup: 'נדרשת הגדרה', enabled: 'פעיל', paused: 'מושהה',
      stats: 'בביצוע {e} · ממתינות {w} · החזרות ממתינות {c}', clearCallbacks: 'ניקוי החזרות',
      confirmClear: 'לנקות {n} החזרות ממתינות של "{p}"? השרת לא יקבל אותן.',
      settings: 'הגדרות', connection: 'חיבור', jobs: 'משימות אחרונות', developers: 'למפתחים',
      pause: 'השהיה', enable: 'הפעלה', delete: 'מחיקה', back: 'חזרה', pullNow: 'משיכה עכשיו', save: 'שמירה',
      unsaved: 'לוותר על השינויים שלא נשמרו?', sessionLimit: 'שיחות בו-זמנית (1 עד 16)', apply: 'החלה',
      interval: 'מרווח משיכה (שניות, 10 עד 604800)', activeLimit: 'מגבלת עבודה פעילה למשימה (דקות, 1 עד 1440)',
      waitLimit: 'מגבלת המתנה למשימה (דקות, 1 עד 10080)', deadline: 'מועד אחרון כולל למשימה (דקות, 0: ללא, עד 43200)',
      name: 'שם', pullURL: 'כתובת משיכה', template: 'תבנית', jobTemplate: 'מגיעה עם כל משימה',
      unavailable: '{id} (לא זמינה)', allowInline: 'לאפשר הגדרת תבנית בתוך משימה',
      verifySSL: 'אימות תעודת השרת', locked: 'יש להשהות את התהליך ולהמתין למשימות ולהחזרות שלו כדי לשנות הגדרות אלה.',
      cfTitle: 'Cloudflare Access', cfSaved: 'שמור', cfOptional: 'רשות',
      cfNote: 'אסימון השירות נשלח עם הצימוד, המשיכות וההחזרות. הוא דורש HTTPS עם אימות תעודה ונשמר מוצפן.',
      cfPending: 'כשיש החזרות ממתינות אפשר עדיין להחליף את האסימון כשהתהליך מושהה.',
      cfClientID: 'מזהה לקוח', cfSecret: 'סוד לקוח', cfKeep: 'להשאיר ריק כדי לשמור את הסוד השמור', cfRemove: 'הסרת האסימון השמור',
      fingerprint: 'טביעת האצבע המוצמדת של השרת', verify: 'אימות השרת המוצמד', verified: 'השרת ענה במפתחות המוצמדים.',
      resetPairing: 'איפוס הצימוד', confirmReset: 'לאפס את הצימוד של "{p}"? יהיה צורך להגדיר את השרת מחדש עם קוד הגדרה חדש.',
      step1: 'יוצרים כאן קוד הגדרה.', step2: 'מעבירים אותו לשרת המשימות (הוא מכיל סוד חד-פעמי ופג תוקף).',
      step3: 'אחרי שהשרת טען אותו מצמדים: הסוכן מצמיד את מפתחות השרת.',
      makeBundle: 'יצירת קוד הגדרה', copy: 'העתקה', copied: 'הועתק', pair: 'צימוד', paired: 'צומד.',
      bundleWarning: 'קוד ההגדרה מכיל סוד חד-פעמי. יש לשתף אותו רק עם שרת המשימות ולא לשמור אותו.',
      noRuns: 'אין עדיין משימות.', started: 'התחילה {t}', pending: 'החזרות ממתינות {n}', discarded: 'החזרות שנוקו {n}',
      openConversation: 'פתיחת השיחה', timedOut: 'הגיעה למגבלת הזמן, לא הושלמה',
      devIntro: 'שרת המשימות עונה לבקשות POST בכתובת המשיכה. כל בקשה ותשובה היא מעטפה חתומה שגופה מוצפן לצד השני; שרת מצומד פעם אחת בקוד הגדרה ואז מוצמד.',
      devJobs: 'משיכה מחזירה משימות עד מספר המקומות הפנויים. משימה מציינת תבנית וערכים; הסוכן מריץ אותה בשיחה חדשה של הפרויקט ושולח אירועי "started" ו-"finished" לכתובת ההחזרה של המשימה, שחייבת להיות במקור של כתובת המשיכה.',
      devChoose: 'תבנית לדוגמה', fields: 'שדות', noFields: 'אין שדות', exampleJob: 'משימה לדוגמה',
      serverOps: 'פעולות השרת', guide: 'מדריך הפרוטוקול', remoteMark: ' (Plimbo)',
      opPair: 'pair: בדיקת הסוד של קוד ההגדרה ותשובה במפתחות השרת',
      opPing: 'ping: הוכחה שהמפתחות המוצמדים עדיין חותמים',
      opPull: 'pull: מסירת משימות, לכל היותר כמספר המקומות הפנויים',
      opCallback: 'callback: אישור כל אירוע לפי המזהה שלו',
      deleteTitle: 'מחיקת "{p}"', deleteEndpoint: 'נקודת קצה: {u}', deleteLive: 'משימות עדיין רצות. הן חייבות להסתיים לפני שאפשר למחוק את התהליך; השהו אותו כדי שלא יתחילו משימות חדשות.',
      deleteConsent: 'ניקוי {n} ההחזרות הממתינות; השרת לא יקבל אותן.', deleteKeep: 'השיחות של המשימות נשארות.',
      none: 'ללא',
    },
  };
  const API = '/ui/api/project-processes';
  const TEMPLATES_API = '/ui/api/session-templates';
  const GUIDE_API = '/ui/api/project-process-guide';
  const DEFAULTS = { interval: 60, sessions: 1, activeMinutes: 60, waitMinutes: 1440, deadlineMinutes: 0 };

  const host = () => window.KeltoProcessHost || {};
  const lang = () => (typeof host().lang === 'function' && host().lang() === 'he' ? 'he' : 'en');
  const t = (k, vars) => {
    let s = TEXTS[lang()][k] || TEXTS.en[k] || k;
    if (vars) for (const [name, v] of Object.entries(vars)) s = s.split('{' + name + '}').join(String(v));
    return s;
  };

  const st = {
    project: null, processes: [], listSig: '', templates: [], projects: [], view: 'list', tab: 'settings',
    current: '', draft: null, dirty: false, busy: false, runs: [], bundle: null, guide: null, consent: false,
    note: '', runsError: '', returnFocus: null,
  };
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
  const num = (v, d) => (Number.isFinite(Number(v)) ? Number(v) : d);

  async function answerOf(res) {
    const body = await res.json().catch(() => ({ error: 'HTTP ' + res.status }));
    if (!res.ok || body.error) throw Object.assign(new Error(body.error || 'HTTP ' + res.status), { status: res.status });
    return body;
  }
  async function get(query) {
    return answerOf(await fetch(API + '?' + new URLSearchParams(query), { credentials: 'same-origin', cache: 'no-store' }));
  }
  async function post(body) {
    return answerOf(await fetch(API, {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    }));
  }
  const act = (action, p, extra) => post(Object.assign({ action, id: p.id, project_id: st.project.id }, extra || {}));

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
    root = h('div', { class: 'pp-overlay', hidden: true, on: { keydown: onKey, mousedown: (e) => { if (e.target === root) requestClose(); } } });
    document.body.append(root);
  }
  function frame(title, body, footer) {
    root.textContent = '';
    root.dir = lang() === 'he' ? 'rtl' : 'ltr';
    const closeBtn = button(t('close'), requestClose, 'zk-mini pp-close', { 'aria-label': t('close') });
    const dialog = h('div', { class: 'pp-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title, 'data-view': st.view },
      h('header', { class: 'pp-head' }, h('h2', {}, title), closeBtn),
      h('div', { class: 'pp-alert', role: 'alert', hidden: true }),
      h('div', { class: 'pp-body' }, body),
      h('footer', { class: 'pp-foot' }, footer || []));
    // A redraw keeps the focus inside the dialog without moving it to the first control.
    const hadFocus = root.contains(document.activeElement);
    dialog.tabIndex = -1;
    root.append(dialog);
    root.hidden = false;
    if (hadFocus) dialog.focus();
    else (dialog.querySelector('.pp-body button, .pp-body input') || closeBtn).focus();
  }
  function showError(err) {
    const box = root && root.querySelector('.pp-alert');
    if (!box) return;
    box.textContent = err ? err.message || String(err) : '';
    box.hidden = !err;
  }
  function showNote(text) {
    const box = root && root.querySelector('.pp-note');
    if (box) box.textContent = text;
  }
  // Runs one action at a time; its error shows in the alert line.
  async function run(fn) {
    if (st.busy) return undefined;
    st.busy = true;
    showError(null);
    for (const b of root.querySelectorAll('button')) b.dataset.ppWas = b.disabled ? '1' : '';
    for (const b of root.querySelectorAll('button')) b.disabled = true;
    try {
      return await fn();
    } catch (err) {
      showError(err);
      return undefined;
    } finally {
      st.busy = false;
      // Buttons drawn meanwhile keep their own state.
      for (const b of root.querySelectorAll('button')) {
        if (b.dataset.ppWas === undefined) continue;
        b.disabled = b.dataset.ppWas === '1';
        delete b.dataset.ppWas;
      }
    }
  }
  function focusables() {
    return Array.from(root.querySelectorAll('button, input, select, textarea, summary, [tabindex]'))
      .filter((n) => !n.disabled && n.offsetParent !== null && n.getAttribute('tabindex') !== '-1');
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
    if (!st.dirty || window.confirm(t('unsaved'))) {
      st.dirty = false;
      return true;
    }
    return false;
  }
  function requestClose() {
    if (st.busy || !leaveAllowed()) return;
    close();
  }
  function close() {
    st.dirty = false;
    st.bundle = null;
    if (root) {
      root.hidden = true;
      root.textContent = '';
    }
    if (st.returnFocus && st.returnFocus.focus) st.returnFocus.focus();
  }
  const isOpen = () => !!(root && !root.hidden);
  const processOf = (id) => st.processes.find((p) => p.id === id) || null;

  // ---- loading ----

  async function loadList() {
    const a = await get({ project_id: st.project.id });
    st.processes = Array.isArray(a.processes) ? a.processes : [];
    st.listSig = JSON.stringify(st.processes);
  }
  async function loadTemplates() {
    try {
      const res = await fetch(TEMPLATES_API, { credentials: 'same-origin', cache: 'no-store' });
      const a = await res.json();
      st.templates = Array.isArray(a.templates) ? a.templates : [];
      st.projects = Array.isArray(a.projects) ? a.projects : [];
    } catch (e) {
      st.templates = [];
    }
  }

  async function open(project) {
    const p = typeof project === 'string' ? { id: project, name: project } : project || {};
    if (!p.id) return;
    mount();
    st.returnFocus = document.activeElement;
    st.project = { id: String(p.id), name: String(p.name || p.id) };
    st.dirty = false;
    st.busy = false;
    st.guide = null;
    st.view = 'list';
    frame(t('title', { p: st.project.name }), h('p', { class: 'pp-muted' }, '…'));
    try {
      await Promise.all([loadList(), loadTemplates()]);
    } catch (err) {
      showError(err);
      return;
    }
    drawList();
  }

  // ---- list ----

  function badge(p) {
    if (p.blocked) return h('span', { class: 'pp-badge pp-bad' }, t('blocked'));
    if (!p.paired) return h('span', { class: 'pp-badge' }, t('setup'));
    return h('span', { class: 'pp-badge' + (p.enabled ? ' pp-on' : '') }, p.enabled ? t('enabled') : t('paused'));
  }
  const busyOf = (p) => num(p.active, 0) > 0;
  const pendingOf = (p) => num(p.pending_callbacks, 0);

  function clearCallbacks(p) {
    return run(async () => {
      if (!window.confirm(t('confirmClear', { n: pendingOf(p), p: p.name }))) return;
      await act('discard_callbacks', p);
      await loadList();
      redraw();
    });
  }
  function toggle(p) {
    return run(async () => {
      await act(p.enabled ? 'pause' : 'enable', p);
      await loadList();
      redraw();
    });
  }

  function card(p) {
    const stats = [h('span', {}, t('stats', { e: num(p.executing, 0), w: num(p.waiting, 0), c: pendingOf(p) }))];
    if (pendingOf(p) > 0) stats.push(button(t('clearCallbacks'), () => clearCallbacks(p), 'zk-mini pp-clear', { disabled: busyOf(p) }));
    return h('article', { class: 'pp-card', 'data-id': p.id },
      h('div', { class: 'pp-card-head' }, h('h3', {}, p.name), badge(p)),
      h('p', { class: 'pp-stats' }, stats),
      h('p', {}, h('code', { class: 'pp-url' }, p.pull_url)),
      p.last_error ? h('p', { class: 'pp-error' }, p.last_error) : null,
      h('div', { class: 'pp-actions' },
        button(t('settings'), () => showDetail(p.id, 'settings')),
        p.enabled ? button(t('pause'), () => toggle(p)) : button(t('enable'), () => toggle(p), 'zk-mini', { disabled: !p.paired || p.blocked }),
        button(t('delete'), () => showDelete(p.id), 'zk-mini pp-danger')));
  }

  function drawList() {
    st.view = 'list';
    st.current = '';
    st.draft = null;
    const body = [h('p', { class: 'pp-muted' }, t('intro'))];
    body.push(h('div', { class: 'pp-actions' },
      button(t('newProcess'), () => showDetail('', 'settings'), 'zk-mini pp-primary'),
      button(t('refresh'), () => run(async () => { await loadList(); drawList(); }))));
    if (!st.processes.length) body.push(h('p', { class: 'pp-empty' }, t('empty')));
    for (const p of st.processes) body.push(card(p));
    frame(t('title', { p: st.project.name }), body);
  }

  function redraw() {
    if (st.view === 'list') drawList();
    else if (st.view === 'detail') drawDetail();
    else if (st.view === 'delete') drawDelete();
  }

  // ---- detail ----

  function draftOf(p) {
    if (p) return Object.assign({}, p);
    return {
      id: '', project_id: st.project.id, name: '', pull_url: '', interval_seconds: DEFAULTS.interval, verify_ssl: true,
      max_sessions: DEFAULTS.sessions, timeout_seconds: DEFAULTS.activeMinutes * 60, wait_timeout_seconds: DEFAULTS.waitMinutes * 60,
      total_timeout_seconds: DEFAULTS.deadlineMinutes * 60, template_id: '', allow_inline: false,
    };
  }

  async function showDetail(id, tab) {
    if (st.view === 'detail' && !leaveAllowed()) return;
    st.view = 'detail';
    st.current = id;
    st.tab = id ? tab : 'settings';
    st.draft = draftOf(processOf(id));
    st.dirty = false;
    st.bundle = null;
    st.consent = false;
    if (st.tab === 'jobs') await loadRuns();
    drawDetail();
  }
  async function loadRuns() {
    st.runsError = '';
    try {
      const a = await get({ project_id: st.project.id, id: st.current });
      st.runs = Array.isArray(a.runs) ? a.runs : [];
    } catch (err) {
      st.runs = [];
      st.runsError = err.message || String(err);
    }
  }
  async function switchTab(tab) {
    if (tab === st.tab || st.busy || !leaveAllowed()) return;
    st.draft = draftOf(processOf(st.current));
    st.tab = tab;
    st.bundle = null;
    if (tab === 'jobs') await loadRuns();
    drawDetail();
  }

  function drawDetail() {
    const saved = processOf(st.current);
    if (st.current && !saved) return drawList();
    const tabs = saved ? ['settings', 'connection', 'jobs', 'developers'] : ['settings'];
    const bar = h('div', { class: 'pp-tabs', role: 'tablist' },
      tabs.map((k) => h('button', { type: 'button', role: 'tab', class: 'pp-tab', 'aria-selected': k === st.tab ? 'true' : 'false', on: { click: () => switchTab(k) } }, t(k))));
    let body;
    if (st.tab === 'connection') body = connectionTab(saved);
    else if (st.tab === 'jobs') body = jobsTab();
    else if (st.tab === 'developers') body = developersTab(saved);
    else body = settingsTab(saved);
    const back = button(t('back'), () => { if (!st.busy && leaveAllowed()) drawList(); });
    frame(saved ? saved.name : t('newProcess'), [bar, h('p', { class: 'pp-note', role: 'status' }, st.note), body], [back]);
    st.note = '';
  }

  function field(label, input, hint) {
    return h('label', { class: 'pp-field' }, h('span', {}, label), input, hint ? h('small', { class: 'pp-muted' }, hint) : null);
  }
  function numberInput(name, value, min, max) {
    return h('input', { type: 'number', name, min, max, step: 1, value: String(value) });
  }
  const minutes = (seconds) => Math.round(num(seconds, 0) / 60);

  // Templates a process of this project may use: no project, or this project by id and name.
  function usableTemplates(forDevelopers) {
    return st.templates.filter((tpl) => {
      if (!tpl || !tpl.id) return false;
      if (forDevelopers && (tpl.proposed_by || tpl.needs_review)) return false;
      if (!tpl.project_id) return true;
      if (tpl.project_id !== st.project.id) return false;
      return !tpl.project_name || tpl.project_name === st.project.name;
    });
  }
  const templateLabel = (tpl) => tpl.name + (tpl.source === 'plimbo' ? t('remoteMark') : '');

  function settingsTab(saved) {
    const d = st.draft;
    const out = [];
    if (saved) {
      const sessions = numberInput('max_sessions', num(saved.max_sessions, 1), 1, 16);
      out.push(h('form', { class: 'pp-small', on: { submit: (e) => {
        e.preventDefault();
        run(async () => {
          const a = await act('set_concurrency', saved, { max_sessions: Math.trunc(num(sessions.value, 0)) });
          await loadList();
          st.note = String(a.max_sessions);
          drawDetail();
        });
      } } }, field(t('sessionLimit'), sessions), h('button', { type: 'submit', class: 'zk-mini' }, t('apply'))));
      const interval = numberInput('interval_seconds', num(saved.interval_seconds, 60), 10, 604800);
      const active = numberInput('active_minutes', minutes(saved.timeout_seconds), 1, 1440);
      out.push(h('form', { class: 'pp-small', on: { submit: (e) => {
        e.preventDefault();
        run(async () => {
          await act('set_timing', saved, {
            interval_seconds: Math.trunc(num(interval.value, 0)), timeout_seconds: Math.round(num(active.value, 0) * 60),
          });
          await loadList();
          drawDetail();
        });
      } } }, field(t('interval'), interval), field(t('activeLimit'), active), h('button', { type: 'submit', class: 'zk-mini' }, t('apply'))));
    }

    const lockedMain = !!saved && (saved.enabled || busyOf(saved) || pendingOf(saved) > 0);
    const lockedAccess = !!saved && (saved.enabled || busyOf(saved));
    const form = h('form', { class: 'pp-form', on: {
      input: () => { st.dirty = true; },
      change: () => { st.dirty = true; },
      submit: (e) => { e.preventDefault(); save(form); },
    } });
    const main = h('fieldset', { class: 'pp-main', disabled: lockedMain });
    main.append(field(t('name'), h('input', { type: 'text', name: 'name', value: d.name || '', autocomplete: 'off' })));
    main.append(field(t('pullURL'), h('input', { type: 'url', name: 'pull_url', value: d.pull_url || '', autocomplete: 'off', placeholder: 'https://' })));
    if (!saved) {
      main.append(field(t('interval'), numberInput('interval_seconds', num(d.interval_seconds, DEFAULTS.interval), 10, 604800)));
      main.append(field(t('sessionLimit'), numberInput('max_sessions', num(d.max_sessions, DEFAULTS.sessions), 1, 16)));
      main.append(field(t('activeLimit'), numberInput('active_minutes', minutes(d.timeout_seconds), 1, 1440)));
    }
    main.append(field(t('waitLimit'), numberInput('wait_minutes', minutes(num(d.wait_timeout_seconds, 0) || 86400), 1, 10080)));
    main.append(field(t('deadline'), numberInput('deadline_minutes', minutes(d.total_timeout_seconds), 0, 43200)));

    const select = h('select', { name: 'template_id' }, h('option', { value: '' }, t('jobTemplate')));
    const listed = usableTemplates(false);
    for (const tpl of listed) select.append(h('option', { value: tpl.id }, templateLabel(tpl)));
    if (d.template_id && !listed.some((tpl) => tpl.id === d.template_id)) {
      select.append(h('option', { value: d.template_id }, t('unavailable', { id: d.template_id })));
    }
    select.value = d.template_id || '';
    main.append(field(t('template'), select));
    const inline = h('input', { type: 'checkbox', name: 'allow_inline', checked: !!d.allow_inline });
    const inlineRow = h('label', { class: 'pp-check' }, inline, ' ' + t('allowInline'));
    const syncInline = () => {
      inlineRow.hidden = !!select.value;
      if (select.value) inline.checked = false;
    };
    select.addEventListener('change', syncInline);
    syncInline();
    main.append(inlineRow);
    main.append(h('label', { class: 'pp-check' }, h('input', { type: 'checkbox', name: 'verify_ssl', checked: d.verify_ssl !== false }), ' ' + t('verifySSL')));
    if (lockedMain) main.append(h('p', { class: 'pp-muted' }, t('locked')));
    form.append(main, accessSection(saved, lockedAccess));
    form.append(h('div', { class: 'pp-actions' }, h('button', { type: 'submit', class: 'zk-mini pp-primary', disabled: lockedMain && lockedAccess }, t('save'))));
    out.push(form);

    if (saved) {
      const idle = saved.enabled && !busyOf(saved) && pendingOf(saved) === 0;
      out.push(h('div', { class: 'pp-actions' },
        saved.enabled ? button(t('pause'), () => toggle(saved)) : button(t('enable'), () => toggle(saved), 'zk-mini', { disabled: !saved.paired || saved.blocked }),
        button(t('pullNow'), () => run(async () => { await act('poll', saved); await loadList(); drawDetail(); }), 'zk-mini', { disabled: !idle })));
    }
    return out;
  }

  function accessSection(saved, locked) {
    const set = !!(saved && saved.cloudflare_secret_set);
    const id = h('input', { type: 'text', name: 'cf_client_id', maxlength: 4096, value: saved ? saved.cloudflare_client_id || '' : '', autocomplete: 'off' });
    const secret = h('input', { type: 'password', name: 'cf_client_secret', placeholder: t('cfKeep'), autocomplete: 'new-password' });
    const box = h('details', { class: 'pp-access' },
      h('summary', {}, t('cfTitle') + ' · ' + (set ? t('cfSaved') : t('cfOptional'))),
      h('fieldset', { disabled: locked },
        h('p', { class: 'pp-muted' }, t('cfNote')),
        saved && pendingOf(saved) > 0 ? h('p', { class: 'pp-muted' }, t('cfPending')) : null,
        field(t('cfClientID'), id), field(t('cfSecret'), secret)));
    const typed = () => { st.draft.cloudflare_access = { client_id: id.value, client_secret: secret.value }; };
    id.addEventListener('input', typed);
    secret.addEventListener('input', typed);
    if (set) {
      const remove = h('input', { type: 'checkbox', name: 'cf_remove' });
      remove.addEventListener('change', () => {
        id.disabled = secret.disabled = remove.checked;
        if (remove.checked) st.draft.cloudflare_access = { remove: true };
        else delete st.draft.cloudflare_access;
      });
      box.querySelector('fieldset').append(h('label', { class: 'pp-check' }, remove, ' ' + t('cfRemove')));
    }
    return box;
  }

  // The edited record as the main form holds it, the Cloudflare input included.
  function formRecord(form) {
    const saved = processOf(st.current);
    const f = form.elements;
    const value = (name) => (f[name] ? f[name].value : '');
    const rec = Object.assign({}, st.draft, {
      name: value('name'), pull_url: value('pull_url'), template_id: value('template_id'),
      allow_inline: !!(f.allow_inline && f.allow_inline.checked && !value('template_id')),
      verify_ssl: !!(f.verify_ssl && f.verify_ssl.checked),
      wait_timeout_seconds: Math.round(num(value('wait_minutes'), 0) * 60),
      total_timeout_seconds: Math.round(num(value('deadline_minutes'), 0) * 60),
    });
    if (!saved) {
      rec.interval_seconds = Math.trunc(num(value('interval_seconds'), 0));
      rec.max_sessions = Math.trunc(num(value('max_sessions'), 0));
      rec.timeout_seconds = Math.round(num(value('active_minutes'), 0) * 60);
    }
    rec.project_id = st.project.id;
    return rec;
  }
  function captureDraft() {
    const form = root && root.querySelector('form.pp-form');
    if (form && st.view === 'detail' && st.tab === 'settings') st.draft = Object.assign(formRecord(form), { example: st.draft.example });
  }

  function save(form) {
    const rec = formRecord(form);
    delete rec.example;
    return run(async () => {
      const a = await post({ action: 'save', process: rec });
      st.dirty = false;
      await loadList();
      const p = a.process || {};
      st.current = p.id || '';
      st.draft = draftOf(processOf(st.current));
      st.tab = p.paired ? 'settings' : 'connection';
      drawDetail();
    });
  }

  function connectionTab(p) {
    if (p.paired) {
      const canReset = !p.enabled && !busyOf(p) && pendingOf(p) === 0;
      return [
        h('p', {}, t('fingerprint') + ': ', h('code', { class: 'pp-fingerprint' }, p.fingerprint || '')),
        h('div', { class: 'pp-actions' },
          button(t('verify'), () => run(async () => {
            await act('verify', p);
            await loadList();
            st.note = t('verified');
            drawDetail();
          }), 'zk-mini pp-primary'),
          button(t('resetPairing'), () => run(async () => {
            if (!window.confirm(t('confirmReset', { p: p.name }))) return;
            await act('reset_pairing', p);
            await loadList();
            drawDetail();
          }), 'zk-mini pp-danger', { disabled: !canReset })),
      ];
    }
    const out = [h('ol', { class: 'pp-steps' }, h('li', {}, t('step1')), h('li', {}, t('step2')), h('li', {}, t('step3')))];
    out.push(h('div', { class: 'pp-actions' },
      button(t('makeBundle'), () => run(async () => {
        const a = await act('pairing_bundle', p);
        st.bundle = JSON.stringify(a.bundle, null, 2);
        drawDetail();
      })),
      button(t('pair'), () => run(async () => {
        await act('pair', p);
        st.bundle = null;
        await loadList();
        st.note = t('paired');
        drawDetail();
      }), 'zk-mini pp-primary')));
    if (st.bundle) {
      const text = st.bundle;
      const copyBtn = button(t('copy'), () => copy(text, copyBtn));
      out.push(h('p', { class: 'pp-warn' }, t('bundleWarning')),
        h('textarea', { class: 'pp-bundle', readonly: true, rows: 12, spellcheck: 'false', 'aria-label': t('makeBundle'), value: text }), copyBtn);
    }
    return out;
  }

  // An RFC 3339 or SQL text in UTC, shown in local time.
  function localTime(text) {
    if (!text) return '';
    let s = String(text);
    if (/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(s)) s = s.replace(' ', 'T') + (/[zZ]|[+-]\d\d:?\d\d$/.test(s) ? '' : 'Z');
    const d = new Date(s);
    return Number.isNaN(d.getTime()) ? String(text) : d.toLocaleString(lang() === 'he' ? 'he-IL' : undefined);
  }

  function jobsTab() {
    if (st.runsError) return [h('p', { class: 'pp-error' }, st.runsError)];
    if (!st.runs.length) return [h('p', { class: 'pp-empty' }, t('noRuns'))];
    return st.runs.map((r) => h('article', { class: 'pp-run', 'data-job': r.job_id },
      h('div', { class: 'pp-card-head' }, h('code', {}, r.job_id), h('span', { class: 'pp-badge' + (r.state === 'failed' ? ' pp-bad' : '') }, r.state === 'timed_out' ? t('timedOut') : r.state)),
      h('p', { class: 'pp-muted' }, [t('started', { t: localTime(r.created_at) }), t('pending', { n: num(r.pending_callbacks, 0) }), t('discarded', { n: num(r.discarded_callbacks, 0) })].join(' · ')),
      r.error ? h('p', { class: 'pp-error' }, r.error) : null,
      r.session_key ? button(t('openConversation'), () => {
        if (!leaveAllowed()) return;
        close();
        if (typeof host().openSession === 'function') host().openSession(r.session_key);
      }) : null));
  }

  function exampleJob(p, tpl) {
    const values = {};
    for (const f of (tpl && tpl.fields) || []) values[f.key] = f.default === undefined || f.default === null ? '' : String(f.default);
    let origin = 'https://jobs.example';
    try { origin = new URL(p.pull_url).origin; } catch (e) { /* the placeholder stays */ }
    const job = { id: 'job-1' };
    if (!p.template_id && tpl) job.template_id = tpl.id;
    job.values = values;
    job.callback_url = origin + '/callbacks/job-1';
    return JSON.stringify(job, null, 2);
  }

  function developersTab(p) {
    const out = [h('p', {}, t('devIntro')), h('p', {}, t('devJobs'))];
    const choices = usableTemplates(true);
    let tpl = p.template_id ? st.templates.find((x) => x.id === p.template_id) : null;
    if (!p.template_id) {
      if (!st.draft.example || !choices.some((x) => x.id === st.draft.example)) st.draft.example = choices.length ? choices[0].id : '';
      tpl = choices.find((x) => x.id === st.draft.example) || null;
      const select = h('select', { class: 'pp-example-template', on: { change: (e) => { st.draft.example = e.target.value; drawDetail(); } } },
        choices.map((x) => h('option', { value: x.id }, templateLabel(x))));
      select.value = st.draft.example;
      if (choices.length) out.push(field(t('devChoose'), select));
    }
    if (tpl) {
      if (window.KeltoTemplates && typeof window.KeltoTemplates.identity === 'function') out.push(window.KeltoTemplates.identity(tpl));
      const fields = (tpl.fields || []).map((f) => h('li', {}, h('code', {}, f.key), ' ' + (f.label || '') + (f.required ? ' *' : '')));
      out.push(h('h4', {}, t('fields')), fields.length ? h('ul', { class: 'pp-fields' }, fields) : h('p', { class: 'pp-muted' }, t('noFields')));
    }
    out.push(h('h4', {}, t('exampleJob')), h('pre', { class: 'pp-pre pp-example' }, exampleJob(p, tpl)));
    out.push(h('h4', {}, t('serverOps')), h('ul', {}, ['opPair', 'opPing', 'opPull', 'opCallback'].map((k) => h('li', {}, t(k)))));
    const guide = h('pre', { class: 'pp-pre pp-guide' }, st.guide || '…');
    const box = h('details', { class: 'pp-guide-box' }, h('summary', {}, t('guide')), guide);
    box.addEventListener('toggle', async () => {
      if (!box.open || st.guide !== null) return;
      st.guide = '';
      try {
        const res = await fetch(GUIDE_API, { credentials: 'same-origin', cache: 'no-store' });
        if (!res.ok) throw new Error('HTTP ' + res.status);
        st.guide = await res.text();
      } catch (err) {
        st.guide = null;
        showError(err);
        return;
      }
      guide.textContent = st.guide;
    });
    out.push(box);
    return out;
  }

  // ---- delete ----

  function showDelete(id, error) {
    st.view = 'delete';
    st.current = id;
    st.consent = false;
    drawDelete();
    if (error) showError(error);
  }

  function drawDelete() {
    const p = processOf(st.current);
    if (!p) return drawList();
    const live = busyOf(p);
    const pending = pendingOf(p);
    const del = button(t('delete'), () => remove(p), 'zk-mini pp-danger', { disabled: live || (pending > 0 && !st.consent) });
    const body = [h('p', {}, t('deleteEndpoint', { u: p.pull_url })), h('p', { class: 'pp-muted' }, t('deleteKeep'))];
    if (live) body.push(h('p', { class: 'pp-warn' }, t('deleteLive')), p.enabled ? button(t('pause'), () => toggle(p)) : null);
    if (pending > 0) {
      const box = h('input', { type: 'checkbox', name: 'consent', checked: st.consent });
      box.addEventListener('change', () => {
        st.consent = box.checked;
        del.disabled = live || !st.consent;
      });
      body.push(h('label', { class: 'pp-check' }, box, ' ' + t('deleteConsent', { n: pending })));
    }
    frame(t('deleteTitle', { p: p.name }), body, [button(t('back'), () => drawList()), del]);
  }

  function remove(p) {
    const consent = st.consent && pendingOf(p) > 0;
    return run(async () => {
      try {
        await act('pause', p);
        if (consent) await act('discard_callbacks', p);
        await act('delete', p);
      } catch (err) {
        await loadList().catch(() => {});
        st.busy = false;
        showDelete(p.id, err);
        return;
      }
      await loadList();
      drawList();
    });
  }

  // ---- entry ----

  function refreshLabels() {
    if (!isOpen()) return;
    captureDraft();
    redraw();
  }

  // Called by the page when the process counters move: the list is reloaded only where nothing is
  // being edited or sent, and redrawn only when it changed.
  async function refreshRuntime() {
    if (!isOpen() || st.busy || st.dirty) return;
    const shown = st.view === 'list' || (st.view === 'detail' && st.current && (st.tab === 'settings' || st.tab === 'jobs'));
    if (!shown) return;
    const before = st.listSig;
    try {
      await loadList();
    } catch (e) {
      return;
    }
    if (st.listSig === before || !isOpen() || st.busy || st.dirty) return;
    if (st.view === 'detail') {
      st.draft = draftOf(processOf(st.current));
      if (st.tab === 'jobs') await loadRuns();
    }
    redraw();
  }

  window.KeltoProcesses = { open, refreshLabels, refreshRuntime };
})();
