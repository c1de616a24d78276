// Input history of the composer: in an empty composer the up arrow shows the user's earlier
// messages of this conversation, newest first; Enter puts one into the composer (it is never sent
// by this). Pages of 30 are read under the anchor of the first reply, so messages sent meanwhile
// do not shift the list.
(function () {
  'use strict';

  const PAGE = 30;
  const TEXTS = {
    en: {
      loading: 'Loading…', empty: 'No earlier messages', failed: 'Could not load earlier messages.',
      retry: 'Retry', position: '{p} of {n}', image: 'This message had an image; attach it again.',
    },
    he: {
      loading: 'טוען…', empty: 'אין הודעות קודמות', failed: 'לא ניתן היה לטעון הודעות קודמות.',
      retry: 'נסו שוב', position: '{p} מתוך {n}', image: 'להודעה זו צורפה תמונה; צרפו אותה שוב.',
    },
  };

  function init(opts) {
    const input = opts.input;
    const t = (key, vars) => {
      const lang = opts.lang && opts.lang() === 'he' ? 'he' : 'en';
      let s = TEXTS[lang][key] || TEXTS.en[key];
      if (vars) for (const k of Object.keys(vars)) s = s.split('{' + k + '}').join(String(vars[k]));
      return s;
    };
    const panel = document.createElement('div');
    panel.className = 'input-history';
    panel.hidden = true;
    panel.setAttribute('role', 'listbox');
    const pos = document.createElement('span');
    pos.className = 'input-history-pos';
    const text = document.createElement('div');
    text.className = 'input-history-text';
    text.dir = 'auto';
    const note = document.createElement('div');
    note.className = 'input-history-note';
    const retry = document.createElement('button');
    retry.type = 'button';
    retry.className = 'input-history-retry';
    panel.append(pos, text, note, retry);
    (input.closest('form') || input.parentElement).appendChild(panel);

    // One opening: its conversation, the entries read so far by position, the anchor and total.
    let view = null;
    let gen = 0;

    function close() {
      gen++;
      view = null;
      panel.hidden = true;
    }

    function draw() {
      if (!view) return;
      panel.hidden = false;
      const e = view.entries[view.index];
      retry.hidden = !view.failed;
      retry.textContent = t('retry');
      note.hidden = true;
      if (view.failed) {
        pos.textContent = '';
        text.textContent = t('failed');
        return;
      }
      if (view.total === 0 && view.loaded) {
        pos.textContent = '';
        text.textContent = t('empty');
        return;
      }
      if (!e) {
        pos.textContent = '';
        text.textContent = t('loading');
        return;
      }
      pos.textContent = t('position', { p: view.total - view.index, n: view.total });
      text.textContent = e.text;
      if (e.image) {
        note.hidden = false;
        note.textContent = t('image');
      }
    }

    async function fetchPage(start) {
      const mine = gen;
      const v = view;
      v.failed = false;
      draw();
      let q = 'input-history?session=' + encodeURIComponent(v.session) + '&offset=' + start;
      if (v.anchor) q += '&before=' + v.anchor;
      try {
        const r = await opts.get(q);
        // A reply for another opening, conversation or a composer no longer empty is dropped.
        if (mine !== gen || opts.session() !== v.session || input.value !== '') return;
        if (!v.anchor) v.anchor = Number(r.before) || 0;
        v.total = Number(r.total) || 0;
        v.loaded = true;
        (Array.isArray(r.entries) ? r.entries : []).forEach((e, i) => { v.entries[start + i] = e; });
      } catch (err) {
        if (mine !== gen) return;
        v.failed = true;
      }
      draw();
    }

    function show(index) {
      if (!view) return;
      view.index = index;
      if (!view.entries[index] && !view.failed) fetchPage(Math.floor(index / PAGE) * PAGE);
      draw();
    }

    function open() {
      gen++;
      view = { session: opts.session(), entries: [], index: 0, total: 0, anchor: 0, loaded: false, failed: false };
      show(0);
    }

    retry.addEventListener('mousedown', (ev) => ev.preventDefault()); // the composer keeps the focus
    retry.addEventListener('click', () => {
      if (!view) return;
      view.failed = false;
      fetchPage(Math.floor(view.index / PAGE) * PAGE);
    });

    // Capture: the page's own Enter (send) must not see a key taken here.
    input.addEventListener('keydown', (ev) => {
      const plain = !ev.isComposing && !ev.shiftKey && !ev.ctrlKey && !ev.metaKey && !ev.altKey;
      if (!view) {
        if (plain && ev.key === 'ArrowUp' && input.value === '') {
          ev.preventDefault();
          open();
        }
        return;
      }
      const take = () => { ev.preventDefault(); ev.stopImmediatePropagation(); };
      if (ev.key === 'ArrowUp' && plain) {
        take();
        if (!view.loaded || view.index + 1 < view.total) show(view.index + 1);
      } else if (ev.key === 'ArrowDown' && plain) {
        take();
        if (view.index === 0) close();
        else show(view.index - 1);
      } else if (ev.key === 'Enter' && !ev.isComposing) {
        const e = view.entries[view.index];
        take();
        close();
        if (e) {
          input.value = e.text;
          input.setSelectionRange(e.text.length, e.text.length);
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }
      } else if (ev.key === 'Escape') {
        take();
        close();
      } else if (!['Shift', 'Control', 'Alt', 'Meta'].includes(ev.key)) {
        close(); // typing goes on as usual
      }
    }, true);
    input.addEventListener('input', () => { if (view && input.value !== '') close(); });
    document.addEventListener('mousedown', (ev) => { if (view && !panel.contains(ev.target)) close(); });

    return { close, isOpen: () => !!view };
  }

  window.KeltoInputHistory = { init };
})();
