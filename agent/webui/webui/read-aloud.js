// Read-aloud: a "Read aloud" button on every stored message with text, and a player that asks
// the agent for one part at a time (the next one fetched ahead while a part plays), with seeking,
// parts, mute, one volume for all players and close. Only one player sounds at a time.
(function () {
  'use strict';

  const REQUEST_MS = 125000;
  const HINT_MS = 12000;
  const VOLUME_KEY = 'kelto-read-volume';
  const CHANGED = 'Voice settings or message changed. Start read-aloud again.';

  const TEXTS = {
    en: {
      read: 'Read aloud', play: 'Play', pause: 'Pause', cancel: 'Cancel', retry: 'Retry', close: 'Close',
      prev: 'Previous part', next: 'Next part', mute: 'Mute', unmute: 'Unmute', volume: 'Volume', seek: 'Position',
      preparing: 'Preparing the audio…', slow: 'Still preparing; long messages take a moment.', part: 'Part {n} of {total}',
      timeout: 'The audio took too long. Try again.',
    },
    he: {
      read: 'הקראה', play: 'הפעלה', pause: 'השהיה', cancel: 'ביטול', retry: 'ניסיון חוזר', close: 'סגירה',
      prev: 'החלק הקודם', next: 'החלק הבא', mute: 'השתקה', unmute: 'ביטול השתקה', volume: 'עוצמה', seek: 'מיקום',
      preparing: 'מכין את השמע…', slow: 'עדיין מכין; הודעות ארוכות לוקחות רגע.', part: 'חלק {n} מתוך {total}',
      timeout: 'השמע התעכב יותר מדי. נסו שוב.',
    },
  };

  let host = null;
  let available = false;
  const players = new Map(); // message element → player

  const t = (key, vars) => {
    const lang = host && host.lang() === 'he' ? 'he' : 'en';
    let s = TEXTS[lang][key] || TEXTS.en[key] || key;
    for (const [k, v] of Object.entries(vars || {})) s = s.split('{' + k + '}').join(String(v));
    return s;
  };
  function node(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }
  function button(cls, text, label) {
    const b = node('button', cls, text);
    b.type = 'button';
    if (label) {
      b.title = label;
      b.setAttribute('aria-label', label);
    }
    return b;
  }
  function clock(seconds) {
    const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }
  function volume() {
    const v = Number(localStorage.getItem(VOLUME_KEY));
    return Number.isFinite(v) && localStorage.getItem(VOLUME_KEY) !== null ? Math.min(1, Math.max(0, v)) : 1;
  }

  // One request for a part, given up after REQUEST_MS.
  async function requestPart(p, part, signal) {
    const res = await fetch('/ui/api/read-aloud', {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, signal: signal,
      body: JSON.stringify({ session_key: p.key, message_id: p.id, part: part, cache_key: p.cacheKey }),
    });
    const data = await res.json().catch(() => null);
    if (!res.ok) {
      const err = new Error((data && data.error) || 'HTTP ' + res.status);
      err.status = res.status;
      throw err;
    }
    return data;
  }

  function prepare(p, part) {
    if (p.urls.has(part)) return Promise.resolve(p.urls.get(part));
    if (p.inflight && p.inflight.part === part) return p.inflight.promise;
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), REQUEST_MS);
    const promise = (async () => {
      try {
        const data = await requestPart(p, part, ctl.signal);
        p.cacheKey = String(data.cache_key || '');
        p.parts = Number(data.parts) || 1;
        p.urls.set(part, String(data.audio_url || ''));
        return p.urls.get(part);
      } catch (e) {
        if (e.name === 'AbortError') {
          const err = new Error(p.canceled ? '' : t('timeout'));
          err.aborted = true;
          throw err;
        }
        throw e;
      } finally {
        clearTimeout(timer);
        if (p.inflight && p.inflight.ctl === ctl) p.inflight = null;
      }
    })();
    p.inflight = { part: part, promise: promise, ctl: ctl };
    return promise;
  }

  function paint(p) {
    const a = p.audio;
    const preparing = p.state === 'preparing';
    const playing = p.state === 'playing' && !a.paused;
    p.play.textContent = preparing ? '✕' : p.state === 'error' ? '↻' : playing ? '❚❚' : '▶';
    const label = preparing ? t('cancel') : p.state === 'error' ? t('retry') : playing ? t('pause') : t('play');
    p.play.title = label;
    p.play.setAttribute('aria-label', label);
    const d = a.duration;
    p.time.textContent = clock(a.currentTime) + ' / ' + clock(Number.isFinite(d) ? d : 0);
    p.seek.max = Number.isFinite(d) && d > 0 ? String(d) : '0';
    if (!p.seeking) p.seek.value = String(a.currentTime || 0);
    p.seek.disabled = !(Number.isFinite(d) && d > 0);
    p.partLabel.textContent = t('part', { n: p.part + 1, total: p.parts || '…' });
    p.prev.disabled = preparing || p.part === 0;
    p.next.disabled = preparing || !p.parts || p.part + 1 >= p.parts;
    p.mute.textContent = a.muted ? '🔇' : '🔊';
    p.mute.title = a.muted ? t('unmute') : t('mute');
    p.volume.value = String(volume());
    p.status.hidden = !p.message;
    p.status.textContent = p.message || '';
    p.status.classList.toggle('error', p.state === 'error');
  }

  function setState(p, state, message) {
    p.state = state;
    p.message = message || '';
    clearTimeout(p.hint);
    if (state === 'preparing') p.hint = setTimeout(() => { if (p.state === 'preparing') { p.message = t('slow'); paint(p); } }, HINT_MS);
    paint(p);
  }

  // Plays a part from its start: asked for when not prepared yet.
  async function playPart(p, part) {
    stopOthers(p);
    p.part = part;
    p.canceled = false;
    setState(p, 'preparing', t('preparing'));
    let url;
    try {
      url = await prepare(p, part);
    } catch (e) {
      if (e.status === 409 && e.message === CHANGED) return startOver(p);
      if (e.aborted && p.canceled) return setState(p, 'idle');
      return setState(p, 'error', e.message);
    }
    if (!p.el.isConnected || p.part !== part || p.canceled) return;
    p.audio.src = url;
    p.audio.volume = volume();
    setState(p, 'playing');
    try {
      await p.audio.play();
    } catch (e) {
      setState(p, 'paused');
    }
    paint(p);
  }

  // The text or the voice changed since the parts were made: everything is asked for again.
  function startOver(p) {
    p.cacheKey = '';
    p.urls = new Map();
    p.parts = 0;
    return playPart(p, 0);
  }

  function prefetch(p) {
    const next = p.part + 1;
    if (!p.parts || next >= p.parts || p.urls.has(next) || p.inflight) return;
    prepare(p, next).catch(() => {});  // asked again when its turn comes
  }

  function stopOthers(keep) {
    if (window.KeltoShortVoice) window.KeltoShortVoice.stop();
    for (const p of players.values()) {
      if (p !== keep && !p.audio.paused) p.audio.pause();
    }
  }

  function openPlayer(msg) {
    if (players.has(msg)) return players.get(msg);
    const el = node('div', 'ra-player');
    const p = {
      key: host.session(), id: Number(msg.dataset.id), el: el, msg: msg, audio: new Audio(), urls: new Map(),
      parts: 0, part: 0, cacheKey: '', state: 'idle', message: '', inflight: null, seeking: false,
    };
    p.play = button('ra-play');
    p.time = node('span', 'ra-time');
    p.seek = node('input', 'ra-seek');
    p.seek.type = 'range';
    p.seek.min = '0';
    p.seek.step = '0.1';
    p.seek.setAttribute('aria-label', t('seek'));
    p.prev = button('ra-prev', '⏮', t('prev'));
    p.partLabel = node('span', 'ra-part');
    p.next = button('ra-next', '⏭', t('next'));
    p.mute = button('ra-mute');
    p.volume = node('input', 'ra-volume');
    p.volume.type = 'range';
    p.volume.min = '0';
    p.volume.max = '1';
    p.volume.step = '0.05';
    p.volume.setAttribute('aria-label', t('volume'));
    p.close = button('ra-close', '✕', t('close'));
    p.status = node('div', 'ra-status');
    p.status.setAttribute('role', 'status');
    const controls = node('div', 'ra-controls');
    controls.append(p.play, p.time, p.seek, p.prev, p.partLabel, p.next, p.mute, p.volume, p.close);
    el.append(controls, p.status);
    const meta = msg.querySelector(':scope > .msg-meta');
    msg.insertBefore(el, meta || null);

    p.play.addEventListener('click', () => {
      if (p.state === 'preparing') {
        p.canceled = true;
        if (p.inflight) p.inflight.ctl.abort();
        return setState(p, 'idle');
      }
      if (p.state === 'error' || !p.audio.src) return playPart(p, p.part);
      if (p.audio.paused) {
        stopOthers(p);
        p.audio.play().then(() => setState(p, 'playing')).catch(() => {});
      } else {
        p.audio.pause();
      }
    });
    p.prev.addEventListener('click', () => playPart(p, Math.max(0, p.part - 1)));
    p.next.addEventListener('click', () => playPart(p, p.part + 1));
    p.seek.addEventListener('input', () => { p.seeking = true; });
    p.seek.addEventListener('change', () => {
      p.seeking = false;
      p.audio.currentTime = Number(p.seek.value) || 0;
    });
    p.mute.addEventListener('click', () => { p.audio.muted = !p.audio.muted; paint(p); });
    p.volume.addEventListener('input', () => {
      localStorage.setItem(VOLUME_KEY, p.volume.value);
      for (const other of players.values()) other.audio.volume = volume();
      paint(p);
    });
    p.close.addEventListener('click', () => closePlayer(msg));
    p.audio.addEventListener('timeupdate', () => {
      paint(p);
      if (!p.audio.paused) prefetch(p);
    });
    p.audio.addEventListener('loadedmetadata', () => paint(p));
    p.audio.addEventListener('pause', () => { if (p.state === 'playing') setState(p, 'paused'); });
    p.audio.addEventListener('play', () => { if (p.state !== 'preparing') setState(p, 'playing'); });
    p.audio.addEventListener('ended', () => {
      if (p.parts && p.part + 1 < p.parts) playPart(p, p.part + 1);
      else setState(p, 'idle');
    });
    players.set(msg, p);
    paint(p);
    return p;
  }

  function closePlayer(msg) {
    const p = players.get(msg);
    if (!p) return;
    p.canceled = true;
    if (p.inflight) p.inflight.ctl.abort();
    clearTimeout(p.hint);
    p.audio.pause();
    p.audio.removeAttribute('src');
    p.el.remove();
    players.delete(msg);
  }

  function hasText(msg) {
    const text = msg.querySelector(':scope .msg-text');
    return !!(text && text.textContent.trim());
  }

  // Buttons on the stored messages of the open conversation; players of messages no longer shown go.
  function refresh() {
    if (!host) return;
    const messages = host.messages();
    for (const msg of [...players.keys()]) {
      if (!msg.isConnected || !available) closePlayer(msg);
    }
    for (const msg of messages.querySelectorAll('.msg.msg-user[data-id], .msg.msg-assistant[data-id]')) {
      const meta = msg.querySelector(':scope > .msg-meta');
      let btn = meta && meta.querySelector('.ra-open');
      if (!available || !meta || !hasText(msg)) {
        if (btn) btn.remove();
        continue;
      }
      if (!btn) {
        btn = button('ra-open ki ki-volume');
        btn.addEventListener('click', () => {
          const p = openPlayer(msg);
          if (p.state !== 'preparing' && p.audio.paused) playPart(p, p.part);
        });
        meta.appendChild(btn);
      }
      btn.textContent = t('read');
    }
  }

  function setAvailable(on) {
    if (available === on) return;
    available = on;
    refresh();
  }

  function stop() {
    for (const p of players.values()) if (!p.audio.paused) p.audio.pause();
  }

  function playing() {
    for (const p of players.values()) if (!p.audio.paused && !p.audio.ended) return true;
    return false;
  }

  window.KeltoReadAloud = {
    init: (h) => { host = h; },
    setAvailable, refresh, stop, playing,
  };
})();
