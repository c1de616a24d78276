// The task board the user and the agent share per conversation: the conversation's panel (counts,
// the first tasks, handing the agent its open tasks, the queue's pause), the board dialog over a
// conversation, a project, every task or the tasks left without a conversation, the task editor
// with its history, and moving a task to another conversation, also by dragging it onto the
// sidebar. The page that holds the panel passes its host to init and calls load and refresh.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      title: 'Shared tasks', open: '{n} open', needYou: '{n} need you', noOpen: 'No open tasks', add: '+ Task',
      run: 'Run agent tasks', runPaused: 'Queue agent tasks', queued: 'Queued',
      runDone: 'Tasks added to the conversation queue. If it is paused, resume it to start.',
      pause: 'Pause queue', resume: 'Resume queue', all: 'All shared tasks', you: 'You', agent: 'Agent', system: 'System',
      pending: 'Pending', in_progress: 'In progress', needs_input: 'Needs you', completed: 'Completed', cancelled: 'Cancelled',
      scope: 'Show', here: 'This conversation', everything: 'All tasks', unassigned: 'Without a conversation',
      state: 'State', stOpen: 'Open', stClosed: 'Completed / cancelled', stAll: 'All statuses',
      more: 'Load more', first: 'Back to first page', empty: 'No tasks here.', close: 'Close',
      newTask: 'New shared task', task: 'Shared task #{n}', fTitle: 'Title', fTitles: 'Titles, one per line',
      multi: 'One task per line', fDescription: 'Instructions', fAssignee: 'Assignee', fStatus: 'Status',
      fProgress: 'Progress', fResult: 'Result', fNote: 'Update note',
      noStart: 'Creating or assigning tasks does not start the agent. Use "Run agent tasks" when it should work on them.',
      create: 'Create', save: 'Save', cancel: 'Cancel', reload: 'Reload latest version',
      protected: 'Template task details are protected.',
      needResult: 'Describe the verified result before completing the task.', needTitle: 'Write a title first.',
      history: 'History', move: 'Move…', openConversation: 'Open conversation', conversation: 'Conversation: {c}',
      moveTitle: 'Move task #{n}', project: 'Project', noProject: 'No project', destination: 'Conversation',
      noSessions: 'No active conversations in this project',
      warning: 'Moving changes the task assignment. It does not stop an action already running in the previous conversation.',
      moveButton: 'Move', moved: 'Task #{n} moved to {c}.', updated: 'Updated {t}', loading: 'Loading…',
      failed: 'Shared tasks are not available right now',
      ev_created: 'created', ev_update: 'updated', ev_move: 'moved', ev_queued: 'queued for the agent',
      ev_unassigned: 'left without a conversation',
    },
    he: {
      title: 'משימות משותפות', open: '{n} פתוחות', needYou: '{n} מחכות לך', noOpen: 'אין משימות פתוחות', add: '+ משימה',
      run: 'הרצת משימות הסוכן', runPaused: 'הוספת משימות הסוכן לתור', queued: 'בתור',
      runDone: 'המשימות נוספו לתור השיחה. אם התור מושהה, יש להמשיך אותו כדי להתחיל.',
      pause: 'השהיית התור', resume: 'המשך התור', all: 'כל המשימות המשותפות', you: 'את/ה', agent: 'הסוכן', system: 'המערכת',
      pending: 'ממתינה', in_progress: 'בעבודה', needs_input: 'מחכה לך', completed: 'הושלמה', cancelled: 'בוטלה',
      scope: 'תצוגה', here: 'השיחה הזאת', everything: 'כל המשימות', unassigned: 'ללא שיחה',
      state: 'מצב', stOpen: 'פתוחות', stClosed: 'הושלמו / בוטלו', stAll: 'כל המצבים',
      more: 'טעינת עוד', first: 'חזרה לעמוד הראשון', empty: 'אין כאן משימות.', close: 'סגירה',
      newTask: 'משימה משותפת חדשה', task: 'משימה משותפת #{n}', fTitle: 'כותרת', fTitles: 'כותרות, אחת בכל שורה',
      multi: 'משימה אחת בכל שורה', fDescription: 'הנחיות', fAssignee: 'אחראי', fStatus: 'מצב',
      fProgress: 'התקדמות', fResult: 'תוצאה', fNote: 'הערת עדכון',
      noStart: 'יצירת משימות או הקצאתן אינה מפעילה את הסוכן. יש ללחוץ על "הרצת משימות הסוכן" כשהוא צריך לעבוד עליהן.',
      create: 'יצירה', save: 'שמירה', cancel: 'ביטול', reload: 'טעינת הגרסה העדכנית',
      protected: 'פרטי משימת התבנית מוגנים.',
      needResult: 'יש לתאר את התוצאה שאומתה לפני השלמת המשימה.', needTitle: 'יש לכתוב כותרת קודם.',
      history: 'היסטוריה', move: 'העברה…', openConversation: 'פתיחת השיחה', conversation: 'שיחה: {c}',
      moveTitle: 'העברת משימה #{n}', project: 'פרויקט', noProject: 'ללא פרויקט', destination: 'שיחה',
      noSessions: 'אין שיחות פעילות בפרויקט הזה',
      warning: 'העברה משנה את הקצאת המשימה. היא אינה עוצרת פעולה שכבר רצה בשיחה הקודמת.',
      moveButton: 'העברה', moved: 'משימה #{n} הועברה אל {c}.', updated: 'עודכנה {t}', loading: 'טוען…',
      failed: 'המשימות המשותפות אינן זמינות כרגע',
      ev_created: 'יצר/ה', ev_update: 'עדכן/ה', ev_move: 'העביר/ה', ev_queued: 'הוסיף/ה לתור הסוכן',
      ev_unassigned: 'נותקה מהשיחה',
    },
  };
  const API = '/ui/api/shared-tasks';
  const PANEL_ROWS = 8;
  const REFRESH_MS = 2000;
  const LIMITS = { title: 800, titles: 24000, description: 16000, progress: 8000, result: 16000, note: 8000 };
  const STATUSES = ['pending', 'in_progress', 'needs_input', 'completed', 'cancelled'];
  const MARKS = { pending: '○', in_progress: '◐', needs_input: '!', completed: '✓', cancelled: '✕' };
  const DRAG_TYPE = 'application/x-kelto-shared-task';

  let host = {};
  let onChange = null;
  const call = (name, ...args) => (typeof host[name] === 'function' ? host[name](...args) : undefined);
  function lang() {
    const l = call('lang') || document.documentElement.lang;
    return l === 'he' ? 'he' : 'en';
  }
  const dir = () => (lang() === 'he' ? 'rtl' : 'ltr');
  function t(key, vars) {
    let s = TEXTS[lang()][key] || TEXTS.en[key] || key;
    if (vars) for (const [k, v] of Object.entries(vars)) s = s.split('{' + k + '}').join(String(v));
    return s;
  }
  const list = (v) => (Array.isArray(v) ? v : []);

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
  const button = (label, onClick, cls, extra) =>
    h('button', Object.assign({ type: 'button', class: cls || 'kst-button', on: { click: onClick } }, extra || {}), label);

  // Unix seconds of the board, or the stored text of a conversation's activity (SQLite's UTC form).
  function when(v) {
    let d = null;
    if (typeof v === 'number' && v > 0) d = new Date(v * 1000);
    else if (typeof v === 'string' && v) d = new Date(/^\d{4}-\d\d-\d\d \d\d:\d\d(:\d\d)?$/.test(v) ? v.replace(' ', 'T') + 'Z' : v);
    if (!d || Number.isNaN(d.getTime())) return '';
    return d.toLocaleString(lang() === 'he' ? 'he-IL' : 'en-GB', { dateStyle: 'medium', timeStyle: 'short' });
  }

  async function answerOf(res) {
    const body = await res.json().catch(() => ({}));
    if (!res.ok) throw Object.assign(new Error(body.error || t('failed')), { status: res.status });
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
  function notice(text, isError) {
    if (typeof host.notice === 'function') host.notice(text, isError);
    else showPanelNote(text, isError);
  }

  const openOf = (counts) => (counts ? (counts.pending || 0) + (counts.in_progress || 0) + (counts.needs_input || 0) : 0);
  const statusText = (task) => (task.queued ? t('queued') : t(task.status));
  const assigneeText = (a) => (a === 'user' ? t('you') : t('agent'));

  // One task as a row of the panel or the board; `where` shows its conversation.
  function taskRow(task, where) {
    const detail = task.status === 'needs_input' ? task.last_note : task.progress;
    const main = h('button', { type: 'button', class: 'kst-open', on: { click: () => openEditor(task) } },
      h('span', { class: 'kst-mark', title: t(task.status), 'aria-hidden': 'true' }, MARKS[task.status] || '○'),
      h('span', { class: 'kst-title', dir: 'auto' }, task.title),
      h('span', { class: 'kst-id' }, '#' + task.id),
      h('span', { class: 'kst-who' }, assigneeText(task.assignee)),
      h('span', { class: 'kst-status' }, statusText(task)));
    const li = h('li', { class: 'kst-task kst-' + task.status, 'data-id': task.id }, main,
      detail ? h('div', { class: 'kst-detail', dir: 'auto' }, detail) : null,
      where ? h('div', { class: 'kst-where', dir: 'auto' },
        task.session_key ? t('conversation', { c: task.session_key }) : t('unassigned'), ' · ', t('updated', { t: when(task.updated_at) })) : null);
    if (!task.restricted) {
      li.draggable = true;
      li.addEventListener('dragstart', (ev) => startDrag(ev, task));
      li.addEventListener('dragend', endDrag);
    }
    return li;
  }

  // ---- the panel ----

  const panel = h('section', { class: 'kst-panel', 'aria-label': TEXTS.en.title });
  const st = { session: '', gen: 0, seq: 0, shown: 0, data: null, sig: '', busy: false, note: '', noteError: false };

  function reset(key) {
    st.session = key || '';
    st.gen++;
    st.data = null;
    st.sig = '';
    st.note = '';
    renderPanel();
    if (typeof onChange === 'function') onChange();
  }

  async function load(key) {
    key = String(key || '');
    if (key !== st.session) reset(key);
    if (!st.session) return;
    const gen = st.gen;
    const seq = ++st.seq;
    let text = '';
    let ok = false;
    try {
      const res = await fetch(API + '?session_key=' + encodeURIComponent(st.session), { credentials: 'same-origin', cache: 'no-store' });
      text = await res.text();
      ok = res.ok;
    } catch (e) {
      text = '';
    }
    // An answer for another conversation, or older than one already shown, is dropped.
    if (gen !== st.gen || seq < st.shown) return;
    st.shown = seq;
    if (!ok) {
      let error = t('failed');
      try { error = JSON.parse(text).error || error; } catch (e) { /* keep the general text */ }
      showPanelNote(error, true);
      return;
    }
    const sig = lang() + text;
    if (sig === st.sig) return;
    st.sig = sig;
    st.data = JSON.parse(text);
    renderPanel();
    if (typeof onChange === 'function') onChange();
  }

  function showPanelNote(text, isError) {
    st.note = text || '';
    st.noteError = !!isError;
    const line = panel.querySelector('.kst-note');
    if (line) {
      line.textContent = st.note;
      line.classList.toggle('kst-error', st.noteError);
      line.hidden = !st.note;
    }
  }

  function renderPanel() {
    panel.textContent = '';
    panel.dir = dir();
    panel.setAttribute('aria-label', t('title'));
    const d = st.data;
    if (!st.session) return;
    const counts = (d && d.counts) || {};
    const open = openOf(counts);
    const head = h('div', { class: 'kst-head' },
      h('h3', { class: 'kst-heading' }, t('title')),
      h('span', { class: 'kst-counts' }, open ? t('open', { n: open }) : t('noOpen')),
      counts.needs_input ? h('span', { class: 'kst-needs' }, t('needYou', { n: counts.needs_input })) : null);
    const rows = h('ul', { class: 'kst-list' }, list(d && d.tasks).slice(0, PANEL_ROWS).map((task) => taskRow(task, false)));
    const paused = !!(d && d.queue_paused);
    const actions = h('div', { class: 'kst-actions' },
      button(t('add'), () => openNew(), 'kst-button kst-add', { disabled: st.busy }),
      counts.agent_open ? button(paused ? t('runPaused') : t('run'), runAgent, 'kst-button kst-run', { disabled: st.busy }) : null,
      open || (d && d.queued_messages) || paused
        ? button(paused ? t('resume') : t('pause'), toggleQueue, 'kst-button kst-queue', { disabled: st.busy }) : null,
      h('a', { class: 'kst-all', href: '#', on: { click: (e) => { e.preventDefault(); openBoard(); } } }, t('all')));
    const note = h('div', { class: 'kst-note' + (st.noteError ? ' kst-error' : ''), role: 'status', hidden: !st.note }, st.note);
    panel.append(head, rows, actions, note);
  }

  async function runAgent() {
    const key = st.session;
    st.busy = true;
    renderPanel();
    try {
      await post({ action: 'run', session_key: key });
      notice(t('runDone'));
    } catch (e) {
      notice(e.message, true);
    } finally {
      st.busy = false;
      renderPanel();
    }
    refresh();
  }

  // The conversation's queue is paused and resumed through the page's own queue controls.
  async function toggleQueue() {
    const key = st.session;
    const action = st.data && st.data.queue_paused ? 'resume' : 'pause';
    st.busy = true;
    renderPanel();
    try {
      if (typeof host.queue === 'function') {
        await host.queue(key, action);
      } else {
        const res = await fetch('/ui/api/message-queue', {
          method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ session_key: key, action, id: '' }),
        });
        await answerOf(res);
      }
    } catch (e) {
      notice(e.message, true);
    } finally {
      st.busy = false;
      renderPanel();
    }
    refresh();
  }

  function refresh() {
    const waits = [];
    if (st.session) waits.push(load(st.session));
    if (board) waits.push(loadBoard());
    return Promise.all(waits).then(() => undefined);
  }

  // ---- dialogs ----

  const stack = []; // open dialogs, the topmost last

  function dialog(cls, title) {
    const back = h('div', { class: 'kst-backdrop ' + cls, dir: dir() });
    const error = h('div', { class: 'kst-error', role: 'alert' });
    const body = h('div', { class: 'kst-body' });
    const foot = h('div', { class: 'kst-foot' });
    const box = h('div', { class: 'kst-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title, tabindex: '-1' },
      h('div', { class: 'kst-dialog-head' }, h('h2', {}, title), button(t('close'), () => d.close(), 'kst-button kst-close')),
      body, error, foot);
    back.append(box);
    back.addEventListener('mousedown', (e) => { if (e.target === back) d.close(); });
    back.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && stack[stack.length - 1] === d) {
        e.stopPropagation();
        d.close();
      }
    });
    const returnFocus = document.activeElement;
    const d = {
      back, box, body, foot, error, onClose: null, open: true,
      close() {
        if (!d.open) return;
        d.open = false;
        back.remove();
        stack.splice(stack.indexOf(d), 1);
        if (d.onClose) d.onClose();
        if (returnFocus && returnFocus.isConnected) returnFocus.focus();
      },
    };
    stack.push(d);
    document.body.append(back);
    box.focus();
    return d;
  }
  const say = (d, text) => { d.error.textContent = text || ''; };

  function labelled(text, control, cls) {
    return h('label', { class: 'kst-field' + (cls ? ' ' + cls : '') }, h('span', {}, text), control);
  }
  function select(options, value) {
    const s = h('select', {}, options.map(([v, l]) => h('option', { value: v }, l)));
    s.value = value;
    return s;
  }
  const statusSelect = (value) => select(STATUSES.map((s) => [s, t(s)]), value);
  const assigneeSelect = (value) => select([['agent', t('agent')], ['user', t('you')]], value);

  // ---- the board dialog ----

  let board = null;

  function scopeQuery(scope) {
    if (scope === 'all') return { all: '1' };
    if (scope === 'unassigned') return { unassigned: '1' };
    if (scope.startsWith('project:')) return { project_id: scope.slice(8) };
    return { session_key: st.session };
  }

  function openBoard() {
    if (board) return;
    const d = dialog('kst-board-dialog', t('title'));
    board = { d, scope: st.session ? 'session' : 'all', state: 'open', pages: 1, tasks: [], next: 0, counts: {},
      sig: '', gen: 0, projects: [], timer: 0 };
    const scope = select([], '');
    const state = select([['open', t('stOpen')], ['closed', t('stClosed')], ['all', t('stAll')]], 'open');
    const fillScopes = () => {
      scope.textContent = '';
      const entries = [['session', t('here')], ['all', t('everything')], ['unassigned', t('unassigned')]]
        .concat(board.projects.map((p) => ['project:' + p.id, p.name || p.id]));
      for (const [v, l] of entries) scope.append(h('option', { value: v, disabled: v === 'session' && !st.session }, l));
      scope.value = board.scope;
    };
    fillScopes();
    const restart = () => {
      board.pages = 1;
      board.gen++;
      loadBoard();
    };
    scope.addEventListener('change', () => { board.scope = scope.value; restart(); });
    state.addEventListener('change', () => { board.state = state.value; restart(); });
    const countsLine = h('div', { class: 'kst-counts' });
    const rows = h('ul', { class: 'kst-list kst-board-list' });
    const pager = h('div', { class: 'kst-pager' });
    Object.assign(board, { countsLine, rows, pager });
    d.body.append(h('div', { class: 'kst-filters' }, labelled(t('scope'), scope), labelled(t('state'), state),
      button(t('add'), () => openNew(), 'kst-button kst-add', { disabled: !st.session })), countsLine, rows, pager);
    d.onClose = () => {
      clearInterval(board.timer);
      board = null;
    };
    get({ targets: '1', project_id: '' }).then((j) => {
      if (!board || board.d !== d) return;
      board.projects = list(j.projects);
      fillScopes();
    }).catch(() => {});
    board.timer = setInterval(() => { if (!document.hidden) loadBoard(); }, REFRESH_MS);
    loadBoard();
  }

  // Reads the pages shown so far, each with the cursor the page before it answered.
  async function loadBoard() {
    const b = board;
    if (!b) return;
    const gen = b.gen;
    const pages = b.pages;
    const base = Object.assign(scopeQuery(b.scope), { state: b.state });
    let tasks = [];
    let counts = {};
    let next = 0;
    try {
      for (let i = 0; i < pages; i++) {
        const j = await get(Object.assign({}, base, i ? { before: String(next) } : {}));
        if (i === 0) counts = j.counts || {};
        tasks = tasks.concat(list(j.tasks));
        next = Number(j.next) || 0;
        if (!next) break;
      }
    } catch (e) {
      if (board === b && gen === b.gen) say(b.d, e.message);
      return;
    }
    if (board !== b || gen !== b.gen || pages !== b.pages) return;
    say(b.d, '');
    b.tasks = tasks;
    b.next = next;
    b.counts = counts;
    drawBoard();
  }

  async function loadMore() {
    const b = board;
    if (!b || !b.next) return;
    const gen = b.gen;
    try {
      const j = await get(Object.assign(scopeQuery(b.scope), { state: b.state, before: String(b.next) }));
      if (board !== b || gen !== b.gen) return;
      b.pages++;
      b.tasks = b.tasks.concat(list(j.tasks));
      b.next = Number(j.next) || 0;
      drawBoard();
    } catch (e) {
      if (board === b) say(b.d, e.message);
    }
  }

  function drawBoard() {
    const b = board;
    const sig = JSON.stringify([lang(), b.tasks, b.next, b.counts, b.pages]);
    if (sig === b.sig) return;
    b.sig = sig;
    const c = b.counts;
    const parts = [t('open', { n: openOf(c) })];
    if (c.needs_input) parts.push(t('needYou', { n: c.needs_input }));
    if (c.completed) parts.push(t('completed') + ' ' + c.completed);
    if (c.cancelled) parts.push(t('cancelled') + ' ' + c.cancelled);
    b.countsLine.textContent = parts.join(' · ');
    b.rows.textContent = '';
    const where = b.scope !== 'session';
    for (const task of b.tasks) b.rows.append(taskRow(task, where));
    if (!b.tasks.length) b.rows.append(h('li', { class: 'kst-empty' }, t('empty')));
    b.pager.textContent = '';
    if (b.next) b.pager.append(button(t('more'), loadMore, 'kst-button kst-more'));
    if (b.pages > 1) b.pager.append(button(t('first'), () => { b.pages = 1; b.gen++; loadBoard(); }, 'kst-button kst-first'));
  }

  // ---- the editor ----

  function openNew() {
    const key = st.session;
    if (!key) return;
    const d = dialog('kst-editor kst-new', t('newTask'));
    const single = h('input', { type: 'text', maxlength: LIMITS.title, dir: 'auto' });
    const many = h('textarea', { maxlength: LIMITS.titles, rows: '6', dir: 'auto' });
    const titleField = labelled(t('fTitle'), single);
    const manyField = labelled(t('fTitles'), many);
    manyField.hidden = true;
    const multi = h('input', { type: 'checkbox' });
    multi.addEventListener('change', () => {
      if (multi.checked && single.value && !many.value) many.value = single.value;
      if (!multi.checked && !single.value) single.value = many.value.split('\n').find((l) => l.trim()) || '';
      titleField.hidden = multi.checked;
      manyField.hidden = !multi.checked;
      (multi.checked ? many : single).focus();
    });
    const description = h('textarea', { maxlength: LIMITS.description, rows: '5', dir: 'auto' });
    const assignee = assigneeSelect('agent');
    const form = h('form', { class: 'kst-form' }, titleField, manyField,
      h('label', { class: 'kst-check' }, multi, t('multi')),
      labelled(t('fDescription'), description), labelled(t('fAssignee'), assignee),
      h('p', { class: 'kst-hint' }, t('noStart')));
    const create = button(t('create'), () => form.requestSubmit(), 'kst-button kst-primary');
    d.body.append(form);
    d.foot.append(create, button(t('cancel'), () => d.close()));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const body = { action: 'create', session_key: key, description: description.value, assignee: assignee.value };
      if (multi.checked) {
        body.titles = many.value.split('\n').map((l) => l.trim()).filter(Boolean);
        if (!body.titles.length) return say(d, t('needTitle'));
      } else {
        body.title = single.value.trim();
        if (!body.title) return say(d, t('needTitle'));
      }
      create.disabled = true;
      try {
        await post(body);
        d.close();
        refresh();
      } catch (err) {
        say(d, err.message);
      } finally {
        create.disabled = false;
      }
    });
    single.focus();
  }

  async function openEditor(task) {
    const d = dialog('kst-editor', t('task', { n: task.id }));
    d.body.append(h('p', { class: 'kst-hint' }, t('loading')));
    let detail;
    try {
      detail = await get({ id: String(task.id), session_key: task.session_key });
    } catch (e) {
      d.body.textContent = '';
      return say(d, e.message);
    }
    if (d.open) fillEditor(d, detail, '');
  }

  function fillEditor(d, detail, keptNote) {
    const task = detail.task;
    const locked = !!task.restricted;
    d.body.textContent = '';
    d.foot.textContent = '';
    say(d, '');
    const title = h('input', { type: 'text', maxlength: LIMITS.title, dir: 'auto', value: task.title, readonly: locked });
    const description = h('textarea', { maxlength: LIMITS.description, rows: '5', dir: 'auto', readonly: locked });
    description.value = task.description;
    const assignee = assigneeSelect(task.assignee);
    const status = statusSelect(task.status);
    const progress = h('textarea', { maxlength: LIMITS.progress, rows: '3', dir: 'auto', readonly: locked });
    progress.value = task.progress;
    const result = h('textarea', { maxlength: LIMITS.result, rows: '3', dir: 'auto', readonly: locked });
    result.value = task.result;
    const note = h('textarea', { maxlength: LIMITS.note, rows: '2', dir: 'auto' });
    note.value = keptNote;
    // The board's own rules, shown as the user chooses.
    status.addEventListener('change', () => { if (status.value === 'needs_input') assignee.value = 'user'; });
    assignee.addEventListener('change', () => { if (assignee.value === 'agent' && status.value === 'needs_input') status.value = 'pending'; });
    const history = h('ol', { class: 'kst-history' }, list(detail.events).map((e) => h('li', {},
      h('time', {}, when(e.created_at)), ' ', h('b', {}, e.actor === 'system' ? t('system') : assigneeText(e.actor)), ' ',
      t('ev_' + e.action) === 'ev_' + e.action ? e.action : t('ev_' + e.action), ' · ', t(e.status),
      e.note ? h('div', { class: 'kst-event-note', dir: 'auto' }, e.note) : null)));
    const form = h('form', { class: 'kst-form' },
      locked ? h('p', { class: 'kst-protected' }, t('protected')) : null,
      labelled(t('fTitle'), title), labelled(t('fDescription'), description),
      h('div', { class: 'kst-pair' }, labelled(t('fAssignee'), assignee), labelled(t('fStatus'), status)),
      labelled(t('fProgress'), progress), labelled(t('fResult'), result), labelled(t('fNote'), note),
      h('div', { class: 'kst-where', dir: 'auto' }, task.session_key ? t('conversation', { c: task.session_key }) : t('unassigned')),
      h('h3', {}, t('history')), history);
    const save = button(t('save'), () => form.requestSubmit(), 'kst-button kst-primary');
    const reload = button(t('reload'), async () => {
      try {
        const fresh = await get({ id: String(task.id), session_key: task.session_key });
        if (d.open) fillEditor(d, fresh, note.value);
      } catch (e) {
        say(d, e.message);
      }
    }, 'kst-button kst-reload', { hidden: true });
    d.body.append(form);
    d.foot.append(save, reload,
      locked ? null : button(t('move'), () => openMove(task, d), 'kst-button kst-move'),
      task.session_key ? button(t('openConversation'), () => {
        while (stack.length) stack[stack.length - 1].close();
        call('openSession', task.session_key);
      }, 'kst-button kst-goto') : null,
      button(t('cancel'), () => d.close()));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (!locked && !title.value.trim()) return say(d, t('needTitle'));
      if (!locked && status.value === 'completed' && !result.value.trim()) return say(d, t('needResult'));
      const body = { action: 'update', session_key: task.session_key, id: task.id, version: task.version,
        status: status.value, note: note.value, assignee: assignee.value };
      if (!locked) Object.assign(body, { title: title.value, description: description.value, progress: progress.value, result: result.value });
      save.disabled = true;
      try {
        await post(body);
        d.close();
        refresh();
      } catch (err) {
        say(d, err.message);
        reload.hidden = false;
      } finally {
        save.disabled = false;
      }
    });
    (locked ? status : title).focus();
  }

  // ---- moving ----

  function moveBody(task, target) {
    return { action: 'move', session_key: task.session_key, id: task.id, version: task.version, target_session: target };
  }

  function openMove(task, editor) {
    const d = dialog('kst-move-dialog', t('moveTitle', { n: task.id }));
    const project = select([['', t('noProject')]], '');
    const choices = h('div', { class: 'kst-destinations', role: 'radiogroup', 'aria-label': t('destination') });
    const go = button(t('moveButton'), () => submit(), 'kst-button kst-primary', { disabled: true });
    let chosen = '';
    let gen = 0;
    const fill = async () => {
      const mine = ++gen;
      chosen = '';
      go.disabled = true;
      let j;
      try {
        j = await get({ targets: '1', project_id: project.value });
      } catch (e) {
        return say(d, e.message);
      }
      if (mine !== gen || !d.open) return;
      say(d, '');
      if (project.options.length === 1 && list(j.projects).length) {
        for (const p of j.projects) project.append(h('option', { value: p.id }, p.name || p.id));
        if (project.value !== task.project_id && [...project.options].some((o) => o.value === task.project_id)) {
          project.value = task.project_id;
          if (task.project_id) return fill();
        }
      }
      choices.textContent = '';
      const sessions = list(j.sessions).filter((s) => s.key !== task.session_key);
      if (!sessions.length) choices.append(h('p', { class: 'kst-empty' }, t('noSessions')));
      for (const s of sessions) {
        const radio = h('input', { type: 'radio', name: 'kst-destination', value: s.key });
        radio.addEventListener('change', () => { chosen = s.key; go.disabled = false; });
        choices.append(h('label', { class: 'kst-destination' }, radio,
          h('span', { class: 'kst-title', dir: 'auto' }, s.title), h('span', { class: 'kst-when' }, when(s.last))));
      }
    };
    project.addEventListener('change', fill);
    const submit = async () => {
      if (!chosen) return;
      go.disabled = true;
      try {
        await post(moveBody(task, chosen));
        d.close();
        if (editor) editor.close();
        refresh();
      } catch (e) {
        say(d, e.message);
        go.disabled = false;
      }
    };
    d.body.append(labelled(t('project'), project), choices, h('p', { class: 'kst-warning' }, t('warning')));
    d.foot.append(go, button(t('cancel'), () => d.close()));
    fill();
  }

  // A task dropped onto another conversation of the sidebar moves there; subagent rows take none.
  let dragging = null;

  function startDrag(ev, task) {
    dragging = task;
    ev.dataTransfer.setData(DRAG_TYPE, String(task.id));
    ev.dataTransfer.effectAllowed = 'move';
  }
  function endDrag() {
    dragging = null;
    for (const n of document.querySelectorAll('.kst-drop-over')) n.classList.remove('kst-drop-over');
  }
  function dropTarget(ev) {
    if (!dragging || !ev.target.closest) return null;
    const row = ev.target.closest('#session-list .session-item');
    if (!row || row.dataset.subagent || row.closest('.si-children')) return null;
    const key = row.dataset.sessionKey || row.dataset.key;
    return key && key !== dragging.session_key ? { row, key } : null;
  }
  document.addEventListener('dragover', (ev) => {
    const hit = dropTarget(ev);
    if (!hit) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'move';
    hit.row.classList.add('kst-drop-over');
  });
  document.addEventListener('dragleave', (ev) => {
    const row = ev.target.closest && ev.target.closest('.kst-drop-over');
    if (row && !row.contains(ev.relatedTarget)) row.classList.remove('kst-drop-over');
  });
  document.addEventListener('drop', async (ev) => {
    const hit = dropTarget(ev);
    if (!hit) return;
    ev.preventDefault();
    const task = dragging;
    const name = (hit.row.querySelector('.si-name') || hit.row).textContent;
    endDrag();
    try {
      await post(moveBody(task, hit.key));
      notice(t('moved', { n: task.id, c: name }) + ' ' + t('warning'));
    } catch (e) {
      notice(e.message, true);
    }
    refresh();
  });

  function init(h2, change) {
    host = h2 || {};
    onChange = change || null;
    renderPanel();
  }

  window.KeltoSharedTasks = {
    panel, init, load, refresh,
    open: openBoard,
    openCount: () => openOf(st.data && st.data.counts),
    needsYouCount: () => (st.data && st.data.counts && st.data.counts.needs_input) || 0,
  };
})();
