// Short voice messages on the page: the conversation's mode, a card inside each answer that has a
// voice message (preparing, failed with retry, or ready to play with its reply choices), one
// automatic playback per message across tabs, and the voice picker of the settings' voice tab.
(function () {
  'use strict';

  const POLL_PENDING_MS = 1200;
  const POLL_IDLE_MS = 5000;
  const PREVIEW_HOVER_MS = 550;
  const PREVIEW_CHARS = 160;
  const SAMPLE_MAX = 450;
  const SAMPLE_CACHE = 12;
  const DEFAULT_VOICE = 'JBFqnCBsd6RMkjVDRZzb';

  const TEXTS = {
    en: {
      mode: 'Voice messages', 'mode.off': 'Off', 'mode.prepare': 'Prepare', 'mode.autoplay': 'Play automatically',
      preparing: 'Preparing a short voice message…', failed: 'The voice message could not be prepared.',
      details: 'Details', retry: 'Retry', play: 'Play voice message', pause: 'Pause', spoken: 'What it says',
      tap: 'Tap play to listen', sent: 'Sent',
      picker: 'Voice', search: 'Search voices…', more: 'More voices', none: 'No voices found',
      preview: 'Preview', use: 'Use', chosen: 'Selected', sample: 'Sample text', test: 'Test the voice',
      testing: 'Making the sample…', sampleText: 'Hello, I am Kelto, your Plimbo agent. This is how my short voice messages will sound.',
    },
    he: {
      mode: 'הודעות קוליות', 'mode.off': 'כבוי', 'mode.prepare': 'הכנה', 'mode.autoplay': 'השמעה אוטומטית',
      preparing: 'מכין הודעה קולית קצרה…', failed: 'לא ניתן היה להכין את ההודעה הקולית.',
      details: 'פרטים', retry: 'ניסיון חוזר', play: 'השמעת ההודעה הקולית', pause: 'השהיה', spoken: 'מה נאמר',
      tap: 'הקישו על הפעלה כדי להאזין', sent: 'נשלח',
      picker: 'קול', search: 'חיפוש קולות…', more: 'קולות נוספים', none: 'לא נמצאו קולות',
      preview: 'האזנה', use: 'בחירה', chosen: 'נבחר', sample: 'טקסט לדוגמה', test: 'בדיקת הקול',
      testing: 'מכין דוגמה…', sampleText: 'שלום, אני קלטו, הסוכן שלכם מבית פלימבו. כך יישמעו ההודעות הקוליות הקצרות שלי.',
    },
  };

  const list = (v) => (Array.isArray(v) ? v : []);
  const str = (v) => (typeof v === 'string' ? v : '');

  function node(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }
  function button(cls, text) {
    const b = node('button', cls, text);
    b.type = 'button';
    return b;
  }
  function clock(seconds) {
    const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }

  let host = null;
  const st = {
    session: '',
    mode: 'off',
    available: false,
    cards: new Map(), // message id → card data
    seenMax: 0, // newest message id seen before the latest list
    loaded: false,
    eligible: new Set(),
    timer: 0,
    seq: 0,
    playing: null, // { id, audio }
    blocked: new Set(), // ids the browser refused to start
    renderQueued: false,
  };
  const t = (key) => {
    const lang = host && host.lang() === 'he' ? 'he' : 'en';
    return TEXTS[lang][key] || TEXTS.en[key] || key;
  };

  async function post(body) {
    return host.api('short-voice', { body: body });
  }

  // ---- list and polling ----

  function schedule() {
    clearTimeout(st.timer);
    const pending = [...st.cards.values()].some((c) => c.status === 'pending');
    st.timer = setTimeout(refresh, pending ? POLL_PENDING_MS : POLL_IDLE_MS);
  }

  async function refresh() {
    clearTimeout(st.timer);
    if (!host) return;
    const key = host.session();
    if (!key || document.hidden) return schedule();
    const seq = ++st.seq;
    let data;
    try {
      data = await host.api('short-voice?session_key=' + encodeURIComponent(key));
    } catch (e) {
      return schedule();
    }
    if (seq !== st.seq || key !== host.session()) return;
    adopt(key, data);
    schedule();
  }

  function adopt(key, data) {
    if (key !== st.session) reset(key);
    st.mode = str(data && data.mode) || 'off';
    st.available = !!(data && data.available);
    if (window.KeltoReadAloud) window.KeltoReadAloud.setAvailable(!!(data && data.read_aloud_available));
    const before = st.seenMax;
    const next = new Map();
    for (const c of list(data && data.messages)) {
      if (!c || typeof c !== 'object' || !c.message_id) continue;
      const id = Number(c.message_id);
      next.set(id, c);
      if (c.status === 'pending') st.eligible.add(id);
      if (st.loaded && id > before) st.eligible.add(id);
      st.seenMax = Math.max(st.seenMax, id);
    }
    st.cards = next;
    st.loaded = true;
    render();
    autoplay();
  }

  function reset(key) {
    stop();
    st.session = key;
    st.cards = new Map();
    st.seenMax = 0;
    st.loaded = false;
    st.eligible = new Set();
    st.blocked = new Set();
  }

  // ---- cards ----

  function render() {
    // The page may redraw its transcript before init: init's refresh draws the cards then.
    if (!host || st.renderQueued) return;
    st.renderQueued = true;
    requestAnimationFrame(() => {
      st.renderQueued = false;
      drawMode();
      drawCards();
      if (window.KeltoReadAloud) window.KeltoReadAloud.refresh();
    });
  }

  function drawMode() {
    const head = host.actions && host.actions();
    if (!head) return;
    let box = head.querySelector('.sv-mode');
    if (!box) {
      box = node('label', 'sv-mode');
      const caption = node('span', 'sv-mode-label');
      const select = node('select', 'sv-mode-select');
      for (const m of ['off', 'prepare', 'autoplay']) select.appendChild(new Option(m, m));
      select.addEventListener('change', () => setMode(select.value));
      box.append(caption, select);
      head.insertBefore(box, head.firstChild);
    }
    box.hidden = !host.session();
    box.querySelector('.sv-mode-label').textContent = t('mode');
    const select = box.querySelector('select');
    for (const o of select.options) {
      o.textContent = t('mode.' + o.value);
      o.disabled = o.value !== 'off' && !st.available;
    }
    select.value = st.mode;
  }

  async function setMode(mode) {
    const key = host.session();
    try {
      const data = await post({ session_key: key, action: 'mode', mode: mode });
      if (key === host.session()) adopt(key, data);
    } catch (e) {
      host.notice(e.message, true);
      drawMode();
    }
  }

  function drawCards() {
    const messages = host.messages();
    for (const old of messages.querySelectorAll('.sv-card')) {
      const id = Number(old.dataset.id);
      if (!st.cards.has(id) || !old.isConnected) old.remove();
    }
    for (const [id, c] of st.cards) {
      const msg = messages.querySelector('.msg.msg-assistant[data-id="' + id + '"]');
      if (!msg) continue;
      let card = msg.querySelector(':scope > .sv-card');
      const sig = JSON.stringify([c.status, c.error, c.spoken_text, c.choices, c.chosen, c.can_reply, st.blocked.has(id)]);
      if (card && card.dataset.sig === sig) continue;
      const fresh = buildCard(id, c);
      fresh.dataset.sig = sig;
      if (card) {
        // A card that is playing keeps its audio and state; only its parts are redrawn.
        card.replaceWith(fresh);
      } else {
        const meta = msg.querySelector(':scope > .msg-meta');
        msg.insertBefore(fresh, meta || null);
      }
      if (st.playing && st.playing.id === id) bindPlayer(fresh, st.playing.audio);
    }
  }

  function buildCard(id, c) {
    const card = node('div', 'sv-card sv-' + c.status);
    card.dataset.id = String(id);
    if (c.status === 'pending') {
      card.append(node('span', 'sv-spinner'), node('span', 'sv-note', t('preparing')));
      return card;
    }
    if (c.status === 'failed') {
      card.appendChild(node('span', 'sv-note', t('failed')));
      const more = node('details', 'sv-details');
      more.append(node('summary', '', t('details')), node('div', 'sv-error', str(c.error)));
      const retry = button('sv-retry', t('retry'));
      retry.addEventListener('click', () => retryCard(id, retry));
      card.append(more, retry);
      return card;
    }
    const row = node('div', 'sv-row');
    const play = button('sv-play');
    play.setAttribute('aria-label', t('play'));
    play.title = t('play');
    play.style.setProperty('--sv-progress', '0');
    const time = node('span', 'sv-time', '0:00');
    play.addEventListener('click', () => toggle(id, card));
    row.append(play, time);
    if (st.blocked.has(id)) row.appendChild(node('span', 'sv-tap', t('tap')));
    card.appendChild(row);
    if (str(c.spoken_text)) {
      const said = node('details', 'sv-spoken');
      said.append(node('summary', '', t('spoken')), node('div', 'sv-spoken-text', c.spoken_text));
      said.querySelector('.sv-spoken-text').dir = 'auto';
      card.appendChild(said);
    }
    const choices = list(c.choices);
    if (choices.length) {
      const box = node('div', 'sv-choices');
      choices.forEach((text, i) => {
        const b = button('sv-choice', str(text));
        b.dir = 'auto';
        b.dataset.index = String(i);
        b.disabled = !c.can_reply;
        if (c.chosen === i) {
          b.classList.add('sent');
          b.title = t('sent');
        }
        b.addEventListener('click', () => choose(id, i, box));
        box.appendChild(b);
      });
      card.appendChild(box);
    }
    return card;
  }

  async function retryCard(id, btn) {
    btn.disabled = true;
    const key = host.session();
    try {
      const data = await post({ session_key: key, action: 'retry', message_id: id });
      st.eligible.add(id);
      if (key === host.session()) adopt(key, data);
    } catch (e) {
      host.notice(e.message, true);
      btn.disabled = false;
    }
  }

  async function choose(id, index, box) {
    for (const b of box.querySelectorAll('button')) b.disabled = true;
    const key = host.session();
    try {
      const data = await post({ session_key: key, action: 'choice', message_id: id, choice: index });
      if (host.sent) host.sent();
      if (key === host.session()) adopt(key, data);
    } catch (e) {
      host.notice(e.message, true);
      refresh();
    }
  }

  // ---- playback ----

  function audioURL(id) {
    const c = st.cards.get(id);
    return c && str(c.audio_url);
  }

  function bindPlayer(card, audio) {
    const play = card.querySelector('.sv-play');
    const time = card.querySelector('.sv-time');
    if (!play || !time) return;
    const paint = () => {
      const d = audio.duration;
      play.style.setProperty('--sv-progress', Number.isFinite(d) && d > 0 ? String(audio.currentTime / d) : '0');
      time.textContent = clock(audio.currentTime) + (Number.isFinite(d) ? ' / ' + clock(d) : '');
      play.classList.toggle('playing', !audio.paused && !audio.ended);
      play.title = audio.paused ? t('play') : t('pause');
    };
    audio.ontimeupdate = paint;
    audio.onplay = paint;
    audio.onpause = paint;
    audio.onloadedmetadata = paint;
    paint();
  }

  function cardOf(id) {
    return host.messages().querySelector('.sv-card[data-id="' + id + '"]');
  }

  // Starts playback; false when the browser refused to start it without a gesture.
  async function start(id) {
    const url = audioURL(id);
    if (!url) return false;
    stop();
    if (window.KeltoReadAloud) window.KeltoReadAloud.stop();
    const audio = new Audio(url);
    st.playing = { id: id, audio: audio };
    audio.onended = () => {
      if (st.playing && st.playing.audio === audio) {
        st.playing = null;
        const card = cardOf(id);
        if (card) bindPlayer(card, audio);
        autoplay();
      }
    };
    const card = cardOf(id);
    if (card) bindPlayer(card, audio);
    try {
      await audio.play();
      st.blocked.delete(id);
      return true;
    } catch (e) {
      if (st.playing && st.playing.audio === audio) st.playing = null;
      st.blocked.add(id);
      render();
      return false;
    }
  }

  function toggle(id, card) {
    if (st.playing && st.playing.id === id) {
      const a = st.playing.audio;
      if (a.paused) a.play().catch(() => {});
      else a.pause();
      return;
    }
    st.eligible.delete(id);
    start(id);
  }

  function stop() {
    if (!st.playing) return;
    const { audio, id } = st.playing;
    st.playing = null;
    audio.pause();
    const card = cardOf(id);
    if (card) bindPlayer(card, audio);
  }

  function playing() {
    return !!(st.playing && !st.playing.audio.paused && !st.playing.audio.ended);
  }

  // The oldest eligible ready card is claimed and played once, when nothing else sounds.
  let claiming = false;
  async function autoplay() {
    if (claiming || st.mode !== 'autoplay' || document.hidden) return;
    if (playing() || (window.KeltoReadAloud && window.KeltoReadAloud.playing())) return;
    if (host.busy && host.busy()) return;
    if (host.canPlay && !host.canPlay()) return;
    const ready = [...st.eligible]
      .filter((id) => {
        const c = st.cards.get(id);
        return c && c.status === 'ready' && !c.played;
      })
      .sort((a, b) => a - b);
    const id = ready[0];
    if (!id) return;
    claiming = true;
    const key = host.session();
    try {
      st.eligible.delete(id);
      const answer = await post({ session_key: key, action: 'autoplay', message_id: id });
      const c = st.cards.get(id);
      if (c) c.played = true;
      if (answer && answer.play === true && key === host.session()) await start(id);
    } catch (e) {
      // A refused claim plays nothing; the card stays for a tap.
    } finally {
      claiming = false;
    }
  }

  // ---- the voice picker in the settings ----

  const samples = new Map(); // request body → object URL, the newest last

  async function sampleURL(body) {
    const key = JSON.stringify(body);
    if (samples.has(key)) {
      const url = samples.get(key);
      samples.delete(key);
      samples.set(key, url);
      return url;
    }
    const res = await fetch('/ui/api/short-voice/test', {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: key,
    });
    if (!res.ok) {
      const data = await res.json().catch(() => null);
      throw new Error((data && data.error) || 'HTTP ' + res.status);
    }
    const url = URL.createObjectURL(await res.blob());
    samples.set(key, url);
    while (samples.size > SAMPLE_CACHE) {
      const [oldest, old] = samples.entries().next().value;
      samples.delete(oldest);
      URL.revokeObjectURL(old);
    }
    return url;
  }

  function mountPicker(detail) {
    const field = detail.field;
    const idField = field('short_voice.voice_id');
    const speedField = field('short_voice.speed');
    const styleField = field('short_voice.style');
    if (!idField || idField.row.querySelector('.sv-picker')) return;
    const box = node('div', 'sv-picker');
    const search = node('input', 'sv-search');
    search.type = 'search';
    const results = node('div', 'sv-voices');
    const more = button('sv-more');
    const sample = node('textarea', 'sv-sample');
    sample.rows = 2;
    sample.maxLength = SAMPLE_MAX;
    const test = button('sv-test');
    const status = node('span', 'sv-test-status');
    status.setAttribute('role', 'status');
    box.append(search, results, more, sample, test, status);
    idField.row.appendChild(box);
    let next = '';
    let seq = 0;
    let player = null;
    const settings = (voice) => ({
      voice_id: voice || idField.input.value.trim() || DEFAULT_VOICE,
      speed: Number(speedField ? speedField.input.value : 1) || 1,
      style: (styleField && styleField.input.value) || 'natural',
      language: host.lang() === 'he' ? 'he' : 'en',
    });
    const labels = () => {
      search.placeholder = t('search');
      more.textContent = t('more');
      sample.placeholder = t('sampleText');
      test.textContent = t('test');
    };
    const playSample = async (body) => {
      try {
        status.textContent = t('testing');
        const url = await sampleURL(body);
        if (player) player.pause();
        player = new Audio(url);
        status.textContent = '';
        await player.play();
      } catch (e) {
        status.textContent = '⚠ ' + e.message;
      }
    };
    const preview = (voice) => {
      const text = (sample.value.trim() || t('sampleText')).slice(0, PREVIEW_CHARS);
      return playSample(Object.assign(settings(voice), { text: text }));
    };
    const row = (v) => {
      const item = node('div', 'sv-voice');
      item.dataset.voice = str(v.voice_id);
      const name = node('span', 'sv-voice-name', str(v.name) || str(v.voice_id));
      const listen = button('sv-voice-play', '▶');
      listen.title = t('preview');
      const use = button('sv-voice-use', idField.input.value.trim() === v.voice_id ? t('chosen') : t('use'));
      let hover = 0;
      item.addEventListener('mouseenter', () => { hover = setTimeout(() => preview(v.voice_id), PREVIEW_HOVER_MS); });
      item.addEventListener('mouseleave', () => clearTimeout(hover));
      listen.addEventListener('click', () => preview(v.voice_id));
      use.addEventListener('click', () => {
        idField.input.value = v.voice_id;
        idField.input.dispatchEvent(new Event('input', { bubbles: true }));
        for (const b of results.querySelectorAll('.sv-voice-use')) b.textContent = t('use');
        use.textContent = t('chosen');
      });
      item.append(name, listen, use);
      return item;
    };
    const load = async (append) => {
      const my = ++seq;
      const q = new URLSearchParams();
      if (search.value.trim()) q.set('search', search.value.trim());
      if (append && next) q.set('next_page_token', next);
      let data;
      try {
        data = await host.api('short-voice/voices?' + q.toString());
      } catch (e) {
        if (my === seq) results.textContent = '⚠ ' + e.message;
        return;
      }
      if (my !== seq) return;
      if (!append) results.textContent = '';
      for (const v of list(data && data.voices)) if (v && v.voice_id) results.appendChild(row(v));
      if (!results.childElementCount) results.textContent = t('none');
      next = str(data && data.next_page_token);
      more.hidden = !(data && data.has_more && next);
    };
    let typing = 0;
    search.addEventListener('input', () => {
      clearTimeout(typing);
      typing = setTimeout(() => load(false), 300);
    });
    more.addEventListener('click', () => load(true));
    test.addEventListener('click', () => {
      const body = settings('');
      if (sample.value.trim()) body.text = sample.value.trim().slice(0, SAMPLE_MAX);
      playSample(body);
    });
    labels();
    more.hidden = true;
    load(false);
  }

  // The settings view may be drawn before the page signs in: its fields wait for the host.
  let pendingPicker = null;
  document.addEventListener('kelto:settings-fields', (ev) => {
    if (!ev.detail || typeof ev.detail.field !== 'function') return;
    if (host) mountPicker(ev.detail);
    else pendingPicker = ev.detail;
  });

  // host: api(path, opts), lang(), session(), messages(), actions() (the conversation's actions,
  // where the mode selector goes), busy(), canPlay(),
  // notice(text, isError), sent() (a reply choice went into the queue)
  function init(h) {
    host = h;
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden) refresh();
    });
    if (window.KeltoReadAloud) window.KeltoReadAloud.init(h);
    if (pendingPicker) mountPicker(pendingPicker);
    pendingPicker = null;
    refresh();
  }

  function sessionChanged() {
    if (!host) return;
    reset(host.session());
    render();
    refresh();
  }

  // The page saw a turn end: its voice message, when it gets one, may play by itself.
  function turnFinished(key, messageID) {
    if (!host || key !== host.session()) return;
    if (messageID) st.eligible.add(Number(messageID));
    refresh();
  }

  window.KeltoShortVoice = {
    init, refresh, render, sessionChanged, turnFinished, stop, playing,
    mode: () => st.mode,
  };
})();
