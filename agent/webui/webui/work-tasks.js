// The work page: a side panel beside the chat with the conversation's saved plan, shared tasks,
// snippets and upcoming scheduled messages, and the Tasks dialog with every plan, schedule and
// cycle loop of a conversation or project. The agent decides every action; the page only asks.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      panel: 'Work', label: 'Conversation', hidePanel: 'Hide panel', showPanel: 'Show work panel', all: 'All tasks and schedules',
      reset: 'Reset plan', resetConfirm: 'Reset this plan? Its unfinished steps are cancelled and the plan is retired. ' +
        'The conversation, its messages, files and saved tool history stay as they are.',
      resetUnknown: 'Some actions of this plan were interrupted or are unverified; check their effects before retrying them.',
      noPlan: 'No saved plan', done: '{d}/{n} done',
      blocked: 'Blocked by interrupted actions', working: 'Working on the current request',
      stepsDone: 'Plan steps done; plan still open',
      upcoming: 'Scheduled messages', schedule: 'Schedule a message', text: 'Message',
      inMinutes: 'In a few minutes', at: 'Date & time', repeat: 'Repeat', minutes: 'Minutes', custom: 'Custom',
      everyMin: 'every {n} min', before: 'Before sending', after: 'After the answer', keep: 'Keep context',
      compact: 'Compact', compactAbove: 'Compact above usage %', resetCtx: 'Reset context', percent: 'Usage %',
      send: 'Schedule', scheduled: 'Message scheduled', tooLong: 'Up to 16,000 characters',
      badMinutes: 'Choose between 1 and 525600 minutes', badTime: 'Choose a time at least a minute ahead',
      needText: 'Write the message first',
      tasks: 'Tasks', schedules: 'Schedules', cycles: 'Cycles', close: 'Close', titleFor: 'Tasks — {n}',
      lost: 'Connection lost. Showing the last saved state; reconnecting…',
      open: 'Open conversation', pause: 'Pause', resume: 'Resume', cancel: 'Cancel work',
      cancelConfirm: 'Cancel this work? Its open steps are cancelled and it will not continue.',
      older: 'Load older work', empty: 'No saved work yet', resetBadge: 'Plan reset by user',
      working2: 'working', review: 'awaiting review', input: 'needs input', tool: 'Latest tool',
      savedHistory: 'History saved {t}', savedCheckpoint: 'Checkpoint saved {t}', never: 'never',
      minAgo: '{n} min ago', hrAgo: '{n} h ago', justNow: 'just now',
      recoveryNote: 'Reconcile history and checkpoints before further actions',
      checkpointDue: 'A checkpoint is due', waitsFor: 'Waiting', files: 'Files', ready: 'ready',
      matchAll: 'all conditions', matchAny: 'any condition', operations: 'External operations', retry: 'Retry at',
      children: 'Child conversations', watched: 'Watched tasks', nextCheck: 'Next check', reason: 'Reason',
      hidden: 'The instructions of this template conversation are hidden.',
      criteria: 'Acceptance criteria', progress: 'Progress', result: 'Result', milestones: 'Milestones ({n})',
      depends: 'Depends on', child: 'Child conversation', updated: 'Updated',
      checkpoint: 'Checkpoint', requirements: 'Requirements', verified: 'Verified', remaining: 'Remaining',
      blockers: 'Blockers', artifacts: 'Artifacts', nextAction: 'Next action', cited: 'Cited executions',
      rounds: 'Tool rounds used', actions: 'Actions since checkpoint', events: 'Unread events',
      unknown: 'Unknown outcome for executions: {ids}',
      resumeAsk: 'These actions have an unknown outcome: {ids}.\nDescribe what you checked and the safe next action:',
      noSchedules: 'No schedules', noCycles: 'No cycle loops', run: 'Run now', stop: 'Stop', cancelSch: 'Cancel',
      scriptConfirm: 'This schedule runs a command. Continue?', instructionsHidden: 'Instructions hidden',
      nextAt: 'Next', lastRun: 'Last run', cycleNo: 'Cycle {n}', interval: 'every {n} min',
      st_active: 'Active', st_running: 'Running', st_continuing: 'Continuing', st_recovering: 'Recovering',
      st_waiting_children: 'Waiting', st_retry_wait: 'Retrying soon', st_paused: 'Paused', st_needs_input: 'Needs input',
      st_completed: 'Completed', st_cancelled: 'Cancelled', st_restart_pending: 'Restart pending',
      ts_pending: 'pending', ts_in_progress: 'running', ts_completed: 'done', ts_blocked: 'blocked',
      ts_cancelled: 'cancelled', ts_awaiting_review: 'awaiting review', ts_interrupted: 'interrupted',
    },
    he: {
      panel: 'עבודה', label: 'שיחה', hidePanel: 'הסתרת הלוח', showPanel: 'הצגת לוח העבודה', all: 'כל המשימות והתזמונים',
      reset: 'איפוס התוכנית', resetConfirm: 'לאפס את התוכנית? הצעדים שלא הסתיימו יבוטלו והתוכנית תיסגר. ' +
        'השיחה, ההודעות, הקבצים והיסטוריית הכלים השמורה נשארים כפי שהם.',
      resetUnknown: 'חלק מהפעולות של התוכנית נקטעו או לא אומתו; בדקו את השפעתן לפני שתנסו אותן שוב.',
      noPlan: 'אין תוכנית שמורה', done: '{d}/{n} הושלמו',
      blocked: 'חסום בגלל פעולות שנקטעו', working: 'עובד על הבקשה הנוכחית',
      stepsDone: 'צעדי התוכנית הושלמו; התוכנית עדיין פתוחה',
      upcoming: 'הודעות מתוזמנות', schedule: 'תזמון הודעה', text: 'הודעה',
      inMinutes: 'בעוד כמה דקות', at: 'תאריך ושעה', repeat: 'חזרה', minutes: 'דקות', custom: 'אחר',
      everyMin: 'כל {n} דק׳', before: 'לפני השליחה', after: 'אחרי התשובה', keep: 'השארת ההקשר',
      compact: 'דחיסה', compactAbove: 'דחיסה מעל אחוז שימוש', resetCtx: 'איפוס ההקשר', percent: 'אחוז שימוש',
      send: 'תזמון', scheduled: 'ההודעה תוזמנה', tooLong: 'עד 16,000 תווים',
      badMinutes: 'בחרו בין 1 ל־525600 דקות', badTime: 'בחרו זמן לפחות דקה מעכשיו', needText: 'כתבו קודם את ההודעה',
      tasks: 'משימות', schedules: 'תזמונים', cycles: 'מחזורים', close: 'סגירה', titleFor: 'משימות — {n}',
      lost: 'החיבור אבד. מוצג המצב השמור האחרון; מתחבר מחדש…',
      open: 'פתיחת השיחה', pause: 'השהיה', resume: 'המשך', cancel: 'ביטול העבודה',
      cancelConfirm: 'לבטל את העבודה? הצעדים הפתוחים יבוטלו והיא לא תמשיך.',
      older: 'טעינת עבודה ישנה יותר', empty: 'אין עדיין עבודה שמורה', resetBadge: 'התוכנית אופסה בידי המשתמש',
      working2: 'בעבודה', review: 'ממתין לבדיקה', input: 'דרוש קלט', tool: 'הכלי האחרון',
      savedHistory: 'ההיסטוריה נשמרה {t}', savedCheckpoint: 'נקודת הביקורת נשמרה {t}', never: 'אף פעם',
      minAgo: 'לפני {n} דק׳', hrAgo: 'לפני {n} שע׳', justNow: 'עכשיו',
      recoveryNote: 'יש ליישב היסטוריה ונקודות ביקורת לפני פעולות נוספות',
      checkpointDue: 'הגיע הזמן לנקודת ביקורת', waitsFor: 'ממתין', files: 'קבצים', ready: 'מוכן',
      matchAll: 'כל התנאים', matchAny: 'אחד התנאים', operations: 'פעולות חיצוניות', retry: 'ניסיון חוזר ב',
      children: 'שיחות משנה', watched: 'משימות במעקב', nextCheck: 'הבדיקה הבאה', reason: 'סיבה',
      hidden: 'ההוראות של שיחת התבנית הזאת מוסתרות.',
      criteria: 'תנאי קבלה', progress: 'התקדמות', result: 'תוצאה', milestones: 'אבני דרך ({n})',
      depends: 'תלוי ב', child: 'שיחת משנה', updated: 'עודכן',
      checkpoint: 'נקודת ביקורת', requirements: 'דרישות', verified: 'אומת', remaining: 'נותר',
      blockers: 'חסמים', artifacts: 'תוצרים', nextAction: 'הפעולה הבאה', cited: 'ביצועים מצוטטים',
      rounds: 'סבבי כלים', actions: 'פעולות מאז נקודת הביקורת', events: 'אירועים שלא נקראו',
      unknown: 'תוצאה לא ידועה לביצועים: {ids}',
      resumeAsk: 'לפעולות האלה תוצאה לא ידועה: {ids}.\nתארו מה בדקתם ומהי הפעולה הבטוחה הבאה:',
      noSchedules: 'אין תזמונים', noCycles: 'אין מחזורים', run: 'הרצה עכשיו', stop: 'עצירה', cancelSch: 'ביטול',
      scriptConfirm: 'התזמון הזה מריץ פקודה. להמשיך?', instructionsHidden: 'ההוראות מוסתרות',
      nextAt: 'הבא', lastRun: 'הרצה אחרונה', cycleNo: 'מחזור {n}', interval: 'כל {n} דק׳',
      st_active: 'פעיל', st_running: 'רץ', st_continuing: 'ממשיך', st_recovering: 'מתאושש',
      st_waiting_children: 'ממתין', st_retry_wait: 'ניסיון חוזר בקרוב', st_paused: 'מושהה', st_needs_input: 'דרוש קלט',
      st_completed: 'הושלם', st_cancelled: 'בוטל', st_restart_pending: 'ממתין להפעלה מחדש',
      ts_pending: 'ממתין', ts_in_progress: 'בעבודה', ts_completed: 'הושלם', ts_blocked: 'חסום',
      ts_cancelled: 'בוטל', ts_awaiting_review: 'ממתין לבדיקה', ts_interrupted: 'נקטע',
    },
  };
  const AUTOMATIC = ['running', 'continuing', 'recovering', 'waiting_children', 'retry_wait'];
  const MARKS = { completed: '✓', in_progress: '', blocked: '!', interrupted: '!', awaiting_review: '?', cancelled: '✕' };
  const PANEL_KEY = 'kelto-conversation-panel:';
  const MAX_TEXT = 16000;
  const MAX_MINUTES = 525600;

  let host = null;
  let goalActive = false;

  function lang() { return host && host.lang && host.lang() === 'he' ? 'he' : 'en'; }
  function t(key, vars) {
    let s = TEXTS[lang()][key] || TEXTS.en[key] || key;
    if (vars) for (const k of Object.keys(vars)) s = s.split('{' + k + '}').join(String(vars[k]));
    return s;
  }
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }
  function button(text, cls, onClick) {
    const b = el('button', cls || 'zk-mini', text);
    b.type = 'button';
    if (onClick) b.addEventListener('click', onClick);
    return b;
  }
  function statusLabel(s) { return TEXTS[lang()]['st_' + s] || TEXTS.en['st_' + s] || s; }
  function taskLabel(s) { return TEXTS[lang()]['ts_' + s] || TEXTS.en['ts_' + s] || s; }
  function session() { return host && host.session ? host.session() || '' : ''; }
  function toast(text, isError) { if (host && host.toast) host.toast(text, isError); }

  async function getJSON(url) {
    const res = await fetch(url, { credentials: 'same-origin', cache: 'no-store' });
    const j = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(j.error || res.statusText);
    return j;
  }
  async function postJSON(url, body) {
    const res = await fetch(url, {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const j = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(j.error || res.statusText);
    return j;
  }
  function workURL(q) {
    const p = new URLSearchParams(q);
    return '/ui/api/work?' + p.toString();
  }
  function control(plan, action, extra) {
    return postJSON('/ui/api/work', Object.assign({ session_key: plan.session_key, work_id: plan.id, action }, extra || {}));
  }

  function ago(stamp) {
    if (!stamp) return t('never');
    const ms = typeof stamp === 'number' ? stamp * 1000 : Date.parse(String(stamp).replace(' ', 'T') + 'Z');
    if (!isFinite(ms)) return String(stamp);
    const minutes = Math.floor((Date.now() - ms) / 60000);
    if (minutes < 1) return t('justNow');
    if (minutes < 60) return t('minAgo', { n: minutes });
    return t('hrAgo', { n: Math.floor(minutes / 60) });
  }
  function clock(unix) { return unix ? new Date(unix * 1000).toLocaleString(lang() === 'he' ? 'he-IL' : 'en-GB') : ''; }

  function taskCounts(plan) {
    const tasks = plan && plan.tasks ? plan.tasks : [];
    return { done: tasks.filter((x) => x.status === 'completed').length, all: tasks.length };
  }
  function needsReview(plan) {
    return plan && (plan.status === 'paused' || plan.status === 'needs_input') &&
      ((plan.unknown_executions || []).length > 0 || (plan.recovery && plan.recovery.reconciliation_required));
  }

  // ---- conversation side panel ----

  const panel = el('aside', 'wk-panel');
  panel.hidden = true;
  panel.setAttribute('aria-label', 'Work');
  const head = el('div', 'wk-panel-head');
  const headTitle = el('strong', 'wk-panel-title');
  const hideBtn = button('✕', 'zk-mini wk-hide', () => setPanelVisible(false, true));
  head.append(headTitle, hideBtn);
  const planBox = el('section', 'wk-plan');
  const sharedBox = el('section', 'wk-shared');
  const snippetBox = el('section', 'wk-snippets');
  const upcomingBox = el('section', 'wk-upcoming');
  const formBox = el('details', 'wk-schedule');
  const allBtn = button('', 'zk-mini wk-all', () => open(null, allBtn, { tab: 'tasks' }));
  panel.append(head, planBox, sharedBox, snippetBox, upcomingBox, formBox, allBtn);

  const toggle = button('', 'wk-toggle');
  toggle.addEventListener('click', () => setPanelVisible(panel.hidden, true));

  const view = { key: '', plan: null, scheduled: [], loaded: false, generation: 0, inFlight: false, drafts: new Map() };

  function remembered(key) {
    try {
      const v = JSON.parse(localStorage.getItem(PANEL_KEY + key) || 'null');
      return v && typeof v === 'object' ? v : null;
    } catch (_) {
      return null;
    }
  }
  function remember(key, hidden) {
    const id = view.plan ? view.plan.id : 0;
    try { localStorage.setItem(PANEL_KEY + key, JSON.stringify({ hidden: !!hidden, work: id })); } catch (_) { /* full */ }
  }

  function sharedOpen() {
    const s = window.KeltoSharedTasks;
    return s && s.openCount ? Number(s.openCount()) || 0 : 0;
  }
  function sharedNeedsYou() {
    const s = window.KeltoSharedTasks;
    return s && s.needsYouCount ? Number(s.needsYouCount()) || 0 : 0;
  }

  function wantedVisible() {
    const plan = view.plan;
    const saved = remembered(view.key);
    // A choice holds for the plan it was made for; a new plan opens the panel again.
    if (saved && (saved.work || 0) === (plan ? plan.id : 0)) return !saved.hidden;
    const planShows = plan && !plan.progress_hidden &&
      ((plan.tasks && plan.tasks.length > 0) || plan.status === 'waiting_children');
    return !!(planShows || view.scheduled.length > 0 || sharedOpen() > 0 || goalActive);
  }

  function setPanelVisible(visible, byUser) {
    panel.hidden = !visible;
    toggle.setAttribute('aria-expanded', String(visible));
    if (!byUser) return;
    remember(view.key, !visible);
    const plan = view.plan;
    if (plan) {
      control(plan, visible ? 'show_progress' : 'hide_progress').catch((e) => toast(e.message, true));
      plan.progress_hidden = !visible;
    }
  }

  function statusLine(plan) {
    if (needsReview(plan)) return t('blocked');
    if (plan.turn_running) return t('working');
    const c = taskCounts(plan);
    if (c.all > 0 && c.done === c.all && plan.status !== 'completed' && plan.status !== 'cancelled') return t('stepsDone');
    if (plan.status === 'waiting_children' && plan.wake && plan.wake.description) return plan.wake.description;
    return statusLabel(plan.status);
  }

  function drawToggle() {
    const plan = view.plan;
    const c = taskCounts(plan);
    toggle.textContent = '';
    toggle.append(el('span', 'wk-toggle-icon', '☷'), el('span', 'wk-toggle-label', t('label')));
    if (plan && c.all > 0) toggle.append(el('span', 'wk-toggle-count', c.done + '/' + c.all));
    toggle.append(el('span', 'wk-toggle-sched', '◷ ' + view.scheduled.length));
    if (needsReview(plan)) toggle.append(el('span', 'wk-alert', '!'));
    const attention = sharedNeedsYou() > 0 || (plan && (plan.status === 'paused' || plan.status === 'needs_input'));
    toggle.classList.toggle('wk-attention', !!attention);
    toggle.title = panel.hidden ? t('showPanel') : t('hidePanel');
    toggle.setAttribute('aria-label', toggle.title);
  }

  function drawPlan() {
    const plan = view.plan;
    planBox.textContent = '';
    if (!plan) {
      planBox.append(el('p', 'zk-muted wk-none', t('noPlan')));
      return;
    }
    const c = taskCounts(plan);
    const top = el('div', 'wk-plan-top');
    top.append(el('strong', 'wk-goal', plan.goal), el('span', 'wk-count', t('done', { d: c.done, n: c.all })));
    planBox.append(top, el('div', 'wk-status-line', statusLine(plan)));
    const steps = el('ol', 'wk-steps');
    for (const task of plan.tasks || []) {
      const li = el('li', 'wk-step wk-s-' + task.status);
      const mark = el('span', 'wk-mark', MARKS[task.status] === undefined ? '○' : MARKS[task.status]);
      if (task.status === 'in_progress') mark.classList.add('wk-spin');
      mark.title = taskLabel(task.status);
      li.append(mark, el('span', 'wk-subject', task.subject));
      steps.append(li);
    }
    planBox.append(steps);
    const reset = button(t('reset'), 'zk-mini wk-reset', () => resetPlan(plan));
    reset.disabled = !!plan.turn_running;
    planBox.append(reset);
  }

  async function resetPlan(plan) {
    let text = t('resetConfirm');
    if ((plan.unknown_executions || []).length > 0 || (plan.recovery && plan.recovery.reconciliation_required)) {
      text += '\n\n' + t('resetUnknown');
    }
    if (!window.confirm(text)) return;
    try {
      await control(plan, 'reset');
    } catch (e) {
      toast(e.message, true);
    }
    refresh();
    if (dialog.node) dialog.tick(true);
  }

  function drawUpcoming() {
    upcomingBox.textContent = '';
    if (!view.scheduled.length) return;
    upcomingBox.append(el('h4', 'wk-sub', t('upcoming')));
    const list = el('ul', 'wk-upcoming-list');
    for (const s of view.scheduled) {
      const li = el('li');
      const b = button(s.name || s.prompt || '#' + s.id, 'wk-link', () =>
        open(null, b, { tab: 'schedules', focus: s.id }));
      li.append(b, el('span', 'zk-muted wk-when', clock(s.next_at)));
      list.append(li);
    }
    upcomingBox.append(list);
  }

  // ---- the scheduling form ----

  const form = {};
  function buildForm() {
    formBox.textContent = '';
    const summary = el('summary', 'wk-sub', t('schedule'));
    const f = el('form', 'wk-form');
    const text = el('textarea', 'wk-text');
    text.maxLength = MAX_TEXT;
    text.rows = 3;
    text.placeholder = t('text');
    text.dir = 'auto';
    text.addEventListener('input', () => view.drafts.set(view.key, text.value));
    const mode = el('select', 'wk-mode');
    for (const [v, k] of [['minutes', 'inMinutes'], ['at', 'at'], ['repeat', 'repeat']]) mode.append(new Option(t(k), v));
    const minutes = el('select', 'wk-minutes');
    for (const n of [5, 15, 30, 60]) minutes.append(new Option(String(n) + ' ' + t('minutes'), String(n)));
    minutes.append(new Option(t('custom'), 'custom'));
    const custom = el('input', 'wk-custom');
    custom.type = 'number';
    custom.min = '1';
    custom.max = String(MAX_MINUTES);
    custom.step = '1';
    custom.hidden = true;
    const at = el('input', 'wk-at');
    at.type = 'datetime-local';
    at.hidden = true;
    const before = contextSelect('wk-before');
    const after = contextSelect('wk-after');
    const percent = el('input', 'wk-percent');
    percent.type = 'number';
    percent.min = '1';
    percent.max = '99';
    percent.value = '20';
    percent.title = t('percent');
    percent.hidden = true;
    const send = el('button', 'zk-mini wk-send', t('send'));
    send.type = 'submit';
    const sync = () => {
      custom.hidden = mode.value === 'at' || minutes.value !== 'custom';
      minutes.hidden = mode.value === 'at';
      at.hidden = mode.value !== 'at';
      if (!at.hidden && !at.value) at.value = localInput(new Date(Date.now() + 15 * 60000));
      percent.hidden = before.value !== 'compact_above' && after.value !== 'compact_above';
    };
    for (const s of [mode, minutes, before, after]) s.addEventListener('change', sync);
    const row = (label, ...nodes) => {
      const r = el('label', 'wk-row-field');
      r.append(el('span', 'zk-muted', label), ...nodes);
      return r;
    };
    f.append(text, row(t('schedule'), mode, minutes, custom, at), row(t('before'), before), row(t('after'), after, percent), send);
    f.addEventListener('submit', (e) => {
      e.preventDefault();
      submitSchedule();
    });
    formBox.append(summary, f);
    Object.assign(form, { text, mode, minutes, custom, at, before, after, percent, send, sync });
    text.value = view.drafts.get(view.key) || '';
    sync();
  }
  function contextSelect(cls) {
    const s = el('select', cls);
    for (const [v, k] of [['keep', 'keep'], ['compact', 'compact'], ['compact_above', 'compactAbove'], ['reset', 'resetCtx']]) {
      s.append(new Option(t(k), v));
    }
    return s;
  }
  function localInput(d) {
    const p = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes());
  }
  function contextAction(choice, percent) {
    if (choice === 'keep') return null;
    if (choice === 'reset') return { action: 'reset' };
    const a = { action: 'compact' };
    if (choice === 'compact_above') a.if_usage_above_percent = percent;
    return a;
  }

  // A leading or closing "/compact confirm" line (outside a code fence) becomes the context action.
  function splitCommands(text) {
    const lines = text.split('\n');
    const command = (line) => {
      const m = /^\s*\/(compact|clear|reset)\s+confirm\s*$/.exec(line || '');
      return m ? (m[1] === 'compact' ? 'compact' : 'reset') : '';
    };
    let before = '';
    let after = '';
    if (lines.length && command(lines[0])) before = command(lines.shift());
    let fenced = false;
    for (const line of lines.slice(0, -1)) if (/^\s*(```|~~~)/.test(line)) fenced = !fenced;
    if (lines.length && !fenced && command(lines[lines.length - 1])) after = command(lines.pop());
    return { text: lines.join('\n'), before, after };
  }

  async function submitSchedule() {
    const key = view.key;
    const split = splitCommands(form.text.value);
    const prompt = split.text.trim();
    if (!prompt) return toast(t('needText'), true);
    if (form.text.value.length > MAX_TEXT) return toast(t('tooLong'), true);
    const percent = Math.max(1, Math.min(99, parseInt(form.percent.value, 10) || 20));
    const beforeChoice = split.before || form.before.value;
    const afterChoice = split.after || form.after.value;
    const body = {
      session_key: key, prompt, timezone: Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC',
    };
    const b = contextAction(beforeChoice, percent);
    const a = contextAction(afterChoice, percent);
    if (b) body.before_action = b;
    if (a) body.after_action = a;
    if (form.mode.value === 'at') {
      const when = new Date(form.at.value);
      if (!isFinite(when.getTime()) || when.getTime() < Date.now() + 60000) return toast(t('badTime'), true);
      body.action = 'create_message';
      body.run_at = when.toISOString();
    } else {
      const n = form.minutes.value === 'custom' ? Number(form.custom.value) : Number(form.minutes.value);
      if (!Number.isInteger(n) || n < 1 || n > MAX_MINUTES) return toast(t('badMinutes'), true);
      if (form.mode.value === 'repeat') {
        body.action = 'create_recurring_message';
        body.every = n + 'm';
      } else {
        body.action = 'create_message';
        body.after_minutes = n;
      }
    }
    form.send.disabled = true;
    try {
      await postJSON('/ui/api/schedules', body);
      view.drafts.delete(key);
      if (view.key === key) form.text.value = '';
      toast(t('scheduled'));
      refresh();
    } catch (e) {
      toast(e.message, true);
    } finally {
      form.send.disabled = false;
    }
  }

  // ---- panel refresh ----

  function drawPanel() {
    headTitle.textContent = t('panel');
    hideBtn.title = t('hidePanel');
    hideBtn.setAttribute('aria-label', t('hidePanel'));
    allBtn.textContent = t('all');
    panel.dir = lang() === 'he' ? 'rtl' : 'ltr';
    drawPlan();
    drawUpcoming();
    // Without the user's choice for this plan the panel follows what there is to show.
    if (view.loaded) setPanelVisible(wantedVisible(), false);
    drawToggle();
  }

  async function refresh() {
    const key = session();
    if (!host || !key) return;
    if (key !== view.key) resetView(key);
    if (view.inFlight) return;
    view.inFlight = true;
    const generation = view.generation;
    const shared = loadPart(window.KeltoSharedTasks, key);
    const snippets = loadPart(window.KeltoSnippets, key);
    try {
      const [work, upcoming] = await Promise.all([
        getJSON(workURL({ session_key: key, latest: '1' })),
        getJSON('/ui/api/schedules?' + new URLSearchParams({ session_key: key, upcoming: '1' })).catch(() => ({ schedules: [] })),
        shared, snippets,
      ]);
      // An answer for a conversation no longer on screen is dropped.
      if (generation !== view.generation) return;
      view.plan = (work.work || [])[0] || null;
      view.scheduled = upcoming.schedules || [];
      view.loaded = true;
      drawPanel();
      if (view.plan && AUTOMATIC.includes(view.plan.status) && host.refreshChat) host.refreshChat();
    } catch (_) {
      // The next tick asks again.
    } finally {
      if (generation === view.generation) view.inFlight = false;
    }
  }

  // A panel of another script refreshes beside the work; its failure is its own to show.
  function loadPart(part, key) {
    if (!part || !part.load) return Promise.resolve(null);
    try {
      return Promise.resolve(part.load(key)).catch(() => null);
    } catch (_) {
      return Promise.resolve(null);
    }
  }

  function resetView(key) {
    view.generation += 1;
    view.key = key;
    view.plan = null;
    view.scheduled = [];
    view.loaded = false;
    view.inFlight = false;
    buildForm();
    drawPanel();
  }

  function mountPanel() {
    const wrap = document.querySelector('.messages-wrap');
    if (!wrap || panel.isConnected) return;
    const row = el('div', 'wk-row');
    wrap.before(row);
    row.append(wrap, panel);
    if (window.KeltoSharedTasks && window.KeltoSharedTasks.panel) sharedBox.append(window.KeltoSharedTasks.panel);
    if (window.KeltoSnippets && window.KeltoSnippets.panel) snippetBox.append(window.KeltoSnippets.panel);
    const actions = document.getElementById('chat-actions-btn');
    if (actions) actions.before(toggle);
  }

  // ---- the Tasks dialog ----

  const dialog = {
    node: null, body: null, status: null, tabs: {}, tab: 'tasks', scope: null, focus: 0,
    last: '', lastLang: '', lastMinute: -1, busy: false, timer: 0, pages: [], data: null, opener: null,
  };

  function scopeQuery(extra) {
    const q = dialog.scope.project ? { project_id: dialog.scope.project } : { session_key: dialog.scope.session };
    return Object.assign(q, extra || {});
  }

  function open(project, opener, options) {
    const opts = options || {};
    dialog.scope = project ? { project: String(project) } : { session: session() };
    dialog.tab = opts.tab || 'tasks';
    dialog.focus = opts.focus || 0;
    dialog.opener = opener || document.activeElement;
    dialog.pages = [];
    dialog.last = '';
    if (!dialog.node) buildDialog();
    dialog.node.hidden = false;
    drawDialogFrame();
    dialog.tick(true);
    clearInterval(dialog.timer);
    dialog.timer = setInterval(() => dialog.tick(false), 1500);
    dialog.tabs[dialog.tab].focus();
  }
  function openCycles(project, opener) { open(project, opener, { tab: 'cycles' }); }

  function closeDialog() {
    if (!dialog.node) return;
    dialog.node.hidden = true;
    clearInterval(dialog.timer);
    if (dialog.opener && dialog.opener.focus) dialog.opener.focus();
  }

  function buildDialog() {
    const back = el('div', 'wk-backdrop');
    const box = el('div', 'wk-dialog');
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    const top = el('div', 'wk-dialog-head');
    const title = el('h3', 'wk-dialog-title');
    const close = button('✕', 'zk-mini wk-close', closeDialog);
    top.append(title, close);
    const tabs = el('div', 'wk-tabs');
    tabs.setAttribute('role', 'tablist');
    for (const name of ['tasks', 'schedules', 'cycles']) {
      const b = button('', 'wk-tab', () => {
        dialog.tab = name;
        dialog.last = '';
        drawDialogFrame();
        dialog.tick(true);
      });
      b.setAttribute('role', 'tab');
      dialog.tabs[name] = b;
      tabs.append(b);
    }
    const status = el('div', 'wk-lost');
    status.setAttribute('role', 'status');
    status.hidden = true;
    const body = el('div', 'wk-dialog-body');
    box.append(top, tabs, status, body);
    back.append(box);
    back.addEventListener('click', (e) => { if (e.target === back) closeDialog(); });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !back.hidden) closeDialog();
    });
    document.body.append(back);
    Object.assign(dialog, { node: back, box, title, close, body, status });
  }

  function drawDialogFrame() {
    const he = lang() === 'he';
    dialog.box.dir = he ? 'rtl' : 'ltr';
    dialog.title.textContent = t('titleFor', { n: dialog.scope.title || dialog.scope.project || dialog.scope.session });
    dialog.close.title = t('close');
    dialog.close.setAttribute('aria-label', t('close'));
    for (const [name, b] of Object.entries(dialog.tabs)) {
      b.textContent = t(name);
      b.setAttribute('aria-selected', String(name === dialog.tab));
      b.classList.toggle('wk-tab-on', name === dialog.tab);
    }
    dialog.status.textContent = t('lost');
  }

  async function loadTab() {
    if (dialog.tab === 'tasks') {
      const first = await getJSON(workURL(scopeQuery()));
      const work = first.work || [];
      let next = first.next || 0;
      // Older pages the user loaded stay loaded.
      for (let i = 0; i < dialog.pages.length && next; i++) {
        const page = await getJSON(workURL(scopeQuery({ before: String(next) })));
        work.push(...(page.work || []));
        next = page.next || 0;
      }
      return { work, next };
    }
    if (dialog.tab === 'schedules') return getJSON('/ui/api/schedules?' + new URLSearchParams(scopeQuery()));
    return getJSON('/ui/api/cycles?' + new URLSearchParams(scopeQuery()));
  }

  dialog.tick = async function (force) {
    if (!dialog.node || dialog.node.hidden) return;
    if (dialog.busy || (!force && document.hidden)) return;
    dialog.busy = true;
    const tab = dialog.tab;
    try {
      const data = await loadTab();
      if (tab !== dialog.tab || dialog.node.hidden) return;
      dialog.status.hidden = true;
      const text = JSON.stringify(data);
      const minute = Math.floor(Date.now() / 60000);
      // Redrawn only on change, so open sections, focus and scrolling stay.
      if (!force && text === dialog.last && lang() === dialog.lastLang && minute === dialog.lastMinute) return;
      dialog.last = text;
      dialog.lastLang = lang();
      dialog.lastMinute = minute;
      dialog.data = data;
      const first = (data.work || [])[0];
      if (dialog.scope.session && first && first.session_title) {
        dialog.scope.title = first.session_title;
        drawDialogFrame();
      }
      drawDialogBody();
    } catch (_) {
      if (tab === dialog.tab) dialog.status.hidden = false;
    } finally {
      dialog.busy = false;
    }
  };

  function drawDialogBody() {
    const body = dialog.body;
    const scroll = body.scrollTop;
    const openKeys = new Set([...body.querySelectorAll('details[open][data-k]')].map((d) => d.dataset.k));
    const closedKeys = new Set([...body.querySelectorAll('details:not([open])[data-k]')].map((d) => d.dataset.k));
    const focused = document.activeElement && body.contains(document.activeElement) ? document.activeElement.dataset.f : '';
    body.textContent = '';
    if (dialog.tab === 'tasks') drawTasks(body, dialog.data);
    else if (dialog.tab === 'schedules') drawSchedules(body, dialog.data);
    else drawCycles(body, dialog.data);
    for (const d of body.querySelectorAll('details[data-k]')) {
      if (openKeys.has(d.dataset.k)) d.open = true;
      if (closedKeys.has(d.dataset.k)) d.open = false;
    }
    if (focused) {
      const again = body.querySelector('[data-f="' + CSS.escape(focused) + '"]');
      if (again) again.focus();
    }
    body.scrollTop = scroll;
  }

  function field(parent, label, value) {
    if (value === undefined || value === null || value === '' || (Array.isArray(value) && !value.length)) return;
    const row = el('div', 'wk-field');
    row.append(el('span', 'zk-muted wk-label', label + ': '));
    if (Array.isArray(value)) {
      const ul = el('ul', 'wk-list');
      for (const v of value) ul.append(el('li', '', String(v)));
      row.append(ul);
    } else {
      row.append(el('span', 'wk-value', String(value)));
    }
    parent.append(row);
  }

  function drawTasks(body, data) {
    const work = data.work || [];
    if (!work.length) body.append(el('p', 'zk-muted', t('empty')));
    for (const plan of work) body.append(planCard(plan));
    if (data.next) {
      const more = button(t('older'), 'zk-mini wk-older', () => {
        dialog.pages.push(data.next);
        dialog.tick(true);
      });
      body.append(more);
    }
  }

  function planCard(plan) {
    const closed = plan.status === 'completed' || plan.status === 'cancelled';
    const card = el('details', 'wk-card wk-card-' + plan.status);
    card.dataset.k = 'plan-' + plan.id;
    card.open = plan.status !== 'cancelled';
    const sum = el('summary', 'wk-card-head');
    const badge = el('span', 'wk-badge wk-b-' + plan.status, plan.plan_reset ? t('resetBadge') : statusLabel(plan.status));
    sum.append(el('strong', 'wk-goal', plan.goal), el('span', 'zk-muted wk-title', plan.session_title || plan.session_key), badge);
    card.append(sum);

    const c = taskCounts(plan);
    const counts = plan.counts || {};
    const counters = el('div', 'wk-counters');
    counters.append(
      el('span', 'wk-counter', t('done', { d: c.done, n: c.all })),
      el('span', 'wk-counter', (counts.in_progress || 0) + ' ' + t('working2')),
      el('span', 'wk-counter', (counts.awaiting_review || 0) + ' ' + t('review')),
      el('span', 'wk-counter', ((counts.blocked || 0) + (counts.approvals || 0)) + ' ' + t('input')));
    const bar = el('div', 'wk-bar');
    const fill = el('div', 'wk-bar-fill');
    fill.style.width = (c.all ? Math.round((100 * c.done) / c.all) : 0) + '%';
    bar.append(fill);
    card.append(counters, bar);
    field(card, t('tool'), plan.activity);
    const rec = plan.recovery || {};
    card.append(el('div', 'zk-muted wk-saved', t('savedHistory', { t: ago(rec.saved_at) }) + ' · ' +
      t('savedCheckpoint', { t: ago(rec.checkpoint_at) })));
    if (rec.reconciliation_required) card.append(el('div', 'wk-note', t('recoveryNote')));
    if (rec.checkpoint_due && !closed) card.append(el('div', 'wk-note', t('checkpointDue')));
    if (plan.status === 'waiting_children') card.append(wakeBox(plan.wake || {}));
    field(card, t('reason'), plan.reason);
    if (plan.restricted) card.append(el('div', 'zk-muted wk-hidden-note', t('hidden')));

    const actions = el('div', 'wk-actions');
    actions.append(button(t('open'), 'zk-mini wk-open', () => {
      if (host && host.openSession) host.openSession(plan.session_key);
      closeDialog();
    }));
    if (!closed) {
      if (plan.status === 'paused' || plan.status === 'needs_input') {
        actions.append(button(t('resume'), 'zk-mini wk-resume', () => resumePlan(plan)));
      } else {
        actions.append(button(t('pause'), 'zk-mini wk-pause', () => act(plan, 'pause')));
      }
      actions.append(button(t('cancel'), 'zk-mini wk-cancel', () => {
        if (window.confirm(t('cancelConfirm'))) act(plan, 'cancel');
      }));
      const reset = button(t('reset'), 'zk-mini wk-reset', () => resetPlan(plan));
      reset.disabled = !!plan.turn_running;
      actions.append(reset);
    }
    for (const b of actions.children) b.dataset.f = 'plan-' + plan.id + '-' + b.className;
    card.append(actions);

    if ((plan.unknown_executions || []).length) {
      card.append(el('div', 'wk-warning', t('unknown', { ids: plan.unknown_executions.join(', ') })));
    }
    const tasks = el('ol', 'wk-task-list');
    for (const task of plan.tasks || []) tasks.append(taskItem(plan, task));
    card.append(tasks);
    card.append(checkpointBox(plan));
    if ((plan.events || []).length) {
      const ev = el('details', 'wk-events');
      ev.dataset.k = 'events-' + plan.id;
      ev.append(el('summary', '', t('events') + ' (' + plan.events.length + ')'));
      for (const e of plan.events) ev.append(el('div', 'wk-event', e.kind + (e.result ? ': ' + e.result : '')));
      card.append(ev);
    }
    return card;
  }

  function wakeBox(wake) {
    const box = el('div', 'wk-wake');
    box.append(el('strong', '', t('waitsFor') + (wake.description ? ': ' + wake.description : '')));
    if ((wake.files || []).length) field(box, t('files'), wake.files.map((f) => f.path + (f.ready ? ' ✓ ' + t('ready') : '')));
    if (wake.match) box.append(el('div', 'zk-muted', wake.match === 'all' ? t('matchAll') : t('matchAny')));
    field(box, t('operations'), wake.operation_ids);
    if (wake.retry_at) field(box, t('retry'), clock(wake.retry_at));
    if (wake.children) box.append(el('div', 'zk-muted', t('children')));
    if ((wake.tasks || []).length) field(box, t('watched'), wake.tasks.map((x) => '#' + x.id));
    if (wake.at) field(box, t('nextCheck'), clock(wake.at));
    return box;
  }

  function taskItem(plan, task) {
    const li = el('li', 'wk-task wk-s-' + task.status);
    const d = el('details');
    d.dataset.k = 'task-' + task.id;
    const sum = el('summary');
    sum.append(el('span', 'wk-mark', MARKS[task.status] === undefined ? '○' : MARKS[task.status]),
      el('span', 'wk-subject', task.subject), el('span', 'zk-muted wk-task-status', taskLabel(task.status)));
    d.append(sum);
    field(d, '', task.description);
    field(d, t('criteria'), task.acceptance_criteria);
    field(d, t('progress'), task.progress);
    field(d, t('result'), task.result);
    if ((task.milestones || []).length) {
      const ms = el('div', 'wk-milestones');
      ms.append(el('div', 'zk-muted', t('milestones', { n: task.milestones.length })));
      for (const m of task.milestones) {
        ms.append(el('div', 'wk-milestone', taskLabel(m.status) + ' · ' + m.title + (m.result ? ' — ' + m.result : '') +
          (m.updated_at ? ' (' + ago(m.updated_at) + ')' : '')));
      }
      d.append(ms);
    }
    field(d, t('depends'), (task.blocked_by || []).map((x) => '#' + x));
    if (task.child_session) {
      const link = button(t('child'), 'wk-link', () => {
        if (host && host.openSession) host.openSession(task.child_session);
        closeDialog();
      });
      d.append(link);
    }
    field(d, t('updated'), task.updated_at ? ago(task.updated_at) : '');
    li.append(d);
    return li;
  }

  function checkpointBox(plan) {
    const cp = plan.checkpoint || {};
    const d = el('details', 'wk-checkpoint');
    d.dataset.k = 'checkpoint-' + plan.id;
    d.append(el('summary', '', t('checkpoint')));
    field(d, t('requirements'), plan.requirements);
    field(d, t('criteria'), plan.acceptance_criteria);
    field(d, t('verified'), cp.verified);
    field(d, t('remaining'), cp.remaining);
    field(d, t('blockers'), cp.blockers);
    field(d, t('artifacts'), cp.artifacts);
    field(d, t('nextAction'), cp.next_action);
    field(d, t('cited'), cp.evidence_execution_ids);
    field(d, t('rounds'), plan.rounds_used);
    field(d, t('actions'), (plan.recovery || {}).actions_since_checkpoint);
    return d;
  }

  async function act(plan, action, extra) {
    try {
      await control(plan, action, extra);
    } catch (e) {
      toast(e.message, true);
    }
    dialog.tick(true);
    refresh();
  }

  function resumePlan(plan) {
    const unknown = plan.unknown_executions || [];
    if (!unknown.length) return act(plan, 'resume', { review_token: plan.review_token || '', note: '' });
    const note = window.prompt(t('resumeAsk', { ids: unknown.join(', ') }), '');
    if (!note || !note.trim()) return;
    return act(plan, 'resume', { review_token: plan.review_token, note });
  }

  function drawSchedules(body, data) {
    const list = data.schedules || [];
    if (!list.length) body.append(el('p', 'zk-muted', t('noSchedules')));
    for (const s of list) {
      const card = el('div', 'wk-card wk-sched');
      card.dataset.id = String(s.id);
      if (dialog.focus === s.id) card.classList.add('wk-focus');
      const top = el('div', 'wk-card-head');
      top.append(el('strong', '', s.name || '#' + s.id), el('span', 'wk-badge', s.state));
      card.append(top);
      if (s.restricted) card.append(el('div', 'zk-muted', t('instructionsHidden')));
      else field(card, s.kind === 'exec' ? '$' : t('text'), s.prompt || s.command);
      field(card, t('nextAt'), clock(s.next_at));
      if (s.last_run) field(card, t('lastRun'), s.last_run.status + ' · ' + clock(s.last_run.started_at));
      const actions = el('div', 'wk-actions');
      const controls = s.state === 'paused' ? ['resume', 'run', 'stop', 'cancel'] : ['pause', 'run', 'stop', 'cancel'];
      for (const a of controls) {
        const b = button(a === 'cancel' ? t('cancelSch') : t(a), 'zk-mini wk-s-' + a, async () => {
          if (s.kind === 'exec' && (a === 'run' || a === 'resume') && !window.confirm(t('scriptConfirm'))) return;
          try {
            await postJSON('/ui/api/schedules', { action: a, session_key: s.session_key, task_id: s.id });
          } catch (e) {
            toast(e.message, true);
          }
          dialog.tick(true);
          refresh();
        });
        b.dataset.f = 'sched-' + s.id + '-' + a;
        actions.append(b);
      }
      card.append(actions);
      body.append(card);
    }
    const focused = body.querySelector('.wk-focus');
    if (focused && focused.scrollIntoView) focused.scrollIntoView({ block: 'nearest' });
  }

  function drawCycles(body, data) {
    const list = data.cycles || [];
    if (!list.length) body.append(el('p', 'zk-muted', t('noCycles')));
    for (const c of list) {
      const card = el('div', 'wk-card wk-cycle');
      const top = el('div', 'wk-card-head');
      top.append(el('strong', '', c.name), el('span', 'wk-badge', c.status));
      card.append(top, el('div', 'zk-muted', t('cycleNo', { n: c.cycle_no }) + ' · ' +
        t('interval', { n: Math.round((c.interval_seconds || 0) / 60) })));
      field(card, t('nextAt'), clock(c.next_at));
      field(card, t('reason'), c.reason);
      field(card, t('result'), c.last_summary);
      const actions = el('div', 'wk-actions');
      for (const a of ['pause', 'run', 'resume', 'stop']) {
        const b = button(t(a), 'zk-mini wk-c-' + a, async () => {
          try {
            await postJSON('/ui/api/cycles', { action: a, session_key: c.session_key });
          } catch (e) {
            toast(e.message, true);
          }
          dialog.tick(true);
        });
        b.dataset.f = 'cycle-' + c.id + '-' + a;
        actions.append(b);
      }
      card.append(actions);
      body.append(card);
    }
  }

  // ---- host hooks ----

  function init(h) {
    host = h;
    mountPanel();
    if (window.KeltoSharedTasks && window.KeltoSharedTasks.init) {
      window.KeltoSharedTasks.init(h, () => drawToggle());
    }
    setInterval(() => {
      if (!document.hidden && (!host.ready || host.ready())) refresh();
    }, 2000);
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden && (!host.ready || host.ready())) refresh();
    });
    refresh();
  }

  function sessionChanged() {
    const key = session();
    if (key !== view.key) resetView(key);
    refresh();
  }

  // Language changes redraw the open views at once.
  function relabel() {
    buildForm();
    drawPanel();
    if (dialog.node && !dialog.node.hidden) {
      drawDialogFrame();
      dialog.tick(true);
    }
  }

  function goalChanged(active) {
    goalActive = !!active;
    drawPanel();
  }

  window.KeltoWork = {
    init, open, openCycles, sessionChanged, goalChanged,
    refresh: () => {
      relabel();
      return refresh();
    },
  };
})();
