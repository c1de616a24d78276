// The "Mailboxes" settings tab: Gmail and Merrowel connections, the Google sign-in client,
// Merrowel sending, and each project's mail, filter and calendar access. Everything goes
// through /ui/api/email-accounts; the page keeps nothing but unsaved project edits.
(function () {
  'use strict';

  const API = '/ui/api/email-accounts';
  const FLOW_API = '/ui/api/gmail?flow=';
  const POLL_MS = 2000;
  const POLL_RETRY_MS = 5000;
  const CLIENT_LIMIT = 32768;
  const BOT_PREFIX = 'mwbot_';
  const INBOUND_HINT = 'https://merrowel.com/api/inbound/…';
  const CONNECTIONS_URL = 'https://myaccount.google.com/connections';

  const TEXTS = {
    en: {
      title: 'Mailboxes',
      hint: 'Connect Gmail or Merrowel mailboxes and choose which projects can use them. Every conversation in a project inherits its access.',
      provider: 'Email provider',
      projectPermissions: 'Project access',
      projectHint: 'Each project below can use this mailbox with the access chosen for it.',
      mail: 'Email',
      mailHint: 'What conversations in this project may do with the mailbox.',
      edit: 'Read & edit',
      saveProject: 'Save project access',
      saveHint: 'Changes apply when you save.',
      unsaved: 'Unsaved changes',
      saving: 'Saving…',
      discard: 'Discard changes',
      addProject: 'Assign another project',
      newProjectHint: 'Choose a project and the access it gets.',
      enableGoogle: 'Enable in Google permissions',
      filtersUnavailable: 'This connection does not include Gmail filters.',
      calendarUnavailable: 'This connection does not include Google Calendar.',
      selectedCalendars: '{count} selected',
      calendarLoading: 'Loading calendars…',
      calendarRefresh: 'Refresh calendars',
      calendarEmptyHint: 'Choose calendars to list the calendars of this Google account.',
      savedRefreshFailed: 'Access was saved, but the list could not refresh. Your other edits are kept; try Refresh.',
      off: 'Off',
      filters: 'Gmail filters',
      calendars: 'Calendars',
      googlePermissions: 'Google permissions',
      updateGoogle: 'Update Google permissions',
      calendarChoose: 'Choose calendars',
      calendarHint: 'Only the calendars checked here can be used by this project.',
      googleHint: 'Changing Google permissions opens Google sign-in again for this account.',
      filterHint: 'Read & edit lets the project create and delete Gmail filters.',
      calendarEmpty: 'No calendars selected.',
      calendarMissing: 'Not available in the current Google calendar list',
      drennicConnect: 'Connect Merrowel',
      drennicEmail: 'Mailbox address',
      drennicToken: 'Bot token',
      drennicHint: 'In Merrowel, create a mailbox Bot token (' + BOT_PREFIX + '...) for reading and replies. Configure sending afterwards. Administrator tokens are not accepted.',
      drennicAccess: 'Connection access',
      drennicCapabilities: 'Merrowel supports search, reading, replies, deleting, and marking read or unread. Configure sending to send new messages and attach workspace files. Sending requires full access for both the connection and the project. Deletion is permanent; Gmail labels and restoring deleted mail are unavailable.',
      drennicSaved: 'Merrowel mailbox connected. Choose which projects can use it.',
      drennicLimited: 'This connection is read only. Enable full connection access to restore this project’s full access.',
      drennicSending: 'Sending and attachments',
      drennicSendingReady: 'Ready',
      drennicSendingMissing: 'Not configured',
      drennicSendingToken: 'Sending URL or token',
      drennicSendingHint: 'In Merrowel → Mailboxes → Configure, copy the Virtual inbound URL of this same mailbox. Paste it here, or use its outbound URL or bare token. It also authorizes sending. Files can then be attached by workspace path (up to 20 files, 25 MB total). Bcc is not supported.',
      drennicSendingSave: 'Save sending connection',
      drennicSendingRemove: 'Remove sending connection',
      drennicSendingSaved: 'Sending credential saved. No test email was sent. Full connection and project access are required.',
      setup: 'Google sign-in client',
      configured: 'Client in use',
      import: 'Import Desktop OAuth JSON',
      replace: 'Replace OAuth JSON',
      setupHint: 'To use your own Google Cloud project, create an OAuth client of type Desktop app, download its JSON and import it here.',
      connect: 'Connect Gmail',
      read: 'Read only',
      full: 'Full access',
      mode: 'Access',
      modeHint: 'Read only allows searching, reading messages and drafts, and downloading attachments. Full access also allows sending with attachments, replying, moving mail to Trash, and managing drafts, labels and categories. Choose access for each project below.',
      empty: 'No mailboxes are connected yet.',
      none: 'No project can use this mailbox yet.',
      project: 'Project',
      choose: 'Choose a project',
      access: 'Email access',
      add: 'Add project access',
      save: 'Save',
      remove: 'Remove access',
      disconnect: 'Disconnect',
      reconnect: 'Reconnect',
      upgrade: 'Enable full access',
      disconnectAsk: 'Disconnect {email} from this agent and remove all its project access? Your emails stay with the provider.',
      disconnected: 'Disconnected.',
      saved: 'Saved.',
      imported: 'Desktop OAuth client imported.',
      noProjects: 'Create a project first to give it access to this mailbox.',
      desktop: 'To connect Gmail, open Kelto on the computer running the agent. Google sign-in opens in your default browser.',
      pending: 'Complete Google sign-in in your browser, then return here.',
      connecting: 'Completing the Google connection…',
      cancel: 'Cancel sign-in',
      copy: 'Copy sign-in link',
      copied: 'Sign-in link copied.',
      connected: 'Connected. Choose which projects can use this account.',
      refresh: 'Refresh',
      loading: 'Loading mailbox settings…',
      invalidFile: 'Choose a valid Desktop OAuth JSON file smaller than 32KB.',
      grantHint: 'Access changes apply when you save. Conversations outside the selected projects cannot use these email tools. Existing conversation action-approval settings still apply.',
      limited: 'Reconnect with full access to enable sending and deleting.',
      configToggle: 'Advanced Google connection settings',
      keltoClient: 'Google sign-in uses the Kelto connection.',
      customClient: 'Google sign-in uses your imported Desktop OAuth client.',
      useDefault: 'Use Kelto connection',
      defaultSaved: 'Google sign-in uses the Kelto connection again.',
      noDefault: 'No Google connection is configured. Import a Desktop OAuth JSON in the advanced settings below.',
      privacy: 'Connection credentials are encrypted locally and are never returned to the model or shown in chat.',
      permissions: 'Google account connections',
      manualRevoke: 'Disconnect removes credentials from this agent. You can also revoke Google authorization in your Google account connections.',
      error: 'Could not load mailbox settings.',
      close: 'Cancel',
    },
    he: {
      title: 'תיבות דואר',
      hint: 'חברו תיבות Gmail או Merrowel ובחרו אילו פרויקטים יכולים להשתמש בהן. כל שיחה בפרויקט יורשת את הגישה שלו.',
      provider: 'ספק הדואר',
      projectPermissions: 'גישת פרויקטים',
      projectHint: 'כל פרויקט שלמטה יכול להשתמש בתיבה הזו עם הגישה שנבחרה עבורו.',
      mail: 'דואר',
      mailHint: 'מה שיחות בפרויקט הזה רשאיות לעשות עם התיבה.',
      edit: 'קריאה ועריכה',
      saveProject: 'שמירת גישת הפרויקט',
      saveHint: 'השינויים חלים לאחר השמירה.',
      unsaved: 'שינויים שלא נשמרו',
      saving: 'שומר…',
      discard: 'ביטול השינויים',
      addProject: 'הקצאה לפרויקט נוסף',
      newProjectHint: 'בחרו פרויקט ואת הגישה שיקבל.',
      enableGoogle: 'הפעלה בהרשאות Google',
      filtersUnavailable: 'החיבור הזה אינו כולל מסנני Gmail.',
      calendarUnavailable: 'החיבור הזה אינו כולל את יומן Google.',
      selectedCalendars: '{count} נבחרו',
      calendarLoading: 'טוען יומנים…',
      calendarRefresh: 'רענון היומנים',
      calendarEmptyHint: 'בחרו יומנים כדי להציג את היומנים של חשבון Google הזה.',
      savedRefreshFailed: 'הגישה נשמרה, אבל לא ניתן היה לרענן את הרשימה. שאר העריכות שלכם נשמרו; נסו לרענן.',
      off: 'כבוי',
      filters: 'מסנני Gmail',
      calendars: 'יומנים',
      googlePermissions: 'הרשאות Google',
      updateGoogle: 'עדכון הרשאות Google',
      calendarChoose: 'בחירת יומנים',
      calendarHint: 'רק היומנים שמסומנים כאן זמינים לפרויקט הזה.',
      googleHint: 'שינוי הרשאות Google פותח מחדש את הכניסה ל-Google עבור החשבון הזה.',
      filterHint: 'קריאה ועריכה מאפשרת לפרויקט ליצור ולמחוק מסנני Gmail.',
      calendarEmpty: 'לא נבחרו יומנים.',
      calendarMissing: 'לא זמין ברשימת היומנים הנוכחית של Google',
      drennicConnect: 'חיבור Merrowel',
      drennicEmail: 'כתובת התיבה',
      drennicToken: 'אסימון בוט',
      drennicHint: 'ב-Merrowel צרו אסימון בוט של תיבה (' + BOT_PREFIX + '...) לקריאה ולתשובות. את השליחה מגדירים אחר כך. אסימוני מנהל אינם מתקבלים.',
      drennicAccess: 'גישת החיבור',
      drennicCapabilities: 'Merrowel תומך בחיפוש, קריאה, תשובות, מחיקה וסימון כנקרא או כלא נקרא. הגדירו שליחה כדי לשלוח הודעות חדשות ולצרף קבצים מסביבת העבודה. שליחה דורשת גישה מלאה גם לחיבור וגם לפרויקט. המחיקה לצמיתות; תוויות Gmail ושחזור דואר שנמחק אינם זמינים.',
      drennicSaved: 'תיבת Merrowel חוברה. בחרו אילו פרויקטים יכולים להשתמש בה.',
      drennicLimited: 'החיבור הזה לקריאה בלבד. הפעילו גישה מלאה לחיבור כדי להחזיר לפרויקט הזה את הגישה המלאה.',
      drennicSending: 'שליחה וקבצים מצורפים',
      drennicSendingReady: 'מוכן',
      drennicSendingMissing: 'לא הוגדר',
      drennicSendingToken: 'כתובת או אסימון לשליחה',
      drennicSendingHint: 'ב-Merrowel ← תיבות ← הגדרה, העתיקו את כתובת הדואר הנכנס הווירטואלית של אותה תיבה. הדביקו אותה כאן, או השתמשו בכתובת היוצאת שלה או באסימון עצמו. היא מאשרת גם שליחה. אחר כך אפשר לצרף קבצים לפי נתיב בסביבת העבודה (עד 20 קבצים, 25MB בסך הכול). עותק מוסתר אינו נתמך.',
      drennicSendingSave: 'שמירת חיבור השליחה',
      drennicSendingRemove: 'הסרת חיבור השליחה',
      drennicSendingSaved: 'פרטי השליחה נשמרו. לא נשלח דואר בדיקה. נדרשת גישה מלאה גם לחיבור וגם לפרויקט.',
      setup: 'לקוח הכניסה של Google',
      configured: 'הלקוח בשימוש',
      import: 'ייבוא JSON של OAuth למחשב',
      replace: 'החלפת ה-JSON של OAuth',
      setupHint: 'כדי להשתמש בפרויקט Google Cloud משלכם, צרו לקוח OAuth מסוג Desktop app, הורידו את ה-JSON שלו וייבאו אותו כאן.',
      connect: 'חיבור Gmail',
      read: 'קריאה בלבד',
      full: 'גישה מלאה',
      mode: 'גישה',
      modeHint: 'קריאה בלבד מאפשרת חיפוש, קריאת הודעות וטיוטות והורדת קבצים מצורפים. גישה מלאה מאפשרת גם שליחה עם קבצים מצורפים, תשובות, העברה לאשפה וניהול טיוטות, תוויות וקטגוריות. בחרו גישה לכל פרויקט למטה.',
      empty: 'עדיין לא חוברו תיבות דואר.',
      none: 'אף פרויקט עדיין לא יכול להשתמש בתיבה הזו.',
      project: 'פרויקט',
      choose: 'בחרו פרויקט',
      access: 'גישה לדואר',
      add: 'הוספת גישה לפרויקט',
      save: 'שמירה',
      remove: 'הסרת הגישה',
      disconnect: 'ניתוק',
      reconnect: 'חיבור מחדש',
      upgrade: 'הפעלת גישה מלאה',
      disconnectAsk: 'לנתק את {email} מהסוכן הזה ולהסיר את כל גישות הפרויקטים שלה? הדואר שלכם נשאר אצל הספק.',
      disconnected: 'נותק.',
      saved: 'נשמר.',
      imported: 'לקוח ה-OAuth יובא.',
      noProjects: 'צרו קודם פרויקט כדי לתת לו גישה לתיבה הזו.',
      desktop: 'כדי לחבר Gmail, פתחו את Kelto במחשב שמריץ את הסוכן. הכניסה ל-Google נפתחת בדפדפן ברירת המחדל.',
      pending: 'השלימו את הכניסה ל-Google בדפדפן, ואז חזרו לכאן.',
      connecting: 'משלים את החיבור ל-Google…',
      cancel: 'ביטול הכניסה',
      copy: 'העתקת קישור הכניסה',
      copied: 'קישור הכניסה הועתק.',
      connected: 'מחובר. בחרו אילו פרויקטים יכולים להשתמש בחשבון הזה.',
      refresh: 'רענון',
      loading: 'טוען את הגדרות תיבות הדואר…',
      invalidFile: 'בחרו קובץ JSON תקין של OAuth למחשב, קטן מ-32KB.',
      grantHint: 'שינויי גישה חלים לאחר השמירה. שיחות מחוץ לפרויקטים שנבחרו אינן יכולות להשתמש בכלי הדואר האלה. הגדרות אישור הפעולות הקיימות של השיחות עדיין חלות.',
      limited: 'חברו מחדש עם גישה מלאה כדי לאפשר שליחה ומחיקה.',
      configToggle: 'הגדרות מתקדמות של חיבור Google',
      keltoClient: 'הכניסה ל-Google משתמשת בחיבור של Kelto.',
      customClient: 'הכניסה ל-Google משתמשת בלקוח ה-OAuth שייבאתם.',
      useDefault: 'שימוש בחיבור של Kelto',
      defaultSaved: 'הכניסה ל-Google משתמשת שוב בחיבור של Kelto.',
      noDefault: 'לא הוגדר חיבור Google. ייבאו JSON של OAuth למחשב בהגדרות המתקדמות שלמטה.',
      privacy: 'פרטי החיבור מוצפנים במחשב הזה ולעולם אינם מוחזרים למודל או מוצגים בשיחה.',
      permissions: 'חיבורי חשבון Google',
      manualRevoke: 'ניתוק מסיר את פרטי הגישה מהסוכן הזה. אפשר גם לבטל את ההרשאה של Google בחיבורי חשבון Google שלכם.',
      error: 'לא ניתן לטעון את הגדרות תיבות הדואר.',
      close: 'ביטול',
    },
  };

  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  const arr = (v) => (Array.isArray(v) ? v : []);
  const str = (v) => (typeof v === 'string' ? v : '');
  function lang() {
    const s = window.__S;
    if (s && typeof s.lang === 'string') return s.lang === 'he' ? 'he' : 'en';
    return document.documentElement.lang === 'he' ? 'he' : 'en';
  }
  function t(key, vars) {
    let s = TEXTS[lang()][key] || TEXTS.en[key] || key;
    if (vars) for (const k of Object.keys(vars)) s = s.split('{' + k + '}').join(String(vars[k]));
    return s;
  }

  const st = {
    data: null,
    error: '',
    notice: '',
    busy: false,
    flow: null, // {flow, authorization_url, browser_opened, status}
    timer: 0,
    loading: null,
    reload: false,
    provider: 'gmail',
    connectMode: 'readonly',
    connectOpts: { filters: false, calendar: '' },
    merrowelMode: 'readonly',
    accountOpts: new Map(), // account id -> Google options being chosen
    merrowelAccess: new Map(), // account id -> chosen connection access
    drafts: new Map(), // draftKey -> draft
    saveErrors: new Map(), // draftKey -> text
    saving: '',
    catalogs: new Map(), // account id -> {calendars, loading, error}
    open: new Map(), // collapsible section key -> open, once the user or the page set it
    confirm: null, // {id, email} of the disconnect being asked
    focus: '', // the control to focus on the next draw
    lastFocus: '',
    lazyEditors: false,
  };

  const draftKey = (accountID, projectID) => accountID + '\n' + (projectID || 'new');

  // ---- requests ----

  async function request(method, url, body) {
    let res;
    try {
      res = await fetch(url, {
        method,
        credentials: 'same-origin',
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (e) {
      throw new Error(t('error'));
    }
    let answer = null;
    try {
      answer = await res.json();
    } catch (e) {
      answer = null;
    }
    if (!res.ok) throw new Error(str(obj(answer).error) || t('error'));
    return obj(answer);
  }
  const post = (body) => request('POST', API, body);

  // Resolves true when the listing was read; a load asked for while one runs follows it.
  async function load() {
    if (st.loading) {
      st.reload = true;
      return st.loading;
    }
    st.loading = (async () => {
      let ok = false;
      try {
        do {
          st.reload = false;
          try {
            st.data = await request('GET', API);
            pruneDrafts();
            ok = true;
          } catch (e) {
            st.error = e.message;
            ok = false;
          }
        } while (st.reload);
      } finally {
        st.loading = null;
      }
      render();
      return ok;
    })();
    if (!st.data) render();
    return st.loading;
  }

  function refresh() {
    st.error = '';
    st.notice = '';
    load();
  }

  // Edits of accounts and grants that are gone are dropped; the others stay.
  function pruneDrafts() {
    const accounts = new Map(arr(st.data && st.data.accounts).map((a) => [str(a.id), a]));
    for (const key of [...st.drafts.keys()]) {
      const [id, project] = key.split('\n');
      const acc = accounts.get(id);
      const granted = acc && arr(acc.grants).some((g) => str(g.project_id) === (project === 'new' ? st.drafts.get(key).project_id : project));
      if (!acc || (project !== 'new' && !granted) || (project === 'new' && granted)) {
        st.drafts.delete(key);
        st.saveErrors.delete(key);
      }
    }
    for (const id of [...st.catalogs.keys()]) if (!accounts.has(id)) st.catalogs.delete(id);
  }

  async function action(body, successKey) {
    if (st.busy) return false;
    st.busy = true;
    st.error = '';
    st.notice = '';
    render();
    let ok = false;
    try {
      await post(body);
      if (successKey) st.notice = t(successKey);
      ok = true;
    } catch (e) {
      st.error = e.message;
    }
    st.busy = false;
    if (ok) await load();
    else render();
    return ok;
  }

  // ---- Google sign-in ----

  async function connect(mode, accountID, options) {
    if (st.busy || st.flow) return;
    const body = { action: 'connect', mode, account_id: accountID || '' };
    if (options) body.google_auth = { filters: !!options.filters, calendar: options.calendar || '' };
    st.busy = true;
    st.error = '';
    st.notice = '';
    render();
    try {
      const r = await post(body);
      st.flow = {
        flow: str(r.flow),
        authorization_url: str(r.authorization_url),
        browser_opened: r.browser_opened === true,
        status: 'pending',
      };
      schedulePoll(st.flow.flow, POLL_MS);
    } catch (e) {
      st.error = e.message;
    }
    st.busy = false;
    render();
  }

  function schedulePoll(id, delay) {
    clearTimeout(st.timer);
    st.timer = setTimeout(() => poll(id), delay);
  }

  const current = (id) => st.flow && st.flow.flow === id;

  async function poll(id) {
    st.timer = 0;
    if (!current(id)) return;
    let r;
    try {
      r = await request('GET', FLOW_API + encodeURIComponent(id));
    } catch (e) {
      if (!current(id)) return;
      st.error = e.message;
      render();
      schedulePoll(id, POLL_RETRY_MS);
      return;
    }
    if (!current(id)) return; // a sign-in cancelled or replaced meanwhile
    const status = str(r.status);
    if (status === 'connected') {
      st.flow = null;
      st.error = '';
      st.notice = t('connected');
      await load();
      return;
    }
    if (status === 'error' || status === 'cancelled') {
      st.flow = null;
      st.error = str(r.error);
      render();
      return;
    }
    if (status !== st.flow.status || st.error) {
      st.flow.status = status;
      st.error = '';
      render();
    }
    schedulePoll(id, POLL_MS);
  }

  async function cancelFlow() {
    if (st.busy || !st.flow) return;
    const id = st.flow.flow;
    st.busy = true;
    render();
    try {
      await post({ action: 'cancel', flow: id });
      st.error = '';
    } catch (e) {
      st.error = e.message;
    }
    st.flow = null;
    clearTimeout(st.timer);
    st.timer = 0;
    st.busy = false;
    render();
  }

  async function copyLink() {
    if (!st.flow) return;
    try {
      await navigator.clipboard.writeText(st.flow.authorization_url);
      st.notice = t('copied');
    } catch (e) {
      st.error = e.message || t('error');
    }
    render();
  }

  // ---- OAuth client file ----

  // Only a Desktop client is sent: an object whose "installed" holds the id and secret texts.
  function desktopClient(text) {
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch (e) {
      return null;
    }
    const installed = obj(obj(parsed).installed);
    if (typeof installed.client_id !== 'string' || typeof installed.client_secret !== 'string') return null;
    return parsed;
  }

  async function importFile(input) {
    const file = input.files && input.files[0];
    input.value = '';
    if (!file || st.busy) return;
    let client = null;
    if (file.size <= CLIENT_LIMIT) {
      try {
        client = desktopClient(await file.text());
      } catch (e) {
        client = null;
      }
    }
    if (!client) {
      st.notice = '';
      st.error = t('invalidFile');
      render();
      return;
    }
    await action({ action: 'import_client', client }, 'imported');
  }

  // ---- drafts ----

  function sameGrant(a, b) {
    const norm = (g) => {
      const google = obj(g.google);
      return JSON.stringify({
        project: str(g.project_id),
        mode: str(g.mode),
        filters: str(google.filters),
        calendars: arr(google.calendars)
          .map((c) => ({ id: str(obj(c).id), mode: str(obj(c).mode) }))
          .sort((x, y) => (x.id < y.id ? -1 : x.id > y.id ? 1 : 0)),
      });
    };
    return norm(a) === norm(b);
  }

  function baseGrant(acc, grant) {
    const g = obj(grant);
    const google = obj(g.google);
    const base = { project_id: str(g.project_id), mode: str(g.mode) || 'readonly' };
    if (acc.provider !== 'merrowel') {
      base.google = {
        filters: str(google.filters),
        calendars: arr(google.calendars).map((c) => ({ id: str(obj(c).id), name: str(obj(c).name), mode: str(obj(c).mode) || 'readonly' })),
      };
    }
    return base;
  }

  function draftOf(acc, grant, key) {
    return st.drafts.get(key) || baseGrant(acc, grant);
  }

  function setDraft(acc, grant, key, change) {
    const d = JSON.parse(JSON.stringify(draftOf(acc, grant, key)));
    change(d);
    if (sameGrant(d, baseGrant(acc, grant))) st.drafts.delete(key);
    else st.drafts.set(key, d);
    st.saveErrors.delete(key);
    redrawEditor(acc, grant, key);
  }

  async function saveGrant(acc, grant, key) {
    if (st.busy) return;
    const d = st.drafts.get(key);
    if (!d || !d.project_id) return;
    const body = { action: 'grant', account_id: acc.id, project_id: d.project_id, mode: d.mode };
    if (d.google) body.google = { filters: d.google.filters, calendars: d.google.calendars };
    st.busy = true;
    st.saving = key;
    st.error = '';
    st.notice = '';
    st.saveErrors.delete(key);
    render();
    let ok = false;
    try {
      await post(body);
      ok = true;
    } catch (e) {
      st.saveErrors.set(key, e.message);
    }
    st.busy = false;
    st.saving = '';
    const savedKey = draftKey(acc.id, d.project_id);
    if (ok) {
      // The page shows the saved grant even when the list cannot be read again.
      const stored = { project_id: d.project_id, mode: d.mode };
      if (d.google) stored.google = d.google;
      const live = arr(st.data && st.data.accounts).find((a) => a.id === acc.id);
      if (live) {
        const grants = arr(live.grants).filter((g) => str(g.project_id) !== d.project_id);
        grants.push(stored);
        live.grants = grants;
      }
      st.drafts.delete(key);
      st.notice = t('saved');
      st.focus = 'state:' + savedKey;
      if (!(await load())) st.error = t('savedRefreshFailed');
    } else {
      st.focus = 'state:' + key;
    }
    render();
  }

  async function loadCatalog(acc) {
    if (st.busy) return;
    const c = st.catalogs.get(acc.id) || { calendars: null, loading: false, error: '' };
    if (c.loading) return;
    c.loading = true;
    c.error = '';
    st.catalogs.set(acc.id, c);
    st.busy = true;
    render();
    try {
      const r = await post({ action: 'calendar_catalog', account_id: acc.id });
      c.calendars = arr(r.calendars).map(obj);
    } catch (e) {
      c.error = e.message;
    }
    c.loading = false;
    st.busy = false;
    render();
  }

  // ---- drawing ----

  let root = null;

  function node(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }
  function button(text, onClick, { cls = '', disabled = false, focus = '' } = {}) {
    const b = node('button', cls, text);
    b.type = 'button';
    b.disabled = disabled || st.busy;
    if (focus) b.dataset.focus = focus;
    b.addEventListener('click', (ev) => {
      if (st.busy) return;
      onClick(ev);
    });
    return b;
  }
  function select(options, value, onChange, { disabled = false, focus = '', label = '' } = {}) {
    const s = node('select', 'gmail-select');
    for (const [v, text, off] of options) {
      const o = node('option', '', text);
      o.value = v;
      if (off) o.disabled = true;
      s.appendChild(o);
    }
    s.value = value;
    s.disabled = disabled || st.busy;
    if (focus) s.dataset.focus = focus;
    if (label) s.setAttribute('aria-label', label);
    s.addEventListener('change', () => onChange(s.value));
    return s;
  }
  function labelled(text, control, cls) {
    const l = node('label', 'gmail-field' + (cls ? ' ' + cls : ''));
    l.append(node('span', 'gmail-field-label', text), control);
    return l;
  }
  function section(key, title, fill, openByDefault) {
    const d = node('details', 'gmail-section');
    d.dataset.section = key;
    d.open = st.open.has(key) ? st.open.get(key) : !!openByDefault;
    const s = node('summary', '', title);
    s.dataset.focus = 'section:' + key;
    d.appendChild(s);
    d.addEventListener('toggle', () => st.open.set(key, d.open));
    fill(d);
    return d;
  }
  const modeOptions = (fullOff) => [['readonly', t('read')], ['full', t('full'), fullOff]];
  const projectName = (id) => {
    const p = arr(st.data && st.data.projects).find((x) => str(obj(x).id) === id);
    return (p && str(p.name)) || id;
  };

  function googleOptions(opts, onChange, focusPrefix) {
    const box = node('div', 'gmail-options');
    const check = node('input');
    check.type = 'checkbox';
    check.checked = !!opts.filters;
    check.disabled = st.busy;
    check.dataset.focus = focusPrefix + ':filters';
    check.addEventListener('change', () => onChange({ ...opts, filters: check.checked }));
    const cl = node('label', 'gmail-check');
    cl.append(check, node('span', '', t('filters')));
    box.append(
      cl,
      labelled(t('calendars'), select([['', t('off')], ['readonly', t('read')], ['full', t('full')]], opts.calendar || '',
        (v) => onChange({ ...opts, calendar: v }), { focus: focusPrefix + ':calendar' })),
    );
    return box;
  }

  // Values typed into text fields live in the page, not in the state: carried across redraws.
  function carryInputs(from, to) {
    const typed = new Map();
    for (const i of from.querySelectorAll('input[data-carry]')) typed.set(i.dataset.carry, i.value);
    for (const i of to.querySelectorAll('input[data-carry]')) if (typed.has(i.dataset.carry)) i.value = typed.get(i.dataset.carry);
  }

  function restoreFocus(container, key) {
    if (!key) return;
    let target = [...container.querySelectorAll('[data-focus]')].find((n) => n.dataset.focus === key);
    if (!target && key.startsWith('state:')) {
      // The saved editor may not be filled yet in a long list.
      const box = [...container.querySelectorAll('.gmail-editor-lazy')].find((n) => 'state:' + n.dataset.editor === key);
      if (box) {
        if (lazy) lazy.unobserve(box);
        box.fill();
        target = box.querySelector('.gmail-save-state');
      }
    }
    if (target) target.focus();
  }

  function refreshLabels() {
    const label = document.querySelector('#settings-tab-gmail span');
    if (label) label.textContent = t('title');
    render();
  }

  function render() {
    const label = document.querySelector('#settings-tab-gmail span');
    if (label) label.textContent = t('title');
    const target = document.getElementById('gmailSettings');
    if (!target) return;
    if (root !== target) {
      root = target;
      root.classList.add('gmail');
    }
    const active = document.activeElement;
    const inside = !!active && root.contains(active) && !!active.dataset;
    const lost = !active || active === document.body;
    // A control disabled while busy loses the focus to the page; it gets it back once the action
    // has ended. Focus the person moved elsewhere is left alone.
    const focusKey = st.focus || (inside ? active.dataset.focus || '' : lost ? st.lastFocus : '');
    if (st.busy) st.lastFocus = inside ? active.dataset.focus || '' : st.lastFocus;
    else st.lastFocus = '';
    st.focus = '';
    if (lazy) lazy.disconnect();
    lazy = null; // a fresh observer for the new tree, rooted at whatever scrolls it now
    st.lazyEditors = arr(st.data && st.data.accounts).reduce((n, a) => n + arr(obj(a).grants).length, 0) >= LAZY_FROM;
    const next = document.createDocumentFragment();
    draw(next);
    const holder = document.createElement('div');
    holder.appendChild(next);
    carryInputs(root, holder);
    root.replaceChildren(...holder.childNodes);
    if (focusKey && (inside || lost)) restoreFocus(root, focusKey);
  }

  function draw(out) {
    out.appendChild(node('h2', 'gmail-title', t('title')));
    out.appendChild(node('p', 'gmail-hint zk-muted', t('hint')));
    const err = node('p', 'gmail-error', st.error);
    err.setAttribute('role', 'alert');
    err.hidden = !st.error;
    const note = node('p', 'gmail-notice', st.notice);
    note.setAttribute('role', 'status');
    note.hidden = !st.notice;
    out.append(err, note);
    if (!st.data) {
      out.appendChild(node('p', 'gmail-loading', t('loading')));
      out.appendChild(button(t('refresh'), refresh, { focus: 'refresh' }));
      return;
    }
    out.appendChild(labelled(t('provider'), select([['gmail', 'Gmail'], ['merrowel', 'Merrowel']], st.provider, (v) => {
      st.provider = v;
      render();
    }, { focus: 'provider' })));
    out.appendChild(st.provider === 'merrowel' ? merrowelForm() : connectCard());
    const accounts = arr(st.data.accounts).map(obj).filter((a) => str(a.id));
    const list = node('div', 'gmail-accounts');
    if (!accounts.length) list.appendChild(node('p', 'gmail-empty zk-muted', t('empty')));
    for (const acc of accounts) list.appendChild(accountCard(acc));
    out.appendChild(list);
    const foot = node('div', 'gmail-foot');
    foot.append(node('p', 'zk-muted', t('grantHint')), node('p', 'zk-muted', t('privacy')), node('p', 'zk-muted', t('manualRevoke')));
    const link = node('a', 'gmail-link', t('permissions'));
    link.href = CONNECTIONS_URL;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    foot.append(link, button(t('refresh'), refresh, { focus: 'refresh' }));
    out.appendChild(foot);
    if (st.confirm) {
      // The rest of the tab is out of reach while the question is open.
      for (const n of out.children) n.inert = true;
      out.appendChild(confirmDialog());
    }
  }

  function connectCard() {
    const d = st.data;
    const card = node('div', 'gmail-card gmail-connect');
    const source = str(d.client_source);
    card.appendChild(node('p', 'gmail-client zk-muted', source === 'kelto' ? t('keltoClient') : d.configured === true ? t('customClient') : t('noDefault')));
    if (d.desktop_available !== true) card.appendChild(node('p', 'gmail-desktop', t('desktop')));
    const row = node('div', 'gmail-row');
    row.append(
      labelled(t('mode'), select(modeOptions(false), st.connectMode, (v) => {
        st.connectMode = v;
        render();
      }, { focus: 'connect:mode' })),
      googleOptions(st.connectOpts, (o) => {
        st.connectOpts = o;
        render();
      }, 'connect'),
    );
    card.appendChild(row);
    card.appendChild(node('p', 'gmail-hint zk-muted', t('modeHint')));
    const canConnect = d.configured === true && d.desktop_available === true && !st.flow;
    const actions = node('div', 'gmail-actions');
    actions.appendChild(button(t('connect'), () => connect(st.connectMode, '', st.connectOpts), { cls: 'gmail-primary', disabled: !canConnect, focus: 'connect' }));
    card.appendChild(actions);
    if (st.flow) {
      const f = node('div', 'gmail-flow');
      const text = node('p', 'gmail-flow-state', st.flow.status === 'connecting' ? t('connecting') : t('pending'));
      text.setAttribute('role', 'status');
      f.append(text, button(t('copy'), copyLink, { focus: 'flow:copy' }), button(t('cancel'), cancelFlow, { focus: 'flow:cancel' }));
      card.appendChild(f);
    }
    card.appendChild(section('advanced', t('configToggle'), (box) => {
      box.appendChild(node('p', 'gmail-hint zk-muted', t('setupHint')));
      if (str(d.client_id)) {
        const line = node('p', 'gmail-client-id');
        line.append(node('span', '', t('configured') + ': '), node('code', 'gmail-ltr', str(d.client_id)));
        box.appendChild(line);
      }
      const file = node('input');
      file.type = 'file';
      file.accept = '.json,application/json';
      file.hidden = true;
      file.className = 'gmail-file';
      file.addEventListener('change', () => importFile(file));
      const acts = node('div', 'gmail-actions');
      acts.append(file, button(source === 'custom' ? t('replace') : t('import'), () => file.click(), { focus: 'import' }));
      if (d.default_available === true && source !== 'kelto')
        acts.appendChild(button(t('useDefault'), () => action({ action: 'use_default_client' }, 'defaultSaved'), { focus: 'use-default' }));
      box.appendChild(acts);
    }));
    return card;
  }

  function merrowelForm() {
    const form = node('form', 'gmail-card gmail-merrowel');
    form.noValidate = false;
    const email = node('input');
    email.type = 'email';
    email.required = true;
    email.autocomplete = 'off';
    email.dataset.carry = 'merrowel:email';
    email.dataset.focus = 'merrowel:email';
    email.disabled = st.busy;
    const token = node('input');
    token.type = 'password';
    token.required = true;
    token.autocomplete = 'off';
    token.placeholder = BOT_PREFIX + '…';
    token.dataset.carry = 'merrowel:token';
    token.dataset.focus = 'merrowel:token';
    token.disabled = st.busy;
    const mode = select(modeOptions(false), st.merrowelMode, (v) => { st.merrowelMode = v; }, { focus: 'merrowel:mode' });
    mode.required = true;
    form.append(
      node('p', 'gmail-hint zk-muted', t('drennicHint')),
      labelled(t('drennicEmail'), email),
      labelled(t('drennicToken'), token),
      labelled(t('drennicAccess'), mode),
      node('p', 'gmail-hint zk-muted', t('drennicCapabilities')),
    );
    const submit = node('button', 'gmail-primary', t('drennicConnect'));
    submit.type = 'submit';
    submit.disabled = st.busy;
    submit.dataset.focus = 'merrowel:connect';
    const acts = node('div', 'gmail-actions');
    acts.appendChild(submit);
    form.appendChild(acts);
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (st.busy) return;
      const body = { action: 'connect_merrowel', email: email.value.trim(), mode: mode.value, token: token.value };
      if (mode.value !== 'readonly' && mode.value !== 'full') return;
      token.value = ''; // the secret leaves the page with this request only
      action(body, 'drennicSaved').then((ok) => {
        if (!ok) return;
        const kept = root && root.querySelector('input[data-carry="merrowel:email"]');
        if (kept) kept.value = '';
      });
    });
    return form;
  }

  function accountCard(acc) {
    const gmail = acc.provider !== 'merrowel';
    const card = node('section', 'gmail-card gmail-account');
    card.dataset.account = acc.id;
    const head = node('div', 'gmail-head');
    head.append(
      node('h3', 'gmail-email gmail-ltr', str(acc.email)),
      node('span', 'gmail-badge', (gmail ? 'Gmail' : 'Merrowel') + ' · ' + (acc.full_access === true ? t('full') : t('read'))),
    );
    card.appendChild(head);
    const desk = st.data.desktop_available === true;
    const acts = node('div', 'gmail-actions');
    const accMode = acc.full_access === true ? 'full' : 'readonly';
    if (gmail) {
      acts.appendChild(button(t('reconnect'), () => connect(accMode, acc.id), { disabled: !desk || !!st.flow, focus: 'reconnect:' + acc.id }));
      if (acc.full_access !== true)
        acts.appendChild(button(t('upgrade'), () => connect('full', acc.id), { disabled: !desk || !!st.flow, focus: 'upgrade:' + acc.id }));
    } else {
      const chosen = st.merrowelAccess.get(acc.id) || accMode;
      acts.append(
        labelled(t('drennicAccess'), select(modeOptions(false), chosen, (v) => {
          st.merrowelAccess.set(acc.id, v);
        }, { focus: 'maccess:' + acc.id })),
        button(t('save'), () => action({ action: 'merrowel_access', account_id: acc.id, mode: st.merrowelAccess.get(acc.id) || accMode }, 'saved'), { focus: 'maccess-save:' + acc.id }),
      );
    }
    acts.appendChild(button(t('disconnect'), () => {
      st.confirm = { id: acc.id, email: str(acc.email) };
      st.focus = 'confirm:cancel';
      render();
    }, { cls: 'gmail-danger', focus: 'disconnect:' + acc.id }));
    card.appendChild(acts);
    if (gmail) card.appendChild(googleSection(acc, desk));
    else card.appendChild(sendingSection(acc));

    card.appendChild(node('h4', 'gmail-subtitle', t('projectPermissions')));
    card.appendChild(node('p', 'gmail-hint zk-muted', t('projectHint')));
    const grants = arr(acc.grants).map(obj).filter((g) => str(g.project_id));
    if (!grants.length) card.appendChild(node('p', 'gmail-none zk-muted', t('none')));
    for (const g of grants) card.appendChild(editor(acc, g, draftKey(acc.id, g.project_id), { eager: !st.lazyEditors }));
    const projects = arr(st.data.projects).map(obj);
    if (!projects.length) {
      card.appendChild(node('p', 'gmail-none zk-muted', t('noProjects')));
    } else if (projects.some((p) => !grants.some((g) => g.project_id === p.id))) {
      const key = draftKey(acc.id, '');
      card.appendChild(section('add:' + acc.id, t('addProject'), (box) => box.appendChild(editor(acc, null, key))));
    }
    return card;
  }

  function googleSection(acc, desk) {
    const key = 'google:' + acc.id;
    return section(key, t('googlePermissions'), (box) => {
      box.appendChild(node('p', 'gmail-hint zk-muted', t('googleHint')));
      const saved = obj(acc.google);
      const opts = st.accountOpts.get(acc.id) || { filters: saved.filters === true, calendar: str(saved.calendar) };
      box.appendChild(googleOptions(opts, (o) => {
        st.accountOpts.set(acc.id, o);
        render();
      }, 'gopts:' + acc.id));
      box.appendChild(button(t('updateGoogle'), () => connect(acc.full_access === true ? 'full' : 'readonly', acc.id, opts),
        { disabled: !desk || !!st.flow, focus: 'gupdate:' + acc.id }));
    });
  }

  function sendingSection(acc) {
    const ready = acc.sending_configured === true;
    const key = 'sending:' + acc.id;
    return section(key, t('drennicSending') + ' · ' + (ready ? t('drennicSendingReady') : t('drennicSendingMissing')), (box) => {
      box.appendChild(node('p', 'gmail-hint zk-muted', t('drennicSendingHint')));
      const input = node('input');
      input.type = 'password';
      input.autocomplete = 'off';
      input.placeholder = INBOUND_HINT;
      input.dataset.carry = 'send:' + acc.id;
      input.dataset.focus = 'send:' + acc.id;
      input.disabled = st.busy;
      input.setAttribute('aria-label', t('drennicSendingToken'));
      const acts = node('div', 'gmail-actions');
      acts.appendChild(button(t('drennicSendingSave'), () => {
        const value = input.value;
        if (!value.trim()) return;
        input.value = '';
        action({ action: 'merrowel_sending', account_id: acc.id, token: value }, 'drennicSendingSaved');
      }, { focus: 'send-save:' + acc.id }));
      if (ready)
        acts.appendChild(button(t('drennicSendingRemove'), () => action({ action: 'merrowel_sending', account_id: acc.id, token: '' }, 'saved'),
          { cls: 'gmail-danger', focus: 'send-remove:' + acc.id }));
      box.append(labelled(t('drennicSendingToken'), input), acts);
    }, !ready);
  }

  // The page's own confirmation: the address is set as text, so nothing in it can change the
  // question asked.
  function confirmDialog() {
    const c = st.confirm;
    const overlay = node('div', 'gmail-overlay');
    const dlg = node('div', 'gmail-dialog');
    dlg.setAttribute('role', 'dialog');
    dlg.setAttribute('aria-modal', 'true');
    const q = node('p', 'gmail-dialog-text');
    q.id = 'gmail-confirm-text';
    dlg.setAttribute('aria-labelledby', q.id);
    const [before, after] = t('disconnectAsk').split('{email}');
    q.append(document.createTextNode(before || ''), node('strong', 'gmail-ltr', c.email), document.createTextNode(after || ''));
    const close = () => {
      st.confirm = null;
      st.focus = 'disconnect:' + c.id;
      render();
    };
    const acts = node('div', 'gmail-actions');
    acts.append(
      button(t('close'), close, { focus: 'confirm:cancel' }),
      button(t('disconnect'), () => {
        st.confirm = null;
        const gone = [...st.drafts.keys()].filter((k) => k.startsWith(c.id + '\n'));
        action({ action: 'disconnect', account_id: c.id }, 'disconnected').then((ok) => {
          if (ok) for (const k of gone) st.drafts.delete(k);
        });
      }, { cls: 'gmail-danger', focus: 'confirm:ok' }),
    );
    dlg.append(q, acts);
    dlg.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        close();
      }
    });
    overlay.appendChild(dlg);
    return overlay;
  }

  // ---- project editor ----

  // A long list fills its editors as they come near the screen: a thousand of them at once
  // take seconds to build and lay out. Edited ones, and short lists, are filled at once.
  const LAZY_FROM = 60;
  let lazy = null;

  // The box that scrolls the tab: editors below it count as near once within its margin.
  function scroller(from) {
    for (let n = from && from.parentElement; n; n = n.parentElement) {
      if (/(auto|scroll)/.test(getComputedStyle(n).overflowY)) return n;
    }
    return null;
  }

  function editor(acc, grant, key, { eager = true } = {}) {
    const box = node('div', 'gmail-editor');
    box.dataset.editor = key;
    if (eager || st.drafts.has(key) || st.saveErrors.has(key) || typeof IntersectionObserver !== 'function') {
      fillEditor(box, acc, grant, key);
      return box;
    }
    box.classList.add('gmail-editor-lazy');
    box.appendChild(node('h4', 'gmail-editor-title', projectName(str(grant.project_id))));
    box.fill = () => {
      box.replaceChildren();
      box.classList.remove('gmail-editor-lazy');
      fillEditor(box, acc, grant, key);
    };
    if (!lazy) {
      lazy = new IntersectionObserver((entries) => {
        for (const e of entries) {
          if (!e.isIntersecting) continue;
          lazy.unobserve(e.target);
          e.target.fill();
        }
      }, { root: scroller(root), rootMargin: '800px 0px' });
    }
    lazy.observe(box);
    return box;
  }

  // One editor is drawn again on its own edits, so typing in a long list stays quick.
  function redrawEditor(acc, grant, key) {
    if (!root) return;
    const old = [...root.querySelectorAll('.gmail-editor')].find((n) => n.dataset.editor === key);
    if (!old) return render();
    const active = document.activeElement;
    const focusKey = active && old.contains(active) ? active.dataset.focus || '' : '';
    const fresh = editor(acc, grant, key);
    old.replaceWith(fresh);
    restoreFocus(fresh, focusKey);
  }

  function fillEditor(box, acc, grant, key) {
    const gmail = acc.provider !== 'merrowel';
    const isNew = !grant;
    const d = draftOf(acc, grant, key);
    const dirty = st.drafts.has(key);
    const offers = obj(acc.google);
    const head = node('div', 'gmail-editor-head');
    head.appendChild(node('h4', 'gmail-editor-title', isNew ? t('addProject') : projectName(str(grant.project_id))));
    if (!isNew)
      head.appendChild(button(t('remove'), () => {
        st.drafts.delete(key);
        action({ action: 'grant', account_id: acc.id, project_id: grant.project_id, mode: '' }, 'saved');
      }, { cls: 'gmail-danger', focus: 'remove:' + key }));
    box.appendChild(head);
    if (isNew) {
      box.appendChild(node('p', 'gmail-hint zk-muted', t('newProjectHint')));
      const granted = new Set(arr(acc.grants).map((g) => str(obj(g).project_id)));
      const free = arr(st.data.projects).map(obj).filter((p) => str(p.id) && !granted.has(p.id));
      const options = [['', t('choose')], ...free.map((p) => [p.id, str(p.name) || p.id])];
      box.appendChild(labelled(t('project'), select(options, d.project_id, (v) => setDraft(acc, grant, key, (x) => { x.project_id = v; }),
        { focus: 'project:' + key })));
    }

    const mail = node('div', 'gmail-subcard');
    mail.append(node('h5', '', t('mail')), node('p', 'gmail-hint zk-muted', t('mailHint')));
    mail.appendChild(labelled(t('access'), select(modeOptions(acc.full_access !== true), d.mode,
      (v) => setDraft(acc, grant, key, (x) => { x.mode = v; }), { focus: 'mode:' + key })));
    if (d.mode === 'full' && acc.full_access !== true) mail.appendChild(node('p', 'gmail-warn', gmail ? t('limited') : t('drennicLimited')));
    box.appendChild(mail);

    if (gmail) {
      box.appendChild(filtersCard(acc, grant, key, d, offers));
      box.appendChild(calendarsCard(acc, grant, key, d, offers));
    }

    const foot = node('div', 'gmail-editor-foot');
    const stateText = st.saving === key ? t('saving') : st.saveErrors.get(key) || (dirty ? t('unsaved') : '');
    const state = node('span', 'gmail-save-state' + (st.saveErrors.has(key) ? ' gmail-error' : ''), stateText);
    state.setAttribute('role', 'status');
    state.tabIndex = -1;
    state.dataset.focus = 'state:' + key;
    foot.appendChild(state);
    if (dirty)
      foot.appendChild(button(t('discard'), () => {
        st.drafts.delete(key);
        st.saveErrors.delete(key);
        st.focus = 'state:' + key;
        redrawEditor(acc, grant, key);
        restoreFocus(root, 'state:' + key);
      }, { focus: 'discard:' + key }));
    foot.appendChild(button(isNew ? t('add') : t('saveProject'), () => saveGrant(acc, grant, key),
      { cls: 'gmail-primary', disabled: !dirty || !d.project_id, focus: 'save:' + key }));
    box.appendChild(foot);
    if (dirty) box.appendChild(node('p', 'gmail-hint zk-muted', t('saveHint')));
  }

  function openGooglePermissions(acc) {
    st.open.set('google:' + acc.id, true);
    st.focus = 'section:google:' + acc.id;
    render();
  }

  function unavailable(textKey, acc, key) {
    const p = node('div', 'gmail-unavailable');
    p.append(node('p', 'zk-muted', t(textKey)), button(t('enableGoogle'), () => openGooglePermissions(acc), { focus: 'enable:' + textKey + ':' + key }));
    return p;
  }

  function filtersCard(acc, grant, key, d, offers) {
    const card = node('div', 'gmail-subcard');
    card.append(node('h5', '', t('filters')), node('p', 'gmail-hint zk-muted', t('filterHint')));
    const on = offers.filters === true;
    card.appendChild(labelled(t('filters'), select([['', t('off')], ['readonly', t('read')], ['full', t('edit')]], d.google.filters,
      (v) => setDraft(acc, grant, key, (x) => { x.google.filters = v; }), { disabled: !on, focus: 'filters:' + key })));
    if (!on) card.appendChild(unavailable('filtersUnavailable', acc, key));
    return card;
  }

  const roleRank = (role) => ({ reader: 1, writer: 2, owner: 2 })[role] || 0;

  function calendarsCard(acc, grant, key, d, offers) {
    const card = node('div', 'gmail-subcard gmail-calendars');
    const level = str(offers.calendar);
    const chosen = d.google.calendars;
    card.append(node('h5', '', t('calendars')), node('p', 'gmail-hint zk-muted', t('calendarHint')));
    card.appendChild(node('p', 'gmail-calendar-count', t('selectedCalendars', { count: chosen.length })));
    const cat = st.catalogs.get(acc.id) || { calendars: null, loading: false, error: '' };
    const loaded = Array.isArray(cat.calendars);
    card.appendChild(button(cat.loading ? t('calendarLoading') : loaded ? t('calendarRefresh') : t('calendarChoose'), () => loadCatalog(acc),
      { disabled: !level || cat.loading, focus: 'catalog:' + key }));
    if (!level) {
      card.appendChild(unavailable('calendarUnavailable', acc, key));
      return card;
    }
    // Selected calendars first as saved; the catalogue adds the others.
    const rows = new Map();
    for (const c of chosen) rows.set(c.id, { id: c.id, name: c.name || c.id, role: c.mode === 'full' ? 'writer' : 'reader', missing: false });
    if (loaded) {
      const listed = new Set();
      for (const c of cat.calendars) {
        const id = str(c.id);
        if (!id) continue;
        listed.add(id);
        rows.set(id, { id, name: str(c.summary) || id, role: str(c.accessRole), missing: false });
      }
      for (const r of rows.values()) if (!listed.has(r.id)) r.missing = true;
    }
    const list = node('ul', 'gmail-calendar-list');
    if (!rows.size) list.appendChild(node('li', 'zk-muted', loaded ? t('calendarEmpty') : t('calendarEmptyHint')));
    for (const r of rows.values()) {
      const sel = chosen.find((c) => c.id === r.id);
      const li = node('li', 'gmail-calendar');
      li.dataset.calendar = r.id;
      const check = node('input');
      check.type = 'checkbox';
      check.checked = !!sel;
      check.disabled = st.busy || (!sel && roleRank(r.role) === 0);
      check.dataset.focus = 'cal:' + key + ':' + r.id;
      check.addEventListener('change', () => setDraft(acc, grant, key, (x) => {
        if (check.checked) x.google.calendars.push({ id: r.id, name: r.name, mode: 'readonly' });
        else x.google.calendars = x.google.calendars.filter((c) => c.id !== r.id);
      }));
      const name = node('label', 'gmail-check');
      name.append(check, node('span', 'gmail-ltr', r.name));
      li.appendChild(name);
      const canEdit = level === 'full' && roleRank(r.role) === 2;
      li.appendChild(select([['readonly', t('read')], ['full', t('edit'), !canEdit]], sel ? sel.mode : 'readonly',
        (v) => setDraft(acc, grant, key, (x) => {
          const c = x.google.calendars.find((y) => y.id === r.id);
          if (c) c.mode = v;
        }), { disabled: !sel, focus: 'calmode:' + key + ':' + r.id, label: r.name }));
      if (sel && r.missing) li.appendChild(node('span', 'gmail-missing', t('calendarMissing')));
      list.appendChild(li);
    }
    card.appendChild(list);
    if (cat.error) card.appendChild(node('p', 'gmail-error', cat.error));
    return card;
  }

  function panelVisible() {
    const panel = document.getElementById('settings-panel-gmail');
    return !!panel && !panel.hidden && panel.offsetParent !== null;
  }

  window.KeltoGmail = { load, refreshLabels };
  if (panelVisible()) load();
})();
