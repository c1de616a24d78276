// Attention dots of the conversation list and read receipts. The agent owns the read state: a
// conversation is marked read only when an answer was on screen in a visible, focused page.
(function () {
  'use strict';

  const POLL_MS = 4000;
  const BATCH = 128;

  const TEXTS = {
    en: { waiting: 'Waiting for your reply', working: 'Working', unread: 'New answer', sleeping: 'Sleeping until {t}' },
    he: { waiting: 'ממתין לתשובתך', working: 'עובד', unread: 'תשובה חדשה', sleeping: 'ישן עד {t}' },
  };

  // host: api(path, opts), lang(), ready(), current(), busy(key), messages (element),
  // redraw(), reloadList()
  let host = null;
  let keys = [];
  const states = new Map(); // key -> sessionAttention
  const acked = new Map(); // key -> largest id acknowledged by a receipt
  let polling = false;
  let receipt = null; // {key, id} in flight

  function t(k, v) {
    const lang = host && host.lang ? host.lang() : 'en';
    const s = (TEXTS[lang] && TEXTS[lang][k]) || TEXTS.en[k];
    return v === undefined ? s : s.split('{t}').join(v);
  }

  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

  function readMark(key) {
    const a = states.get(key);
    return Math.max(a ? num(a.read_message_id) : 0, acked.get(key) || 0);
  }

  // One state per row, the first that applies.
  function state(key) {
    const a = states.get(key);
    if (a && a.waiting_for_input === true) return { state: 'waiting', title: t('waiting') };
    if (host && host.busy(key)) return { state: 'working', title: t('working') };
    if (a && a.unread === true && num(a.latest_message_id) > readMark(key)) return { state: 'unread', title: t('unread') };
    if (a && a.work_wait && typeof a.work_wait === 'object') {
      const when = a.work_wait.retry_at || a.work_wait.at;
      const d = when ? new Date(when) : null;
      const shown = d && !isNaN(d.getTime()) ? d.toLocaleString(host.lang() === 'he' ? 'he-IL' : 'en-GB') : '';
      return { state: 'sleeping', title: t('sleeping', shown) };
    }
    return { state: 'read', title: '' };
  }

  function listed(next) {
    keys = [...new Set(next.filter((k) => typeof k === 'string' && k))];
  }

  async function poll() {
    if (!host || polling || !host.ready() || !keys.length) return;
    polling = true;
    let changed = false;
    let reload = false;
    try {
      for (let i = 0; i < keys.length; i += BATCH) {
        const part = keys.slice(i, i + BATCH);
        let data;
        try {
          data = await host.api('session-attention?' + part.map((k) => 'session=' + encodeURIComponent(k)).join('&'));
        } catch (e) {
          continue; // the dots of this batch stay as they were
        }
        const got = data && typeof data.sessions === 'object' && data.sessions ? data.sessions : {};
        for (const k of part) {
          const a = got[k];
          if (!a || typeof a !== 'object') continue;
          const before = states.get(k);
          if (before && num(before.latest_message_id) !== num(a.latest_message_id)) reload = true;
          if (!before || JSON.stringify(before) !== JSON.stringify(a)) changed = true;
          states.set(k, a);
        }
      }
    } finally {
      polling = false;
    }
    if (reload) host.reloadList();
    else if (changed) host.redraw();
    markRead();
  }

  // The newest assistant answer at least partly on screen.
  function newestSeen() {
    const box = host.messages;
    if (!box) return 0;
    const view = box.getBoundingClientRect();
    let best = 0;
    for (const m of box.querySelectorAll('.msg-assistant[data-id]')) {
      const id = Number(m.dataset.id);
      if (!(id > best)) continue;
      const r = m.getBoundingClientRect();
      if (r.height > 0 && r.bottom > view.top && r.top < view.bottom) best = id;
    }
    return best;
  }

  async function markRead() {
    if (!host || !host.ready() || document.visibilityState !== 'visible' || !document.hasFocus()) return;
    const key = host.current();
    const id = newestSeen();
    if (!key || !id || id <= readMark(key)) return;
    if (receipt && receipt.key === key && receipt.id >= id) return;
    receipt = { key, id };
    try {
      await host.api('session-read', { body: { session_key: key, message_id: id } });
      acked.set(key, Math.max(acked.get(key) || 0, id));
      host.redraw();
    } catch (e) {
      // Tried again on the next scroll, focus or poll while the answer stays in view.
    } finally {
      if (receipt && receipt.key === key && receipt.id === id) receipt = null;
    }
  }

  let scrollTimer = 0;
  function init(h) {
    host = h;
    setInterval(() => {
      if (!document.hidden) poll();
    }, POLL_MS);
    window.addEventListener('focus', () => poll());
    window.addEventListener('online', () => poll());
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden) poll();
    });
    if (host.messages) {
      host.messages.addEventListener('scroll', () => {
        clearTimeout(scrollTimer);
        scrollTimer = setTimeout(markRead, 150);
      }, { passive: true });
    }
  }

  window.KeltoAttention = {
    init,
    listed,
    state,
    refresh: poll,
    markRead,
  };
})();
