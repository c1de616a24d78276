// Settings tab "Support bundle": starts an export job, follows its progress, offers the download
// and removes the temporary copy. The password is sent once and never kept in the page.
(function () {
  'use strict';

  const API = '/ui/api/support-bundle';
  const STORE_KEY = 'kelto-support-export';
  const TEXTS = {
    en: {
      title: 'Support bundle',
      hint: 'Export the agent’s diagnostic data as one file. Conversations keep running while the bundle is prepared.',
      contents: 'What’s included',
      scope: 'Settings, projects, conversations, tool history, tasks, schedules, logs and attachments. Workspace files are optional.',
      scopeNote: 'Installed programs, dependency caches, symlink targets and unrelated folders are excluded. The bundle includes a detailed contents and omissions list.',
      options: 'Export options',
      excludeWorkspace: 'Exclude workspace files',
      workspaceHint: 'On by default. Uncheck to include the agent’s workspace and custom conversation workspaces.',
      withWorkspace: 'Workspace included',
      withoutWorkspace: 'Workspace excluded',
      keys: 'Include saved keys and sign-in credentials',
      keysHint: 'Off by default. When enabled, API keys, mailbox credentials, Vault secrets and credential files stored with agent data are included, and workspace credentials if workspace files are selected.',
      privacy: 'Conversations and files can contain personal information, even with saved keys excluded. Share the bundle only with someone you trust.',
      encrypt: 'Encrypt with a password',
      encryptHint: 'Protects the entire file, including filenames. Keep the password separately; it is not saved by the agent.',
      password: 'Password (at least 12 characters)',
      repeat: 'Confirm password',
      mismatch: 'The passwords do not match.',
      create: 'Create support bundle',
      building: 'Preparing support bundle…',
      cancel: 'Cancel export',
      ready: 'Ready to download',
      download: 'Download bundle',
      remove: 'Delete temporary copy',
      retry: 'Check status again',
      failed: 'Export failed',
      expires: 'The temporary download expires after 30 minutes. Creating a new export replaces the previous temporary copy.',
      progress: 'files prepared',
      omitted: 'items excluded; see the manifest inside the bundle',
      withKeys: 'Includes credentials',
      withoutKeys: 'Saved credentials excluded',
      encrypted: 'Password protected',
      plain: 'Not encrypted',
      error: 'Could not prepare the bundle. Please try again.',
      cancelled: 'Export cancelled.',
      format: 'Download format',
      zip: 'ZIP archive',
      age: 'Encrypted ZIP (.zip.age)',
      remember: 'Save the password before downloading. There is no password recovery.',
    },
    he: {
      title: 'חבילת תמיכה',
      hint: 'ייצוא נתוני האבחון של הסוכן לקובץ אחד. השיחות ממשיכות לעבוד בזמן הכנת החבילה.',
      contents: 'מה נכלל בחבילה',
      scope: 'הגדרות, פרויקטים, שיחות, היסטוריית כלים, משימות, תזמונים, לוגים וקבצים מצורפים. אפשר לבחור אם לכלול גם קובצי workspace.',
      scopeNote: 'תוכנות מותקנות, מטמוני תלויות, יעדי קישורים סמליים ותיקיות שאינן שייכות לסוכן לא נכללים. בחבילה תופיע רשימת תכולה והשמטות מפורטת.',
      options: 'אפשרויות ייצוא',
      excludeWorkspace: 'החרג קובצי workspace',
      workspaceHint: 'מסומן כברירת מחדל. בטלו את הסימון כדי לכלול גם את תיקיית העבודה של הסוכן ותיקיות עבודה ייעודיות של שיחות.',
      withWorkspace: 'כולל workspace',
      withoutWorkspace: 'ללא workspace',
      keys: 'כלול מפתחות ופרטי התחברות שמורים',
      keysHint: 'כבוי כברירת מחדל. כשהאפשרות פעילה, נכללים מפתחות API, פרטי תיבות מייל, סודות בכספת וקובצי מפתחות שנשמרו בנתוני הסוכן, ובתיקיות העבודה אם בחרתם לכלול אותן.',
      privacy: 'גם ללא מפתחות שמורים, שיחות וקבצים עשויים להכיל מידע אישי. שתפו את החבילה רק עם מי שאתם סומכים עליו.',
      encrypt: 'הצפנה באמצעות סיסמה',
      encryptHint: 'מגינה על כל הקובץ, כולל שמות הקבצים. שמרו את הסיסמה בנפרד; הסוכן אינו שומר אותה.',
      password: 'סיסמה (לפחות 12 תווים)',
      repeat: 'אימות הסיסמה',
      mismatch: 'הסיסמאות אינן תואמות.',
      create: 'יצירת חבילת תמיכה',
      building: 'מכין את חבילת התמיכה…',
      cancel: 'ביטול הייצוא',
      ready: 'החבילה מוכנה להורדה',
      download: 'הורדת החבילה',
      remove: 'מחיקת העותק הזמני',
      retry: 'בדיקת מצב מחדש',
      failed: 'הייצוא נכשל',
      expires: 'ההורדה הזמנית זמינה למשך 30 דקות. יצירת חבילה חדשה מחליפה את העותק הזמני הקודם.',
      progress: 'קבצים הוכנו',
      omitted: 'פריטים הושמטו; הפירוט נמצא בתוך החבילה',
      withKeys: 'כולל פרטי התחברות',
      withoutKeys: 'ללא פרטי התחברות שמורים',
      encrypted: 'מוגן בסיסמה',
      plain: 'ללא הצפנה',
      error: 'לא ניתן להכין את החבילה. נסו שוב.',
      cancelled: 'הייצוא בוטל.',
      format: 'פורמט ההורדה',
      zip: 'ארכיון ZIP',
      age: 'ZIP מוצפן (.zip.age)',
      remember: 'שמרו את הסיסמה לפני ההורדה. אין אפשרות לשחזר אותה.',
    },
  };
  const lang = () => (document.documentElement.lang === 'he' ? 'he' : 'en');
  const t = (key) => TEXTS[lang()][key] || TEXTS.en[key] || key;

  // 1024-based, one decimal for MB and GB.
  function size(bytes) {
    const n = Number(bytes) || 0;
    if (n >= 1024 ** 3) return (n / 1024 ** 3).toFixed(1) + ' GB';
    if (n >= 1024 ** 2) return (n / 1024 ** 2).toFixed(1) + ' MB';
    return Math.max(0, Math.round(n / 1024)) + ' KB';
  }

  const st = { job: null, message: '', pollTimer: null, busy: false };
  const panel = document.createElement('div');
  panel.className = 'support-bundle';

  function node(tag, cls, text) {
    const el = document.createElement(tag);
    if (cls) el.className = cls;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  const form = {};
  function field(type, labelKey, hintKey, checked) {
    const label = node('label', 'sb-option');
    const input = node('input');
    input.type = type;
    if (type === 'checkbox') input.checked = !!checked;
    const text = node('span', 'sb-label');
    text.dataset.key = labelKey;
    label.append(input, text);
    if (hintKey) {
      const hint = node('div', 'sb-hint');
      hint.dataset.key = hintKey;
      label.appendChild(hint);
    }
    return { label, input };
  }

  function build() {
    panel.textContent = '';
    const head = node('h3', 'sb-title');
    head.dataset.key = 'title';
    const hint = node('p', 'sb-hint');
    hint.dataset.key = 'hint';
    const contents = node('h4');
    contents.dataset.key = 'contents';
    const scope = node('p');
    scope.dataset.key = 'scope';
    const scopeNote = node('p', 'sb-hint');
    scopeNote.dataset.key = 'scopeNote';
    const options = node('h4');
    options.dataset.key = 'options';
    const ws = field('checkbox', 'excludeWorkspace', 'workspaceHint', true);
    const keys = field('checkbox', 'keys', 'keysHint', false);
    const enc = field('checkbox', 'encrypt', 'encryptHint', false);
    const pw = field('password', 'password');
    const pw2 = field('password', 'repeat');
    for (const f of [pw, pw2]) {
      f.input.minLength = 12;
      f.input.maxLength = 1024;
      f.input.autocomplete = 'new-password';
    }
    const passwords = node('div', 'sb-passwords');
    passwords.append(pw.label, pw2.label);
    const format = node('p', 'sb-format');
    const privacy = node('p', 'sb-privacy');
    privacy.dataset.key = 'privacy';
    const create = node('button', 'sb-create');
    create.type = 'button';
    create.dataset.key = 'create';
    const formError = node('div', 'sb-error');
    const status = node('div', 'sb-status');
    panel.append(head, hint, contents, scope, scopeNote, options, ws.label, keys.label, enc.label, passwords, format,
      privacy, create, formError, status);
    Object.assign(form, { ws, keys, enc, pw, pw2, passwords, format, create, formError, status });
    enc.input.addEventListener('change', render);
    create.addEventListener('click', start);
  }

  function clearPasswords() {
    if (!form.pw) return;
    form.pw.input.value = '';
    form.pw2.input.value = '';
  }

  async function call(method, url, body) {
    const init = { method, credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(url, init);
    let data = null;
    try { data = await res.json(); } catch (_) { data = null; }
    return { status: res.status, data };
  }

  function remember(id) {
    try {
      if (id) sessionStorage.setItem(STORE_KEY, id); else sessionStorage.removeItem(STORE_KEY);
    } catch (_) { /* storage may be off */ }
  }
  function remembered() {
    try { return sessionStorage.getItem(STORE_KEY) || ''; } catch (_) { return ''; }
  }

  async function start() {
    if (st.busy) return;
    const encrypt = form.enc.input.checked;
    const password = encrypt ? form.pw.input.value : '';
    if (encrypt && password !== form.pw2.input.value) {
      form.formError.textContent = t('mismatch');
      return;
    }
    form.formError.textContent = '';
    st.busy = true;
    render();
    const body = {
      include_keys: form.keys.input.checked,
      include_workspace: !form.ws.input.checked,
      encrypt,
      password,
    };
    clearPasswords();
    try {
      const r = await call('POST', API, body);
      if (r.status === 202 && r.data) {
        st.job = r.data;
        st.message = '';
        remember(r.data.id);
        schedule(500);
      } else {
        form.formError.textContent = (r.data && r.data.error) || t('error');
      }
    } catch (_) {
      form.formError.textContent = t('error');
    } finally {
      st.busy = false;
      render();
    }
  }

  function schedule(ms) {
    stopPolling();
    st.pollTimer = setTimeout(poll, ms);
  }
  function stopPolling() {
    if (st.pollTimer) clearTimeout(st.pollTimer);
    st.pollTimer = null;
  }

  async function poll() {
    st.pollTimer = null;
    const id = (st.job && st.job.id) || remembered();
    if (!id) return;
    try {
      const r = await call('GET', API + '?id=' + encodeURIComponent(id));
      if (r.status === 404 || r.status === 410) {
        st.job = null;
        remember('');
      } else if (r.status === 200 && r.data) {
        st.job = r.data;
        if (r.data.state === 'building') schedule(1500);
      } else {
        schedule(1500);
      }
    } catch (_) {
      schedule(1500);
    }
    render();
  }

  async function removeJob(cancelled) {
    if (!st.job) return;
    const id = st.job.id;
    stopPolling();
    try { await call('DELETE', API + '?id=' + encodeURIComponent(id), {}); } catch (_) { /* gone either way */ }
    st.job = null;
    st.message = cancelled ? t('cancelled') : '';
    remember('');
    render();
  }

  function tag(key) {
    const el = node('span', 'sb-tag', t(key));
    return el;
  }

  function renderStatus() {
    const box = form.status;
    box.textContent = '';
    if (st.message) box.appendChild(node('p', 'sb-note', st.message));
    const job = st.job;
    if (!job) return;
    if (job.state === 'building') {
      box.appendChild(node('p', 'sb-building', t('building')));
      box.appendChild(node('p', 'sb-progress', (job.files || 0) + ' ' + t('progress') + ' · ' + size(job.bytes)));
      const cancel = node('button', 'sb-cancel', t('cancel'));
      cancel.type = 'button';
      cancel.addEventListener('click', () => removeJob(true));
      box.appendChild(cancel);
      return;
    }
    if (job.state === 'ready') {
      box.appendChild(node('p', 'sb-ready', t('ready')));
      box.appendChild(node('p', 'sb-file', job.filename + ' · ' + size(job.size)));
      const tags = node('div', 'sb-tags');
      tags.append(tag(job.include_keys ? 'withKeys' : 'withoutKeys'), tag(job.encrypted ? 'encrypted' : 'plain'),
        tag(job.include_workspace ? 'withWorkspace' : 'withoutWorkspace'));
      box.appendChild(tags);
      if (job.omitted) box.appendChild(node('p', 'sb-omitted', job.omitted + ' ' + t('omitted')));
      if (job.encrypted) box.appendChild(node('p', 'sb-remember', t('remember')));
      const link = node('a', 'sb-download', t('download'));
      link.href = API + '?id=' + encodeURIComponent(job.id) + '&download=1';
      link.setAttribute('download', job.filename);
      box.appendChild(link);
      box.appendChild(node('p', 'sb-hint', t('expires')));
    } else {
      box.appendChild(node('p', 'sb-failed', t('failed')));
      box.appendChild(node('p', 'sb-error', job.error || t('error')));
    }
    const remove = node('button', 'sb-remove', t('remove'));
    remove.type = 'button';
    remove.addEventListener('click', () => removeJob(false));
    box.appendChild(remove);
  }

  function render() {
    if (!form.create) build();
    for (const el of panel.querySelectorAll('[data-key]')) el.textContent = t(el.dataset.key);
    const encrypt = form.enc.input.checked;
    form.passwords.hidden = !encrypt;
    form.format.textContent = t('format') + ': ' + (encrypt ? t('age') : t('zip'));
    form.create.disabled = st.busy || !!(st.job && st.job.state === 'building');
    renderStatus();
  }

  // Resume a remembered job when the page is shown again; stop and forget the passwords when left.
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      stopPolling();
      clearPasswords();
    } else if (remembered() && !st.pollTimer) {
      poll();
    }
  });
  window.addEventListener('pagehide', () => {
    stopPolling();
    clearPasswords();
  });
  new MutationObserver(render).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });

  render();
  if (remembered()) poll();
  window.KeltoSupportBundle = { render, poll };
  if (window.KeltoSettings && window.KeltoSettings.addTab) {
    window.KeltoSettings.addTab({ name: 'support-bundle', labels: { en: TEXTS.en.title, he: TEXTS.he.title }, panel });
  }
})();
