// The menu of one transcript message: a right click on its text, or a touch hold, offers reply,
// copy and fork, with single-key shortcuts.
(function () {
  'use strict';

  const HOLD_MS = 550;
  const HOLD_SLOP_PX = 12;
  const SWALLOW_MS = 1000;
  const EDGE_PX = 8;
  const CONTROLS = 'a, button, input, textarea, select, summary, details, video, audio, img, canvas, iframe, label, [role="button"], [contenteditable]';

  const TEXTS = {
    en: { replySel: 'Reply to selection', copySel: 'Copy selection', copy: 'Copy message',
      reply: 'Reply (quote as context)', fork: 'Fork from here', copied: 'Copied ✓' },
    he: { replySel: 'תגובה לבחירה', copySel: 'העתקת הבחירה', copy: 'העתקת ההודעה',
      reply: 'תגובה (ציטוט כהקשר)', fork: 'פיצול מכאן', copied: 'הועתק ✓' },
  };

  function mount(host) {
    const t = (key) => TEXTS[host.lang() === 'he' ? 'he' : 'en'][key];
    const area = host.messages;
    const menu = document.createElement('div');
    menu.className = 'message-menu';
    menu.setAttribute('role', 'menu');
    menu.hidden = true;
    menu.tabIndex = -1;
    document.body.appendChild(menu);
    let keys = {};
    let swallow = null; // {msg, until}: the tap after a hold

    function close() {
      if (menu.hidden) return;
      menu.hidden = true;
      menu.textContent = '';
      keys = {};
    }

    // The selected text when it lies inside this one message's text.
    function selectionIn(textEl) {
      const sel = window.getSelection();
      if (!sel || sel.isCollapsed || !sel.rangeCount) return '';
      const range = sel.getRangeAt(0);
      if (!textEl.contains(range.startContainer) || !textEl.contains(range.endContainer)) return '';
      return sel.toString().trim();
    }

    function open(msgEl, textEl, x, y) {
      close();
      const selected = selectionIn(textEl);
      const isUser = msgEl.classList.contains('msg-user');
      const raw = host.rawText(textEl);
      const whole = isUser ? ownText(raw) : raw;
      const id = Number(msgEl.dataset.id || 0);
      const items = [];
      if (selected) {
        items.push(['S', t('replySel'), () => host.quote(selected)]);
        items.push(['', t('copySel'), () => copy(selected)]);
      }
      items.push(['C', t('copy'), () => copy(whole)]);
      items.push(['R', t('reply'), () => host.quote(whole)]);
      items.push(['F', t('fork'), id ? () => host.fork(id) : null]);
      for (const [key, label, act] of items) {
        const b = document.createElement('button');
        b.type = 'button';
        b.setAttribute('role', 'menuitem');
        b.className = 'message-menu-item';
        b.textContent = label;
        if (key) b.dataset.key = key;
        b.disabled = !act;
        if (act) {
          b.addEventListener('click', () => { close(); act(); });
          if (key) keys[key.toLowerCase()] = act;
        }
        menu.appendChild(b);
      }
      menu.hidden = false;
      const w = menu.offsetWidth;
      const h = menu.offsetHeight;
      menu.style.left = Math.max(EDGE_PX, Math.min(x, window.innerWidth - w - EDGE_PX)) + 'px';
      menu.style.top = Math.max(EDGE_PX, Math.min(y, window.innerHeight - h - EDGE_PX)) + 'px';
      menu.focus();
    }

    // A user message without its own attachment blocks; all of it when nothing else remains.
    function ownText(raw) {
      const parsed = window.KeltoComposer ? window.KeltoComposer.parseAttachments(raw) : { rest: raw };
      return parsed.rest.trim() ? parsed.rest : raw;
    }

    function copy(text) {
      const done = () => host.notice(t('copied'), false);
      if (navigator.clipboard) navigator.clipboard.writeText(text).then(done, () => {});
    }

    function target(ev) {
      const node = ev.target;
      if (!(node instanceof Element) || node.closest(CONTROLS)) return null;
      const textEl = node.closest('.msg-text');
      const msgEl = textEl && textEl.closest('.msg');
      return msgEl && area.contains(msgEl) ? { msgEl, textEl } : null;
    }

    area.addEventListener('contextmenu', (ev) => {
      const hit = target(ev);
      if (!hit) return;
      ev.preventDefault();
      open(hit.msgEl, hit.textEl, ev.clientX, ev.clientY);
    });

    // Touch: a still hold opens the menu; the release and a quick tap after it do nothing.
    let hold = null;
    area.addEventListener('touchstart', (ev) => {
      const hit = ev.touches.length === 1 && target(ev);
      if (!hit) return;
      const p = ev.touches[0];
      const sel = window.getSelection();
      const saved = sel && sel.rangeCount ? sel.getRangeAt(0).cloneRange() : null;
      hold = { x: p.clientX, y: p.clientY, hit, saved, fired: false };
      hold.timer = setTimeout(() => {
        hold.fired = true;
        const s = window.getSelection();
        if (s) { s.removeAllRanges(); if (hold.saved) s.addRange(hold.saved); }
        open(hit.msgEl, hit.textEl, hold.x, hold.y);
        swallow = { msg: hit.msgEl, until: Date.now() + SWALLOW_MS };
      }, HOLD_MS);
    }, { passive: true });
    area.addEventListener('touchmove', (ev) => {
      if (!hold) return;
      const p = ev.touches[0];
      if (Math.hypot(p.clientX - hold.x, p.clientY - hold.y) >= HOLD_SLOP_PX) { clearTimeout(hold.timer); hold = null; }
    }, { passive: true });
    area.addEventListener('touchend', (ev) => {
      if (!hold) return;
      clearTimeout(hold.timer);
      if (hold.fired) ev.preventDefault();
      hold = null;
    });
    area.addEventListener('click', (ev) => {
      if (!swallow) return;
      const msg = ev.target instanceof Element && ev.target.closest('.msg');
      if (msg === swallow.msg && Date.now() <= swallow.until) {
        ev.preventDefault();
        ev.stopPropagation();
      }
      swallow = null;
    }, true);

    menu.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') { ev.preventDefault(); close(); return; }
      const act = keys[ev.key.toLowerCase()];
      if (act && !ev.ctrlKey && !ev.metaKey && !ev.altKey) { ev.preventDefault(); close(); act(); }
    });
    document.addEventListener('mousedown', (ev) => { if (!menu.contains(ev.target)) close(); }, true);
    area.addEventListener('scroll', close, true);
    document.addEventListener('visibilitychange', () => { if (document.hidden) close(); });
    window.addEventListener('hashchange', close);
    return { close };
  }

  window.KeltoMessageMenu = { mount };
})();
