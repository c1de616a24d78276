// The compaction rail beside the chat and its read-only reader. Reading a checkpoint never
// touches the model's context: it only pages through what the checkpoint saved.
(function () {
  'use strict';

  const REFRESH_MS = 12000;

  const TEXTS = {
    en: {
      live: 'Live conversation',
      liveMark: 'Live',
      checkpoint: 'Checkpoint',
      older: 'Older checkpoints',
      moreMessages: 'More messages',
      retry: 'Try again',
      readOnly: 'Saved before compaction · read only',
      compacted: '{n} messages compacted',
      back: 'Back to the live conversation',
      loading: 'Loading…',
    },
    he: {
      live: 'השיחה החיה',
      liveMark: 'חי',
      checkpoint: 'נקודת שמירה',
      older: 'נקודות שמירה ישנות יותר',
      moreMessages: 'הודעות נוספות',
      retry: 'לנסות שוב',
      readOnly: 'נשמר לפני הדחיסה · לקריאה בלבד',
      compacted: '{n} הודעות נדחסו',
      back: 'חזרה לשיחה החיה',
      loading: 'טוען…',
    },
  };

  const list = (v) => (Array.isArray(v) ? v : []);
  const str = (v) => (typeof v === 'string' ? v : '');

  // host: api(path, opts), lang(), current(), ready(), renderMessage(record, key) -> element,
  // opened(open) called when the reader opens or closes
  function mount(rail, reader, host) {
    let key = '';
    let entries = []; // newest first, as the route lists them
    let nextBefore = 0;
    let open = null; // {id, key, nextOffset}
    let seq = 0;

    const t = (k, n) => {
      const lang = host.lang();
      const s = (TEXTS[lang] && TEXTS[lang][k]) || TEXTS.en[k];
      return n === undefined ? s : s.split('{n}').join(String(n));
    };

    function label(e) {
      return str(e.title) || t('checkpoint') + ' #' + e.id;
    }

    function when(e) {
      const d = new Date(str(e.created_at));
      return isNaN(d.getTime()) ? '' : d.toLocaleString(host.lang() === 'he' ? 'he-IL' : 'en-GB');
    }

    async function refresh() {
      if (!host.ready()) return;
      const k = host.current();
      const mine = ++seq;
      let data;
      try {
        data = await host.api('compactions?session_key=' + encodeURIComponent(k));
      } catch (e) {
        return;
      }
      if (mine !== seq || k !== host.current()) return;
      const fresh = list(data && data.entries).filter((e) => e && Number.isSafeInteger(e.id) && e.id > 0);
      const more = Number(data && data.next_before) || 0;
      if (k === key && more && nextBefore) {
        // Older pages already loaded stay below the fresh first page.
        const lowest = fresh.length ? fresh[fresh.length - 1].id : Infinity;
        entries = fresh.concat(entries.filter((e) => e.id < lowest));
      } else {
        entries = fresh;
        nextBefore = more;
      }
      key = k;
      if (open && open.key === k && !entries.some((e) => e.id === open.id)) open.gone = true;
      draw();
    }

    async function loadOlder() {
      const k = key;
      let data;
      try {
        data = await host.api('compactions?session_key=' + encodeURIComponent(k) + '&before=' + nextBefore);
      } catch (e) {
        return;
      }
      if (k !== host.current()) return;
      const seen = new Set(entries.map((e) => e.id));
      entries = entries.concat(list(data && data.entries).filter((e) => e && Number.isSafeInteger(e.id) && !seen.has(e.id)));
      nextBefore = Number(data && data.next_before) || 0;
      draw();
    }

    function mark(cls, text, title, pressed) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = cls;
      b.textContent = text;
      b.title = title;
      b.setAttribute('aria-label', title);
      b.setAttribute('aria-pressed', pressed ? 'true' : 'false');
      return b;
    }

    function draw() {
      rail.textContent = '';
      if (!entries.length) {
        rail.hidden = true;
        if (open) close();
        return;
      }
      rail.hidden = false;
      if (nextBefore) {
        const older = mark('cr-older', '⋯', t('older'), false);
        older.addEventListener('click', loadOlder);
        rail.appendChild(older);
      }
      // Oldest at the top, in id order, then the live mark.
      for (const e of entries.slice().reverse()) {
        const m = mark('cr-mark', '●', label(e) + (when(e) ? ' · ' + when(e) : ''), !!(open && open.id === e.id));
        m.dataset.id = String(e.id);
        m.addEventListener('click', () => show(e));
        rail.appendChild(m);
      }
      const live = mark('cr-live', t('liveMark'), t('live'), !open);
      live.addEventListener('click', close);
      rail.appendChild(live);
    }

    function show(e) {
      open = { id: e.id, key, nextOffset: 0 };
      reader.textContent = '';
      const head = document.createElement('div');
      head.className = 'cr-head';
      const title = document.createElement('div');
      title.className = 'cr-title';
      title.dir = 'auto';
      title.textContent = label(e);
      const meta = document.createElement('div');
      meta.className = 'cr-meta';
      meta.textContent = [t('readOnly'), when(e), Number(e.compacted) > 0 ? t('compacted', Number(e.compacted)) : ''].filter(Boolean).join(' · ');
      const summary = document.createElement('div');
      summary.className = 'cr-summary';
      summary.dir = 'auto';
      summary.textContent = str(e.summary);
      const back = mark('cr-back', '← ' + t('back'), t('back'), false);
      back.addEventListener('click', close);
      head.append(back, title, meta, summary);
      const body = document.createElement('div');
      body.className = 'cr-messages';
      reader.append(head, body);
      reader.hidden = false;
      host.opened(true);
      draw();
      page(body);
    }

    async function page(body) {
      const cur = open;
      if (!cur) return;
      const status = document.createElement('div');
      status.className = 'cr-status';
      status.textContent = t('loading');
      body.appendChild(status);
      let data;
      try {
        data = await host.api('compactions?session_key=' + encodeURIComponent(cur.key) + '&id=' + cur.id + '&offset=' + cur.nextOffset);
      } catch (e) {
        if (open !== cur) return;
        status.textContent = e.message + ' ';
        const retry = mark('cr-retry', t('retry'), t('retry'), false);
        retry.addEventListener('click', () => {
          status.remove();
          page(body);
        });
        status.appendChild(retry);
        return;
      }
      if (open !== cur) return;
      status.remove();
      const rows = document.createDocumentFragment();
      for (const m of list(data && data.messages)) {
        if (!m || typeof m !== 'object') continue;
        const node = host.renderMessage(m, cur.key);
        if (node) rows.appendChild(node);
      }
      body.appendChild(rows);
      cur.nextOffset = Number(data && data.next_offset);
      if (Number.isFinite(cur.nextOffset) && cur.nextOffset >= 0) {
        const more = mark('cr-more', t('moreMessages'), t('moreMessages'), false);
        more.addEventListener('click', () => {
          more.remove();
          page(body);
        });
        body.appendChild(more);
      }
    }

    function close() {
      if (!open) return;
      open = null;
      reader.hidden = true;
      reader.textContent = '';
      host.opened(false);
      draw();
    }

    // A new conversation starts with its own rail.
    function sessionChanged() {
      close();
      entries = [];
      nextBefore = 0;
      key = '';
      draw();
      refresh();
    }

    document.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && open) {
        ev.preventDefault();
        close();
      }
    });
    setInterval(() => {
      if (!document.hidden) refresh();
    }, REFRESH_MS);
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden) refresh();
    });

    return { refresh, sessionChanged, close, isOpen: () => !!open };
  }

  window.KeltoCompactionHistory = { mount };
})();
