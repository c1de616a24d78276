// One-time reveal cards: the page fetches a stored secret once, shows it for a minute at most and
// forgets it. The value lives only in the card's text node while shown, never in page state.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      kicker: 'One-time secret',
      reveal: 'Reveal',
      copy: 'Copy',
      copied: 'Copied',
      hide: 'Hide',
      hidden: 'Hidden. This card can be opened only once; ask the agent for a new one.',
      revealed: 'Already revealed. Ask the agent for a new card.',
      expired: 'Expired. Ask the agent for a new card.',
      unavailable: 'Unavailable. Ask the agent for a new card.',
      note: 'Shown once, for 60 seconds at most. It is not stored in chat.',
    },
  };
  const ID = /^[0-9a-f]{32}$/;
  const SHOW_MS = 60 * 1000;

  // Set by the page: lang(), session() -> open conversation key, api(path, opts) -> Promise.
  let host = null;
  const cards = new Map();

  function t(key) {
    const lang = host && host.lang ? host.lang() : 'en';
    return (TEXTS[lang] && TEXTS[lang][key]) || TEXTS.en[key];
  }
  function node(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    n.dir = 'auto';
    return n;
  }
  function button(cls, text) {
    const b = node('button', cls, text);
    b.type = 'button';
    return b;
  }

  function valid(d) {
    return !!(d && typeof d === 'object' && typeof d.id === 'string' && ID.test(d.id) &&
      typeof d.session_key === 'string' && (d.status === 'available' || d.status === 'revealed'));
  }

  // Returns the card's element (new or kept), or null for a card that is not drawn here.
  function card(d) {
    if (!valid(d) || !host || d.session_key !== host.session()) return null;
    const known = cards.get(d.id);
    if (known) {
      // A replay never revives a spent card nor replaces a value on show.
      if (d.status === 'revealed' && known.state === 'available') close(known, 'revealed');
      return known.el;
    }
    const rec = { el: node('div', 'secret-delivery request-card'), d, state: 'available', hideTimer: 0, expiryTimer: 0 };
    cards.set(d.id, rec);
    const expires = Date.parse(d.expires_at);
    const left = Number.isFinite(expires) ? expires - Date.now() : 0;
    if (d.status !== 'available') close(rec, 'revealed');
    else if (left <= 0) close(rec, 'expired');
    else {
      rec.expiryTimer = setTimeout(() => close(rec, rec.state === 'shown' ? 'hidden' : 'expired'), left);
      draw(rec);
    }
    return rec.el;
  }

  function head(rec) {
    const el = rec.el;
    el.textContent = '';
    el.dataset.delivery = rec.d.id;
    el.dataset.state = rec.state;
    el.appendChild(node('div', 'sd-kicker', t('kicker')));
    el.appendChild(node('div', 'sd-title', typeof rec.d.title === 'string' ? rec.d.title : ''));
  }

  function draw(rec) {
    head(rec);
    const el = rec.el;
    el.className = 'secret-delivery request-card open';
    const reveal = button('sd-reveal', t('reveal'));
    const error = node('div', 'sd-error');
    error.hidden = true;
    reveal.addEventListener('click', async () => {
      if (rec.state !== 'available') return;
      const session = host.session();
      reveal.disabled = true;
      error.hidden = true;
      let res;
      try {
        res = await host.api('secret-deliveries', { body: { id: rec.d.id, session_key: rec.d.session_key } });
      } catch (e) {
        // Transport and origin refusals leave the card usable once the connection is fixed.
        if (e.status === 403 && rec.state === 'available') {
          reveal.disabled = false;
          error.textContent = e.message;
          error.hidden = false;
          return;
        }
        close(rec, 'unavailable', e.message);
        return;
      }
      const value = res && typeof res === 'object' && typeof res.value === 'string' ? res.value : null;
      // A value that comes back after the user moved on is dropped unseen.
      if (value === null || host.session() !== session || !rec.el.isConnected) {
        close(rec, 'hidden');
        return;
      }
      show(rec, value);
    });
    el.append(reveal, error, node('div', 'sd-note', t('note')));
  }

  function show(rec, value) {
    rec.state = 'shown';
    head(rec);
    const el = rec.el;
    el.className = 'secret-delivery request-card open shown';
    const shown = node('code', 'sd-value', value);
    shown.dir = 'ltr';
    const copy = button('sd-copy', t('copy'));
    copy.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(shown.textContent);
        copy.textContent = t('copied');
      } catch (_) {
        // Without clipboard access the value stays selectable.
        const range = document.createRange();
        range.selectNodeContents(shown);
        const sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
      }
    });
    const hide = button('sd-hide', t('hide'));
    hide.addEventListener('click', () => close(rec, 'hidden'));
    el.append(shown, copy, hide, node('div', 'sd-note', t('note')));
    rec.hideTimer = setTimeout(() => close(rec, 'hidden'), SHOW_MS);
  }

  function close(rec, why, message) {
    clearTimeout(rec.hideTimer);
    clearTimeout(rec.expiryTimer);
    rec.hideTimer = 0;
    rec.expiryTimer = 0;
    rec.state = why;
    head(rec);
    rec.el.className = 'secret-delivery request-card closed';
    rec.el.appendChild(node('div', 'sd-status', message && why === 'unavailable' ? message : t(why)));
  }

  // Hides every value on show: the tab was hidden, the page left or the conversation changed.
  function hideAll() {
    for (const rec of cards.values()) if (rec.state === 'shown') close(rec, 'hidden');
  }
  function sweep() {
    for (const rec of cards.values()) {
      if (rec.state === 'shown' && (!rec.el.isConnected || rec.d.session_key !== host.session())) close(rec, 'hidden');
    }
  }

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') hideAll();
  });
  window.addEventListener('pagehide', hideAll);
  window.addEventListener('beforeunload', hideAll);
  // A card taken off the page (another conversation drawn, history redrawn) loses its value.
  new MutationObserver(() => { if (host) sweep(); }).observe(document.documentElement, { childList: true, subtree: true });

  window.KeltoDeliveries = {
    init: (h) => { host = h; },
    card,
    leave: hideAll,
  };
})();
