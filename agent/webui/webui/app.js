// Main page script: sign-in, navigation, sending through the durable queue and following turns.
// The agent owns every turn; the page only queues messages and attaches to what runs.
(function () {
  'use strict';

  const TEXTS = {
    he: {
      'login.title': 'סביבת העבודה של הסוכן',
      'login.user': 'שם משתמש',
      'login.password': 'סיסמה',
      'login.submit': 'כניסה',
      'lang.switch': 'English',
      'sidebar.new': '+ שיחה חדשה',
      'sidebar.settings': 'הגדרות',
      'sidebar.logout': 'יציאה',
      'chat.stop': '■ עצירה',
      'chat.fork': 'פיצול',
      'chat.knowledge': 'ידע',
      'chat.sharedTasks': 'משימות משותפות',
      'chat.clear': 'ניקוי',
      'chat.jump': '↓ לחדש ביותר',
      'chat.untitled': 'שיחה חדשה',
      'name.agentChat': 'שיחת סוכן',
      'name.fork': 'פיצול',
      'name.newSession': 'שיחה חדשה',
      'chat.clearConfirm': 'למחוק את כל ההודעות בשיחה הזו?',
      'chat.forked': 'הועתקו {n} שורות לשיחה חדשה',
      'chat.forked1': 'הועתקה שורה אחת לשיחה חדשה',
      'engine.warning': 'מנוע הבינה אינו מוגדר עדיין',
      'composer.placeholder': 'כתבו הודעה…',
      'composer.send': 'שליחה',
      'composer.imagesOnly': 'מה יש בתמונות האלה?',
      'composer.waitImages': 'המתינו לסיום טעינת התמונות.',
      'settings.title': 'הגדרות',
      'settings.back': 'חזרה לשיחה',
      'settings.security': 'אבטחה',
      'conn.reconnecting': 'מתחבר מחדש…',
      'conn.stillDown': 'החיבור עדיין אינו זמין. מנסה שוב…',
      'msg.fork': 'פיצול מכאן',
      'msg.retry': '↻ לנסות שוב',
      'msg.retryTitle': 'להמשיך את הבקשה מההיסטוריה השמורה',
      'msg.retrying': 'מנסה שוב…',
      'msg.retryRequested': 'הבקשה לניסיון חוזר נשלחה',
      'msg.stopped': 'נעצר',
      'msg.superseded': 'טיוטה שהוחלפה · לא אומתה',
      'msg.reasoning': 'חשיבה',
      'msg.pasted': 'טקסט מודבק · {n} תווים',
      'msg.quote': 'ציטוט · {n} תווים',
      'msg.question': 'שאלה',
      'think.running': 'חושב · {t}',
      'think.done': 'חשב במשך {t}',
      'compaction.failed': 'דחיסת השיחה נכשלה',
      'sidebar.projects': 'פרויקטים',
      'sidebar.newShort': 'שיחה חדשה',
      'drawer.open': 'פתיחת רשימת השיחות',
      'drawer.close': '✕ סגירה',
      'chat.actions': 'פעולות שיחה',
      'chat.search': 'חיפוש הודעות',
      'composer.options': 'אפשרויות כתיבה',
      'pd.title': 'פרויקטים',
      'pd.close': 'סגירה',
      'pd.cancel': 'ביטול',
      'pd.new': 'פרויקט חדש',
      'pd.unsaved': 'יש שינויים שלא נשמרו - להמשיך בלי לשמור?',
      'pd.name': 'שם',
      'pd.instructions': 'הנחיות',
      'pd.tools': 'כלים',
      'pd.chatOnly': 'שיחה בלבד — ללא כלים כלל',
      'pd.allMCP': 'כל ה-MCP',
      'pd.blocked': 'כלים מובנים: {n} מתוך {all} חסומים',
      'pd.mcpScope': 'היקף MCP',
      'pd.allProjects': 'כל הפרויקטים',
      'pd.retention': 'ניקוי שיחות',
      'pd.ret.off': 'כבוי',
      'pd.ret.archive': 'העברה לארכיון',
      'pd.ret.delete': 'מחיקה',
      'pd.ret.purge': 'מחיקה לצמיתות',
      'pd.after': 'אחרי',
      'pd.unit.minutes': 'דקות',
      'pd.unit.hours': 'שעות',
      'pd.unit.days': 'ימים',
      'pd.followups': 'הצעות המשך',
      'pd.followupsOff': 'כבויות לכל הסוכן',
      'pd.modelSwitch': 'בחירת מודל אוטונומית',
      'pd.save': 'שמירה',
      'pd.delete': 'מחיקת הפרויקט',
      'pd.processes': 'תהליכים…',
      'pd.nameRequired': 'יש לתת שם לפרויקט.',
      'pd.retentionError': 'יש להזין מספר שלם, מדקה אחת ועד 3650 ימים.',
      'pd.created': 'הפרויקט נוצר ✓',
      'pd.saved': 'הפרויקט נשמר ✓',
      'pd.moved': 'השיחה הועברה אל "{n}"',
      'pd.firstChat': 'לפתוח בו שיחה ראשונה',
      'pd.deleted': 'הפרויקט נמחק',
      'pd.deleteLocked': 'הפרויקט מכיל שיחות ששיוכן לפרויקט נעול, ולכן אי אפשר למחוק אותו.',
      'pd.deleteConfirm': 'למחוק את הפרויקט "{n}"? השיחות שבו נשארות, ללא פרויקט. הערכים השמורים של הפרויקט יימחקו.',
    },
    en: {
      'login.title': 'Agent workspace',
      'login.user': 'User name',
      'login.password': 'Password',
      'login.submit': 'Sign in',
      'lang.switch': 'עברית',
      'sidebar.new': '+ New conversation',
      'sidebar.settings': 'Settings',
      'sidebar.logout': 'Sign out',
      'chat.stop': '■ Stop',
      'chat.fork': 'Fork',
      'chat.knowledge': 'Knowledge',
      'chat.sharedTasks': 'Shared tasks',
      'chat.clear': 'Clear',
      'chat.jump': '↓ Jump to latest',
      'chat.untitled': 'New conversation',
      'name.agentChat': 'Agent chat',
      'name.fork': 'Fork',
      'name.newSession': 'New session',
      'chat.clearConfirm': 'Delete every message of this conversation?',
      'chat.forked': 'Copied {n} rows into a new conversation',
      'chat.forked1': 'Copied 1 row into a new conversation',
      'engine.warning': 'The model engine is not set up yet',
      'composer.placeholder': 'Write a message…',
      'composer.send': 'Send',
      'composer.imagesOnly': 'What is in these images?',
      'composer.waitImages': 'Wait for the images to finish loading.',
      'settings.title': 'Settings',
      'settings.back': 'Back to the conversation',
      'settings.security': 'Security',
      'conn.reconnecting': 'Reconnecting…',
      'conn.stillDown': 'Connection is still unavailable. Retrying…',
      'msg.fork': 'Fork from here',
      'msg.retry': '↻ Try again',
      'msg.retryTitle': 'Continue the request from saved history',
      'msg.retrying': 'Retrying…',
      'msg.retryRequested': 'Retry requested',
      'msg.stopped': 'Stopped before completion.',
      'msg.superseded': 'Superseded draft · not verified',
      'msg.reasoning': 'Reasoning',
      'msg.pasted': 'Pasted text · {n} chars',
      'msg.quote': 'Quote · {n} chars',
      'msg.question': 'Question',
      'think.running': 'Thinking · {t}',
      'think.done': 'Thought for {t}',
      'compaction.failed': 'Compacting the conversation failed',
      'sidebar.projects': 'Projects',
      'sidebar.newShort': 'New conversation',
      'drawer.open': 'Open the conversation list',
      'drawer.close': '✕ Close',
      'chat.actions': 'Conversation actions',
      'chat.search': 'Search messages',
      'composer.options': 'Composer options',
      'pd.title': 'Projects',
      'pd.close': 'Close',
      'pd.cancel': 'Cancel',
      'pd.new': 'New project',
      'pd.unsaved': 'You have unsaved changes - continue without saving?',
      'pd.name': 'Name',
      'pd.instructions': 'Instructions',
      'pd.tools': 'Tools',
      'pd.chatOnly': 'Chat only — no tools at all',
      'pd.allMCP': 'All MCP',
      'pd.blocked': 'Native tools: {n} of {all} blocked',
      'pd.mcpScope': 'MCP scope',
      'pd.allProjects': 'All projects',
      'pd.retention': 'Conversation cleanup',
      'pd.ret.off': 'Off',
      'pd.ret.archive': 'Archive',
      'pd.ret.delete': 'Delete',
      'pd.ret.purge': 'Purge',
      'pd.after': 'after',
      'pd.unit.minutes': 'minutes',
      'pd.unit.hours': 'hours',
      'pd.unit.days': 'days',
      'pd.followups': 'Follow-up suggestions',
      'pd.followupsOff': 'off for the whole agent',
      'pd.modelSwitch': 'Autonomous model selection',
      'pd.save': 'Save',
      'pd.delete': 'Delete project',
      'pd.processes': 'Processes…',
      'pd.nameRequired': 'Give the project a name.',
      'pd.retentionError': 'Enter a whole number, from 1 minute up to 3650 days.',
      'pd.created': 'Project created ✓',
      'pd.saved': 'Project saved ✓',
      'pd.moved': 'The conversation moved to "{n}"',
      'pd.firstChat': 'Start a first conversation in it',
      'pd.deleted': 'Project deleted',
      'pd.deleteLocked': 'This project contains conversations with a locked project assignment and cannot be deleted.',
      'pd.deleteConfirm': 'Delete the project "{n}"? Its conversations stay, without a project. The project’s stored values will be deleted.',
    },
  };

  const QUEUE_POLL_MS = 1200;
  const PROCESS_EVENTS_MS = 4000;
  const QUEUE_POLL_TIMEOUT_MS = 8000;
  const CAPTION_DELAY_MS = 500;
  const CAPTION_REPAINT_MS = 250;
  const OFFSCREEN_PAINT_MS = 250;
  const STILL_DOWN_MS = 15000;
  const TITLE_POLL_MS = 4000;
  const TITLE_POLL_TIMES = 12;
  const FLASH_MS = 1100;
  const NEAR_BOTTOM_PX = 48;
  const GESTURE_MS = 2000;
  const COMPOSER_MAX_PX = 160;
  const TAB_TWICE_MS = 400;
  // Over HTTP/1.1 the browser opens six connections per origin. Streams of conversations off
  // screen are detached beyond this many so the open one's history, queue and list calls get
  // through; the list still says such a conversation is busy, so opening it attaches again.
  const MAX_OFFSCREEN_STREAMS = 2;

  // The listening-interfaces block of the security panel, mounted when settings first open.
  let listenersPanel = null;

  const $ = (id) => document.getElementById(id);
  const el = {
    login: $('login-screen'),
    loginForm: $('login-form'),
    loginUser: $('login-user'),
    loginPassword: $('login-password'),
    loginError: $('login-error'),
    app: $('app'),
    avatar: $('agent-avatar'),
    name: $('agent-name'),
    version: $('agent-version'),
    newSession: $('new-session'),
    list: $('session-list'),
    sidebar: $('sidebar'),
    settingsBtn: $('settings-btn'),
    logout: $('logout'),
    chatView: $('chat-view'),
    title: $('chat-title'),
    stop: $('stop-btn'),
    fork: $('fork-btn'),
    clear: $('clear-btn'),
    engineWarning: $('engine-warning'),
    conn: $('conn-state'),
    notice: $('notice'),
    messages: $('messages'),
    jump: $('jump-latest'),
    composerForm: $('composer-form'),
    composer: $('composer'),
    send: $('send-btn'),
    settingsView: $('settings-view'),
    settingsBack: $('settings-back'),
    security: $('settings-security'),
  };

  const state = {
    me: null,
    signedIn: false,
    session: '',
    view: 'chat',
    tab: 'engine',
    lang: document.documentElement.lang === 'he' ? 'he' : 'en', // chosen by page-language.js
    sessions: [],
    busy: new Set(),
    live: new Set(),
    archived: new Set(),
    titles: new Map(),
    projects: new Map(),
    compacting: new Set(),
  };
  const streams = new Map(); // conversation key -> attached stream record
  const lost = new Map(); // conversation key -> record of a stream whose connection dropped
  const reconnecting = new Map(); // conversation key -> time the stream was lost
  const submissions = new Map(); // conversation key -> last queue submission
  const queues = new Map(); // conversation key -> last queue listing
  const revisions = new Map();
  const drafts = new Map();

  // ---- texts and language ----

  function t(key, vars) {
    let s = (TEXTS[state.lang] && TEXTS[state.lang][key]) || TEXTS.en[key] || key;
    if (vars) for (const k of Object.keys(vars)) s = s.split('{' + k + '}').join(String(vars[k]));
    return s;
  }
  const isHebrew = () => state.lang === 'he';
  // What the Knowledge panel and the Storage dialog read of this page: the conversation on screen
  // and the language.
  window.KeltoStorageHost = { session: () => state.session, lang: () => state.lang };
  // What the template library asks of the page: the language, and to show the conversation a
  // template start made (a new one also joins the list).
  window.KeltoTemplateHost = {
    lang: () => state.lang,
    openSession: (key, isNew) => {
      if (isNew) loadSessions();
      openSession(key);
    },
  };
  // What the process dialog asks of the page: the language and to show a job's conversation.
  window.KeltoProcessHost = {
    lang: () => state.lang,
    openSession: (key) => {
      loadSessions();
      openSession(key);
    },
  };

  function applyLanguage() {
    const root = document.documentElement;
    root.lang = state.lang;
    root.dir = state.lang === 'he' ? 'rtl' : 'ltr';
    for (const node of document.querySelectorAll('[data-t]')) node.textContent = t(node.dataset.t);
    for (const node of document.querySelectorAll('[data-t-placeholder]')) {
      node.placeholder = t(node.dataset.tPlaceholder);
    }
    for (const node of document.querySelectorAll('[data-t-label]')) {
      node.title = t(node.dataset.tLabel);
      node.setAttribute('aria-label', node.title);
    }
    if (window.KeltoAppearance) window.KeltoAppearance.refreshLabels();
    if (projectDialog.node && !projectDialog.node.hidden) drawProjectHead();
    updateBanner();
    if (listenersPanel) listenersPanel.render();
    if (settingsPage) settingsPage.render();
    if (queuePanel) queuePanel.redraw();
    if (window.KeltoFiles) window.KeltoFiles.refreshLabels();
    if (window.KeltoTemplates) window.KeltoTemplates.refreshLabels();
    if (window.KeltoScopedStorage) window.KeltoScopedStorage.refreshLabels();
    if (window.KeltoProcesses) window.KeltoProcesses.refreshLabels();
    if (window.KeltoWork) window.KeltoWork.refresh();
    if (state.signedIn) {
      renderSessionList();
      renderHeader();
    }
  }

  function switchLanguage() {
    state.lang = state.lang === 'he' ? 'en' : 'he';
    localStorage.setItem('zk-lang', state.lang);
    applyLanguage();
  }

  function escapeHTML(s) {
    return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  }

  // Questions dismissed on this page: a transcript drawn from a history read before the dismissal was
  // saved, or a repaint of the streamed answer, still shows them dismissed.
  const dismissedQuestions = new Set();
  const isDismissedHere = (key, id) => Number(id || 0) > 0 && dismissedQuestions.has(key + '#' + Number(id));

  function markdown(text, assistant, dismissed) {
    if (window.KeltoMarkdown) {
      return window.KeltoMarkdown.render(text, { assistant: !!assistant, lang: state.lang, dismissed: !!dismissed });
    }
    if (!String(text).trim()) return '';
    return '<div class="md" dir="auto">' + escapeHTML(text).replace(/\n/g, '<br>') + '</div>';
  }

  function copyText(text) {
    if (navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
  }

  // What the file panel asks of the page.
  window.KeltoFilesHost = {
    session: () => state.session,
    lang: () => state.lang,
    toast: (text, isError) => showNotice(text, isError),
  };

  function showNotice(text, isError) {
    el.notice.textContent = text;
    el.notice.classList.toggle('error', !!isError);
    el.notice.hidden = !text;
    clearTimeout(showNotice.timer);
    if (text) showNotice.timer = setTimeout(() => { el.notice.hidden = true; }, 6000);
  }

  // ---- requests ----

  async function api(path, opts) {
    opts = opts || {};
    const init = {
      method: opts.method || (opts.body !== undefined ? 'POST' : 'GET'),
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
    };
    if (opts.body !== undefined) init.body = JSON.stringify(opts.body);
    if (opts.signal) init.signal = opts.signal;
    const res = await fetch('/ui/api/' + path, init);
    if (res.status === 401 && path !== 'login') {
      showLogin();
      throw new Error('login required');
    }
    const type = res.headers.get('content-type') || '';
    const data = type.includes('json') ? await res.json().catch(() => null) : await res.text();
    if (res.status < 200 || res.status > 299) {
      const err = new Error((data && typeof data === 'object' && data.error) || 'HTTP ' + res.status);
      err.status = res.status;
      err.code = data && typeof data === 'object' ? data.code || '' : '';
      throw err;
    }
    return data;
  }

  const enc = encodeURIComponent;
  const list = (v) => (Array.isArray(v) ? v : []);

  function newQueueID() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    return 'q-' + Date.now().toString(36) + Math.random().toString(36).slice(2, 10);
  }

  // ---- sign-in ----

  function showLogin() {
    state.signedIn = false;
    el.app.hidden = true;
    el.login.hidden = false;
    for (const key of [...streams.keys()]) detachStream(key);
    lost.clear();
    reconnecting.clear();
    stopFlash();
    updateBanner();
  }

  function showApp() {
    state.signedIn = true;
    el.login.hidden = true;
    el.app.hidden = false;
  }

  el.loginForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    el.loginError.hidden = true;
    try {
      await api('login', { body: { user: el.loginUser.value.trim(), password: el.loginPassword.value } });
    } catch (e) {
      el.loginError.textContent = e.message;
      el.loginError.hidden = false;
      return;
    }
    el.loginPassword.value = '';
    boot();
  });

  el.logout.addEventListener('click', async () => {
    try { await api('logout', { body: {} }); } catch (e) { /* signed out either way */ }
    showLogin();
  });

  // The settings button carries a marker when a newer version is published, or when this build
  // is pinned with automatic updates off.
  async function markUpdate() {
    let u;
    try {
      const res = await fetch('/ui/api/update', { credentials: 'same-origin' });
      if (!res.ok) return;
      u = await res.json();
    } catch (e) {
      return;
    }
    el.settingsBtn.querySelector('.update-pill')?.remove();
    const he = state.lang === 'he';
    let text = '';
    let title = '';
    if (u && u.newer) text = he ? 'עדכון זמין' : 'update available';
    else if (u && u.auto_update_disabled) {
      text = he ? 'עדכון אוטומטי כבוי' : 'auto-update off';
      const sha = String(u.git_sha || '').slice(0, 10);
      title = (he ? 'בילד {sha} — עדכון אוטומטי כבוי; ניתן לעדכן ידנית'
        : 'Build {sha} — automatic updates are off; manual update is available').replace('{sha}', sha);
    }
    if (!text) return;
    const pill = document.createElement('span');
    pill.className = 'update-pill';
    pill.textContent = text;
    if (title) pill.title = title;
    el.settingsBtn.append(' ', pill);
  }

  // ---- start and routing ----

  async function boot() {
    applyLanguage();
    let me;
    try {
      me = await api('me');
    } catch (e) {
      // The two-factor form has taken the screen; it starts the page again once verified.
      if (e.code === 'mfa_required') return;
      if (state.signedIn || el.login.hidden) showLogin();
      return;
    }
    state.me = me;
    document.dispatchEvent(new Event('kelto:me'));
    showApp();
    const name = me.agent_name || 'Kelto';
    el.name.textContent = name;
    el.version.textContent = 'v' + (me.version || '');
    el.avatar.textContent = name.charAt(0).toUpperCase();
    el.engineWarning.hidden = me.engine_ready !== false;
    el.settingsBtn.hidden = !!me.demo;
    markUpdate();
    const startHash = location.hash;
    const route = readRoute();
    state.session = route.session || me.default_session || 'webui:local';
    await loadSessions();
    await loadHistory(true);
    if (composerUI) composerUI.refreshBar();
    if (compactionRail) compactionRail.sessionChanged();
    // The address may have been changed while the start was loading; the newer one wins.
    if (location.hash !== startHash && location.hash) applyRoute();
    else if (route.view === 'settings' && !me.demo) openSettings(route.tab);
    else showChat();
    startFollowups();
    startVoice();
    startInputHistory();
    if (window.KeltoLive && !me.demo) window.KeltoLive.loadSettings().catch(() => {});
    if (!me.demo) api('update').catch(() => {});
  }

  let inputHistoryStarted = false;
  function startInputHistory() {
    if (inputHistoryStarted || !window.KeltoInputHistory) return;
    inputHistoryStarted = true;
    window.KeltoInputHistory.init({ input: el.composer, session: () => state.session, get: (path) => api(path), lang: () => state.lang });
  }

  let voiceStarted = false;
  function startVoice() {
    if (voiceStarted || !window.KeltoShortVoice) return;
    voiceStarted = true;
    window.KeltoShortVoice.init({
      api: api,
      lang: () => state.lang,
      session: () => state.session,
      messages: () => el.messages,
      actions: () => $('chat-actions'),
      busy: () => state.busy.has(state.session),
      canPlay: () => !state.live.has(state.session) && !(window.KeltoLive && window.KeltoLive.active()) &&
        !(dictation && dictation.active()),
      notice: (text, isError) => showNotice(text, isError),
      sent: () => pollQueue(),
    });
  }
  // Voice cards and read-aloud buttons follow the messages drawn.
  const drawVoice = () => { if (window.KeltoShortVoice) window.KeltoShortVoice.render(); };

  let followupsStarted = false;
  function startFollowups() {
    if (followupsStarted || !window.KeltoFollowup) return;
    followupsStarted = true;
    window.KeltoFollowup.init({
      input: el.composer,
      session: () => state.session,
      busy: () => state.busy.has(state.session),
      hasText: () => el.composer.value !== '',
      ready: () => state.signedIn && state.view === 'chat',
      lang: () => state.lang,
      placeholder: () => t('composer.placeholder'),
      title: () => '',
      get: (path) => api(path),
      post: (path, body) => api(path, { body: body }),
      toast: (text, isError) => showNotice(text, isError),
    });
  }

  function readRoute() {
    const h = location.hash;
    if (h.startsWith('#/chat/')) return { view: 'chat', session: decodeURIComponent(h.slice(7)) };
    if (h.startsWith('#/settings')) return { view: 'settings', tab: decodeURIComponent(h.slice(11)) || 'engine' };
    try {
      const r = JSON.parse(localStorage.getItem('zk_route') || 'null');
      if (r && r.view === 'settings') return { view: 'settings', tab: r.tab || 'engine' };
      if (r && r.session) return { view: 'chat', session: r.session };
    } catch (e) { /* a broken stored route is no route */ }
    return { view: 'chat' };
  }

  function writeRoute() {
    const hash = state.view === 'settings' ? '#/settings/' + state.tab : '#/chat/' + enc(state.session);
    if (location.hash !== hash) history.replaceState(null, '', hash);
    const stored = state.view === 'settings' ? { view: 'settings', tab: state.tab } : { view: 'chat', session: state.session };
    localStorage.setItem('zk_route', JSON.stringify(stored));
  }

  function showChat() {
    state.view = 'chat';
    el.settingsView.hidden = true;
    el.chatView.hidden = false;
    writeRoute();
  }

  // ---- settings view ----

  let settingsPage = null;

  function mountSettings() {
    if (settingsPage || !window.KeltoSettings) return settingsPage;
    settingsPage = window.KeltoSettings.mount($('settings-page'), {
      security: el.security,
      lang: () => state.lang,
      tabChanged: (name) => {
        state.tab = name;
        if (state.view === 'settings') writeRoute();
      },
      saved: settingsSaved,
    });
    return settingsPage;
  }

  // After a save: the name, the engine warning and the title may have changed with it.
  async function settingsSaved() {
    if (window.KeltoFollowup && window.KeltoFollowup.refresh) window.KeltoFollowup.refresh();
    try {
      const me = await api('me');
      state.me = me;
      document.dispatchEvent(new Event('kelto:me'));
      const name = me.agent_name || 'Kelto';
      el.name.textContent = name;
      el.avatar.textContent = name.charAt(0).toUpperCase();
      el.engineWarning.hidden = me.engine_ready !== false;
    } catch (e) { /* the next start reads it again */ }
    renderHeader();
    if (window.KeltoComposer && window.KeltoComposer.refreshBar) window.KeltoComposer.refreshBar();
  }

  function openSettings(tab) {
    state.view = 'settings';
    state.tab = tab || localStorage.getItem('zk_settings_tab') || 'engine';
    localStorage.setItem('zk_settings_tab', state.tab);
    el.chatView.hidden = true;
    el.settingsView.hidden = false;
    if (mountSettings()) {
      settingsPage.open(state.tab);
      state.tab = settingsPage.tab();
    }
    // Mounted on first use: it asks the agent at once and then every few seconds while shown.
    if (!listenersPanel && window.KeltoNetworkListeners) {
      listenersPanel = window.KeltoNetworkListeners.mount(el.security, { signedIn: () => state.signedIn });
    }
    writeRoute();
  }

  function applyRoute() {
    const r = readRoute();
    if (r.view === 'settings') {
      if (!(state.me && state.me.demo)) openSettings(r.tab);
      return;
    }
    if (r.session && r.session !== state.session) openSession(r.session);
    else showChat();
  }

  window.addEventListener('hashchange', () => {
    if (state.signedIn) applyRoute();
  });

  el.settingsBtn.addEventListener('click', () => openSettings());
  el.settingsBack.addEventListener('click', showChat);
  $('login-lang').addEventListener('click', switchLanguage);
  $('app-lang').addEventListener('click', switchLanguage);

  // ---- conversation list ----

  async function loadSessions() {
    let data;
    try {
      data = await api('sessions?retention_session=' + enc(state.session));
    } catch (e) {
      return;
    }
    applySessionList(data);
  }

  // Every list action answers with the whole list, read the same way as a load.
  function applySessionList(data) {
    const items = list(data && data.sessions).filter((s) => s && typeof s === 'object' && typeof s.key === 'string');
    state.sessions = items;
    state.busy = new Set(items.filter((s) => s.busy).map((s) => s.key));
    state.live = new Set(items.filter((s) => s.live).map((s) => s.key));
    state.archived = new Set(items.filter((s) => s.archived).map((s) => s.key));
    for (const s of items) {
      if (s.title) state.titles.set(s.key, s.title);
      state.projects.set(s.key, s.project || '');
    }
    state.projectList = list(data && data.projects).filter((p) => p && typeof p === 'object' && typeof p.id === 'string');
    // A stream still attached means the turn runs, whatever an older list said.
    for (const key of streams.keys()) state.busy.add(key);
    if (sidebar) sidebar.load(data);
    else renderSessionList();
    renderHeader();
    if (window.KeltoAttention) {
      window.KeltoAttention.listed(sidebar ? sidebar.keys() : items.map((s) => s.key));
      // The dots show from the first list on, not only after the first interval.
      if (!attentionStarted) {
        attentionStarted = true;
        window.KeltoAttention.refresh();
      }
    }
  }

  function renderSessionList() {
    if (sidebar) {
      sidebar.draw();
      return;
    }
    el.list.textContent = '';
    const shown = state.sessions.filter((s) => !s.archived || s.key === state.session);
    if (!shown.some((s) => s.key === state.session)) shown.unshift({ key: state.session });
    for (const s of shown) {
      const li = document.createElement('li');
      li.className = 'session-item';
      li.dataset.key = s.key;
      if (s.key === state.session) li.classList.add('active');
      if (state.busy.has(s.key)) li.classList.add('busy');
      li.textContent = sessionName(s.key);
      li.title = s.key; // the raw key stays at hand in the tooltip
      li.addEventListener('click', () => openSession(s.key));
      el.list.appendChild(li);
    }
  }

  // What a conversation is called: its title, else a name made from its key.
  function sessionName(key) {
    const title = state.titles.get(key);
    if (title) return title;
    if (key === 'webui:local') return t('name.agentChat');
    if (key.startsWith('webui:fork-')) return t('name.fork') + ' ' + key.slice(11, 17);
    if (key.startsWith('webui:')) return t('name.newSession') + ' ' + key.slice(6, 12);
    if (key === 'agent:main:main') return 'main';
    return key;
  }

  function renderHeader() {
    el.title.textContent = state.session ? sessionName(state.session) : t('chat.untitled');
    el.title.title = state.session;
    el.stop.hidden = !state.busy.has(state.session);
    // Only web conversations have a working directory the page may show.
    const filesBtn = $('files-btn');
    if (filesBtn) filesBtn.hidden = !String(state.session || '').startsWith('webui:');
    // Knowledge belongs to projects: a conversation outside one has none to show.
    const kbBtn = $('knowledgeBtn');
    if (kbBtn) kbBtn.hidden = !state.projects.get(state.session);
    document.title = baseTitle();
    if (window.KeltoFollowup) window.KeltoFollowup.render();
  }

  function baseTitle() {
    const title = state.titles.get(state.session);
    return title ? title + ' · Kelto' : 'Kelto · Agent Workspace';
  }

  function openSession(key) {
    if (key !== state.session) {
      drafts.set(state.session, el.composer.value);
      state.session = key;
      if (window.KeltoDeliveries) window.KeltoDeliveries.leave();
      // The old transcript must not pass for the new conversation while its history loads.
      el.messages.textContent = '';
      el.composer.value = drafts.get(key) || '';
      sizeComposer();
    }
    showChat();
    limitOffscreenStreams();
    drawQueuePanel();
    renderSessionList();
    renderHeader();
    updateBanner();
    el.jump.hidden = true;
    if (composerUI) composerUI.sessionChanged();
    if (compactionRail) compactionRail.sessionChanged();
    loadSessions();
    const loaded = loadHistory(true);
    if (window.KeltoFollowup) window.KeltoFollowup.sessionChanged();
    if (window.KeltoShortVoice) window.KeltoShortVoice.sessionChanged();
    if (window.KeltoLive) window.KeltoLive.sessionChanged();
    if (window.KeltoFiles) window.KeltoFiles.sessionChanged();
    if (window.KeltoSnippets) {
      window.KeltoSnippets.reset(key);
      window.KeltoSnippets.load(key);
    }
    if (window.KeltoWork) window.KeltoWork.sessionChanged();
    return loaded;
  }

  el.newSession.addEventListener('click', () => createConversation(state.projects.get(state.session) || ''));

  async function createConversation(project) {
    const key = 'webui:' + Date.now().toString(36);
    try {
      await api('sessions', { body: { action: 'create', key: key, project: project } });
    } catch (e) {
      showNotice(e.message, true);
      return;
    }
    state.projects.set(key, project);
    openSession(key);
    el.composer.focus();
  }

  // ---- sidebar ----

  let sidebar = null;
  if (window.KeltoSidebar && $('session-filter')) {
    sidebar = window.KeltoSidebar.mount({
      root: el.sidebar,
      list: el.list,
      filter: $('session-filter'),
      grouping: $('view-grouping'),
      sort: $('view-sort'),
      direction: $('view-direction'),
      archive: $('archive-list'),
      archiveTitle: $('archive-title'),
      archiveRows: $('archive-rows'),
    }, {
      api: api,
      lang: () => state.lang,
      current: () => state.session,
      open: (key) => openSession(key),
      create: (project) => createConversation(project),
      newEmpty: () => createConversation(''),
      notice: showNotice,
      busy: (key) => state.busy.has(key) || streams.has(key),
      hasDraft: (key) => !!(key === state.session ? el.composer.value : drafts.get(key)),
      forget: (key) => {
        queues.delete(key);
        drafts.delete(key);
        submissions.delete(key);
        revisions.delete(key);
        localStorage.removeItem('zk-queue-minimized:' + key);
      },
      fork: (key) => forkConversation(key, 0),
      attention: (key) => (window.KeltoAttention ? window.KeltoAttention.state(key) : { state: state.busy.has(key) ? 'working' : 'read', title: '' }),
      placeholderProject: () => state.projects.get(state.session) || '',
      focusComposer: () => el.composer.focus(),
      listChanged: (data) => applySessionList(data),
      reload: () => loadSessions(),
      openProjects: (id, key) => openProjectDialog(id, key),
      openProcesses: (id) => openProcesses(id),
      searchProject: (id) => { if (messageSearch) messageSearch.open(id); },
      searchMessages: (words) => { if (messageSearch) messageSearch.openWith(words); },
    });
  }

  // ---- message search ----

  const messageSearch = window.KeltoMessageSearch ? window.KeltoMessageSearch.mount({
    api: api,
    lang: () => state.lang,
    session: () => state.session,
    projectOf: (key) => state.projects.get(key) || '',
    projectName: (id) => {
      const p = list(state.projectList).find((x) => x.id === id);
      return p ? p.name || '' : '';
    },
    sessionName: (key) => sessionName(key),
    open: (key) => openSession(key),
    messages: () => el.messages,
    stopFollowing: () => stopFollowing(),
    notice: showNotice,
    focusComposer: () => el.composer.focus(),
    copy: copyText,
  }) : null;
  if (messageSearch) {
    $('search-btn').addEventListener('click', () => messageSearch.open(''));
    document.addEventListener('keydown', (ev) => {
      if (!(ev.ctrlKey || ev.metaKey) || ev.altKey || ev.shiftKey || String(ev.key).toLowerCase() !== 'k') return;
      if (!state.signedIn) return;
      ev.preventDefault();
      messageSearch.toggle();
    });
  } else {
    $('search-btn').hidden = true;
  }

  // ---- project dialog ----

  const RETENTION_ACTIONS = ['off', 'archive', 'delete', 'purge'];
  const RETENTION_UNITS = { minutes: 60, hours: 3600, days: 86400 };
  const RETENTION_MIN_S = 60;
  const RETENTION_MAX_S = 315360000;
  const DAY_S = 86400;

  const projectDialog = {
    node: null,
    selected: 'new',
    dirty: false,
    forSession: '',
    opener: null,
    scopes: null,
    scopesError: '',
    blockedTools: new Set(),
    blockedMCP: new Set(),
    scope: {},
    reading: 0,
    globalFollowups: null,
  };

  // The largest unit that divides the duration; whole days only above one day, so a day reads
  // as 24 hours.
  function retentionParts(seconds) {
    const s = Number.isInteger(seconds) && seconds > 0 ? seconds : DAY_S;
    if (s % DAY_S === 0 && s > DAY_S) return { amount: s / DAY_S, unit: 'days' };
    if (s % 3600 === 0) return { amount: s / 3600, unit: 'hours' };
    return { amount: Math.max(1, Math.round(s / 60)), unit: 'minutes' };
  }

  // Whole numbers only: "1.5", "-2", "1e3" and "" are no duration.
  function retentionSeconds(amount, unit) {
    const text = String(amount).trim();
    if (!/^[0-9]+$/.test(text) || !RETENTION_UNITS[unit]) return 0;
    const n = Number(text);
    if (n < 1) return 0;
    const s = n * RETENTION_UNITS[unit];
    return s >= RETENTION_MIN_S && s <= RETENTION_MAX_S ? s : 0;
  }

  function projectByID(id) {
    return list(state.projectList).find((p) => p.id === id) || null;
  }

  function pdNode(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }

  function pdSwitch(name, label, checked) {
    const row = pdNode('label', 'pd-switch');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.name = name;
    box.checked = !!checked;
    row.append(box, document.createTextNode(' ' + label));
    return row;
  }

  function buildProjectDialog() {
    const d = pdNode('div', 'project-dialog');
    d.id = 'project-dialog';
    d.hidden = true;
    d.setAttribute('role', 'dialog');
    d.setAttribute('aria-modal', 'true');
    d.setAttribute('aria-labelledby', 'pd-title');
    const box = pdNode('div', 'pd-box');
    const head = pdNode('header', 'pd-head');
    const title = pdNode('h2', 'pd-title');
    title.id = 'pd-title';
    const close = pdNode('button', 'pd-close');
    close.type = 'button';
    head.append(title, close);
    const body = pdNode('div', 'pd-body');
    const nav = pdNode('div', 'pd-list');
    nav.setAttribute('role', 'list');
    const form = pdNode('form', 'pd-form');
    form.noValidate = true;
    body.append(nav, form);
    const banner = pdNode('div', 'pd-banner');
    banner.setAttribute('role', 'status');
    banner.hidden = true;
    box.append(head, banner, body);
    d.appendChild(box);
    document.body.appendChild(d);

    close.addEventListener('click', () => closeProjectDialog());
    d.addEventListener('click', (ev) => {
      if (ev.target === d) closeProjectDialog();
    });
    d.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        closeProjectDialog();
      }
    });
    const touched = () => {
      if (projectDialog.dirty) return;
      projectDialog.dirty = true;
      drawProjectHead();
    };
    form.addEventListener('input', touched);
    form.addEventListener('change', touched);
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      saveProject();
    });
    projectDialog.node = d;
    projectDialog.el = { title, close, nav, form, banner };
  }

  function drawProjectHead() {
    const e = projectDialog.el;
    e.title.textContent = t('pd.title');
    e.close.textContent = projectDialog.dirty ? t('pd.cancel') : t('pd.close');
  }

  function projectBanner(text, isError, action) {
    const b = projectDialog.el.banner;
    b.textContent = text || '';
    b.classList.toggle('error', !!isError);
    if (action) {
      const go = pdNode('button', 'pd-banner-action', action.label);
      go.type = 'button';
      go.addEventListener('click', action.run);
      b.append(' ', go);
    }
    b.hidden = !text;
  }

  function drawProjectList() {
    const nav = projectDialog.el.nav;
    nav.textContent = '';
    const here = state.projects.get(state.session) || '';
    const entry = (id, label, count, mark, icon) => {
      const b = pdNode('button', 'pd-entry');
      b.type = 'button';
      b.dataset.project = id;
      b.setAttribute('role', 'listitem');
      b.setAttribute('aria-current', id === projectDialog.selected ? 'true' : 'false');
      b.classList.toggle('selected', id === projectDialog.selected);
      b.appendChild(pdNode('span', 'pd-entry-name ki ki-' + icon, label));
      if (count !== undefined) b.appendChild(pdNode('span', 'pd-entry-count', String(count)));
      if (mark) b.appendChild(pdNode('span', 'pd-entry-here', '✓'));
      b.addEventListener('click', () => chooseProject(id));
      nav.appendChild(b);
    };
    for (const p of list(state.projectList)) {
      entry(p.id, typeof p.name === 'string' && p.name ? p.name : p.id, Number(p.sessions) || 0, p.id === here, 'folder');
    }
    entry('new', t('pd.new'), undefined, false, 'plus');
  }

  function chooseProject(id) {
    if (id === projectDialog.selected) return;
    if (projectDialog.dirty && !window.confirm(t('pd.unsaved'))) return;
    selectProject(id);
    focusProjectForm();
  }

  function selectProject(id) {
    projectDialog.selected = id === 'new' || projectByID(id) ? id : 'new';
    projectDialog.dirty = false;
    const p = projectByID(projectDialog.selected);
    const policy = (p && p.tool_policy && typeof p.tool_policy === 'object') ? p.tool_policy : {};
    projectDialog.blockedTools = new Set(list(policy.block_tools).filter((n) => typeof n === 'string'));
    projectDialog.blockedMCP = new Set(list(policy.block_mcp).filter((n) => typeof n === 'string'));
    projectDialog.scope = Object.assign({}, p && p.mcp_scope && typeof p.mcp_scope === 'object' ? p.mcp_scope : {});
    drawProjectHead();
    drawProjectList();
    drawProjectForm(p);
  }

  function focusProjectForm() {
    const f = projectDialog.el.form;
    const target = projectDialog.selected === 'new' ? f.elements.name : f.elements.instructions;
    if (target) target.focus();
  }

  function fieldRow(label, control, hint) {
    const row = pdNode('label', 'pd-field');
    row.appendChild(pdNode('span', 'pd-label', label));
    row.appendChild(control);
    if (hint) row.appendChild(hint);
    return row;
  }

  function drawProjectForm(p) {
    const f = projectDialog.el.form;
    f.textContent = '';
    const name = document.createElement('input');
    name.name = 'name';
    name.type = 'text';
    name.autocomplete = 'off';
    name.value = p ? String(p.name || '') : '';
    const nameError = pdNode('span', 'pd-error pd-name-error');
    nameError.hidden = true;
    f.appendChild(fieldRow(t('pd.name'), name, nameError));
    const instr = document.createElement('textarea');
    instr.name = 'instructions';
    instr.rows = 5;
    instr.value = p ? String(p.instructions || '') : '';
    f.appendChild(fieldRow(t('pd.instructions'), instr));

    const scoped = pdNode('div', 'pd-scoped');
    f.appendChild(scoped);

    // Retention: the action and, unless off, a whole number in the chosen unit.
    const ret = p && p.session_retention && typeof p.session_retention === 'object' ? p.session_retention : {};
    const retBox = pdNode('fieldset', 'pd-retention');
    retBox.appendChild(pdNode('legend', '', t('pd.retention')));
    const action = document.createElement('select');
    action.name = 'retention_action';
    for (const a of RETENTION_ACTIONS) {
      const o = document.createElement('option');
      o.value = a;
      o.textContent = t('pd.ret.' + a);
      action.appendChild(o);
    }
    action.value = RETENTION_ACTIONS.includes(ret.action) ? ret.action : 'off';
    const parts = retentionParts(ret.after_seconds);
    const amount = document.createElement('input');
    amount.name = 'retention_amount';
    amount.type = 'text';
    amount.inputMode = 'numeric';
    amount.value = String(parts.amount);
    const unit = document.createElement('select');
    unit.name = 'retention_unit';
    for (const u of Object.keys(RETENTION_UNITS)) {
      const o = document.createElement('option');
      o.value = u;
      o.textContent = t('pd.unit.' + u);
      unit.appendChild(o);
    }
    unit.value = parts.unit;
    const after = pdNode('span', 'pd-after');
    after.append(pdNode('span', '', t('pd.after') + ' '), amount, unit);
    const retError = pdNode('span', 'pd-error pd-retention-error');
    retError.setAttribute('role', 'alert');
    retError.hidden = true;
    const showAfter = () => { after.hidden = action.value === 'off'; };
    action.addEventListener('change', showAfter);
    showAfter();
    retBox.append(action, after, retError);
    f.appendChild(retBox);

    const followups = pdSwitch('followup_suggestions', t('pd.followups'), !!(p && p.followup_suggestions));
    if (projectDialog.globalFollowups === false) followups.appendChild(pdNode('span', 'pd-hint', ' · ' + t('pd.followupsOff')));
    f.appendChild(followups);
    f.appendChild(pdSwitch('allow_model_switch', t('pd.modelSwitch'), p ? !!p.allow_model_switch : false));

    const buttons = pdNode('div', 'pd-buttons');
    const save = pdNode('button', 'pd-save', t('pd.save'));
    save.type = 'submit';
    save.name = 'save';
    buttons.appendChild(save);
    if (p) {
      const del = pdNode('button', 'pd-delete', t('pd.delete'));
      del.type = 'button';
      del.addEventListener('click', () => deleteProject(p));
      buttons.appendChild(del);
      const processes = pdNode('button', 'pd-processes', t('pd.processes'));
      processes.type = 'button';
      processes.addEventListener('click', () => {
        if (projectDialog.dirty && !window.confirm(t('pd.unsaved'))) return;
        closeProjectDialog();
        openProcesses(p.id);
      });
      buttons.appendChild(processes);
    }
    f.appendChild(buttons);
    drawScopedSections(p);
  }

  // Tool and MCP scope sections, only when the scopes were read; without them a save keeps the
  // stored policy and scopes.
  function drawScopedSections(p) {
    const box = projectDialog.el.form.querySelector('.pd-scoped');
    if (!box) return;
    box.textContent = '';
    const sc = projectDialog.scopes;
    if (projectDialog.scopesError) box.appendChild(pdNode('p', 'pd-error', projectDialog.scopesError));
    if (!sc) return;
    const policy = p && p.tool_policy && typeof p.tool_policy === 'object' ? p.tool_policy : {};
    if (Array.isArray(sc.native_tools) && Array.isArray(sc.mcp_servers)) {
      const tools = pdNode('fieldset', 'pd-tools');
      tools.appendChild(pdNode('legend', '', t('pd.tools')));
      const chat = pdSwitch('chat_only', t('pd.chatOnly'), !!policy.chat_only);
      tools.appendChild(chat);
      const chips = pdNode('div', 'pd-chips');
      const chip = (value, label) => {
        const b = pdNode('button', 'pd-chip', label);
        b.type = 'button';
        b.dataset.mcp = value;
        const sync = () => b.setAttribute('aria-pressed', projectDialog.blockedMCP.has(value) ? 'true' : 'false');
        sync();
        b.addEventListener('click', () => {
          if (projectDialog.blockedMCP.has(value)) projectDialog.blockedMCP.delete(value);
          else projectDialog.blockedMCP.add(value);
          sync();
          projectDialog.el.form.dispatchEvent(new Event('change'));
        });
        chips.appendChild(b);
      };
      chip('*', t('pd.allMCP'));
      for (const s of sc.mcp_servers) if (typeof s === 'string') chip(s, s);
      tools.appendChild(chips);
      const native = sc.native_tools.filter((n) => typeof n === 'string');
      const fold = pdNode('details', 'pd-native');
      const summary = pdNode('summary', 'pd-native-summary');
      const listBox = pdNode('div', 'pd-native-list');
      const chatBox = chat.querySelector('input');
      const boxes = [];
      const count = () => {
        const all = chatBox.checked;
        const n = all ? native.length : native.filter((x) => projectDialog.blockedTools.has(x)).length;
        summary.textContent = t('pd.blocked', { n: n, all: native.length });
        for (const b of boxes) {
          b.checked = all || projectDialog.blockedTools.has(b.value);
          b.disabled = all;
        }
      };
      const frag = document.createDocumentFragment();
      for (const name of native) {
        const row = pdNode('label', 'pd-tool');
        const b = document.createElement('input');
        b.type = 'checkbox';
        b.name = 'block_tool';
        b.value = name;
        b.addEventListener('change', () => {
          if (b.checked) projectDialog.blockedTools.add(name);
          else projectDialog.blockedTools.delete(name);
          count();
        });
        boxes.push(b);
        row.append(b, document.createTextNode(' ' + name));
        frag.appendChild(row);
      }
      listBox.appendChild(frag);
      chatBox.addEventListener('change', count);
      fold.append(summary, listBox);
      tools.appendChild(fold);
      count();
      box.appendChild(tools);
    }
    if (Array.isArray(sc.servers)) {
      const rows = sc.servers.filter((s) => s && typeof s === 'object' && typeof s.server === 'string');
      if (!rows.length) return;
      const scopes = pdNode('fieldset', 'pd-mcp-scope');
      scopes.appendChild(pdNode('legend', '', t('pd.mcpScope')));
      for (const s of rows) {
        if (typeof s.error === 'string' && s.error) {
          scopes.appendChild(pdNode('p', 'pd-error pd-server-error', s.server + ': ' + s.error));
          continue;
        }
        const projects = list(s.projects).filter((x) => x && typeof x.id === 'string' && x.id);
        if (!projects.length) continue;
        const pick = document.createElement('select');
        pick.name = 'mcp_scope:' + s.server;
        const all = document.createElement('option');
        all.value = '';
        all.textContent = t('pd.allProjects');
        pick.appendChild(all);
        for (const x of projects) {
          const o = document.createElement('option');
          o.value = x.id;
          o.textContent = typeof x.name === 'string' && x.name ? x.name : x.id;
          pick.appendChild(o);
        }
        pick.value = projects.some((x) => x.id === projectDialog.scope[s.server]) ? projectDialog.scope[s.server] : '';
        pick.addEventListener('change', () => {
          if (pick.value) projectDialog.scope[s.server] = pick.value;
          else delete projectDialog.scope[s.server];
        });
        scopes.appendChild(fieldRow(s.server, pick));
      }
      box.appendChild(scopes);
    }
  }

  async function readProjectScopes() {
    const ticket = ++projectDialog.reading;
    let sc = null;
    let err = '';
    try {
      sc = await api('project-scopes');
      if (!sc || typeof sc !== 'object') sc = null;
    } catch (e) {
      err = e.message;
    }
    if (ticket !== projectDialog.reading || projectDialog.node.hidden) return;
    projectDialog.scopes = sc;
    projectDialog.scopesError = err;
    const typed = projectDialog.dirty;
    drawScopedSections(projectByID(projectDialog.selected));
    projectDialog.dirty = typed;
    drawProjectHead();
  }

  // Opens on the given project, else the first, else a new one; forSession is the conversation
  // a new project is made for.
  function openProjectDialog(id, forSession) {
    if (!projectDialog.node) buildProjectDialog();
    if (window.KeltoMobile) window.KeltoMobile.close();
    projectDialog.opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    projectDialog.forSession = forSession || '';
    projectDialog.scopes = null;
    projectDialog.scopesError = '';
    const first = list(state.projectList)[0];
    const pick = id && (id === 'new' || projectByID(id)) ? id : first ? first.id : 'new';
    projectBanner('');
    projectDialog.node.hidden = false;
    selectProject(pick);
    focusProjectForm();
    return readProjectScopes();
  }

  function openProcesses(id) {
    const p = projectByID(id);
    if (p && window.KeltoProcesses) window.KeltoProcesses.open({ id: p.id, name: String(p.name || p.id) });
  }

  function closeProjectDialog() {
    if (!projectDialog.node || projectDialog.node.hidden) return;
    projectDialog.node.hidden = true;
    projectDialog.dirty = false;
    projectDialog.reading++;
    const back = projectDialog.opener;
    projectDialog.opener = null;
    if (back && back.isConnected && back.getClientRects().length) back.focus();
  }

  function projectPolicy(f) {
    const p = projectByID(projectDialog.selected);
    const stored = p && p.tool_policy && typeof p.tool_policy === 'object' ? p.tool_policy : null;
    if (!f.elements.chat_only) return stored;
    return {
      chat_only: f.elements.chat_only.checked,
      block_mcp: [...projectDialog.blockedMCP],
      block_tools: [...projectDialog.blockedTools],
    };
  }

  async function saveProject() {
    const f = projectDialog.el.form;
    const nameError = f.querySelector('.pd-name-error');
    const retError = f.querySelector('.pd-retention-error');
    nameError.hidden = true;
    retError.hidden = true;
    const name = f.elements.name.value.trim();
    if (!name) {
      nameError.textContent = t('pd.nameRequired');
      nameError.hidden = false;
      f.elements.name.focus();
      return;
    }
    const p = projectByID(projectDialog.selected);
    const action = f.elements.retention_action.value;
    let after = retentionSeconds(f.elements.retention_amount.value, f.elements.retention_unit.value);
    if (action !== 'off' && !after) {
      retError.textContent = t('pd.retentionError');
      retError.hidden = false;
      f.elements.retention_amount.focus();
      return;
    }
    if (!after) {
      const last = p && p.session_retention ? p.session_retention.after_seconds : 0;
      after = Number.isInteger(last) && last > 0 ? last : DAY_S;
    }
    const body = {
      action: 'save',
      id: p ? p.id : '',
      name: name,
      instructions: f.elements.instructions.value,
      session_retention: { action: action, after_seconds: after },
      followup_suggestions: f.elements.followup_suggestions.checked,
      allow_model_switch: f.elements.allow_model_switch.checked,
    };
    const policy = projectPolicy(f);
    if (policy) body.tool_policy = policy;
    const scope = projectDialog.scopes && Array.isArray(projectDialog.scopes.servers)
      ? projectDialog.scope
      : (p && p.mcp_scope && typeof p.mcp_scope === 'object' ? p.mcp_scope : {});
    body.mcp_scope = scope;
    const save = f.querySelector('.pd-save');
    save.disabled = true;
    let answer;
    try {
      answer = await api('projects', { body: body });
    } catch (e) {
      // The form stays as typed so the user can change the name and try again.
      projectBanner(e.message, true);
      return;
    } finally {
      save.disabled = false;
    }
    state.projectList = list(answer && answer.projects).filter((x) => x && typeof x.id === 'string');
    if (answer && typeof answer.global_followup_suggestions === 'boolean') projectDialog.globalFollowups = answer.global_followup_suggestions;
    const made = answer && answer.project && typeof answer.project.id === 'string' ? answer.project : null;
    const created = !p && made;
    let moved = false;
    if (created && projectDialog.forSession) {
      try {
        await api('sessions', { body: { action: 'prefs', key: projectDialog.forSession, project: made.id } });
        state.projects.set(projectDialog.forSession, made.id);
        moved = true;
      } catch (e) {
        projectBanner(e.message, true);
      }
      projectDialog.forSession = '';
    }
    selectProject(made ? made.id : projectDialog.selected);
    if (created) {
      const n = made.name || made.id;
      if (moved) projectBanner(t('pd.created') + ' · ' + t('pd.moved', { n: n }));
      else projectBanner(t('pd.created'), false, { label: t('pd.firstChat'), run: () => { closeProjectDialog(); createConversation(made.id); } });
    } else {
      projectBanner(t('pd.saved'));
    }
    await loadSessions();
  }

  async function deleteProject(p) {
    if (p.delete_locked) {
      projectBanner(t('pd.deleteLocked'), true);
      return;
    }
    if (!window.confirm(t('pd.deleteConfirm', { n: p.name || p.id }))) return;
    const at = list(state.projectList).findIndex((x) => x.id === p.id);
    let answer;
    try {
      answer = await api('projects', { body: { action: 'delete', id: p.id } });
    } catch (e) {
      projectBanner(e.message, true);
      return;
    }
    state.projectList = list(answer && answer.projects).filter((x) => x && typeof x.id === 'string');
    const next = state.projectList[Math.min(Math.max(at, 0), state.projectList.length - 1)];
    selectProject(next ? next.id : 'new');
    projectBanner(t('pd.deleted'));
    await loadSessions();
  }

  $('projects-btn').addEventListener('click', () => openProjectDialog(state.projects.get(state.session) || '', ''));
  window.KeltoProjects = { open: openProjectDialog, close: closeProjectDialog };

  // ---- compaction rail ----

  let compactionRail = null;
  if (window.KeltoCompactionHistory && $('compaction-rail')) {
    compactionRail = window.KeltoCompactionHistory.mount($('compaction-rail'), $('checkpoint-reader'), {
      api: api,
      lang: () => state.lang,
      current: () => state.session,
      ready: () => state.signedIn,
      // Saved messages drawn as the transcript draws them, without its live controls.
      renderMessage: (m, key) => {
        if (m.role !== 'user' && m.role !== 'assistant') return m.text ? systemLine(String(m.text), 'msg-event') : null;
        const node = historyMessage(m, key);
        for (const b of node.querySelectorAll('.msg-fork, .msg-retry, .q-dismiss')) b.remove();
        for (const c of node.querySelectorAll('.q-card button, .q-card input')) c.disabled = true;
        return node;
      },
      opened: (open) => {
        el.messages.hidden = open;
        el.jump.hidden = true;
        if (!open) scheduleAlign();
      },
    });
    el.composer.addEventListener('focus', () => compactionRail.close());
  }

  let attentionStarted = false;
  if (window.KeltoAttention) {
    window.KeltoAttention.init({
      api: api,
      lang: () => state.lang,
      ready: () => state.signedIn,
      current: () => state.session,
      busy: (key) => state.busy.has(key) || streams.has(key),
      messages: el.messages,
      redraw: () => renderSessionList(),
      reloadList: () => loadSessions(),
    });
  }

  // ---- transcript ----

  function formatTime(iso) {
    const d = iso ? new Date(iso) : new Date();
    if (isNaN(d.getTime())) return '';
    return d.toLocaleTimeString(state.lang === 'he' ? 'he-IL' : 'en-GB', { hour: '2-digit', minute: '2-digit' });
  }

  // Leading text attachments travel as '[Attached text · n chars]' blocks in triple quotes; the
  // count, in code points, says where each ends.
  function userTextHTML(text) {
    const parsed = window.KeltoComposer
      ? window.KeltoComposer.parseAttachments(text)
      : { quotes: [], rest: String(text || '') };
    const quotes = parsed.quotes;
    const rest = parsed.rest;
    let html = '';
    for (const q of quotes) {
      const preview = q.body.split('\n').filter((l) => l.trim()).slice(0, 2).join(' ⏎ ').slice(0, 160);
      const label = t(q.kind === 'Attached text' ? 'msg.pasted' : 'msg.quote', { n: q.count });
      html += '<details class="quote"><summary><span class="quote-label">' + escapeHTML(label) +
        '</span> <span class="quote-preview" dir="auto">' + escapeHTML(preview) +
        '</span></summary><pre dir="auto">' + escapeHTML(q.body) + '</pre></details>';
    }
    return html + markdown(rest, false);
  }

  // Fold states of JSON cards survive the repaints of a streamed answer. A complete question
  // block renders as read-only text; answering it is the cards' work.
  // The text each painted message was made from, for the message menu's copy and reply.
  const rawTexts = new WeakMap();

  function paintAssistant(textEl, text, dismissed) {
    rawTexts.set(textEl, String(text || ''));
    const J = window.KeltoJSON;
    const folds = J ? J.snapshot(textEl) : null;
    textEl.innerHTML = markdown(text, true, dismissed);
    if (J) J.wire(textEl, copyText, folds);
    if (window.KeltoFileLinks) window.KeltoFileLinks.decorate(textEl);
  }

  function paintUser(textEl, text) {
    rawTexts.set(textEl, String(text || ''));
    textEl.innerHTML = userTextHTML(text);
    if (window.KeltoJSON) window.KeltoJSON.wire(textEl, copyText, null);
    if (window.KeltoFileLinks) window.KeltoFileLinks.decorate(textEl);
  }

  function mountTools(container) {
    if (!window.KeltoToolStatus) return null;
    return window.KeltoToolStatus.mount(container, isHebrew);
  }

  // One message: images first, then text, tool chips, and time with fork on saved messages.
  function buildMessage(role, opts) {
    opts = opts || {};
    const msg = document.createElement('div');
    msg.className = 'msg msg-' + role;
    if (opts.id) msg.dataset.id = String(opts.id);
    const bubble = document.createElement('div');
    bubble.className = 'bubble';
    const images = document.createElement('div');
    images.className = 'msg-images';
    for (const src of list(opts.images)) {
      const img = document.createElement('img');
      img.src = src;
      img.alt = '';
      img.loading = 'lazy';
      images.appendChild(img);
    }
    images.hidden = !images.childElementCount;
    const text = document.createElement('div');
    text.className = 'msg-text';
    const tools = document.createElement('div');
    tools.className = 'msg-tools';
    bubble.append(images, text, tools);
    let frame = bubble;
    if (window.KeltoMessageDirection) {
      frame = window.KeltoMessageDirection.mount(bubble, { sessionKey: opts.sessionKey || state.session, messageId: opts.id || 0, isHebrew: isHebrew }) || bubble;
    }
    const meta = document.createElement('div');
    meta.className = 'msg-meta';
    msg.append(frame, meta);
    const parts = { msg, bubble, text, tools, meta, chips: null };
    if (opts.id) setSaved(parts, opts.sessionKey || state.session, opts.id, opts.createdAt);
    return parts;
  }

  function setSaved(parts, key, id, createdAt) {
    parts.msg.dataset.id = String(id);
    parts.meta.textContent = '';
    const time = document.createElement('span');
    time.className = 'msg-time';
    time.textContent = formatTime(createdAt);
    const fork = document.createElement('button');
    fork.type = 'button';
    fork.className = 'msg-fork ki ki-fork';
    fork.textContent = t('msg.fork');
    fork.addEventListener('click', () => forkConversation(key, Number(id)));
    parts.meta.append(time, fork);
    drawVoice();
  }

  // The text the model wrote before its tool calls: the answer row holds only the last reply, and
  // its activity record keeps what came before. Shown above the answer, once.
  function showInterim(parts, activity) {
    if (!parts || !activity || activity.placement !== 'answer' || !Array.isArray(activity.blocks)) return;
    const texts = activity.blocks
      .filter((b) => b && b.kind === 'text' && !b.superseded && typeof b.text === 'string' && b.text.trim())
      .map((b) => b.text.trim());
    if (!texts.length) return;
    let el = parts.bubble.querySelector(':scope > .msg-interim');
    if (!el) {
      el = document.createElement('div');
      el.className = 'msg-interim';
      el.dir = 'auto';
      parts.bubble.insertBefore(el, parts.text);
    }
    el.innerHTML = markdown(texts.join('\n\n'), true);
    if (window.KeltoFileLinks) window.KeltoFileLinks.decorate(el);
  }

  function historyMessage(m, key) {
    const role = m.role === 'user' ? 'user' : 'assistant';
    const parts = buildMessage(role, { id: m.id, images: m.images || (m.image ? [m.image] : []), sessionKey: key, createdAt: m.created_at });
    if (role === 'user') paintUser(parts.text, m.text);
    else {
      paintAssistant(parts.text, m.text || '', m.question_dismissed || isDismissedHere(key, m.id));
      wireQuestionCard(parts, key, m.text || '');
    }
    const results = list(m.tool_results);
    const names = list(m.tools);
    const a = m.activity;
    if (role === 'assistant') showInterim(parts, a);
    const recorded = a && Array.isArray(a.blocks) && a.blocks.some((b) => b && Array.isArray(b.calls) && b.calls.length);
    if (recorded || results.length || names.length) {
      parts.chips = mountTools(parts.tools);
      if (parts.chips) {
        // The stored record has each call with its details; the lists only names and outcomes.
        if (recorded) parts.chips.adopt(a);
        else if (results.length) for (const r of results) parts.chips.observe(r.tool, r.status || 'unknown', '', '');
        else for (const n of names) parts.chips.observe(n, 'unknown', '', '');
        parts.chips.finish();
      }
    }
    if (a && a.model_failure && a.placement === 'answer' && a.message_id) addRetry(parts, key, a.message_id);
    return parts.msg;
  }

  function systemLine(text, cls) {
    const div = document.createElement('div');
    div.className = 'msg-system' + (cls ? ' ' + cls : '');
    div.dir = 'auto';
    div.textContent = text;
    return div;
  }

  function addRetry(parts, key, messageID) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'msg-retry';
    btn.textContent = t('msg.retry');
    btn.title = t('msg.retryTitle');
    btn.addEventListener('click', async () => {
      btn.disabled = true;
      btn.textContent = t('msg.retrying');
      try {
        await api('message-queue', { body: { action: 'retry', session_key: key, message_id: Number(messageID) } });
        btn.textContent = t('msg.retryRequested');
        pollQueue();
      } catch (e) {
        showNotice(e.message, true);
        btn.disabled = false;
        btn.textContent = t('msg.retry');
      }
    });
    parts.bubble.appendChild(btn);
  }

  let historySeq = 0;

  async function loadHistory(force) {
    const key = state.session;
    const seq = ++historySeq;
    const before = streams.get(key);
    let data;
    try {
      data = await api('history?session=' + enc(key));
    } catch (e) {
      if (seq === historySeq && e.message !== 'login required') showNotice(e.message, true);
      return;
    }
    if (seq !== historySeq || key !== state.session) return;
    if (streams.get(key) !== before) return loadHistory(force);
    el.messages.textContent = '';
    const saved = new Set();
    // Built off the page and inserted once, so a long conversation costs one layout.
    const rows = document.createDocumentFragment();
    for (const m of list(data && data.messages)) {
      saved.add(String(m.id));
      if (m.role === 'user' || m.role === 'assistant') rows.appendChild(historyMessage(m, key));
      else if (m.text) rows.appendChild(systemLine(m.text, 'msg-event'));
    }
    el.messages.appendChild(rows);
    drawSecretRequests(data && data.secret_requests);
    drawAnchoredCards(data && data.user_requests, userRequestCard);
    drawAnchoredCards(data && data.secret_deliveries, deliveryCard);
    const sub = submissions.get(key);
    if (sub && sub.preview && sub.previewKept) {
      // Once the message is stored its row stands for it; the reply to the send may lag behind.
      const stored = list(data && data.messages).some((m) => m.role === 'user' &&
        !sub.seenIds.has(String(m.id)) && m.text === sub.previewText);
      if (stored) dropPreview(sub);
      else el.messages.appendChild(sub.preview);
    }
    const rec = streams.get(key);
    if (rec) {
      // Mid-turn messages and finished parts already stored show from the history.
      const current = rec.answer && rec.answer.msg;
      for (const node of rec.elements) {
        if (node === current || !saved.has(node.dataset.id)) el.messages.appendChild(node);
      }
    } else if (state.busy.has(key)) {
      const gone = lost.get(key);
      if (gone) for (const node of gone.elements) el.messages.appendChild(node);
      if (!state.live.has(key)) attachStream(key);
    } else {
      // The turn ended while the link was down: the stored answer is above.
      lost.delete(key);
      if (reconnecting.delete(key)) updateBanner();
    }
    if (window.KeltoCards) window.KeltoCards.markFollowed(el.messages);
    drawVoice();
    if (force) forceScroll();
    else scheduleAlign();
    if (window.KeltoAttention) requestAnimationFrame(() => window.KeltoAttention.markRead());
  }

  // ---- turn streams ----

  function newAnswer(rec) {
    const parts = buildMessage('assistant', { sessionKey: rec.key });
    parts.text.innerHTML = '<span class="typing-dots"><i></i><i></i><i></i></span>';
    rec.answer = parts;
    rec.text = '';
    rec.painted = null;
    rec.gotText = false;
    rec.reasoning = null;
    rec.afterTool = false;
    rec.chips = null;
    rec.error = false;
    rec.retryNote = null;
    rec.elements.push(parts.msg);
    if (rec.key === state.session) {
      el.messages.appendChild(parts.msg);
      scheduleAlign();
    }
    return parts;
  }

  function removeElements(rec) {
    for (const node of rec.elements) node.remove();
    rec.elements = [];
  }

  function attachStream(key) {
    if (streams.has(key)) return streams.get(key);
    const gone = lost.get(key);
    if (gone) {
      removeElements(gone);
      lost.delete(key);
    }
    const rec = {
      key,
      attachedAt: Date.now(),
      replaying: true,
      elements: [],
      answer: null,
      text: '',
      gotText: false,
      ended: false,
      endedWithError: false,
      controller: new AbortController(),
      userStopped: false,
      detached: false,
      injected: new Set(),
      caption: null,
      captionStart: Date.now(),
      captionTimers: [],
      paintTimer: null,
      lastPaint: 0,
      background: false,
      cards: [],
    };
    streams.set(key, rec);
    state.busy.add(key);
    newAnswer(rec);
    startCaption(rec);
    limitOffscreenStreams();
    renderHeader();
    runStream(rec);
    return rec;
  }

  function limitOffscreenStreams() {
    const off = [...streams.values()].filter((r) => r.key !== state.session).sort((a, b) => a.attachedAt - b.attachedAt);
    while (off.length > MAX_OFFSCREEN_STREAMS) detachStream(off.shift().key);
  }

  // A quiet abort: neither a stop by the user nor a lost connection.
  function detachStream(key) {
    const rec = streams.get(key);
    if (!rec) return;
    rec.detached = true;
    stopCaption(rec);
    streams.delete(key);
    rec.controller.abort();
  }

  async function runStream(rec) {
    let res;
    try {
      res = await fetch('/ui/api/stream?session_key=' + enc(rec.key), { credentials: 'same-origin', signal: rec.controller.signal, cache: 'no-store' });
    } catch (e) {
      return streamEnded(rec, e);
    }
    if (res.status === 401) {
      forget(rec);
      removeElements(rec);
      showLogin();
      return;
    }
    if (res.status === 204) {
      // Nothing runs: no empty answer may stay behind.
      forget(rec);
      removeElements(rec);
      clearReconnect(rec.key);
      state.busy.delete(rec.key);
      renderHeader();
      return;
    }
    if (!res.ok) {
      let message = 'HTTP ' + res.status;
      try {
        const j = await res.json();
        if (j && j.error) message = j.error;
      } catch (e) { /* the status says enough */ }
      return failStream(rec, message);
    }
    try {
      await readEvents(res.body, (ev) => handleEvent(rec, ev));
    } catch (e) {
      return streamEnded(rec, e);
    }
    streamEnded(rec, null);
  }

  // Frames end at a blank line; CR LF and lone CR count as line ends, and a CR at the end of a
  // read waits for the next one, as it may be the first half of CR LF.
  async function readEvents(body, onEvent) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let buf = '';
    let heldCR = false;
    let scanFrom = 0;
    for (;;) {
      const { value, done } = await reader.read();
      let piece = done ? decoder.decode() : decoder.decode(value, { stream: true });
      if (heldCR) piece = '\r' + piece;
      heldCR = !done && piece.endsWith('\r');
      if (heldCR) piece = piece.slice(0, -1);
      buf += piece.replace(/\r\n?/g, '\n');
      let end;
      while ((end = buf.indexOf('\n\n', scanFrom)) >= 0) {
        const frame = buf.slice(0, end);
        buf = buf.slice(end + 2);
        scanFrom = 0;
        handleFrame(frame, onEvent);
      }
      scanFrom = Math.max(0, buf.length - 1);
      if (done) break;
    }
    if (buf.trim()) handleFrame(buf, onEvent);
  }

  function handleFrame(frame, onEvent) {
    for (const line of frame.split('\n')) {
      if (!line.startsWith('data:')) continue;
      let ev;
      try {
        ev = JSON.parse(line.slice(line.startsWith('data: ') ? 6 : 5));
      } catch (e) {
        continue;
      }
      if (!ev || typeof ev !== 'object' || ev.legacy_only) continue;
      onEvent(ev);
    }
  }

  function forget(rec) {
    stopCaption(rec);
    if (streams.get(rec.key) === rec) streams.delete(rec.key);
  }

  function clearReconnect(key) {
    lost.delete(key);
    if (reconnecting.delete(key)) updateBanner();
  }

  function streamEnded(rec, err) {
    if (rec.detached) return;
    if (rec.userStopped && !rec.ended) {
      forget(rec);
      stopCaption(rec, true);
      if (rec.answer) {
        rec.text += (rec.text ? '\n\n' : '') + '⛔ ' + t('msg.stopped');
        paint(rec, true);
        if (rec.chips) rec.chips.finish();
      }
      finishTurn(rec, false);
      return;
    }
    if (rec.ended) {
      if (rec.replaying) return replayedFinishedTurn(rec);
      return normalEnd(rec);
    }
    if (rec.replaying && !err) return replayedFinishedTurn(rec);
    // The connection dropped: keep what arrived and let the queue watch attach again.
    forget(rec);
    if (rec.chips) rec.chips.finish();
    paint(rec, true);
    lost.set(rec.key, rec);
    if (!reconnecting.has(rec.key)) reconnecting.set(rec.key, Date.now());
    state.busy.add(rec.key);
    updateBanner();
    setTimeout(updateBanner, STILL_DOWN_MS + 50);
  }

  // The turn had already finished before the stream came: the history holds the answer.
  function replayedFinishedTurn(rec) {
    forget(rec);
    removeElements(rec);
    clearReconnect(rec.key);
    state.busy.delete(rec.key);
    renderHeader();
    if (rec.key === state.session) loadHistory();
    loadSessions();
  }

  function failStream(rec, message) {
    forget(rec);
    stopCaption(rec, true);
    appendError(rec, message);
    finishTurn(rec, false);
  }

  function appendError(rec, message) {
    if (!rec.answer) newAnswer(rec);
    const note = document.createElement('div');
    note.className = 'msg-error';
    note.dir = 'auto';
    note.textContent = '⚠ ' + message;
    rec.answer.bubble.appendChild(note);
    if (!rec.gotText) {
      rec.answer.msg.classList.add('msg-failed');
      rec.answer.text.textContent = '';
    }
    rec.endedWithError = true;
  }

  function normalEnd(rec) {
    forget(rec);
    if (rec.chips) rec.chips.finish();
    stopCaption(rec, true);
    clearRetryNote(rec);
    paint(rec, true);
    if (rec.answer && !rec.text && !rec.gotText && !rec.endedWithError) rec.answer.text.textContent = '';
    const a = rec.activity;
    if (rec.answer && a && a.model_failure && a.placement === 'answer' && a.message_id) {
      addRetry(rec.answer, rec.key, a.message_id);
    }
    const onScreen = rec.key === state.session;
    const hadText = !!rec.text.trim();
    dropDuplicate(rec);
    finishTurn(rec, true);
    if (onScreen && hadText && !rec.endedWithError) {
      if (localStorage.getItem('zk_chat_muted') !== '1') playEndTone();
      if (document.hidden) startFlash();
    }
  }

  function finishTurn(rec, watchTitle) {
    state.busy.delete(rec.key);
    state.compacting.delete(rec.key);
    clearReconnect(rec.key);
    renderHeader();
    loadSessions().then(() => {
      if (watchTitle && !state.titles.get(rec.key)) watchForTitle(rec.key);
    });
    if (rec.key === state.session) {
      pollQueue();
      if (window.KeltoFollowup) window.KeltoFollowup.refresh();
    }
  }

  function paint(rec, now) {
    if (!rec.answer) return;
    const onScreen = rec.key === state.session;
    if (!now && !onScreen) {
      // Off screen, at most one repaint per interval.
      if (rec.paintTimer) return;
      const wait = Math.max(0, OFFSCREEN_PAINT_MS - (Date.now() - rec.lastPaint));
      rec.paintTimer = setTimeout(() => { rec.paintTimer = null; paint(rec, true); }, wait);
      return;
    }
    if (!now) {
      // On screen, chunks of one display frame share one render: each render takes the whole
      // text so far, so rendering per chunk would grow with the square of the answer.
      if (!rec.frameRequest) {
        rec.frameRequest = requestAnimationFrame(() => {
          rec.frameRequest = 0;
          paint(rec, true);
        });
      }
      return;
    }
    if (rec.frameRequest) {
      cancelAnimationFrame(rec.frameRequest);
      rec.frameRequest = 0;
    }
    if (rec.paintTimer) {
      clearTimeout(rec.paintTimer);
      rec.paintTimer = null;
    }
    rec.lastPaint = Date.now();
    // The final answer usually equals what the last chunk painted; rendering it again would only
    // delay the end of the turn.
    if ((rec.gotText || rec.text) && rec.painted !== rec.text) {
      paintAssistant(rec.answer.text, rec.text, isDismissedHere(rec.key, rec.answer.msg.dataset.id));
      wireQuestionCard(rec.answer, rec.key, rec.text);
      rec.painted = rec.text;
    }
    if (onScreen) scheduleAlign();
  }

  // ---- thinking caption ----

  function duration(ms) {
    const s = Math.max(0, Math.round(ms / 1000));
    if (s < 60) return s + 's';
    return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
  }

  function startCaption(rec) {
    rec.captionStart = Date.now();
    rec.captionTimers.push(setTimeout(() => {
      if (rec.gotText || !rec.answer) return;
      const cap = document.createElement('div');
      cap.className = 'thinking-caption';
      rec.caption = cap;
      rec.answer.bubble.insertBefore(cap, rec.answer.text);
      const repaint = () => { cap.textContent = t('think.running', { t: duration(Date.now() - rec.captionStart) }); };
      repaint();
      rec.captionTimers.push(setInterval(repaint, CAPTION_REPAINT_MS));
    }, CAPTION_DELAY_MS));
  }

  function stopCaption(rec, freeze) {
    for (const id of rec.captionTimers) { clearTimeout(id); clearInterval(id); }
    rec.captionTimers = [];
    if (freeze && rec.caption) rec.caption.textContent = t('think.done', { t: duration(Date.now() - rec.captionStart) });
  }

  function hideCaption(rec) {
    stopCaption(rec);
    if (rec.caption) rec.caption.hidden = true;
  }

  // ---- events ----

  function clearRetryNote(rec) {
    if (rec.retryNote) {
      rec.retryNote.remove();
      rec.retryNote = null;
    }
  }

  function ensureChips(rec) {
    if (!rec.answer) newAnswer(rec);
    if (!rec.chips) rec.chips = mountTools(rec.answer.tools);
    return rec.chips;
  }

  function adoptRowID(rec, ev) {
    const id = ev.voice_message_id || (ev.activity && ev.activity.message_id);
    if (id && rec.answer) setSaved(rec.answer, rec.key, id, null);
  }

  // A history read that landed between storing the answer and its final event already shows
  // the stored row; the streamed copy then goes.
  function dropDuplicate(rec) {
    const msg = rec.answer && rec.answer.msg;
    if (!msg || !msg.dataset.id || !msg.isConnected) return;
    for (const other of el.messages.querySelectorAll('.msg[data-id="' + CSS.escape(msg.dataset.id) + '"]')) {
      if (other !== msg) {
        msg.remove();
        return;
      }
    }
  }

  function closeAnswer(rec) {
    if (!rec.answer) return;
    if (rec.chips) rec.chips.finish();
    paint(rec, true);
    if (!rec.gotText && !rec.text && !rec.chips) {
      rec.answer.msg.remove();
      rec.elements = rec.elements.filter((n) => n !== rec.answer.msg);
    }
    rec.answer = null;
  }

  function handleEvent(rec, ev) {
    if (ev.activity) rec.activity = ev.activity;
    switch (ev.type) {
      case 'chunk': {
        if (!rec.answer) newAnswer(rec);
        clearRetryNote(rec);
        if (!rec.gotText) {
          rec.gotText = true;
          stopCaption(rec, true);
        }
        rec.text += ev.content || '';
        paint(rec);
        break;
      }
      case 'thinking': {
        if (!rec.answer) newAnswer(rec);
        if (!rec.reasoning) {
          const d = document.createElement('details');
          d.className = 'reasoning';
          const s = document.createElement('summary');
          s.textContent = t('msg.reasoning');
          const body = document.createElement('div');
          body.className = 'reasoning-text';
          body.dir = 'auto';
          d.append(s, body);
          rec.answer.bubble.insertBefore(d, rec.answer.text);
          rec.reasoning = body;
        }
        let piece = ev.content || '';
        const prev = rec.reasoning.textContent;
        if (rec.afterTool && prev) piece = '\n\n' + piece;
        else if (piece.startsWith('[') && prev && !prev.endsWith('\n')) piece = '\n' + piece;
        rec.afterTool = false;
        rec.reasoning.textContent = prev + piece;
        if (rec.key === state.session) scheduleAlign();
        break;
      }
      case 'tool_use':
      case 'tool_result': {
        clearRetryNote(rec);
        rec.afterTool = true;
        const chips = ensureChips(rec);
        if (!chips) break;
        if (ev.type === 'tool_use') chips.add(ev.tool, 'pending', ev.tool_id, !rec.replaying, undefined, ev.content || '');
        else chips.settle(ev.tool, ev.status || 'unknown', ev.tool_id, ev.content || '');
        if (rec.key === state.session) scheduleAlign();
        break;
      }
      case 'done':
      case 'cli_response': {
        if (!rec.answer) newAnswer(rec);
        clearRetryNote(rec);
        if (typeof ev.content === 'string' && ev.content) rec.text = ev.content;
        if (ev.content) rec.gotText = true;
        adoptRowID(rec, ev);
        if (ev.activity && rec.chips) rec.chips.adopt(ev.activity);
        if (ev.activity && ev.type === 'done') showInterim(rec.answer, ev.activity);
        if (ev.status === 'cycle_waiting') {
          pollQueue();
          if (rec.key === state.session) loadHistory();
        }
        if (ev.type === 'done') {
          rec.ended = true;
          if (window.KeltoShortVoice) window.KeltoShortVoice.turnFinished(rec.key, ev.voice_message_id);
          if (composerUI && rec.key === state.session) composerUI.refreshBar();
        } else {
          paint(rec, true);
          if (rec.chips) rec.chips.finish();
        }
        break;
      }
      case 'cli_response_start':
        closeAnswer(rec);
        newAnswer(rec);
        break;
      case 'cli_background':
        rec.background = true;
        break;
      case 'error':
        clearRetryNote(rec);
        stopCaption(rec, true);
        appendError(rec, ev.content || 'error');
        rec.ended = true;
        break;
      case 'inject': {
        const keep = ev.status === 'cli';
        let shown = false;
        for (const inj of list(ev.injections)) {
          const mark = inj.message_id || inj.id;
          if (mark && rec.injected.has(mark)) continue;
          if (mark) rec.injected.add(mark);
          const images = list(inj.image_urls).length ? inj.image_urls : inj.image_url ? [inj.image_url] : [];
          const parts = buildMessage('user', { id: inj.message_id, images, sessionKey: rec.key });
          paintUser(parts.text, inj.text || '');
          if (!keep) closeAnswer(rec);
          rec.elements.push(parts.msg);
          if (rec.key === state.session) el.messages.appendChild(parts.msg);
          shown = true;
        }
        if (shown && !keep) newAnswer(rec);
        if (shown && window.KeltoCards) window.KeltoCards.markFollowed(el.messages);
        break;
      }
      case 'title':
        if (ev.content) {
          state.titles.set(rec.key, ev.content);
          // The sidebar names rows from its own copy of the list.
          if (sidebar) sidebar.retitle(rec.key, ev.content);
          else renderSessionList();
          renderHeader();
        }
        break;
      case 'model_retry':
        if (ev.status === 'waiting') {
          if (!rec.answer) newAnswer(rec);
          if (!rec.retryNote) {
            rec.retryNote = document.createElement('div');
            rec.retryNote.className = 'model-retry';
            rec.answer.bubble.appendChild(rec.retryNote);
          }
          rec.retryNote.textContent = ev.content || '';
        } else {
          clearRetryNote(rec);
        }
        break;
      case 'model_retry_revision':
        rec.text = ev.content || '';
        paint(rec);
        break;
      case 'answer_revision': {
        if (!rec.answer) break;
        if (rec.text.trim()) {
          const d = document.createElement('details');
          d.className = 'superseded';
          const s = document.createElement('summary');
          s.textContent = t('msg.superseded');
          const body = document.createElement('div');
          body.innerHTML = markdown(rec.text, true);
          d.append(s, body);
          rec.answer.bubble.insertBefore(d, rec.answer.text);
        }
        rec.text = '';
        paint(rec, true);
        break;
      }
      case 'compaction':
        if (ev.status === 'running') state.compacting.add(rec.key);
        else state.compacting.delete(rec.key);
        if (ev.status === 'failed' && rec.key === state.session) showNotice(t('compaction.failed'), true);
        if (ev.status !== 'running' && rec.key === state.session && compactionRail) compactionRail.refresh();
        break;
      case 'secret_request':
        rec.cards.push(ev);
        hideCaption(rec);
        streamSecretRequest(rec, ev);
        break;
      case 'tool_round_request':
        rec.cards.push(ev);
        hideCaption(rec);
        break;
      case 'user_request':
        rec.cards.push(ev);
        streamCard(rec, userRequestCard(ev.user_request));
        break;
      case 'secret_delivery':
        rec.cards.push(ev);
        streamCard(rec, deliveryCard(ev.delivery));
        break;
      case 'template_start':
        rec.cards.push(ev);
        break;
      case 'live':
        rec.replaying = false;
        clearReconnect(rec.key);
        break;
      case 'kb_open':
        // Only as it happens: a replayed turn must not open pages the user saw long ago.
        if (!rec.replaying && rec.key === state.session) openKnowledge(ev.content);
        break;
      default:
        // Activity views, the context meter, knowledge items and follow-ups belong to their own
        // pages; unknown events are skipped and the stream goes on.
        break;
    }
  }

  function openKnowledge(content) {
    let item;
    try {
      item = JSON.parse(content);
    } catch (_) {
      return;
    }
    if (!item || typeof item !== 'object' || typeof item.id !== 'string' || !item.id || !window.KeltoKB) return;
    window.KeltoKB.open(item.id, Number(item.version) || 0, String(item.project || ''), String(item.kb_project || ''),
                        Number(item.binding_version) || 0);
  }

  // ---- cards ----

  function wireQuestionCard(parts, key, text) {
    if (!window.KeltoCards) return;
    window.KeltoCards.wireQuestion(parts.text, text, {
      sessionKey: key,
      messageId: () => Number(parts.msg.dataset.id || 0),
      onDismissed: (dismissedNote) => {
        const id = Number(parts.msg.dataset.id || 0);
        dismissedQuestions.add(key + '#' + id);
        // A redraw while the dismissal was on its way drew the card again.
        if (state.session !== key || !id) return;
        const live = el.messages.querySelector('.msg-assistant[data-id="' + id + '"] .q-card');
        if (live) live.replaceWith(dismissedNote());
      },
    });
  }

  // Secret cards stand at the end of the transcript, above a running answer.
  function drawSecretRequests(items) {
    if (!window.KeltoCards) return;
    for (const req of list(items)) {
      const card = window.KeltoCards.secretCard(Object.assign({ session_key: state.session }, req));
      if (card) el.messages.appendChild(card);
    }
  }

  function streamSecretRequest(rec, ev) {
    if (!window.KeltoCards) return;
    const req = ev.secret && typeof ev.secret === 'object' ? ev.secret
      : ev.request && typeof ev.request === 'object' ? ev.request : ev.secret_request || ev;
    streamCard(rec, window.KeltoCards.secretCard(Object.assign({ session_key: rec.key }, req)));
  }

  function userRequestCard(req) {
    if (!window.KeltoUserRequests || !req || typeof req !== 'object') return null;
    return window.KeltoUserRequests.card(Object.assign({ session_key: state.session }, req));
  }

  function deliveryCard(d) {
    return window.KeltoDeliveries ? window.KeltoDeliveries.card(d) : null;
  }

  // Cards of the history stand after the message they were made after (at the end when it is
  // not shown), in the order listed.
  function drawAnchoredCards(items, make) {
    const sorted = list(items).slice().sort((a, b) => (Number(a && a.after_message_id) || 0) - (Number(b && b.after_message_id) || 0));
    for (const item of sorted) {
      const card = make(item);
      if (!card) continue;
      const anchor = item && el.messages.querySelector('.msg[data-id="' + Number(item.after_message_id) + '"]');
      if (anchor && anchor.parentNode === el.messages) {
        let at = anchor.nextSibling;
        while (at && at.classList && at.classList.contains('request-card')) at = at.nextSibling;
        el.messages.insertBefore(card, at);
      } else {
        el.messages.appendChild(card);
      }
    }
  }

  // A card of a running turn stands above its answer.
  function streamCard(rec, card) {
    if (!card) return;
    if (!rec.elements.includes(card)) rec.elements.push(card);
    if (rec.key !== state.session) return;
    const answerEl = rec.answer && rec.answer.msg;
    if (answerEl && answerEl.isConnected) el.messages.insertBefore(card, answerEl);
    else el.messages.appendChild(card);
  }

  // A card's choice goes the way a typed message goes: queued under an id of the page, which a
  // retry of the same text reuses.
  async function sendChoice(key, text) {
    const queue = queues.get(key);
    // Sent as Enter sends: steered, which also opens the queue a held action paused (the page's
    // last reading of the queue may predate that pause). A queue the user paused keeps it.
    const pausedByUser = !!(queue && queue.paused && queue.reason === 'user');
    const payload = {
      session_key: key,
      text: text,
      verbose: localStorage.getItem('zk_show_thinking') === '1',
      mode: pausedByUser ? 'next' : 'steer',
    };
    const fingerprint = JSON.stringify(payload);
    let sub = submissions.get(key);
    if (!sub || sub.acked || sub.fingerprint !== fingerprint) {
      sub = { fingerprint, id: newQueueID(), acked: false, preview: null, previewKept: false };
      submissions.set(key, sub);
    }
    if (key === state.session && isIdle(key) && !(queue && list(queue.items).length)) showPreview(sub, text);
    let res;
    try {
      res = await api('message-queue', { body: Object.assign({}, payload, { id: sub.id }) });
    } catch (e) {
      dropPreview(sub);
      throw e;
    }
    if (res && res.handled) {
      if (res.notice && key === state.session) el.messages.appendChild(systemLine(res.notice));
      dropPreview(sub);
    }
    sub.acked = true;
    sub.left = false;
    if (res && !res.handled) noteQueue(key, res);
    if (window.KeltoCards) window.KeltoCards.markFollowed(el.messages);
    pollQueue();
  }

  if (window.KeltoCards) {
    window.KeltoCards.init({
      lang: () => state.lang,
      busy: (key) => state.busy.has(key) || streams.has(key),
      send: sendChoice,
      api: api,
      notice: showNotice,
      projects: () => list(state.projectList),
      changed: () => { if (window.KeltoAttention) window.KeltoAttention.refresh(); },
    });
  }
  if (window.KeltoUserRequests) {
    window.KeltoUserRequests.init({
      lang: () => state.lang,
      api: api,
      changed: () => { if (window.KeltoAttention) window.KeltoAttention.refresh(); },
    });
  }
  if (window.KeltoDeliveries) {
    window.KeltoDeliveries.init({ lang: () => state.lang, session: () => state.session, api: api });
  }

  // ---- queue ----

  function isIdle(key) {
    return !state.busy.has(key) && !streams.has(key);
  }

  function composeText(text, images) {
    if (!text.trim() && images.length) return t('composer.imagesOnly');
    return text;
  }

  let sending = false;

  async function send(steer) {
    if (sending) return;
    const key = state.session;
    const typed = el.composer.value;
    // While live, typed text goes to the voice session as the user's turn.
    if (window.KeltoLive && window.KeltoLive.active() && typed.trim()) {
      if (window.KeltoLive.sendText(typed)) {
        el.composer.value = '';
        sizeComposer();
      }
      return;
    }
    const idle = isIdle(key);
    if (composerUI && (await composerUI.runCommand(typed, idle))) {
      if (el.composer.value === typed && state.session === key) {
        el.composer.value = '';
        sizeComposer();
      }
      return;
    }
    const out = composerUI ? composerUI.outgoing(typed) : { text: typed, images: [] };
    if (!out) {
      showNotice(t('composer.waitImages'), true);
      return;
    }
    const images = out.images;
    const text = composeText(out.text, images);
    if (!text.trim() && !images.length) return;
    const queue = queues.get(key);
    const pausedBySystem = !!(queue && queue.paused && queue.reason !== 'user');
    const payload = {
      session_key: key,
      text: text,
      verbose: localStorage.getItem('zk_show_thinking') === '1',
      mode: steer || (idle && pausedBySystem) ? 'steer' : 'next',
    };
    if (images.length) payload.images = images;
    const fingerprint = JSON.stringify(payload);
    let sub = submissions.get(key);
    // A resend after a lost reply keeps the id, so the agent cannot queue it twice.
    if (!sub || sub.acked || sub.fingerprint !== fingerprint) {
      sub = { fingerprint, id: newQueueID(), acked: false, preview: null, previewKept: false };
      submissions.set(key, sub);
    }
    if (idle && !(queue && list(queue.items).length)) showPreview(sub, text);
    sending = true;
    try {
      const res = await api('message-queue', { body: Object.assign({}, payload, { id: sub.id }) });
      if (res && res.handled) {
        if (res.notice && key === state.session) el.messages.appendChild(systemLine(res.notice));
        dropPreview(sub);
      }
      sub.acked = true;
      sub.left = false;
      if (el.composer.value === typed && state.session === key) {
        el.composer.value = '';
        sizeComposer();
        if (composerUI) composerUI.sent();
      }
      if (state.archived.has(key)) api('sessions', { body: { action: 'unarchive', key } }).catch(() => {});
      if (res && !res.handled) noteQueue(key, res);
      if (key === state.session) forceScroll();
      pollQueue();
    } catch (e) {
      dropPreview(sub);
      if (e.message !== 'login required') showNotice(e.message, true);
    } finally {
      sending = false;
    }
  }

  function showPreview(sub, text) {
    dropPreview(sub);
    const parts = buildMessage('user', {});
    parts.msg.classList.add('msg-preview');
    paintUser(parts.text, text);
    sub.previewText = text;
    sub.seenIds = new Set(Array.from(el.messages.querySelectorAll('.msg[data-id]'), (n) => n.dataset.id));
    sub.preview = parts.msg;
    sub.previewKept = true;
    el.messages.appendChild(parts.msg);
    forceScroll();
  }

  function dropPreview(sub) {
    if (sub.preview) sub.preview.remove();
    sub.preview = null;
    sub.previewKept = false;
  }

  function noteQueue(key, q) {
    queues.set(key, q);
    if (q.busy) state.busy.add(key);
    if (key === state.session) drawQueuePanel();
  }

  // ---- queue panel ----

  let queuePanel = null;

  function drawQueuePanel() {
    if (!queuePanel && window.KeltoQueuePanel && $('queue-panel')) {
      queuePanel = window.KeltoQueuePanel.mount($('queue-panel'), {
        api: api,
        lang: () => state.lang,
        // The message shown as a preview in the transcript is not listed twice.
        previewId: (key) => {
          const sub = submissions.get(key);
          return sub && sub.previewKept ? sub.id : '';
        },
        refresh: () => pollQueue(),
        openSession: (key) => openSession(key),
        notice: showNotice,
      });
    }
    if (queuePanel) queuePanel.render(state.session, queues.get(state.session) || {});
  }

  // ---- snippets ----

  // The snippet badges sit above the queue until the work page takes them into its side panel.
  const snippets = window.KeltoSnippets && $('queue-panel') ? window.KeltoSnippets : null;
  if (snippets) {
    $('queue-panel').before(snippets.panel);
    snippets.init({
      lang: () => state.lang,
      session: () => state.session,
      notice: showNotice,
      send: async (text, mode) => {
        const key = state.session;
        const res = await api('message-queue', {
          body: { session_key: key, text, verbose: localStorage.getItem('zk_show_thinking') === '1', mode, id: newQueueID() },
        });
        if (res && !res.handled) noteQueue(key, res);
        pollQueue();
      },
      insert: (text) => {
        el.composer.value = el.composer.value ? el.composer.value + '\n' + text : text;
        sizeComposer();
        el.composer.focus();
      },
    });
    // The work panel refreshes the snippets with the rest of its panel.
    if (!window.KeltoWork) {
      setInterval(() => {
        if (state.signedIn && !document.hidden && state.view === 'chat') snippets.load(state.session);
      }, 2000);
    }
  }

  // ---- work panel ----

  // The work panel holds the shared-task panel and hands it this host too; `queue` is the board's
  // queue control: the queue panel's, or the route itself without it.
  if (window.KeltoWork) {
    window.KeltoWork.init({
      session: () => state.session,
      lang: () => state.lang,
      ready: () => state.signedIn && state.view === 'chat',
      toast: showNotice,
      notice: showNotice,
      queue: (key, action) => {
        drawQueuePanel();
        return queuePanel ? queuePanel.control(key, action) : api('message-queue', { body: { session_key: key, action, id: '' } });
      },
      openSession: (key) => openSession(key),
      refreshChat: () => loadHistory(false),
    });
  }

  // ---- shared tasks ----

  // The board's panel lives in the work panel; the header's "Shared tasks" button opens the board.
  if (window.KeltoSharedTasks && $('sharedTasksBtn')) {
    $('sharedTasksBtn').addEventListener('click', () => window.KeltoSharedTasks.open());
  }

  let polling = false;

  async function pollQueue() {
    if (polling || !state.signedIn) return;
    const key = state.session;
    polling = true;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), QUEUE_POLL_TIMEOUT_MS);
    let q;
    try {
      q = await api('message-queue?session_key=' + enc(key), { signal: controller.signal });
    } catch (e) {
      return;
    } finally {
      clearTimeout(timer);
      polling = false;
      updateBanner();
    }
    if (key !== state.session || !q) return;
    noteQueue(key, q);
    const items = list(q.items);
    const sub = submissions.get(key);
    let left = false;
    if (sub && sub.acked && !sub.left && !items.some((i) => i.id === sub.id)) {
      sub.left = true;
      left = true;
    }
    if (sub && sub.previewKept && !items.some((i) => i.id === sub.id) && sub.acked) sub.previewKept = false;
    const seen = revisions.get(key);
    revisions.set(key, q.revision);
    // A first look while a send still waits for its reply: the turn may have run and ended
    // already, and only the history can show it.
    const changed = seen === undefined ? Boolean(sub && sub.previewKept && !sub.acked) : seen !== q.revision;
    if ((!streams.has(key) && q.busy) || reconnecting.has(key) || changed || left) {
      await loadSessions();
      if (key === state.session) await loadHistory();
    }
  }

  // Queues kept by older pages in browser storage are handed to the agent once.
  let handoverDone = false;
  let handoverRunning = false;

  async function handOverStoredQueue() {
    if (handoverDone || handoverRunning) return;
    const raw = localStorage.getItem('zk_queue');
    if (raw === null) {
      handoverDone = true;
      return;
    }
    handoverRunning = true;
    try {
      let map;
      try {
        map = JSON.parse(raw);
      } catch (e) {
        map = null;
      }
      if (!map || typeof map !== 'object') {
        localStorage.removeItem('zk_queue');
        handoverDone = true;
        return;
      }
      let assigned = false;
      for (const key of Object.keys(map)) {
        for (const item of list(map[key])) {
          if (item && !item.id) {
            item.id = newQueueID();
            assigned = true;
          }
        }
      }
      if (assigned) localStorage.setItem('zk_queue', JSON.stringify(map));
      for (const key of Object.keys(map)) {
        for (const item of list(map[key])) {
          if (!item || !item.text) continue;
          await api('message-queue', { body: { session_key: key, text: item.text, verbose: localStorage.getItem('zk_show_thinking') === '1', mode: 'next', id: item.id } });
        }
      }
      localStorage.removeItem('zk_queue');
      handoverDone = true;
    } catch (e) {
      // Left for a later tick; the ids written above make the retry safe.
    } finally {
      handoverRunning = false;
    }
  }

  function tick() {
    if (!state.signedIn || document.hidden) return;
    pollQueue();
    handOverStoredQueue();
  }
  setInterval(tick, QUEUE_POLL_MS);

  // Process and retention counters: the list reloads when jobs or the cleanup policy changed it,
  // and an open process dialog refreshes its runtime figures.
  const processEvents = { running: false, revision: null, retention: null };
  async function pollProcessEvents() {
    if (processEvents.running || !state.signedIn || document.hidden) return;
    processEvents.running = true;
    try {
      const res = await fetch('/ui/api/project-process-events', { credentials: 'same-origin', cache: 'no-store' });
      if (!res.ok) return;
      const a = await res.json();
      const first = processEvents.revision === null;
      const moved = !first && a.revision !== processEvents.revision;
      const retention = !first && a.retention_revision !== processEvents.retention;
      processEvents.revision = a.revision;
      processEvents.retention = a.retention_revision;
      if (retention || (moved && a.has_processes)) loadSessions();
      if (a.has_processes && window.KeltoProcesses) window.KeltoProcesses.refreshRuntime();
    } catch (e) {
      // The next tick asks again.
    } finally {
      processEvents.running = false;
    }
  }
  setInterval(pollProcessEvents, PROCESS_EVENTS_MS);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) {
      stopFlash();
      tick();
      pollProcessEvents();
      scheduleAlign();
    }
  });
  window.addEventListener('online', tick);

  function updateBanner() {
    const since = reconnecting.get(state.session);
    if (since === undefined || !state.signedIn) {
      el.conn.hidden = true;
      el.conn.textContent = '';
      return;
    }
    el.conn.textContent = Date.now() - since >= STILL_DOWN_MS ? t('conn.stillDown') : t('conn.reconnecting');
    el.conn.hidden = false;
  }

  // ---- titles ----

  const titleWatch = new Map();
  let titleTimer = null;

  function watchForTitle(key) {
    titleWatch.set(key, TITLE_POLL_TIMES);
    if (titleTimer) return;
    titleTimer = setInterval(async () => {
      await loadSessions();
      for (const [k, left] of [...titleWatch]) {
        if (state.titles.get(k) || left <= 1) titleWatch.delete(k);
        else titleWatch.set(k, left - 1);
      }
      if (!titleWatch.size) {
        clearInterval(titleTimer);
        titleTimer = null;
      }
    }, TITLE_POLL_MS);
  }

  // ---- end of answer ----

  function playEndTone() {
    try {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return;
      const ctx = playEndTone.ctx || (playEndTone.ctx = new Ctx());
      const now = ctx.currentTime;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.setValueAtTime(880, now);
      osc.frequency.linearRampToValueAtTime(660, now + 0.12);
      gain.gain.setValueAtTime(0.0001, now);
      gain.gain.exponentialRampToValueAtTime(0.15, now + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, now + 0.4);
      osc.connect(gain).connect(ctx.destination);
      osc.start(now);
      osc.stop(now + 0.42);
    } catch (e) { /* sound is a nicety */ }
  }

  let flashTimer = null;
  let flashOn = false;

  function startFlash() {
    if (flashTimer) return;
    const name = (state.me && state.me.agent_name) || 'Kelto';
    flashTimer = setInterval(() => {
      flashOn = !flashOn;
      document.title = flashOn ? '💬 ' + name : baseTitle();
    }, FLASH_MS);
  }

  function stopFlash() {
    if (!flashTimer) return;
    clearInterval(flashTimer);
    flashTimer = null;
    flashOn = false;
    document.title = baseTitle();
  }

  // ---- actions ----

  el.stop.addEventListener('click', async () => {
    const key = state.session;
    try {
      await api('stop', { body: { session_key: key } });
    } catch (e) {
      showNotice(e.message, true);
    }
    const rec = streams.get(key);
    if (rec) {
      rec.userStopped = true;
      rec.controller.abort();
    }
  });

  el.clear.addEventListener('click', async () => {
    if (!window.confirm(t('chat.clearConfirm'))) return;
    const key = state.session;
    try {
      await api('clear', { body: { session_key: key } });
    } catch (e) {
      showNotice(e.message, true);
      return;
    }
    await loadHistory(true);
    loadSessions();
  });

  el.fork.addEventListener('click', () => forkConversation(state.session, 0));

  async function forkConversation(key, upTo) {
    let res;
    try {
      res = await api('fork', { body: { session_key: key, up_to_id: upTo } });
    } catch (e) {
      showNotice(e.message, true);
      return;
    }
    const copied = res.copied || 0;
    showNotice(copied === 1 ? t('chat.forked1') : t('chat.forked', { n: copied }));
    if (res.title) state.titles.set(res.session, res.title);
    openSession(res.session);
  }

  // ---- composer ----

  // Commands, attachments and chips; mounted before the page's own key handlers so the command
  // menu sees Enter first.
  const composerUI = window.KeltoComposer
    ? window.KeltoComposer.mount({
      composer: el.composer,
      form: el.composerForm,
      messages: el.messages,
      lang: () => state.lang,
      session: () => state.session,
      api: api,
      notice: (text, isError) => showNotice(text, isError),
      systemLine: (md) => {
        const line = systemLine('');
        line.innerHTML = markdown(md, false);
        el.messages.appendChild(line);
        forceScroll();
      },
      openSettings: (tab) => openSettings(tab),
      clear: () => el.clear.click(),
      compact: () => api('compact', { body: { session_key: state.session } }).catch((e) => showNotice(e.message, true)),
      fork: () => el.fork.click(),
      newSession: () => el.newSession.click(),
      liveVoice: () => state.live.has(state.session),
    })
    : null;
  if (window.KeltoMessageMenu) {
    window.KeltoMessageMenu.mount({
      messages: el.messages,
      lang: () => state.lang,
      rawText: (textEl) => rawTexts.get(textEl) || textEl.textContent,
      quote: (text) => {
        if (composerUI) composerUI.addText(text, 'quote');
        el.composer.focus();
      },
      fork: (id) => forkConversation(state.session, id),
      notice: (text, isError) => showNotice(text, isError),
    });
  }
  let dictation = null;
  if (window.KeltoDictation) {
    dictation = window.KeltoDictation.mount({
      composer: el.composer,
      form: el.composerForm,
      lang: () => state.lang,
      notice: (text, isError) => showNotice(text, isError),
      liveVoice: () => state.live.has(state.session) || !!(window.KeltoLive && window.KeltoLive.active()),
      enabled: () => !!(state.me && state.me.dictation && state.me.dictation.enabled),
      stopVoice: () => {
        if (window.KeltoShortVoice) window.KeltoShortVoice.stop();
        if (window.KeltoReadAloud) window.KeltoReadAloud.stop();
      },
    });
  }

  // What the live voice script (gemini-live.js) draws into and asks of this page.
  function liveApproval(call, decide) {
    const card = document.createElement('div');
    card.className = 'msg-system live-approval';
    const text = document.createElement('div');
    text.textContent = call.message + ' ' + call.name + ' ' + call.arguments;
    const yes = document.createElement('button');
    yes.type = 'button';
    yes.textContent = isHebrew() ? 'אישור' : 'Approve';
    const no = document.createElement('button');
    no.type = 'button';
    no.textContent = isHebrew() ? 'דחייה' : 'Reject';
    const settle = (name, status) => {
      yes.disabled = no.disabled = true;
      if (status) text.textContent = (name || call.name) + ' · ' + status;
    };
    yes.addEventListener('click', () => { settle('', ''); decide(true); });
    no.addEventListener('click', () => { settle('', ''); decide(false); });
    card.append(text, yes, no);
    el.messages.appendChild(card);
    scheduleAlign();
    return { settle, remove: () => card.remove() };
  }
  window.KeltoLiveHost = {
    lang: () => state.lang,
    t: (key) => t(key),
    toast: (text, isError) => showNotice(text, isError),
    prefs: async () => ((await api('context?session=' + enc(state.session))) || {}).prefs || {},
    setPrefs: (prefs) => api('sessions', { body: Object.assign({ action: 'prefs', key: state.session }, prefs) }),
    bubble: (role) => {
      const parts = buildMessage(role === 'user' ? 'user' : 'assistant', {});
      parts.msg.classList.add('msg-live');
      el.messages.appendChild(parts.msg);
      scheduleAlign();
      return parts.text;
    },
    toolChip: (ev) => {
      el.messages.appendChild(systemLine('🔧 ' + ev.name + ' · ' + ev.status + (ev.detail ? ' · ' + ev.detail : ''), 'live-tool'));
      scheduleAlign();
    },
    approval: liveApproval,
    userRequest: (req) => {
      const card = userRequestCard(req);
      if (card) el.messages.appendChild(card);
    },
    indicator: () => {},  // the live controls show the state themselves
    liveMode: (on) => document.body.classList.toggle('live-mode', !!on),
    lockModel: () => {},
    lockThinking: () => {},
    menu: () => {},
    closeMenus: () => {},
    settings: (tab) => openSettings(tab),
    busy: () => state.busy.has(state.session),
    session: () => state.session,
    stopDictation: () => { if (dictation && dictation.active()) dictation.stop(); },
    refresh: () => loadHistory(true),
  };

  function sizeComposer() {
    el.composer.style.height = 'auto';
    el.composer.style.height = Math.min(el.composer.scrollHeight, COMPOSER_MAX_PX) + 'px';
  }

  el.composer.addEventListener('input', sizeComposer);
  // A suggestion is taken by Right arrow in the empty box or by a second Tab within 400 ms; a
  // Tab while one shows keeps the focus in the box.
  let lastTab = 0;
  el.composer.addEventListener('keydown', (ev) => {
    const F = window.KeltoFollowup;
    const plain = !ev.isComposing && !ev.shiftKey && !ev.ctrlKey && !ev.metaKey && !ev.altKey;
    if (F && plain && el.composer.value === '' && F.showing()) {
      if (ev.key === 'ArrowRight') {
        if (F.accept()) ev.preventDefault();
        return;
      }
      if (ev.key === 'Tab') {
        ev.preventDefault();
        const now = Date.now();
        if (now - lastTab <= TAB_TWICE_MS) {
          lastTab = 0;
          F.accept();
        } else {
          lastTab = now;
        }
        return;
      }
    }
    if (ev.key !== 'Enter' || ev.isComposing || ev.shiftKey) return;
    ev.preventDefault();
    send(!(ev.ctrlKey || ev.metaKey));
  });
  el.composerForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    send(false);
  });

  // Without the card script nothing wires the code blocks' copy buttons.
  el.messages.addEventListener('click', (ev) => {
    if (window.KeltoJSON) return;
    const btn = ev.target.closest && ev.target.closest('.kmd-copy');
    const code = btn && btn.closest('.kmd-code') && btn.closest('.kmd-code').querySelector('code');
    if (code) copyText(code.textContent);
  });

  // ---- following the newest output ----

  const area = el.messages;
  const follow = { on: true, until: 0, dir: '', mouse: false, top: 0, height: 0, view: 0, frame: false };
  function stopFollowing() {
    follow.on = false;
    follow.until = 0;
  }

  function nearBottom() {
    return area.scrollHeight - area.scrollTop - area.clientHeight < NEAR_BOTTOM_PX;
  }

  function requestCardHold() {
    if (area.querySelector('.user-input-card.open, .user-request-card.open')) return true;
    const a = document.activeElement;
    return !!(a && a.closest && a.closest('.request-card'));
  }

  function remember() {
    follow.top = area.scrollTop;
    follow.height = area.scrollHeight;
    follow.view = area.clientHeight;
  }

  function placeJump() {
    const notice = document.querySelector('.waiting-request-notice:not([hidden])');
    el.jump.style.bottom = (notice ? notice.offsetHeight + 20 : 10) + 'px';
    el.jump.hidden = follow.on || nearBottom();
  }

  function align() {
    if (requestCardHold()) follow.on = false;
    if (follow.on && area.clientHeight > 0) area.scrollTop = area.scrollHeight;
    remember();
    placeJump();
  }

  function scheduleAlign() {
    if (follow.frame) return;
    follow.frame = true;
    requestAnimationFrame(() => {
      follow.frame = false;
      align();
    });
  }

  function forceScroll() {
    if (!requestCardHold()) follow.on = true;
    align();
    requestAnimationFrame(align);
  }

  // A nested panel that can still scroll that way, or keeps its overscroll, takes the gesture.
  function nestedTakes(target, dir) {
    for (let n = target; n && n !== area && n.nodeType === 1; n = n.parentElement) {
      if (n.scrollHeight <= n.clientHeight + 1) continue;
      const style = getComputedStyle(n);
      if (!/(auto|scroll)/.test(style.overflowY)) continue;
      if (dir === 'up' && n.scrollTop > 0) return true;
      if (dir === 'down' && n.scrollTop + n.clientHeight < n.scrollHeight - 1) return true;
      if (style.overscrollBehaviorY === 'contain' || style.overscrollBehaviorY === 'none') return true;
    }
    return false;
  }

  function gesture(dir, target) {
    if (target && nestedTakes(target, dir)) return;
    follow.until = Date.now() + GESTURE_MS;
    follow.dir = dir;
    if (dir === 'up') {
      follow.on = false;
      placeJump();
    }
  }

  area.addEventListener('wheel', (ev) => {
    if (ev.deltaY) gesture(ev.deltaY < 0 ? 'up' : 'down', ev.target);
  }, { passive: true });

  let touchY = null;
  area.addEventListener('touchstart', (ev) => { touchY = ev.touches[0] ? ev.touches[0].clientY : null; }, { passive: true });
  area.addEventListener('touchmove', (ev) => {
    const y = ev.touches[0] ? ev.touches[0].clientY : null;
    if (touchY === null || y === null || Math.abs(y - touchY) <= 1) return;
    gesture(y > touchY ? 'up' : 'down', ev.target);
    touchY = y;
  }, { passive: true });

  area.addEventListener('keydown', (ev) => {
    const tag = ev.target.tagName;
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || ev.target.isContentEditable) return;
    let dir = '';
    if (ev.key === 'PageUp' || ev.key === 'ArrowUp' || ev.key === 'Home' || (ev.key === ' ' && ev.shiftKey)) dir = 'up';
    else if (ev.key === 'PageDown' || ev.key === 'ArrowDown' || ev.key === 'End' || ev.key === ' ') dir = 'down';
    if (dir) gesture(dir, ev.target);
  });

  area.addEventListener('mousedown', (ev) => {
    if (ev.target !== area) return;
    follow.mouse = true;
    follow.until = Date.now() + GESTURE_MS;
  });
  window.addEventListener('mouseup', () => { follow.mouse = false; });

  area.addEventListener('scroll', () => {
    const layoutChanged = area.scrollHeight !== follow.height || area.clientHeight !== follow.view;
    if (Date.now() < follow.until || follow.mouse) {
      const moved = area.scrollTop - follow.top;
      if (moved < -1 && !layoutChanged) follow.on = false;
      else if (moved > 0 && nearBottom() && (follow.dir !== 'up' || follow.mouse)) follow.on = true;
      if (!layoutChanged) follow.until = Date.now() + GESTURE_MS;
    }
    remember();
    placeJump();
  }, { passive: true });

  area.addEventListener('focusin', (ev) => {
    if (ev.target.closest && ev.target.closest('.request-card')) {
      follow.on = false;
      follow.until = 0;
      follow.dir = '';
    }
  });

  el.jump.addEventListener('click', () => {
    if (document.activeElement) document.activeElement.blur();
    el.jump.hidden = true;
    forceScroll();
  });

  if (window.ResizeObserver) {
    const sizes = new ResizeObserver(scheduleAlign);
    sizes.observe(area);
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) if (n.nodeType === 1) sizes.observe(n);
        for (const n of r.removedNodes) if (n.nodeType === 1) sizes.unobserve(n);
      }
      scheduleAlign();
    }).observe(area, { childList: true });
  }
  if (window.visualViewport) window.visualViewport.addEventListener('resize', scheduleAlign);

  if (window.keltoTwoFactor) {
    window.keltoTwoFactor.attach(el.security);
    window.keltoTwoFactor.restart = boot;
  }

  applyLanguage();
  boot();
})();
