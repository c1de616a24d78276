// Settings > Database: what the agent runs on now and after a restart, testing and saving the
// PostgreSQL settings, restarting to apply them, and queueing a move of all data to the other
// back end, which the agent carries out at its next start while this page waits for it.
(function () {
  'use strict';

  const API = '/ui/api/database';
  const REQUEST_MS = 20000;
  const POLL_MS = 2000;
  const RELOAD_MS = 4000;

  const TEXTS = {
    en: {
      title: 'Database', now: 'Running now:', next: 'After restart:', sqlite: 'SQLite · local agent.db',
      postgres: 'PostgreSQL', overrides: 'The process environment overrides the saved file:',
      enabled: 'Use an already migrated PostgreSQL database after restart', host: 'Host', port: 'Port',
      database: 'Database name', username: 'Username', password: 'Password',
      passwordKeep: 'leave empty to keep the saved password', schema: 'Dedicated schema', sslmode: 'TLS mode',
      noTLS: 'No TLS (trusted local network only)', save: 'Save database settings', test: 'Test connection',
      restart: 'Restart and apply', transfer: 'Move existing data', toPostgres: 'Migrate to PostgreSQL and restart',
      toSQLite: 'Move back to SQLite and restart', working: 'Working…',
      ready: 'Connected. This database is ready for this agent.',
      needsMigration: 'Connected. Use Move existing data below to migrate and activate PostgreSQL.',
      saved: 'Settings saved. The running agent is unchanged until restart.',
      restarting: 'Restarting…',
      moving: 'Restarting and transferring data… This page will reconnect automatically. Large databases can take several minutes.',
      signIn: 'Sign in again to view the migration result.',
      completed: 'Migration complete. Verified tables / rows:',
      failed: 'Migration did not finish. Check the running database above before trying again.',
      backup: 'Local backup:',
      confirmRestart: 'There is active work. Restarting will interrupt it. Restart now?',
      confirmLocal: 'The local SQLite copy may be older. Use it anyway? To retain current data, migrate back first.',
      confirmMigrate: 'Back up, move all data to {to} and restart the agent? The agent is unavailable until the move ends.',
      activeWork: 'Active work that the restart interrupts: {n}.', timeout: 'The agent did not answer in time.',
      loadFailed: 'Cannot read the database settings',
    },
    he: {
      title: 'מסד נתונים', now: 'פועל כעת:', next: 'אחרי הפעלה מחדש:', sqlite: 'SQLite · agent.db מקומי',
      postgres: 'PostgreSQL', overrides: 'משתני הסביבה של התהליך גוברים על הקובץ השמור:',
      enabled: 'להשתמש אחרי הפעלה מחדש במסד PostgreSQL שכבר הועברו אליו הנתונים', host: 'שרת', port: 'פורט',
      database: 'שם מסד הנתונים', username: 'שם משתמש', password: 'סיסמה',
      passwordKeep: 'השאירו ריק כדי לשמור את הסיסמה השמורה', schema: 'סכמה ייעודית', sslmode: 'מצב TLS',
      noTLS: 'בלי TLS (רשת מקומית מהימנה בלבד)', save: 'שמירת הגדרות מסד הנתונים', test: 'בדיקת חיבור',
      restart: 'הפעלה מחדש והחלה', transfer: 'העברת הנתונים הקיימים', toPostgres: 'העברה ל-PostgreSQL והפעלה מחדש',
      toSQLite: 'חזרה ל-SQLite והפעלה מחדש', working: 'עובד…',
      ready: 'מחובר. מסד הנתונים מוכן לסוכן הזה.',
      needsMigration: 'מחובר. השתמשו בהעברת הנתונים הקיימים למטה כדי להעביר ולהפעיל את PostgreSQL.',
      saved: 'ההגדרות נשמרו. הסוכן הפועל לא משתנה עד להפעלה מחדש.',
      restarting: 'מופעל מחדש…',
      moving: 'מופעל מחדש ומעביר נתונים… הדף יתחבר מחדש מעצמו. מסדים גדולים עשויים לדרוש כמה דקות.',
      signIn: 'היכנסו שוב כדי לראות את תוצאת ההעברה.',
      completed: 'ההעברה הושלמה. טבלאות / שורות שאומתו:',
      failed: 'ההעברה לא הסתיימה. בדקו את מסד הנתונים הפועל למעלה לפני ניסיון נוסף.',
      backup: 'גיבוי מקומי:',
      confirmRestart: 'יש עבודה פעילה. הפעלה מחדש תקטע אותה. להפעיל מחדש עכשיו?',
      confirmLocal: 'העותק המקומי של SQLite עשוי להיות ישן יותר. להשתמש בו בכל זאת? כדי לשמור את הנתונים הנוכחיים, העבירו אותם חזרה קודם.',
      confirmMigrate: 'לגבות, להעביר את כל הנתונים ל-{to} ולהפעיל את הסוכן מחדש? הסוכן לא זמין עד סוף ההעברה.',
      activeWork: 'עבודה פעילה שההפעלה מחדש תקטע: {n}.', timeout: 'הסוכן לא ענה בזמן.',
      loadFailed: 'לא ניתן לקרוא את הגדרות מסד הנתונים',
    },
  };
  const lang = () => (document.documentElement.lang === 'he' ? 'he' : 'en');
  const t = (key, vars) => {
    let s = TEXTS[lang()][key] || TEXTS.en[key] || key;
    for (const [k, v] of Object.entries(vars || {})) s = s.replace('{' + k + '}', String(v));
    return s;
  };
  const FIELDS = ['host', 'port', 'database', 'username', 'schema'];
  const SSL_MODES = ['verify-full', 'verify-ca', 'require', 'disable'];

  // draft: what the user typed ({settings, password}), kept while the tab redraws itself.
  const st = { data: null, message: '', error: '', busy: false, poll: 0, loading: null, dirty: false, draft: null };
  let root = null;

  class Lost extends Error {}

  async function send(method, body) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), REQUEST_MS);
    let res;
    try {
      res = await fetch(API, {
        method,
        credentials: 'same-origin',
        cache: 'no-store',
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: ctl.signal,
      });
    } catch (e) {
      throw new Error(e && e.name === 'AbortError' ? t('timeout') : (e && e.message) || String(e));
    } finally {
      clearTimeout(timer);
    }
    if (res.status === 401) throw new Lost(t('signIn'));
    const data = await res.json().catch(() => null);
    return { status: res.status, data: data || {} };
  }

  function el(tag, props, ...kids) {
    const n = document.createElement(tag);
    Object.assign(n, props || {});
    for (const k of kids) if (k != null) n.append(k);
    return n;
  }

  const backendName = (s) => (s && s.enabled ? t('postgres') : t('sqlite'));
  const migrating = () => {
    const m = st.data && st.data.migration;
    return !!m && (m.state === 'queued' || m.state === 'running');
  };

  function formSettings() {
    const f = root.querySelector('form');
    const s = { enabled: f.elements.enabled.checked, sslmode: f.elements.sslmode.value };
    for (const k of FIELDS) s[k] = f.elements[k].value.trim();
    return s;
  }
  function typedPassword() {
    return root.querySelector('form').elements.password.value;
  }

  function body(action, extra) {
    const b = Object.assign({ action, settings: formSettings() }, extra || {});
    const pw = typedPassword();
    if (pw !== '') b.password = pw;
    return b;
  }

  function confirmMigration(data) {
    const to = data.to === 'sqlite' ? 'SQLite' : 'PostgreSQL';
    const total = (data.activity && data.activity.total) || 0;
    let text = t('confirmMigrate', { to });
    if (total > 0) text += '\n' + t('activeWork', { n: total });
    return window.confirm(text) ? { confirm_migration: true, force: total > 0 ? true : undefined } : null;
  }

  // Sends the action and, on a confirmation reply, asks and repeats it once with the consent.
  async function act(action, extra) {
    if (st.busy) return;
    // Read before the redraw below, which rebuilds the form.
    const request = body(action, extra);
    st.busy = true;
    st.error = '';
    st.message = t('working');
    render();
    try {
      let r = await send('POST', request);
      if (r.status === 409) {
        let more = null;
        if (r.data.requires_migration_confirmation) more = confirmMigration(r.data);
        else if (r.data.requires_confirmation) more = window.confirm(t('confirmRestart')) ? { force: true } : null;
        else if (r.data.requires_local_confirmation) more = window.confirm(t('confirmLocal')) ? { acknowledge_local: true } : null;
        if (!more && (r.data.requires_migration_confirmation || r.data.requires_confirmation || r.data.requires_local_confirmation)) {
          st.message = '';
          return;
        }
        if (more) r = await send('POST', Object.assign({}, request, more));
      }
      if (r.status >= 400) throw new Error(r.data.error || 'HTTP ' + r.status);
      done(action, r.data);
    } catch (e) {
      st.message = '';
      st.error = (e && e.message) || String(e);
    } finally {
      st.busy = false;
      render();
    }
  }

  function done(action, data) {
    if (action === 'test') {
      st.message = data.ready ? t('ready') : t('needsMigration');
    } else if (action === 'save') {
      st.message = t('saved');
      st.dirty = false;
      st.draft = null;
      root.querySelector('form').elements.password.value = '';
      load();
    } else if (action === 'restart') {
      st.message = t('restarting');
      setTimeout(() => window.location.reload(), RELOAD_MS);
    } else if (action === 'migrate') {
      st.data = Object.assign({}, st.data, { migration: data.migration });
      st.message = '';
      schedulePoll();
    }
  }

  // Through the restart the GET fails until the agent is back; a lost sign-in ends the wait.
  function schedulePoll() {
    clearTimeout(st.poll);
    st.poll = setTimeout(async () => {
      st.poll = 0;
      try {
        const r = await send('GET');
        if (r.status === 200) {
          st.data = r.data;
          st.error = '';
        }
      } catch (e) {
        if (e instanceof Lost) {
          st.error = t('signIn');
          render();
          return;
        }
      }
      render();
      if (migrating()) schedulePoll();
    }, POLL_MS);
  }

  function migrationBox() {
    const m = st.data && st.data.migration;
    if (!m) return null;
    const box = el('div', { className: 'database-migration' });
    box.dataset.state = m.state;
    if (m.state === 'queued' || m.state === 'running') box.append(el('p', { textContent: t('moving') }));
    else if (m.state === 'completed') box.append(el('p', { textContent: t('completed') + ' ' + (m.tables || 0) + ' / ' + (m.rows || 0) }));
    else if (m.state === 'failed') box.append(el('p', { textContent: t('failed') }), el('p', { className: 'database-error', textContent: m.error || '' }));
    if (m.backup && (m.state === 'completed' || m.state === 'failed')) box.append(el('p', { textContent: t('backup') + ' ' + m.backup }));
    return box;
  }

  function render() {
    if (!root) return;
    const d = st.data;
    root.replaceChildren();
    if (!d) {
      root.append(el('p', { className: 'database-error', textContent: st.error || t('working') }));
      return;
    }
    const overridden = Array.isArray(d.overrides) && d.overrides.length > 0;
    root.append(el('p', { className: 'database-status', textContent: t('now') + ' ' + backendName(d.active) + ' · ' + t('next') + ' ' + backendName(d.settings) }));
    if (overridden) root.append(el('p', { className: 'database-overrides', textContent: t('overrides') + ' ' + d.overrides.join(', ') }));

    const s = (st.dirty && st.draft && st.draft.settings) || d.settings || {};
    const typed = st.dirty && st.draft ? st.draft.password : '';
    const form = el('form', { className: 'database-form' });
    form.addEventListener('submit', (ev) => ev.preventDefault());
    const field = (name, input, label) => {
      input.name = name;
      form.append(el('label', {}, el('span', { textContent: label }), input));
    };
    const check = el('input', { type: 'checkbox', checked: !!s.enabled });
    form.append(el('label', { className: 'database-enabled' }, Object.assign(check, { name: 'enabled' }), el('span', { textContent: t('enabled') })));
    field('host', el('input', { type: 'text', value: s.host || '', autocomplete: 'off' }), t('host'));
    field('port', el('input', { type: 'number', min: 1, max: 65535, value: s.port || '' }), t('port'));
    field('database', el('input', { type: 'text', value: s.database || '', autocomplete: 'off' }), t('database'));
    field('username', el('input', { type: 'text', value: s.username || '', autocomplete: 'off' }), t('username'));
    field('password', el('input', { type: 'password', value: typed, placeholder: d.password_set ? t('passwordKeep') : '', autocomplete: 'new-password' }), t('password'));
    field('schema', el('input', { type: 'text', value: s.schema || '', autocomplete: 'off' }), t('schema'));
    const ssl = el('select', {});
    for (const m of SSL_MODES) ssl.append(el('option', { value: m, textContent: m === 'disable' ? t('noTLS') : m, selected: m === (s.sslmode || 'verify-full') }));
    field('sslmode', ssl, t('sslmode'));
    form.addEventListener('input', () => {
      st.dirty = true;
      st.draft = { settings: formSettings(), password: typedPassword() };
      const restart = root.querySelector('.database-restart');
      if (restart) restart.hidden = true;
    });

    const busy = st.busy || migrating();
    const button = (cls, text, fn, disabled) => el('button', { type: 'button', className: cls, textContent: text, disabled: busy || !!disabled, onclick: fn });
    const row = el('div', { className: 'database-buttons' },
      button('database-save', t('save'), () => act('save'), overridden),
      button('database-test', t('test'), () => act('test')));
    const restart = button('database-restart', t('restart'), () => act('restart'));
    restart.hidden = !d.restart_required || st.dirty;
    row.append(restart);
    form.append(row);
    root.append(form);

    const to = d.active && d.active.enabled ? 'sqlite' : 'postgres';
    root.append(el('div', { className: 'database-transfer' },
      el('h3', { textContent: t('transfer') }),
      button('database-migrate', to === 'sqlite' ? t('toSQLite') : t('toPostgres'), () => act('migrate', { to }), overridden)));
    const box = migrationBox();
    if (box) root.append(box);
    if (st.message) root.append(el('p', { className: 'database-message', role: 'status', textContent: st.message }));
    if (st.error) root.append(el('p', { className: 'database-error', role: 'alert', textContent: st.error }));
  }

  const panel = document.createElement('div');
  panel.id = 'databaseSettings';

  function load() {
    root = panel;
    if (st.loading) return st.loading;
    st.loading = (async () => {
      try {
        const r = await send('GET');
        if (r.status !== 200) throw new Error(r.data.error || 'HTTP ' + r.status);
        st.data = r.data;
        st.error = '';
        st.dirty = false;
        st.draft = null;
      } catch (e) {
        st.error = e instanceof Lost ? e.message : t('loadFailed') + ': ' + ((e && e.message) || '');
      } finally {
        st.loading = null;
      }
      render();
      if (migrating() && !st.poll) schedulePoll();
    })();
    return st.loading;
  }

  window.KeltoDatabase = { load };
  if (window.KeltoSettings && window.KeltoSettings.addTab) {
    window.KeltoSettings.addTab({ name: 'database', labels: { en: TEXTS.en.title, he: TEXTS.he.title }, panel });
  }
})();
