// Settings cards that speak to routes of their own: the cloud link on the identity tab, and on
// the memory tab the semantic index row and the contextual memory card. Host names, agent names
// and errors come from the agent: always set as text.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      cloudTitle: 'Kelto Cloud',
      connected: 'Connected to the cloud',
      balance: 'balance ${b}',
      balanceEmpty: 'The cloud balance is empty — top up to continue',
      remote: 'Opened from the Kelto app through the cloud (remote access).',
      waiting: 'Waiting for your approval in the browser…',
      denied: 'The request was denied in the cloud.',
      expired: 'The code expired. Start again.',
      notLinked: 'Not connected. The engine below uses your own keys.',
      connect: 'Connect to Kelto Cloud',
      retry: 'Try again',
      disconnect: 'Disconnect',
      disconnectAsk: 'Disconnect from the cloud? Cloud models stop working until you set an engine of your own.',
      disconnected: 'Disconnected — set your own engine below',
      codeHint: 'Sign in to Kelto Cloud and choose Link agent there, then enter this code:',
      openApproval: 'Open the approval page',
      cancel: 'Cancel',
      tokenLabel: 'Have a token? Paste it here instead',
      tokenButton: 'Connect with the token',
      engineOff: 'Linked to the cloud, but the engine right now is {e} — requests do NOT go through the cloud',
      useCloud: 'Use the cloud engine',
      cloudRestored: 'Cloud engine restored ✓ — every request goes through Kelto Cloud',
      linkedDone: 'Connected to the cloud ✓ — engine updated',
      engineNote: 'The engine here is Kelto Cloud (the agent is linked): catalog and billing come from the cloud. Picking another provider, URL or key disconnects the agent from the cloud.',
      indexed: '{i} messages indexed · {p} pending',
      rerank: 'Automatic reranking: ',
      lastError: 'last error: {e}',
      indexNow: 'Index now',
      rebuild: 'Rebuild',
      ctxTitle: 'Contextual memory',
      ctxOn: 'On: whole conversation passages are indexed in the database.',
      ctxOff: 'Off: the standard memory is in use.',
      ctxNotReady: 'Not ready: ',
      ctxTest: 'Test readiness',
      ctxEnable: 'Turn on contextual memory',
      ctxDisable: 'Back to standard memory',
      ctxRefresh: 'Refresh status',
      ctxTestOk: 'Ready ✓ — the database and the embedding service answered',
      ctxRunning: 'Working…',
      ctxTimeout: 'The agent did not answer in time',
      ctxCounts: '{i} conversations indexed · {p} pending · {s} passages',
    },
    he: {
      cloudTitle: 'Kelto Cloud',
      connected: 'מחובר לענן',
      balance: 'יתרה ${b}',
      balanceEmpty: 'יתרת הענן ריקה — יש להטעין כדי להמשיך',
      remote: 'נפתח מאפליקציית Kelto דרך הענן (גישה מרחוק).',
      waiting: 'ממתין לאישורך בדפדפן…',
      denied: 'הבקשה נדחתה בענן.',
      expired: 'הקוד פג. התחילו מחדש.',
      notLinked: 'לא מחובר. המנוע למטה משתמש במפתחות שלך.',
      connect: 'חיבור ל-Kelto Cloud',
      retry: 'לנסות שוב',
      disconnect: 'ניתוק',
      disconnectAsk: 'להתנתק מהענן? מודלי הענן יפסיקו לעבוד עד שתגדירו מנוע משלכם.',
      disconnected: 'נותק — הגדירו מנוע משלכם למטה',
      codeHint: 'היכנסו ל-Kelto Cloud ובחרו שם Link agent, ואז הזינו את הקוד:',
      openApproval: 'פתיחת דף האישור',
      cancel: 'ביטול',
      tokenLabel: 'יש לכם אסימון? הדביקו אותו כאן',
      tokenButton: 'חיבור עם האסימון',
      engineOff: 'מחובר לענן, אבל המנוע כרגע הוא {e} — הבקשות אינן עוברות דרך הענן',
      useCloud: 'שימוש במנוע הענן',
      cloudRestored: 'מנוע הענן שוחזר ✓ — כל בקשה עוברת דרך Kelto Cloud',
      linkedDone: 'מחובר לענן ✓ — המנוע עודכן',
      engineNote: 'המנוע כאן הוא Kelto Cloud (הסוכן מחובר): הקטלוג והחיוב מגיעים מהענן. בחירת ספק, כתובת או מפתח אחרים תנתק את הסוכן מהענן.',
      indexed: '{i} הודעות באינדקס · {p} ממתינות',
      rerank: 'דירוג מחדש אוטומטי: ',
      lastError: 'שגיאה אחרונה: {e}',
      indexNow: 'אינדוקס עכשיו',
      rebuild: 'בנייה מחדש',
      ctxTitle: 'זיכרון הקשרי',
      ctxOn: 'פועל: קטעי שיחה שלמים נשמרים באינדקס במסד הנתונים.',
      ctxOff: 'כבוי: הזיכרון הרגיל בשימוש.',
      ctxNotReady: 'לא מוכן: ',
      ctxTest: 'בדיקת מוכנות',
      ctxEnable: 'הפעלת זיכרון הקשרי',
      ctxDisable: 'חזרה לזיכרון הרגיל',
      ctxRefresh: 'רענון המצב',
      ctxTestOk: 'מוכן ✓ — מסד הנתונים ושירות ההטמעה ענו',
      ctxRunning: 'עובד…',
      ctxTimeout: 'הסוכן לא ענה בזמן',
      ctxCounts: '{i} שיחות באינדקס · {p} ממתינות · {s} קטעים',
    },
  };

  const CLOUD_POLL_MS = 3000;
  const CONTEXT_LIMIT_MS = 80000;

  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  async function post(path, body, limitMs) {
    const ctl = limitMs ? new AbortController() : null;
    const timer = ctl ? setTimeout(() => ctl.abort(), limitMs) : 0;
    try {
      const res = await fetch('/ui/api/' + path, {
        method: body === undefined ? 'GET' : 'POST', credentials: 'same-origin', cache: 'no-store',
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: ctl ? ctl.signal : undefined,
      });
      const data = await res.json().catch(() => null);
      if (!res.ok) throw new Error((data && data.error) || 'HTTP ' + res.status);
      return obj(data);
    } finally {
      clearTimeout(timer);
    }
  }

  // places: { identity, memory, engine } panels; host: lang(), status(text, isError),
  // refresh() -> Promise (settings, the agent's name and the header read again)
  function attach(places, host) {
    const t = (key, vars) => {
      let s = TEXTS[host.lang() === 'he' ? 'he' : 'en'][key] || TEXTS.en[key] || key;
      for (const [k, v] of Object.entries(vars || {})) s = s.split('{' + k + '}').join(String(v));
      return s;
    };
    const fail = (e) => host.status('⚠ ' + (e && e.message ? e.message : String(e)), true);

    // ---- cloud card ----
    const cloud = { last: null, timer: 0, actedCode: '' };
    const c = {};
    c.card = el('section', 'settings-card cloud-card');
    c.title = el('h3');
    c.line = el('p', 'cloud-status');
    c.line.setAttribute('role', 'status');
    c.warn = el('div', 'cloud-warning bad');
    c.warnText = el('span');
    c.useCloud = el('button');
    c.warn.append(c.warnText, ' ', c.useCloud);
    c.connect = el('button', 'cloud-connect');
    c.disconnect = el('button', 'cloud-disconnect');
    c.code = el('div', 'cloud-code');
    c.codeHint = el('p', 'settings-hint');
    c.codeValue = el('code', 'cloud-code-value');
    c.approve = el('button', 'cloud-approve');
    c.cancel = el('button', 'cloud-cancel');
    c.code.append(c.codeHint, c.codeValue, ' ', c.approve, ' ', c.cancel);
    c.tokenBox = el('div', 'cloud-token');
    c.tokenLabel = el('label');
    c.token = el('input');
    c.token.type = 'password';
    c.token.autocomplete = 'off';
    c.token.id = 'cloud-token-input';
    c.tokenLabel.htmlFor = c.token.id;
    c.tokenBtn = el('button');
    c.tokenBox.append(c.tokenLabel, c.token, ' ', c.tokenBtn);
    c.card.append(c.title, c.line, c.warn, c.connect, c.disconnect, c.code, c.tokenBox);
    for (const b of [c.useCloud, c.connect, c.disconnect, c.approve, c.cancel, c.tokenBtn]) b.type = 'button';
    places.identity.appendChild(c.card);
    c.note = el('p', 'settings-note cloud-engine-note');
    c.note.hidden = true;
    places.engine.appendChild(c.note);

    function drawCloud(status) {
      const s = obj(status);
      cloud.last = s;
      const p = obj(s.pending);
      c.title.textContent = t('cloudTitle');
      c.useCloud.textContent = t('useCloud');
      c.disconnect.textContent = t('disconnect');
      c.codeHint.textContent = t('codeHint');
      c.approve.textContent = t('openApproval');
      c.cancel.textContent = t('cancel');
      c.tokenLabel.textContent = t('tokenLabel');
      c.tokenBtn.textContent = t('tokenButton');
      c.note.textContent = t('engineNote');
      c.line.textContent = '';
      c.line.classList.remove('bad');
      const warnEngine = () => {
        c.warnText.textContent = '⚠ ' + t('engineOff', { e: s.engine_desc || '?' });
      };
      if (s.linked) {
        const head = el('strong', '', '✓ ' + t('connected'));
        c.line.append(head, ' — ' + String(s.host || ''));
        if (s.agent_name) c.line.append(' · ' + String(s.agent_name));
        if (typeof s.balance_usd === 'number') c.line.append(' · ' + t('balance', { b: s.balance_usd.toFixed(2) }));
        if (s.balance_ok === false) c.line.append(' ', el('span', 'bad', t('balanceEmpty')));
        if (s.heartbeat_error) c.line.append(' ', el('span', 'bad', '⚠ ' + s.heartbeat_error));
        c.connect.hidden = true;
        c.code.hidden = true;
        c.tokenBox.hidden = true;
        c.disconnect.hidden = !!s.remote_access;
        warnEngine();
        c.warn.hidden = s.engine_cloud !== false;
        c.note.hidden = s.engine_cloud === false;
      } else if (s.remote_access) {
        c.line.textContent = t('remote');
        for (const n of [c.connect, c.disconnect, c.code, c.tokenBox, c.note]) n.hidden = true;
        warnEngine();
        c.warn.hidden = false;
      } else {
        c.warn.hidden = true;
        c.note.hidden = true;
        c.connect.hidden = false;
        c.tokenBox.hidden = false;
        c.disconnect.hidden = true;
        const pending = p.status === 'pending';
        c.code.hidden = !pending;
        c.codeValue.textContent = String(p.code || '');
        c.connect.textContent = p.status === 'error' ? t('retry') : t('connect');
        if (pending) c.line.textContent = t('waiting');
        else if (p.status === 'denied') c.line.textContent = t('denied');
        else if (p.status === 'expired') c.line.textContent = t('expired');
        else if (p.status === 'error') c.line.textContent = '⚠ ' + String(p.error || '');
        else c.line.textContent = t('notLinked');
      }
      clearTimeout(cloud.timer);
      cloud.timer = 0;
      if (p.status === 'pending') {
        cloud.timer = setTimeout(async () => {
          cloud.timer = 0;
          try {
            drawCloud(await post('cloud'));
          } catch (e) { /* the next answer redraws it */ }
        }, CLOUD_POLL_MS);
      }
      if (s.linked && p.status === 'approved' && p.code && p.code !== cloud.actedCode) {
        cloud.actedCode = String(p.code);
        refreshed(t('linkedDone'));
      }
    }

    async function refreshed(text) {
      try {
        await host.refresh();
      } catch (e) { /* the notice still tells what happened */ }
      host.status(text, false);
    }

    async function cloudAction(body) {
      try {
        const s = await post('cloud', body);
        drawCloud(s);
        return s;
      } catch (e) {
        fail(e);
        return null;
      }
    }

    c.connect.addEventListener('click', async () => {
      const p = obj(obj(cloud.last).pending);
      const action = p.status === 'error' && p.code ? 'retry' : 'link';
      const s = await cloudAction({ action });
      const url = s && obj(s.pending).verify_url;
      if (action === 'link' && url) window.open(String(url), '_blank', 'noopener');
    });
    c.approve.addEventListener('click', () => {
      const url = obj(obj(cloud.last).pending).verify_url;
      if (url) window.open(String(url), '_blank', 'noopener');
    });
    c.cancel.addEventListener('click', () => cloudAction({ action: 'cancel' }));
    c.disconnect.addEventListener('click', async () => {
      if (!window.confirm(t('disconnectAsk'))) return;
      if (await cloudAction({ action: 'unlink' })) refreshed(t('disconnected'));
    });
    c.tokenBtn.addEventListener('click', async () => {
      const token = c.token.value.trim();
      if (!token) return;
      c.token.value = '';
      if (await cloudAction({ action: 'claim', token })) refreshed(t('linkedDone'));
    });
    c.useCloud.addEventListener('click', async () => {
      if (await cloudAction({ action: 'use_cloud_engine' })) refreshed(t('cloudRestored'));
    });

    // ---- semantic memory row ----
    const m = {};
    m.row = el('div', 'settings-line memory-status');
    m.line = el('span', 'memory-status-line');
    m.line.setAttribute('role', 'status');
    m.index = el('button', 'memory-index');
    m.rebuild = el('button', 'memory-rebuild');
    m.index.type = m.rebuild.type = 'button';
    m.row.append(m.line, ' ', m.index, ' ', m.rebuild);
    places.memory.appendChild(m.row);

    function drawMemory(status) {
      const s = obj(status);
      const ctx = obj(s.contextual);
      m.index.textContent = t('indexNow');
      m.rebuild.textContent = t('rebuild');
      if (ctx.selected === true) {
        m.line.textContent = '';
      } else {
        let line = t('indexed', { i: Number(s.indexed) || 0, p: Number(s.pending) || 0 });
        if (s.rerank_model) line += ' · ' + t('rerank') + s.rerank_model;
        if (s.last_error) line += ' · ' + t('lastError', { e: s.last_error });
        m.line.textContent = line;
      }
      drawContext(s);
    }

    async function memoryAction(action) {
      try {
        drawMemory(await post('memory', { action }));
      } catch (e) {
        fail(e);
      }
    }
    m.index.addEventListener('click', () => memoryAction('index_now'));
    m.rebuild.addEventListener('click', () => {
      if (window.confirm(t('rebuild') + '?')) memoryAction('reindex');
    });

    // ---- contextual memory card ----
    const x = {};
    x.card = el('section', 'settings-card context-card');
    x.card.hidden = true;
    x.title = el('h3');
    x.line = el('p', 'context-status');
    x.line.setAttribute('role', 'status');
    x.counts = el('p', 'context-counts');
    x.msg = el('p', 'context-message');
    x.test = el('button', 'context-test');
    x.enable = el('button', 'context-enable');
    x.disable = el('button', 'context-disable');
    x.refresh = el('button', 'context-refresh');
    for (const b of [x.test, x.enable, x.disable, x.refresh]) b.type = 'button';
    x.card.append(x.title, x.line, x.counts, x.test, ' ', x.enable, ' ', x.disable, ' ', x.refresh, x.msg);
    places.memory.appendChild(x.card);
    let lastStatus = {};
    let running = false;

    function drawContext(status) {
      lastStatus = obj(status);
      const ctx = obj(lastStatus.contextual);
      const on = ctx.selected === true;
      x.card.hidden = !(ctx.eligible === true || on);
      x.title.textContent = t('ctxTitle');
      x.test.textContent = t('ctxTest');
      x.enable.textContent = t('ctxEnable');
      x.disable.textContent = t('ctxDisable');
      x.refresh.textContent = t('ctxRefresh');
      x.line.textContent = (on ? t('ctxOn') : t('ctxOff')) + (ctx.error ? ' ' + t('ctxNotReady') + ctx.error : '');
      x.counts.hidden = !on;
      x.counts.textContent = t('ctxCounts', { i: Number(ctx.indexed) || 0, p: Number(ctx.pending) || 0, s: Number(ctx.segments) || 0 });
      x.test.hidden = x.enable.hidden = on;
      x.disable.hidden = !on;
      x.test.disabled = x.enable.disabled = running || ctx.ready !== true;
      x.disable.disabled = x.refresh.disabled = running;
      // The contextual mode replaces the standard settings while it is on.
      if (places.standard) for (const n of places.standard()) n.hidden = on;
    }

    async function contextAction(action) {
      running = true;
      x.msg.textContent = t('ctxRunning');
      x.msg.classList.remove('bad');
      drawContext(lastStatus);
      try {
        const s = await post('memory', { action }, CONTEXT_LIMIT_MS);
        running = false;
        x.msg.textContent = s.context_test_ok ? t('ctxTestOk') : '';
        drawMemory(s);
      } catch (e) {
        running = false;
        x.msg.textContent = '⚠ ' + (e && e.name === 'AbortError' ? t('ctxTimeout') : e.message);
        x.msg.classList.add('bad');
        drawContext(lastStatus);
      }
    }
    x.test.addEventListener('click', () => contextAction('test_context'));
    x.enable.addEventListener('click', () => contextAction('enable_context'));
    x.disable.addEventListener('click', () => contextAction('disable_context'));
    x.refresh.addEventListener('click', async () => {
      try {
        const view = await post('settings');
        drawMemory(obj(obj(view.memory).status));
      } catch (e) {
        fail(e);
      }
    });

    return {
      // The settings view carries both cards' first state.
      draw(view) {
        const v = obj(view);
        drawCloud(v.cloud);
        drawMemory(obj(v.memory).status);
      },
      stop() {
        clearTimeout(cloud.timer);
        cloud.timer = 0;
      },
    };
  }

  window.KeltoCloudMemory = { attach };
})();
