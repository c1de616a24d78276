// The queue panel above the composer: the messages waiting in the conversation's durable queue,
// with send now, edit, remove, hold, merge, fork and the queue's pause. It redraws only when what
// it shows changed, so a poll of an unchanged queue costs one comparison.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      queue: 'Queue',
      queued: '{n} queued',
      editing: '{n} being edited',
      paused: 'Paused',
      uncertain: 'Delivery unconfirmed — check the reply before resending',
      pausedHint: 'Queue paused — messages are saved',
      steerTool: 'At the next Kelto tool call; otherwise, after this run',
      steerWait: 'Waiting for the agent to accept the message',
      inOrder: 'Sent in order after the current response',
      pause: 'Pause queue',
      pauseHint: 'Keep all waiting messages here until you resume. Running work continues.',
      resume: 'Resume queue',
      minimize: 'Minimize queue',
      expand: 'Expand queue',
      held: 'Paused until you release it',
      image: 'Image attachment',
      sendNow: 'Send Now',
      sending: 'Waiting to send…',
      edit: 'Edit the message before it is sent',
      remove: 'Remove from the queue',
      more: 'More actions',
      hold: 'Pause this message',
      release: 'Release this message',
      fork: 'Fork & send',
      forkHint: 'Opens a new conversation with a copy of this one and sends the message there as the last message',
      merge: 'Merge these messages',
      noMerge: 'These attachments cannot be merged',
      save: 'Save',
      cancel: 'Cancel',
    },
    he: {
      queue: 'תור',
      queued: '{n} בתור',
      editing: '{n} בעריכה',
      paused: 'מושהה',
      uncertain: 'המסירה לא אומתה — בדקו את התשובה לפני שליחה חוזרת',
      pausedHint: 'התור מושהה — ההודעות נשמרות',
      steerTool: 'בקריאת הכלי הבאה של Kelto; אחרת, אחרי הריצה הזו',
      steerWait: 'ממתין שהסוכן יקבל את ההודעה',
      inOrder: 'יישלחו לפי הסדר אחרי התשובה הנוכחית',
      pause: 'השהיית התור',
      pauseHint: 'כל ההודעות הממתינות יישארו כאן עד שתמשיכו. עבודה שרצה ממשיכה.',
      resume: 'המשך התור',
      minimize: 'מזעור התור',
      expand: 'הרחבת התור',
      held: 'מושהה עד שתשחררו',
      image: 'תמונה מצורפת',
      sendNow: 'שליחה עכשיו',
      sending: 'ממתין לשליחה…',
      edit: 'עריכת ההודעה לפני שליחתה',
      remove: 'הסרה מהתור',
      more: 'פעולות נוספות',
      hold: 'השהיית ההודעה',
      release: 'שחרור ההודעה',
      fork: 'פיצול ושליחה',
      forkHint: 'פותח שיחה חדשה עם עותק של זו ושולח אליה את ההודעה כהודעה האחרונה',
      merge: 'מיזוג ההודעות',
      noMerge: 'לא ניתן למזג את הקבצים המצורפים',
      save: 'שמירה',
      cancel: 'ביטול',
    },
  };

  const FROM_OTHER = 'session-message:';
  const SAFE_IMAGE = /^(\/|blob:|data:image\/(png|jpeg|gif|webp);)/i;

  const list = (v) => (Array.isArray(v) ? v : []);
  const str = (v) => (typeof v === 'string' ? v : '');

  function imagesOf(item) {
    const out = [];
    for (const im of list(item.images)) {
      const src = im && typeof im === 'object' ? str(im.preview) || str(im.url) : str(im);
      if (src) out.push(src);
    }
    for (const src of list(item.image_urls)) if (typeof src === 'string' && src) out.push(src);
    if (!out.length && str(item.image_url)) out.push(item.image_url);
    return out;
  }

  const fromOther = (item) => item.id.startsWith(FROM_OTHER) || !!item.session_message;
  const ordinary = (item) => item.state === 'pending' && !item.id.startsWith('schedule-') && !item.id.includes(':');

  // host: api(path, opts), lang(), previewId(key), refresh(), openSession(key), notice(text, isError)
  function mount(root, host) {
    const sending = new Map(); // item id -> {key, acknowledged}
    const minimized = new Map(); // conversation key -> bool, read once from storage
    const expanded = new Set(); // item ids whose full text is shown
    let editing = null; // {key, id, textarea}
    let openMenu = '';
    let last = { key: '', q: null, sig: '' };

    const t = (k, n) => {
      const lang = host.lang();
      const s = (TEXTS[lang] && TEXTS[lang][k]) || TEXTS.en[k];
      return n === undefined ? s : s.split('{n}').join(String(n));
    };

    function isMinimized(key) {
      if (!minimized.has(key)) minimized.set(key, localStorage.getItem('zk-queue-minimized:' + key) === '1');
      return minimized.get(key);
    }

    function setMinimized(key, on) {
      minimized.set(key, on);
      localStorage.setItem('zk-queue-minimized:' + key, on ? '1' : '0');
      draw(true);
      const undo = root.querySelector('.qp-min');
      if (undo) undo.focus();
    }

    function shownItems(key, q) {
      const skip = host.previewId(key);
      return list(q && q.items).filter((i) => i && typeof i === 'object' && typeof i.id === 'string' && i.id !== skip);
    }

    function signature(key, q, items) {
      const inflight = [...sending].filter(([, v]) => v.key === key).map(([id, v]) => id + (v.acknowledged ? '+' : ''));
      return JSON.stringify([key, host.lang(), items, !!q.paused, str(q.reason), str(q.steering), inflight,
        isMinimized(key), [...expanded], openMenu]);
    }

    // Called after every queue read and every action.
    function render(key, q) {
      last = { key, q: q || {}, sig: last.key === key ? last.sig : '' };
      const items = shownItems(key, last.q);
      for (const [id, v] of [...sending]) {
        if (v.key === key && !items.some((i) => i.id === id)) sending.delete(id);
      }
      draw(false);
    }

    function counts(items, q) {
      const parts = [];
      const edited = editing && editing.key === last.key && items.some((i) => i.id === editing.id) ? 1 : 0;
      if (items.length - edited > 0) parts.push(t('queued', items.length - edited));
      if (edited) parts.push(t('editing', edited));
      if (q.paused) parts.push(t('paused'));
      return parts.join(' · ');
    }

    function hint(items, q) {
      if (items.some((i) => i.state === 'uncertain')) return t('uncertain');
      if (q.paused) return t('pausedHint');
      if (items.some((i) => i.mode === 'steer')) return q.steering === 'tool_boundary' ? t('steerTool') : t('steerWait');
      return t('inOrder');
    }

    function steerState(item, q) {
      const req = sending.get(item.id);
      const userPaused = !!q.paused && q.reason === 'user';
      const disabled = fromOther(item) || !!req || item.state === 'claimed' || item.state === 'dispatching' ||
        item.held === true || item.state !== 'pending' || userPaused;
      let label = t('sendNow');
      if (req) label = t('sending');
      else if (item.state === 'uncertain') label = t('uncertain');
      else if (item.mode === 'steer') label = t('steerWait');
      return { disabled, label, busy: !!req };
    }

    function draw(force) {
      const { key, q } = last;
      const items = shownItems(key, q);
      if (!items.length) {
        root.hidden = true;
        root.textContent = '';
        last.sig = '';
        return;
      }
      root.hidden = false;
      if (editing && editing.key === key && root.contains(editing.textarea)) {
        // Typing goes on undisturbed: only the head and the send buttons follow the queue.
        const c = root.querySelector('.qp-counts');
        if (c) c.textContent = counts(items, q);
        const h = root.querySelector('.qp-hint');
        if (h) h.textContent = hint(items, q);
        for (const item of items) {
          const b = root.querySelector('.qp-item[data-id="' + CSS.escape(item.id) + '"] .qp-steer');
          if (!b) continue;
          const s = steerState(item, q);
          b.disabled = s.disabled;
          b.textContent = s.label;
        }
        return;
      }
      const sig = signature(key, q, items);
      if (!force && sig === last.sig) return;
      last.sig = sig;
      const focused = document.activeElement && root.contains(document.activeElement) ? document.activeElement.dataset.focus : '';
      root.textContent = '';
      root.appendChild(head(key, items, q));
      if (!isMinimized(key)) root.appendChild(body(key, items, q));
      if (focused) {
        const again = root.querySelector('[data-focus="' + CSS.escape(focused) + '"]');
        if (again) again.focus();
      }
    }

    function btn(cls, text, focusId, title) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = cls;
      b.textContent = text;
      if (title) b.title = title;
      if (focusId) b.dataset.focus = focusId;
      return b;
    }

    function head(key, items, q) {
      const h = document.createElement('div');
      h.className = 'qp-head';
      const min = isMinimized(key);
      const summary = btn('qp-summary', '', 'summary');
      summary.setAttribute('aria-expanded', min ? 'false' : 'true');
      const label = document.createElement('span');
      label.className = 'qp-label';
      label.textContent = t('queue');
      const c = document.createElement('span');
      c.className = 'qp-counts';
      c.textContent = counts(items, q);
      summary.append(label, ' ', c);
      summary.addEventListener('click', () => setMinimized(key, !isMinimized(key)));
      const hintEl = document.createElement('span');
      hintEl.className = 'qp-hint';
      hintEl.dir = 'auto';
      hintEl.textContent = hint(items, q);
      const paused = !!q.paused && q.reason === 'user';
      const toggle = btn('qp-pause', paused ? t('resume') : t('pause'), 'pause', paused ? '' : t('pauseHint'));
      toggle.addEventListener('click', () => act(key, paused ? 'resume' : 'pause', ''));
      const minBtn = btn('qp-min', min ? t('expand') : t('minimize'), 'min');
      minBtn.addEventListener('click', () => setMinimized(key, !isMinimized(key)));
      h.append(summary, hintEl, toggle, minBtn);
      return h;
    }

    function body(key, items, q) {
      const ol = document.createElement('ol');
      ol.className = 'qp-list';
      items.forEach((item, i) => {
        if (i > 0 && ordinary(items[i - 1]) && ordinary(item)) ol.appendChild(mergeRow(key, items[i - 1], item));
        ol.appendChild(row(key, item, q));
      });
      return ol;
    }

    function mergeRow(key, a, b) {
      const li = document.createElement('li');
      li.className = 'qp-merge-row';
      const both = imagesOf(a).length > 0 && imagesOf(b).length > 0;
      const m = btn('qp-merge', t('merge'), 'merge:' + a.id, both ? t('noMerge') : '');
      m.disabled = both;
      m.addEventListener('click', () => act(key, 'merge', '', { ids: [a.id, b.id] }));
      li.appendChild(m);
      return li;
    }

    function row(key, item, q) {
      const li = document.createElement('li');
      li.className = 'qp-item';
      li.dataset.id = item.id;
      const marker = document.createElement('span');
      marker.className = 'qp-marker';
      marker.textContent = item.held === true ? 'Ⅱ' : '↳';
      if (item.held === true) marker.title = t('held');
      li.appendChild(marker);

      const text = str(item.text);
      const images = imagesOf(item);
      const preview = btn('qp-preview', '', 'preview:' + item.id);
      preview.setAttribute('aria-expanded', expanded.has(item.id) ? 'true' : 'false');
      for (const src of images.slice(0, 3)) {
        if (!SAFE_IMAGE.test(src)) continue;
        const img = document.createElement('img');
        img.src = src;
        img.alt = '';
        img.className = 'qp-thumb';
        preview.appendChild(img);
      }
      if (images.length > 3) preview.appendChild(Object.assign(document.createElement('span'), { className: 'qp-more-images', textContent: '+' + (images.length - 3) }));
      const words = document.createElement('span');
      words.className = 'qp-text';
      words.dir = 'auto';
      words.textContent = text || t('image');
      preview.appendChild(words);
      preview.addEventListener('click', () => {
        if (expanded.has(item.id)) expanded.delete(item.id);
        else expanded.add(item.id);
        draw(true);
      });
      li.appendChild(preview);
      if (expanded.has(item.id) && text) {
        const full = document.createElement('div');
        full.className = 'qp-full';
        full.dir = 'auto';
        full.textContent = text;
        li.appendChild(full);
      }

      const actions = document.createElement('div');
      actions.className = 'qp-actions';
      const s = steerState(item, q);
      const steer = btn('qp-steer' + (s.busy ? ' qp-spinning' : ''), s.label, 'steer:' + item.id);
      steer.disabled = s.disabled;
      steer.addEventListener('click', () => sendNow(key, item));
      actions.appendChild(steer);
      const other = fromOther(item);
      if (item.state === 'pending' && !other) {
        const e = btn('qp-edit', '✎', 'edit:' + item.id, t('edit'));
        e.setAttribute('aria-label', t('edit'));
        e.addEventListener('click', () => startEdit(key, item, li));
        actions.appendChild(e);
      }
      if (item.state === 'pending' || item.state === 'uncertain') {
        const r = btn('qp-remove', '✕', 'remove:' + item.id, t('remove'));
        r.setAttribute('aria-label', t('remove'));
        r.addEventListener('click', () => act(key, 'remove', item.id));
        actions.appendChild(r);
      }
      const entries = [];
      if (item.state === 'pending') {
        const h = btn('qp-hold', item.held === true ? t('release') : t('hold'), 'hold:' + item.id);
        h.addEventListener('click', () => act(key, item.held === true ? 'release' : 'hold', item.id));
        entries.push(h);
      }
      if (!other) {
        const f = btn('qp-fork ki ki-fork', t('fork'), 'fork:' + item.id, t('forkHint'));
        f.addEventListener('click', () => fork(key, item));
        entries.push(f);
      }
      if (entries.length) {
        const more = btn('qp-more', '⋯', 'more:' + item.id, t('more'));
        more.setAttribute('aria-label', t('more'));
        const open = openMenu === item.id;
        more.setAttribute('aria-expanded', open ? 'true' : 'false');
        more.addEventListener('click', () => {
          openMenu = openMenu === item.id ? '' : item.id;
          draw(true);
        });
        const menu = document.createElement('div');
        menu.className = 'qp-menu';
        menu.hidden = !open;
        menu.append(...entries);
        actions.append(more, menu);
      }
      li.appendChild(actions);
      return li;
    }

    function startEdit(key, item, li) {
      const area = document.createElement('textarea');
      area.className = 'qp-editor';
      area.value = str(item.text);
      area.rows = Math.min(6, Math.max(2, area.value.split('\n').length));
      editing = { key, id: item.id, textarea: area };
      const save = btn('qp-save', t('save'));
      const cancel = btn('qp-cancel', t('cancel'));
      const box = document.createElement('div');
      box.className = 'qp-edit-box';
      box.append(area, save, cancel);
      li.appendChild(box);
      const done = () => {
        editing = null;
        draw(true);
      };
      const commit = () => {
        const text = area.value.trim();
        editing = null;
        if (!text && !imagesOf(item).length) act(key, 'remove', item.id);
        else act(key, 'edit', item.id, { text });
      };
      save.addEventListener('click', commit);
      cancel.addEventListener('click', done);
      area.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
          ev.preventDefault();
          commit();
        } else if (ev.key === 'Escape') {
          ev.preventDefault();
          done();
        }
      });
      area.focus();
      const c = root.querySelector('.qp-counts');
      if (c) c.textContent = counts(shownItems(key, last.q), last.q);
    }

    async function post(key, action, id, extra) {
      const res = await host.api('message-queue', { body: Object.assign({ session_key: key, action, id }, extra || {}) });
      if (res && typeof res === 'object' && Array.isArray(res.items) && key === last.key) render(key, res);
      return res;
    }

    async function act(key, action, id, extra) {
      try {
        await post(key, action, id, extra);
      } catch (e) {
        host.notice(e.message, true);
      }
      host.refresh();
    }

    async function sendNow(key, item) {
      if (sending.has(item.id)) return;
      sending.set(item.id, { key, acknowledged: false });
      draw(true);
      try {
        await post(key, 'steer', item.id);
        const req = sending.get(item.id);
        if (req) req.acknowledged = true;
      } catch (e) {
        sending.delete(item.id);
        host.notice(e.message, true);
      }
      draw(true);
      host.refresh();
    }

    async function fork(key, item) {
      openMenu = '';
      let res;
      try {
        res = await host.api('message-queue', { body: { session_key: key, action: 'fork', id: item.id } });
      } catch (e) {
        host.notice(e.message, true);
        host.refresh();
        return;
      }
      if (res && typeof res.session === 'string' && res.session) host.openSession(res.session);
    }

    // Pause or resume from outside the panel, with the panel's notice and refresh.
    return { render, redraw: () => draw(true), control: (key, action) => act(key, action, '') };
  }

  window.KeltoQueuePanel = { mount };
})();
