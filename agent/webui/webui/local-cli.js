// The "Local CLI agents" settings tab: the coding CLIs with their versions and sign-in state,
// install and update, the sign-in command, and sealed account profiles. Every change is a
// background job of the agent; the page only starts jobs and polls the listing.
(function () {
  'use strict';

  const POLL_MS = 1200;
  const NAME_LIMIT = 80;

  const TEXTS = {
    en: {
      title: 'Local CLI agents',
      intro: 'Install and update the coding CLIs that conversations can run on, sign them in, and keep their accounts as encrypted profiles.',
      host: 'Operations use the OS account running Kelto:',
      check: 'Check status & updates', install: 'Install', repair: 'Repair installation', update: 'Update',
      connect: 'Connect account', profiles: 'Account profiles', close: 'Close', copy: 'Copy', copied: 'Copied ✓',
      missing: 'Not installed', unknown: 'Login not checked', confirmed: 'CLI confirms login',
      saved: 'Saved login · not verified', absent: 'Not signed in', external: 'Credentials from environment',
      version: 'Installed', latest: 'Latest', account: 'Account', managed: 'Managed by Kelto', available: 'Update available',
      busy: 'Running or being managed',
      loginTitle: 'Connect {name}',
      loginHint: 'Run this command in a terminal on the agent’s computer, signed in as the OS user shown. The CLI walks you through the sign-in.',
      geminiHint: 'In Gemini CLI, choose its Google sign-in when it asks how to authenticate.',
      docs: 'Sign-in help', verify: 'Check login',
      archive: 'Save the current profile', name: 'Profile name', save: 'Save',
      reset: 'Archive & sign out', restore: 'Use profile', remove: 'Delete archive',
      noProfiles: 'No archived profiles yet.',
      profileHint: 'Profiles are encrypted locally. Before signing out or restoring an account, the current profile is archived automatically. Chat history and workspace files are retained. Close other terminal/IDE sessions using this CLI first.',
      profileScope: 'Switching accounts applies to every Kelto conversation using this CLI, and to terminal or IDE tools sharing its login.',
      resetTitle: 'Archive the account and sign out?',
      resetHint: 'The current account is archived first. Running conversations on this CLI must finish; later turns start a new native CLI conversation.',
      restoreTitle: 'Switch to this profile?',
      restoreHint: 'The current account is archived first. Running conversations on this CLI must finish; later turns start a new native CLI conversation.',
      deleteTitle: 'Delete this archive?',
      deleteHint: 'The active account is unchanged. The deleted copy cannot be restored.',
      installTitle: 'Install {name}?',
      installHint: 'The official package is downloaded into the agent’s private tools folder. Node.js 22+ and npm are needed. An installation of the system stays as it is.',
      updateTitle: 'Update {name}?',
      updateHint: 'Kimi Code installed outside the agent updates itself; the others get a new, verified copy. The login stays.',
      cancel: 'Cancel', proceed: 'Continue',
      working: 'Working… You can leave this page.', done: 'Completed', failed: 'Failed: {m}',
      retained: 'Backup saved in Account profiles.',
      statusError: 'Could not load CLI status', retry: 'Try again',
      unsupported: 'Not supported on this computer',
      node: 'Node.js with npm was not found. Installations need Node.js 22+.',
      checked: 'Last checked',
      authHint: 'A saved credential file does not prove that the provider still accepts it. “CLI confirms login” reflects the CLI’s own login status, not a paid API test.',
    },
    he: {
      title: 'סוכני CLI מקומיים',
      intro: 'התקנה ועדכון של כלי הקוד בשורת הפקודה ששיחות יכולות לרוץ עליהם, חיבור החשבונות שלהם ושמירתם כפרופילים מוצפנים.',
      host: 'הפעולות משתמשות בחשבון המערכת שמריץ את Kelto:',
      check: 'בדיקת מצב ועדכונים', install: 'התקנה', repair: 'תיקון ההתקנה', update: 'עדכון',
      connect: 'חיבור חשבון', profiles: 'פרופילי חשבון', close: 'סגירה', copy: 'העתקה', copied: 'הועתק ✓',
      missing: 'לא מותקן', unknown: 'הכניסה לא נבדקה', confirmed: 'ה-CLI מאשר כניסה',
      saved: 'כניסה שמורה · לא אומתה', absent: 'לא מחובר', external: 'פרטי גישה מהסביבה',
      version: 'מותקנת', latest: 'אחרונה', account: 'חשבון', managed: 'מנוהל על ידי Kelto', available: 'יש עדכון',
      busy: 'פועל או בטיפול',
      loginTitle: 'חיבור {name}',
      loginHint: 'הריצו את הפקודה הזו במסוף במחשב של הסוכן, כמשתמש המערכת שמוצג. ה-CLI ידריך אתכם בכניסה.',
      geminiHint: 'ב-Gemini CLI בחרו בכניסה עם Google כשהוא שואל איך להתחבר.',
      docs: 'עזרה בכניסה', verify: 'בדיקת כניסה',
      archive: 'שמירת הפרופיל הנוכחי', name: 'שם הפרופיל', save: 'שמירה',
      reset: 'ארכוב והתנתקות', restore: 'שימוש בפרופיל', remove: 'מחיקת הארכיון',
      noProfiles: 'אין עדיין פרופילים בארכיון.',
      profileHint: 'הפרופילים מוצפנים במחשב הזה. לפני התנתקות או שחזור חשבון, הפרופיל הנוכחי נשמר בארכיון אוטומטית. היסטוריית השיחות וקבצי סביבת העבודה נשמרים. סגרו קודם הפעלות אחרות של CLI זה במסוף או בסביבת הפיתוח.',
      profileScope: 'החלפת החשבון חלה על כל שיחות Kelto שמשתמשות ב-CLI זה, ועל כלי מסוף או סביבת פיתוח שחולקים את הכניסה שלו.',
      resetTitle: 'לארכב את החשבון ולהתנתק?',
      resetHint: 'החשבון הנוכחי נשמר קודם בארכיון. שיחות שרצות על CLI זה צריכות להסתיים; תורות הבאים יפתחו שיחת CLI חדשה.',
      restoreTitle: 'לעבור לפרופיל הזה?',
      restoreHint: 'החשבון הנוכחי נשמר קודם בארכיון. שיחות שרצות על CLI זה צריכות להסתיים; תורות הבאים יפתחו שיחת CLI חדשה.',
      deleteTitle: 'למחוק את הארכיון הזה?',
      deleteHint: 'החשבון הפעיל אינו משתנה. את העותק שנמחק אי אפשר לשחזר.',
      installTitle: 'להתקין את {name}?',
      installHint: 'החבילה הרשמית מורדת לתיקיית הכלים הפרטית של הסוכן. נדרשים Node.js 22 ומעלה ו-npm. התקנה של המערכת נשארת כפי שהיא.',
      updateTitle: 'לעדכן את {name}?',
      updateHint: 'Kimi Code שהותקן מחוץ לסוכן מעדכן את עצמו; האחרים מקבלים עותק חדש ומאומת. הכניסה נשמרת.',
      cancel: 'ביטול', proceed: 'המשך',
      working: 'בעבודה… אפשר לעזוב את הדף.', done: 'הושלם', failed: 'נכשל: {m}',
      retained: 'גיבוי נשמר בפרופילי החשבון.',
      statusError: 'לא ניתן לטעון את מצב ה-CLI', retry: 'ניסיון נוסף',
      unsupported: 'לא נתמך במחשב הזה',
      node: 'Node.js עם npm לא נמצא. התקנות דורשות Node.js 22 ומעלה.',
      checked: 'נבדק לאחרונה',
      authHint: 'קובץ פרטי גישה שמור אינו מוכיח שהספק עדיין מקבל אותו. „ה-CLI מאשר כניסה” משקף את מצב הכניסה של ה-CLI עצמו, לא בדיקת API בתשלום.',
    },
  };

  const AUTH_KEYS = { external: 'external', confirmed: 'confirmed', saved: 'saved', absent: 'absent' };

  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  const arr = (v) => (Array.isArray(v) ? v : []);
  const str = (v) => (typeof v === 'string' ? v : '');
  const lang = () => (document.documentElement.lang === 'he' ? 'he' : 'en');
  function t(key, vars) {
    let s = TEXTS[lang()][key] || TEXTS.en[key] || key;
    if (vars) for (const k of Object.keys(vars)) s = s.split('{' + k + '}').join(String(vars[k]));
    return s;
  }

  function node(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }
  function button(text, onClick, { cls = '', disabled = false, focusKey = '' } = {}) {
    const b = node('button', cls, text);
    b.type = 'button';
    b.disabled = disabled;
    if (focusKey) b.dataset.focusKey = focusKey;
    b.addEventListener('click', onClick);
    return b;
  }

  // Agent times carry up to nine fraction digits; the page reads them to the millisecond.
  function timeOf(text) {
    const ms = Date.parse(str(text).replace(/(\.\d{3})\d+/, '$1'));
    return Number.isFinite(ms) ? ms : 0;
  }
  function localTime(text) {
    const ms = timeOf(text);
    return ms ? new Date(ms).toLocaleString(lang() === 'he' ? 'he-IL' : 'en-GB') : '';
  }
  // Links go out only to web pages, whatever the listing holds.
  const webLink = (url) => /^https?:\/\//i.test(str(url));

  const st = {
    data: null,
    error: null, // the text of the last failed load; null while none failed
    loading: null,
    timer: 0,
    jobs: [],
    // engine -> { job, known }: a refused POST shown as that CLI's latest job until the listing
    // holds a job it did not hold then (no clocks compared: the agent's may differ from ours).
    refused: new Map(),
    // engine -> { job, after }: a started job until a listing read after its POST answered;
    // a listing already on its way may not hold it yet.
    started: new Map(),
    loads: 0, // listings asked for so far
    pending: new Set(), // engines with a POST not answered yet
    dialog: null, // { kind, id, ... }
  };

  const isJob = (j) => j && typeof j === 'object' && typeof j.engine === 'string' && typeof j.status === 'string';
  const items = () => arr(st.data && st.data.items).filter((i) => i && typeof i === 'object' && typeof i.id === 'string');
  const itemOf = (id) => items().find((i) => i.id === id) || null;

  function latestJob(engine) {
    const refusal = st.refused.get(engine);
    if (refusal) return refusal.job;
    let best = null;
    for (const j of st.jobs) {
      if (j.engine !== engine) continue;
      if (!best || timeOf(j.started) >= timeOf(best.started)) best = j;
    }
    return best;
  }
  // Busy by the page's own doing: a POST in flight or a job still running.
  function ownBusy(engine) {
    const j = latestJob(engine);
    return st.pending.has(engine) || !!(j && j.status === 'running');
  }
  const busy = (item) => item.busy === true || ownBusy(item.id);

  function progressText(item) {
    if (ownBusy(item.id)) return t('working');
    const j = latestJob(item.id);
    if (j && j.status === 'failed') return t('failed', { m: str(j.message) });
    if (j && j.status === 'done') return t('done') + (str(j.profile_id) ? ' ' + t('retained') : '');
    return item.busy === true ? t('busy') : '';
  }

  function schedule() {
    if (st.timer) return;
    // A CLI that a conversation holds frees itself without a job of ours: while the tab is on
    // screen it is polled too, so its buttons come back.
    const outside = panel.offsetParent !== null && items().some((i) => i.busy === true);
    if (!st.pending.size && !st.jobs.some((j) => j.status === 'running') && !outside) return;
    st.timer = setTimeout(() => {
      st.timer = 0;
      load();
    }, POLL_MS);
  }

  function load() {
    if (st.loading) return st.loading;
    clearTimeout(st.timer);
    st.timer = 0;
    const seq = ++st.loads;
    st.loading = (async () => {
      try {
        const res = await fetch('/ui/api/local-cli', { credentials: 'same-origin' });
        const data = await res.json().catch(() => null);
        if (!res.ok || !data || !Array.isArray(data.items)) throw new Error(str(obj(data).error) || 'HTTP ' + res.status);
        st.data = data;
        st.error = null;
        st.jobs = arr(data.jobs).filter(isJob);
        for (const [engine, p] of st.started) {
          if (seq > p.after || st.jobs.some((j) => j.id === p.job.id)) st.started.delete(engine);
          else st.jobs = st.jobs.filter((j) => j.engine !== engine).concat(p.job);
        }
        for (const [engine, r] of st.refused) {
          if (st.jobs.some((j) => j.engine === engine && !r.known.has(j.id))) st.refused.delete(engine);
        }
      } catch (e) {
        st.error = (e && e.message) || '';
        st.data = null;
      } finally {
        st.loading = null;
      }
      render();
      schedule();
    })();
    return st.loading;
  }

  async function start(engine, action, extra) {
    st.pending.add(engine);
    render();
    let job;
    try {
      const res = await fetch('/ui/api/local-cli', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ engine, action, ...(extra || {}) }),
      });
      const data = obj(await res.json().catch(() => null));
      if (res.ok && isJob(data)) {
        job = data;
        st.refused.delete(engine);
      } else {
        job = { engine, action, status: 'failed', message: str(data.error) || 'HTTP ' + res.status };
      }
    } catch (e) {
      job = { engine, action, status: 'failed', message: (e && e.message) || String(e) };
    }
    st.pending.delete(engine);
    if (job.id) {
      st.jobs = st.jobs.filter((j) => j.engine !== engine).concat(job);
      st.started.set(engine, { job, after: st.loads });
    } else st.refused.set(engine, { job, known: new Set(st.jobs.filter((j) => j.engine === engine).map((j) => j.id)) });
    render();
    schedule();
  }

  // ---- the panel ----

  const panel = node('div', 'lcli');

  function render() {
    const focused = document.activeElement && panel.contains(document.activeElement) ? document.activeElement.dataset.focusKey : '';
    panel.textContent = '';
    panel.appendChild(node('h3', 'lcli-title', t('title')));
    if (!st.data) {
      if (st.error !== null) {
        panel.appendChild(node('p', 'lcli-error', st.error || t('statusError')));
        panel.appendChild(button(t('retry'), () => load(), { focusKey: 'retry' }));
      }
      renderDialog();
      return;
    }
    panel.appendChild(node('p', 'lcli-intro', t('intro')));
    const host = node('p', 'lcli-host', t('host') + ' ');
    host.appendChild(node('strong', 'lcli-user', str(st.data.os_user)));
    panel.appendChild(host);
    // Busy is judged at the click: a CLI may have become free since this was drawn.
    const idle = () => items().filter((i) => !busy(i));
    panel.appendChild(button(t('check'), () => { for (const i of idle()) start(i.id, 'check'); },
      { cls: 'lcli-check', disabled: !idle().length, focusKey: 'check' }));
    if (st.data.node_available === false) panel.appendChild(node('p', 'lcli-note lcli-node', t('node')));
    panel.appendChild(node('p', 'lcli-note', t('authHint')));
    const grid = node('div', 'lcli-cards');
    for (const item of items()) grid.appendChild(card(item));
    panel.appendChild(grid);
    if (focused) {
      const again = panel.querySelector(`[data-focus-key="${CSS.escape(focused)}"]`);
      if (again && !again.disabled) again.focus();
    }
    renderDialog();
  }

  function authLabel(item) {
    return t(AUTH_KEYS[item.auth] || 'unknown');
  }

  function card(item) {
    const c = node('section', 'lcli-card');
    c.dataset.engine = item.id;
    const head = node('header', 'lcli-head');
    head.appendChild(node('h4', 'lcli-name', str(item.name) || item.id));
    const badge = node('span', 'lcli-badge', item.installed === true ? authLabel(item) : t('missing'));
    badge.dataset.state = item.installed === true ? str(item.auth) || 'unknown' : 'missing';
    head.appendChild(badge);
    if (item.update_available === true) head.appendChild(node('span', 'lcli-badge lcli-available', t('available')));
    c.appendChild(head);
    if (item.supported === false) c.appendChild(node('p', 'lcli-error', t('unsupported')));

    const facts = node('dl', 'lcli-facts');
    const fact = (label, value) => {
      if (!value) return;
      facts.append(node('dt', '', label), node('dd', 'lcli-ltr', value));
    };
    fact(t('version'), str(item.version));
    fact(t('latest'), str(item.latest));
    fact(t('account'), str(item.account));
    if (facts.childNodes.length) c.appendChild(facts);
    if (item.managed === true) c.appendChild(node('p', 'lcli-managed', t('managed')));

    const off = busy(item);
    const actions = node('div', 'lcli-actions');
    const installed = item.installed === true;
    const act = installed ? 'update' : 'install';
    actions.appendChild(button(t(act), () => confirmAction(item.id, act), { disabled: off, focusKey: item.id + ':' + act }));
    if (installed) actions.appendChild(button(t('connect'), () => openDialog({ kind: 'login', id: item.id }), { disabled: off, focusKey: item.id + ':connect' }));
    actions.appendChild(button(t('profiles'), () => openDialog({ kind: 'profiles', id: item.id }), { disabled: off, focusKey: item.id + ':profiles' }));
    if (installed && str(item.error)) {
      actions.appendChild(button(t('repair'), () => confirmAction(item.id, 'install'), { disabled: off, focusKey: item.id + ':repair' }));
    }
    c.appendChild(actions);
    for (const e of [str(item.error), str(item.profile_error)]) if (e) c.appendChild(node('p', 'lcli-error', e));
    const progress = progressText(item);
    const line = node('p', 'lcli-progress', progress);
    line.setAttribute('role', 'status');
    line.hidden = !progress;
    c.appendChild(line);
    if (str(item.checked_at)) c.appendChild(node('p', 'lcli-checked', t('checked') + ': ' + localTime(item.checked_at)));
    return c;
  }

  // ---- dialogs ----

  const overlay = node('div', 'lcli-overlay');
  overlay.hidden = true;
  overlay.setAttribute('role', 'dialog');
  overlay.setAttribute('aria-modal', 'true');
  overlay.setAttribute('aria-labelledby', 'lcli-dialog-title');
  const box = node('div', 'lcli-box');
  overlay.appendChild(box);
  overlay.addEventListener('click', (ev) => { if (ev.target === overlay) closeDialog(); });
  overlay.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    ev.preventDefault();
    closeDialog();
  });
  // The name being typed survives the redraws of the polling.
  const nameInput = node('input', 'lcli-name-input');
  nameInput.type = 'text';
  nameInput.maxLength = NAME_LIMIT;
  nameInput.required = true;
  nameInput.id = 'lcli-profile-name';

  function openDialog(d) {
    const fresh = !st.dialog || st.dialog.kind !== d.kind || st.dialog.id !== d.id;
    if (fresh && d.kind === 'profiles') nameInput.value = '';
    // Closing gives the focus back to the card's button that opened the first dialog.
    const from = document.activeElement;
    d.opener = st.dialog ? st.dialog.opener : from && panel.contains(from) ? from.dataset.focusKey : '';
    st.dialog = d;
    if (!overlay.isConnected) document.body.appendChild(overlay);
    renderDialog();
    const first = box.querySelector('[data-autofocus]') || box.querySelector('button:not([disabled])');
    if (first) first.focus();
  }
  function closeDialog() {
    const opener = st.dialog && st.dialog.opener;
    st.dialog = null;
    overlay.hidden = true;
    box.textContent = '';
    const back = opener && panel.querySelector(`[data-focus-key="${CSS.escape(opener)}"]`);
    if (back && !back.disabled) back.focus();
  }

  function confirmAction(id, action, profile) {
    openDialog({ kind: 'confirm', id, action, profile: profile || null });
  }

  function renderDialog() {
    const d = st.dialog;
    if (!d) return;
    const item = itemOf(d.id);
    if (!item) { closeDialog(); return; }
    const focused = box.contains(document.activeElement) ? document.activeElement.dataset.focusKey : '';
    const typing = document.activeElement === nameInput;
    box.textContent = '';
    overlay.hidden = false;
    const name = str(item.name) || item.id;
    const title = node('h3', 'lcli-dialog-title');
    title.id = 'lcli-dialog-title';
    box.appendChild(title);
    if (d.kind === 'login') loginDialog(item, title, name);
    else if (d.kind === 'profiles') profilesDialog(item, title, name);
    else confirmDialog(item, d, title, name);
    if (typing) nameInput.focus();
    else if (focused) {
      const again = box.querySelector(`[data-focus-key="${CSS.escape(focused)}"]`);
      if (again && !again.disabled) again.focus();
    }
  }

  function loginDialog(item, title, name) {
    title.textContent = t('loginTitle', { name });
    box.appendChild(node('p', '', t('loginHint')));
    const host = node('p', 'lcli-host', t('host') + ' ');
    host.appendChild(node('strong', 'lcli-user', str(st.data && st.data.os_user)));
    box.appendChild(host);
    if (item.id === 'gemini-cli') box.appendChild(node('p', 'lcli-note', t('geminiHint')));
    const cmd = node('code', 'lcli-command', str(item.login_command));
    cmd.dir = 'ltr';
    const copy = button(st.dialog.copied ? t('copied') : t('copy'), () => copyText(str(item.login_command)),
      { cls: 'lcli-copy', focusKey: 'copy' });
    const row = node('div', 'lcli-command-row');
    row.append(cmd, copy);
    box.appendChild(row);
    const actions = node('div', 'lcli-actions');
    actions.appendChild(button(t('verify'), () => { closeDialog(); start(item.id, 'check'); },
      { disabled: busy(item), focusKey: 'verify' }));
    if (webLink(item.docs)) {
      const a = node('a', 'lcli-docs', t('docs'));
      a.href = item.docs;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      a.referrerPolicy = 'no-referrer';
      actions.appendChild(a);
    }
    actions.appendChild(button(t('close'), closeDialog, { focusKey: 'close' }));
    box.appendChild(actions);
  }

  async function copyText(text) {
    const d = st.dialog;
    let ok = false;
    try {
      await navigator.clipboard.writeText(text);
      ok = true;
    } catch (e) {
      // Without the clipboard API (or its permission) the old selection copy still works.
      const area = node('textarea');
      area.value = text;
      area.setAttribute('readonly', '');
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      try { ok = document.execCommand('copy'); } catch (e2) { ok = false; }
      area.remove();
    }
    if (ok && st.dialog === d) {
      d.copied = true;
      renderDialog();
    }
  }

  function profilesDialog(item, title, name) {
    title.textContent = t('profiles') + ' · ' + name;
    const off = busy(item);
    box.appendChild(node('p', 'lcli-note', t('profileHint')));
    box.appendChild(node('p', 'lcli-note', t('profileScope')));

    const form = node('form', 'lcli-form');
    form.noValidate = true;
    const label = node('label', '', t('name'));
    label.htmlFor = nameInput.id;
    nameInput.disabled = off;
    const saveBtn = node('button', '', t('save'));
    saveBtn.type = 'submit';
    saveBtn.disabled = off;
    form.append(node('h4', '', t('archive')), label, nameInput, saveBtn);
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const value = nameInput.value.trim();
      if (!value) {
        nameInput.value = '';
        nameInput.reportValidity();
        return;
      }
      nameInput.value = '';
      start(item.id, 'archive', { name: value });
    });
    box.appendChild(form);

    const list = node('ul', 'lcli-profiles');
    const profiles = arr(item.profiles).filter((p) => p && typeof p.id === 'string');
    for (const p of profiles) {
      const li = node('li', 'lcli-profile');
      li.dataset.profile = p.id;
      const what = node('div', 'lcli-profile-what');
      what.append(node('span', 'lcli-profile-name', str(p.name)), node('span', 'lcli-profile-time', localTime(p.created)));
      const acts = node('div', 'lcli-actions');
      acts.append(
        button(t('restore'), () => confirmAction(item.id, 'restore', p), { disabled: off, focusKey: 'restore:' + p.id }),
        button(t('remove'), () => confirmAction(item.id, 'delete_profile', p), { cls: 'lcli-danger', disabled: off, focusKey: 'remove:' + p.id }),
      );
      li.append(what, acts);
      list.appendChild(li);
    }
    if (profiles.length) box.appendChild(list);
    else box.appendChild(node('p', 'lcli-note', t('noProfiles')));
    if (str(item.profile_error)) box.appendChild(node('p', 'lcli-error', str(item.profile_error)));

    const actions = node('div', 'lcli-actions');
    actions.append(
      button(t('reset'), () => confirmAction(item.id, 'reset'), { cls: 'lcli-danger', disabled: off, focusKey: 'reset' }),
      button(t('close'), closeDialog, { focusKey: 'close' }),
    );
    box.appendChild(actions);
    const progress = progressText(item);
    if (progress) {
      const line = node('p', 'lcli-progress', progress);
      line.setAttribute('role', 'status');
      box.appendChild(line);
    }
  }

  const CONFIRM_TEXTS = {
    install: ['installTitle', 'installHint'],
    update: ['updateTitle', 'updateHint'],
    reset: ['resetTitle', 'resetHint'],
    restore: ['restoreTitle', 'restoreHint'],
    delete_profile: ['deleteTitle', 'deleteHint'],
  };

  function confirmDialog(item, d, title, name) {
    const [titleKey, hintKey] = CONFIRM_TEXTS[d.action];
    title.textContent = t(titleKey, { name });
    box.appendChild(node('p', 'lcli-hint', t(hintKey)));
    if (d.profile) box.appendChild(node('p', 'lcli-profile-name', str(d.profile.name)));
    // Profile actions and sign-out come from the profiles dialog and go back to it.
    const back = d.action === 'install' || d.action === 'update'
      ? closeDialog
      : () => openDialog({ kind: 'profiles', id: item.id });
    const cancel = button(t('cancel'), back, { focusKey: 'cancel' });
    cancel.dataset.autofocus = '';
    const proceed = button(t('proceed'), () => {
      const extra = d.profile ? { profile_id: d.profile.id } : undefined;
      back();
      start(item.id, d.action, extra);
    }, { cls: d.action === 'delete_profile' || d.action === 'reset' ? 'lcli-danger' : '', disabled: busy(item), focusKey: 'proceed' });
    const actions = node('div', 'lcli-actions');
    actions.append(cancel, proceed);
    box.appendChild(actions);
  }

  // Texts follow the document's language, whoever changes it.
  new MutationObserver(() => {
    render();
  }).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });

  render();
  window.KeltoLocalCLI = { load, render };
  if (window.KeltoSettings && window.KeltoSettings.addTab) {
    window.KeltoSettings.addTab({ name: 'local-cli', labels: { en: TEXTS.en.title, he: TEXTS.he.title }, panel });
  }
})();
