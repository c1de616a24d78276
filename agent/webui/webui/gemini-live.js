// Live voice in a conversation: the microphone to the agent's live socket at 16 kHz, the spoken
// answer played back at 24 kHz, transcripts, tool chips and approval cards, and the settings tab.
// It talks to the page through window.KeltoLiveHost. Every provider text is set as text.
(function () {
  'use strict';

  const A = window.KeltoLiveAudio;
  const MAX_MS = 15 * 60 * 1000;
  const READY_MS = 35000;
  const SEND_EVERY_MS = 120;
  const ECHO_TAIL_S = 0.45;
  const LEAD_S = 0.025;
  const MAX_QUEUED_S = 45;
  const MAX_BLOCKS = 500;
  const MAX_SEND_BUFFER = 256 * 1024;
  const MAX_BUBBLE = 48000;

  const TEXTS = {
    en: {
      title: 'Gemini Live',
      start: 'Live',
      stop: 'End Live',
      mute: 'Mute',
      unmute: 'Unmute',
      bargeIn: 'Interrupt',
      connecting: 'Connecting…',
      listening: 'Listening',
      thinking: 'Thinking',
      working: 'Working',
      approve: 'Approve',
      reject: 'Reject',
      enabled: 'Enable Gemini Live',
      provider: 'Provider',
      endpoint: 'Endpoint',
      apiKey: 'Google Gemini API key',
      removeKey: 'Remove key',
      model: 'Model',
      voice: 'Voice',
      thinkingLevel: 'Thinking level',
      language: 'Spoken language',
      autoDetect: 'Auto-detect',
      googleSearch: 'Google Search grounding',
      save: 'Save',
      test: 'Test connection',
      notConfigured: 'Enable and configure Gemini Live in Settings first.',
      busy: 'This conversation is busy. Wait for the running turn to finish.',
      noMic: 'Microphone requires HTTPS or localhost and a browser with audio capture support.',
      blocked: 'Audio playback is blocked. Allow audio and try again.',
      timeout: 'Live connection timed out. Run Test connection in Settings.',
      stalled: 'Microphone buffering stalled. Live ended.',
      overrun: 'Audio capture overran its buffer.',
      badAudio: 'Unsupported provider audio format.',
      playback: 'Audio playback failed. Live ended.',
      slow: 'Connection too slow. Live ended without replaying audio or tools.',
      limit: '15-minute session limit reached. Start a new Live session to continue; tools are not replayed.',
      failed: 'Live connection failed. Run Test connection in Settings.',
      disconnected: 'Live disconnected. No automatic reconnect or tool replay.',
      pageClosed: 'Live ended because this page closed.',
      changed: 'Live ended because the conversation changed.',
      saved: 'Live settings saved. Applied to the next Live session.',
      disabled: 'Live disabled. Active voice sessions have been stopped.',
      testing: 'Testing saved settings and conversation tools…',
      plimboReady: 'Uses the main Plimbo key from Engine settings automatically. Enable Live here after Gemini Live access is allowed for that key.',
      plimboMissing: 'Add your main Plimbo key in Engine settings, then enable Gemini Live here. Access to Gemini Live must be allowed for that key.',
      keySaved: 'Google key saved. Leave blank to keep it.',
      keyPaste: 'Paste a Google Gemini API key',
      thinkingOn: 'Background reasoning continues until the provider reports IDLE.',
      thinkingOff: 'Thinking level is not supported by this model and is not sent.',
      thinkingDefault: 'Thinking: as in Settings',
    },
    he: {
      title: 'Gemini Live',
      start: 'שיחה חיה',
      stop: 'סיום',
      mute: 'השתקה',
      unmute: 'ביטול השתקה',
      bargeIn: 'הפסקה',
      connecting: 'מתחבר…',
      listening: 'מקשיב',
      thinking: 'חושב',
      working: 'עובד',
      approve: 'אישור',
      reject: 'דחייה',
    },
  };

  const host = () => window.KeltoLiveHost || {};
  const lang = () => (host().lang && host().lang() === 'he' ? 'he' : 'en');
  const t = (key) => TEXTS[lang()][key] || TEXTS.en[key] || key;

  function node(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }

  async function getJSON(path, body) {
    const opts = body === undefined ? { credentials: 'same-origin' }
      : { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
    const r = await fetch(path, opts);
    let data = {};
    try { data = await r.json(); } catch (e) { /* an empty or broken body reads as none */ }
    return { status: r.status, data };
  }

  // ---- The session ----

  let s = null;  // the running session, or null
  let settingsView = null;
  let controls = null;

  function active() { return !!s; }

  function model() { return settingsView ? settingsView.model : ''; }

  async function loadSettings() {
    const r = await getJSON('/ui/api/gemini-live/settings');
    if (r.status === 200) settingsView = r.data;
    renderControls();
    if (prefs.key !== (host().session ? host().session() : '')) loadPrefs();
    if (panel.isConnected || panelMounted) renderPanel();
    return settingsView;
  }

  function say(text, isError) {
    if (host().toast) host().toast(text, isError);
  }

  function indicate(state) {
    if (s) s.state = state;
    if (host().indicator) host().indicator(state ? t(state) : '');
    renderControls();
  }

  async function start() {
    if (s) return;
    const view = await loadSettings().catch(() => null);
    if (!view || !view.enabled || !view.key_set) return say(t('notConfigured'), true);
    if (host().busy && host().busy()) return say(t('busy'), true);
    if (!window.isSecureContext || !navigator.mediaDevices || !navigator.mediaDevices.getUserMedia || !A) {
      return say(t('noMic'), true);
    }
    const key = host().session ? host().session() : '';
    s = { key, state: 'connecting', started: Date.now(), blocks: [], buffered: 0, muted: false, ready: false,
          bubbles: {}, lastRole: '', cards: new Map(), playhead: 0, sources: new Set(), echoSent: false, ended: false };
    indicate('connecting');
    if (host().stopDictation) host().stopDictation();
    if (host().lockModel) host().lockModel(view.model);
    if (host().lockThinking) host().lockThinking(true);
    if (host().liveMode) host().liveMode(true);
    try {
      s.stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      });
      if (!s) return;
      s.audio = new (window.AudioContext || window.webkitAudioContext)();
      await s.audio.resume().catch(() => {});
      if (s.audio.state !== 'running') return end(t('blocked'));
      s.resampler = A.createResampler(s.audio.sampleRate);
      const source = s.audio.createMediaStreamSource(s.stream);
      const sink = s.audio.createGain();
      sink.gain.value = 0;
      sink.connect(s.audio.destination);
      if (s.audio.audioWorklet && window.AudioWorkletNode) {
        await s.audio.audioWorklet.addModule('gemini-live-worklet.js');
        if (!s) return;
        s.capture = new AudioWorkletNode(s.audio, 'kelto-live-capture');
        s.capture.port.onmessage = (ev) => captured(ev.data);
      } else {
        s.capture = s.audio.createScriptProcessor(4096, 1, 1);
        s.capture.onaudioprocess = (ev) => captured(ev.inputBuffer.getChannelData(0).slice(0));
      }
      source.connect(s.capture);
      s.capture.connect(sink);
    } catch (e) {
      return end((e && e.name === 'RangeError' && e.message) || t('noMic'));
    }
    connect();
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const ws = new WebSocket(scheme + '://' + location.host + '/ui/api/gemini-live/ws?session_key=' + encodeURIComponent(s.key));
    s.ws = ws;
    s.readyTimer = setTimeout(() => end(t('timeout')), READY_MS);
    ws.onmessage = (ev) => {
      let e;
      try { e = JSON.parse(ev.data); } catch (err) { return; }
      if (e && typeof e === 'object') onEvent(e);
    };
    ws.onerror = () => end(t('failed'));
    ws.onclose = () => end(t('disconnected'));
  }

  function captured(block) {
    if (!s || !s.ready) return;
    s.blocks.push(block);
    s.buffered += block.length;
    if (s.blocks.length > MAX_BLOCKS) end(t('overrun'));
  }

  // Every 120 ms: what the microphone gave, at 16 kHz, unless muted or the model is speaking.
  function flush() {
    if (!s || !s.ready) return;
    const blocks = s.blocks;
    s.blocks = [];
    s.buffered = 0;
    const now = s.audio.currentTime;
    if (s.muted || now < s.playhead + ECHO_TAIL_S) {
      if (!s.echoSent && !s.muted) {
        s.echoSent = true;
        send({ type: 'audio_end' });
      }
      return;
    }
    s.echoSent = false;
    let n = 0;
    for (const b of blocks) n += b.length;
    if (!n) return;
    const all = new Float32Array(n);
    let at = 0;
    for (const b of blocks) {
      all.set(b, at);
      at += b.length;
    }
    const out = s.resampler.push(all);
    if (s.resampler.pending() + s.buffered > s.audio.sampleRate) return end(t('stalled'));
    if (out.length) send({ type: 'audio', data: A.toBase64(A.floatTo16LE(out)) });
  }

  function send(frame) {
    if (!s || !s.ws || s.ws.readyState !== WebSocket.OPEN) return false;
    if (s.ws.bufferedAmount > MAX_SEND_BUFFER) {
      end(t('slow'));
      return false;
    }
    s.ws.send(JSON.stringify(frame));
    return true;
  }

  function play(e) {
    const rate = A.playbackRate(e.mime_type);
    if (!rate) return end(t('badAudio'));
    let samples;
    try { samples = A.pcm16ToFloat(A.fromBase64(String(e.data || ''))); } catch (err) { return end(t('playback')); }
    if (!samples.length) return;
    const buf = s.audio.createBuffer(1, samples.length, rate);
    buf.copyToChannel(samples, 0);
    const src = s.audio.createBufferSource();
    src.buffer = buf;
    src.connect(s.audio.destination);
    const at = Math.max(s.playhead, s.audio.currentTime + LEAD_S);
    if (at + buf.duration - s.audio.currentTime > MAX_QUEUED_S) return end(t('playback'));
    s.playhead = at + buf.duration;
    s.sources.add(src);
    src.onended = () => s && s.sources.delete(src);
    src.start(at);
  }

  function stopPlayback() {
    if (!s) return;
    for (const src of s.sources) {
      try { src.stop(); } catch (e) { /* already ended */ }
    }
    s.sources.clear();
    if (s.audio) s.playhead = s.audio.currentTime;
  }

  function transcript(role, text) {
    if (!text) return;
    let b = s.bubbles[role];
    if (!b || s.lastRole !== role || b.textContent.length > MAX_BUBBLE) {
      b = host().bubble ? host().bubble(role) : null;
      if (!b) return;
      s.bubbles = { [role]: b };
    }
    s.lastRole = role;
    b.textContent += text;
  }

  function breakBubbles() {
    if (s) {
      s.bubbles = {};
      s.lastRole = '';
    }
  }

  function settleCards(name, status, detail) {
    for (const [id, card] of s.cards) {
      if (card.settle) card.settle(name, status, detail);
      s.cards.delete(id);
    }
  }

  function onEvent(e) {
    if (!s) return;
    switch (e.type) {
      case 'state':
        if (!s.ready && e.state === 'listening') {
          s.ready = true;
          clearTimeout(s.readyTimer);
          s.sendTimer = setInterval(flush, SEND_EVERY_MS);
          s.clockTimer = setInterval(clock, 1000);
        }
        indicate(String(e.state || ''));
        break;
      case 'transcript':
        transcript(e.role === 'user' ? 'user' : 'assistant', String(e.text || ''));
        break;
      case 'audio':
        play(e);
        break;
      case 'utterance_end':
        breakBubbles();
        break;
      case 'interrupted':
        stopPlayback();
        breakBubbles();
        settleCards('', 'canceled', '');
        break;
      case 'tool': {
        if (host().toolChip) host().toolChip({ id: String(e.id || ''), name: String(e.name || ''), status: String(e.status || ''), detail: String(e.detail || '') });
        const card = s.cards.get(e.id);
        if (card && e.status !== 'running') {
          if (card.settle) card.settle(String(e.name || ''), String(e.status || ''), String(e.detail || ''));
          s.cards.delete(e.id);
        }
        break;
      }
      case 'approval': {
        const old = s.cards.get(e.id);
        if (old && old.remove) old.remove();
        const id = String(e.id || '');
        const card = host().approval ? host().approval(
          { id, name: String(e.name || ''), arguments: String(e.arguments || ''), message: String(e.message || '') },
          (approve) => {
            send({ type: 'approval', id, approve: !!approve });
          }) : null;
        s.cards.set(id, card || {});
        break;
      }
      case 'user_request': {
        const card = e.user_request;
        if (card && typeof card === 'object' && (!card.session_key || card.session_key === s.key) && host().userRequest) {
          host().userRequest(card);
        }
        break;
      }
      case 'usage':
        if (controls && e.usage && typeof e.usage === 'object') controls.clock.title = String(e.usage.totalTokenCount || '');
        break;
      case 'error':
      case 'ended':
        end(String(e.message || t('disconnected')));
        break;
      default:
        break;
    }
  }

  function clock() {
    if (!s || !controls) return;
    const used = Date.now() - s.started;
    if (used >= MAX_MS) return end(t('limit'));
    const mmss = (ms) => {
      const sec = Math.max(0, Math.floor(ms / 1000));
      return Math.floor(sec / 60) + ':' + String(sec % 60).padStart(2, '0');
    };
    controls.clock.textContent = mmss(used) + ' / ' + mmss(MAX_MS - used);
  }

  function end(message) {
    if (!s || s.ended) return;
    const ending = s;
    ending.ended = true;
    if (ending.ws && ending.ws.readyState === WebSocket.OPEN) {
      try { ending.ws.send(JSON.stringify({ type: 'end' })); } catch (e) { /* closing anyway */ }
    }
    if (ending.ws) {
      ending.ws.onclose = null;
      ending.ws.onerror = null;
      try { ending.ws.close(); } catch (e) { /* already closed */ }
    }
    clearTimeout(ending.readyTimer);
    clearInterval(ending.sendTimer);
    clearInterval(ending.clockTimer);
    stopPlayback();
    if (ending.stream) for (const track of ending.stream.getTracks()) track.stop();
    if (ending.capture) {
      try { ending.capture.disconnect(); } catch (e) { /* never connected */ }
    }
    if (ending.audio) ending.audio.close().catch(() => {});
    settleCards('', 'canceled', '');
    s = null;
    indicate('');
    if (host().lockModel) host().lockModel('');
    if (host().lockThinking) host().lockThinking(false);
    if (host().liveMode) host().liveMode(false);
    if (message) say(message, true);
    if (host().refresh) host().refresh();
  }

  function sendText(text) {
    if (!s || !s.ready) return false;
    stopPlayback();
    return send({ type: 'text', text: String(text) });
  }

  function bargeIn() {
    if (!s) return;
    setMuted(false);
    stopPlayback();
    send({ type: 'interrupt' });
  }

  function setMuted(on) {
    if (!s) return;
    s.muted = on;
    if (s.stream) for (const track of s.stream.getAudioTracks()) track.enabled = !on;
    if (on) send({ type: 'audio_end' });
    renderControls();
  }

  function sessionChanged() {
    if (s && host().session && host().session() !== s.key) end(t('changed'));
    renderControls();
    loadPrefs();
  }

  // ---- The conversation's controls ----

  function renderControls() {
    const form = document.getElementById('composer-form');
    if (!form) return;
    if (!controls) {
      controls = { box: node('div', 'live-controls') };
      controls.toggle = node('button', 'live-toggle');
      controls.toggle.type = 'button';
      controls.toggle.addEventListener('click', () => (s ? end('') : start()));
      controls.mute = node('button', 'live-mute');
      controls.mute.type = 'button';
      controls.mute.addEventListener('click', () => setMuted(!(s && s.muted)));
      controls.barge = node('button', 'live-barge');
      controls.barge.type = 'button';
      controls.barge.addEventListener('click', bargeIn);
      controls.state = node('span', 'live-state');
      controls.state.setAttribute('role', 'status');
      controls.clock = node('span', 'live-clock');
      // This conversation's thinking level for its next session; empty keeps the settings' level.
      controls.thinking = node('select', 'live-thinking');
      for (const level of ['', 'low', 'medium', 'high']) {
        controls.thinking.appendChild(Object.assign(node('option', '', level || t('thinkingDefault')), { value: level }));
      }
      controls.thinking.addEventListener('change', () => {
        if (host().setPrefs) host().setPrefs({ live_thinking: controls.thinking.value }).catch((e) => say(e && e.message ? e.message : String(e), true));
      });
      controls.box.append(controls.toggle, controls.thinking, controls.mute, controls.barge, controls.state, controls.clock);
      form.insertBefore(controls.box, form.firstChild);
    }
    const offered = !!(settingsView && settingsView.enabled && settingsView.key_set);
    controls.box.hidden = !offered && !s;
    controls.toggle.textContent = s ? t('stop') : t('start');
    controls.toggle.classList.toggle('on', !!s);
    controls.mute.hidden = !s;
    controls.barge.hidden = !s;
    controls.mute.textContent = s && s.muted ? t('unmute') : t('mute');
    controls.barge.textContent = t('bargeIn');
    controls.state.textContent = s && s.state ? t(s.state) : '';
    if (!s) controls.clock.textContent = '';
    const thinks = model() === 'gemini-3.8-live-extended-thinking';
    controls.thinking.hidden = !offered;
    controls.thinking.disabled = !!s || !thinks || prefs.effortLocked;
    controls.thinking.value = prefs.liveThinking;
  }

  // The conversation's own choices, read when it is opened.
  const prefs = { key: '', liveThinking: '', effortLocked: false };
  async function loadPrefs() {
    const key = host().session ? host().session() : '';
    if (!host().prefs || !key) return;
    try {
      const p = await host().prefs();
      if ((host().session && host().session()) !== key) return;
      prefs.key = key;
      prefs.liveThinking = ['low', 'medium', 'high'].includes(p.live_thinking) ? p.live_thinking : '';
      prefs.effortLocked = !!(p.locks && p.locks.effort);
    } catch (e) { /* the choice stays as it was */ }
    renderControls();
  }

  // ---- The settings tab ----

  const panel = node('div', 'live-settings');
  let panelMounted = false;
  const form = {};

  function field(label, control) {
    const row = node('label', 'settings-row');
    row.append(node('span', 'settings-label', label), control);
    return row;
  }
  function select(options) {
    const sel = node('select');
    for (const [value, label] of options) {
      const o = node('option', '', label);
      o.value = value;
      sel.appendChild(o);
    }
    return sel;
  }

  function buildPanel() {
    panelMounted = true;
    panel.textContent = '';
    form.enabled = node('input');
    form.enabled.type = 'checkbox';
    form.provider = select([['plimbo', 'Plimbo'], ['google', 'Google']]);
    form.endpoint = node('input');
    form.endpoint.type = 'url';
    form.endpoint.spellcheck = false;
    form.key = node('input');
    form.key.type = 'password';
    form.key.autocomplete = 'off';
    form.removeKey = node('button', 'live-remove-key', t('removeKey'));
    form.removeKey.type = 'button';
    form.model = select([]);
    form.voice = select([['Puck', 'Puck'], ['Kore', 'Kore']]);
    form.thinking = select([['low', 'low'], ['medium', 'medium'], ['high', 'high']]);
    form.thinkingNote = node('p', 'settings-hint');
    form.language = select([['', t('autoDetect')]]);
    form.search = node('input');
    form.search.type = 'checkbox';
    form.note = node('p', 'settings-hint live-note');
    form.status = node('p', 'live-status');
    form.status.setAttribute('role', 'status');
    form.save = node('button', 'live-save', t('save'));
    form.save.type = 'button';
    form.test = node('button', 'live-test', t('test'));
    form.test.type = 'button';
    const buttons = node('div', 'settings-buttons');
    buttons.append(form.save, form.test);
    panel.append(
      node('h3', '', t('title')),
      field(t('enabled'), form.enabled),
      field(t('provider'), form.provider),
      form.note,
      field(t('endpoint'), form.endpoint),
      field(t('apiKey'), form.key),
      form.removeKey,
      field(t('model'), form.model),
      field(t('voice'), form.voice),
      field(t('thinkingLevel'), form.thinking),
      form.thinkingNote,
      field(t('language'), form.language),
      field(t('googleSearch'), form.search),
      buttons,
      form.status);
    form.provider.addEventListener('change', () => {
      form.endpoint.value = form.provider.value === 'plimbo' ? (settingsView && settingsView.provider === 'plimbo' ? settingsView.endpoint : '')
        : 'wss://generativelanguage.googleapis.com/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContent';
      form.key.value = '';
      providerRules();
    });
    form.model.addEventListener('change', providerRules);
    form.save.addEventListener('click', () => save(false));
    form.removeKey.addEventListener('click', () => save(true));
    form.test.addEventListener('click', testConnection);
  }

  function providerRules() {
    const plimbo = form.provider.value === 'plimbo';
    form.endpoint.disabled = plimbo;
    form.key.disabled = plimbo;
    form.removeKey.hidden = plimbo || !(settingsView && settingsView.provider === 'google' && settingsView.key_set);
    form.note.hidden = !plimbo;
    form.note.textContent = settingsView && settingsView.plimbo_key_set ? t('plimboReady') : t('plimboMissing');
    form.key.placeholder = !plimbo && settingsView && settingsView.provider === 'google' && settingsView.key_set ? t('keySaved') : t('keyPaste');
    const thinks = form.model.value === 'gemini-3.8-live-extended-thinking';
    form.thinking.disabled = !thinks;
    form.thinkingNote.textContent = thinks ? t('thinkingOn') : t('thinkingOff');
  }

  function renderPanel() {
    if (!panelMounted) buildPanel();
    const v = settingsView;
    if (!v) return;
    form.enabled.checked = !!v.enabled;
    form.provider.value = v.provider;
    form.endpoint.value = v.endpoint || '';
    form.key.value = '';
    form.model.textContent = '';
    for (const m of v.models || []) {
      const o = node('option', '', m);
      o.value = m;
      form.model.appendChild(o);
    }
    form.model.value = v.model;
    form.voice.value = v.voice;
    form.thinking.value = v.thinking;
    form.language.textContent = '';
    form.language.appendChild(Object.assign(node('option', '', t('autoDetect')), { value: '' }));
    for (const l of v.languages || []) form.language.appendChild(Object.assign(node('option', '', l.name), { value: l.code }));
    form.language.value = v.language || '';
    form.search.checked = !!v.google_search;
    providerRules();
  }

  async function save(clearKey) {
    const google = form.provider.value === 'google';
    const body = {
      enabled: form.enabled.checked,
      provider: form.provider.value,
      model: form.model.value.trim(),
      voice: form.voice.value,
      thinking: form.thinking.value,
      language: form.language.value,
      google_search: form.search.checked,
    };
    if (google) {
      body.endpoint = form.endpoint.value;
      body.clear_key = !!clearKey;
      if (form.key.value.trim()) body.api_key = form.key.value;
    }
    const r = await getJSON('/ui/api/gemini-live/settings', body).catch(() => ({ status: 0, data: {} }));
    form.key.value = '';
    if (r.status !== 200) {
      form.status.textContent = String(r.data.error || 'HTTP ' + r.status);
      return;
    }
    settingsView = r.data;
    await loadSettings().catch(() => {});
    form.status.textContent = r.data.enabled ? t('saved') : t('disabled');
  }

  async function testConnection() {
    form.status.textContent = t('testing');
    const key = host().session ? host().session() : '';
    const r = await getJSON('/ui/api/gemini-live/test', { session_key: key }).catch(() => ({ status: 0, data: {} }));
    form.status.textContent = String(r.data.message || r.data.error || 'HTTP ' + r.status);
  }

  function load() {
    if (!panelMounted) buildPanel();
    return loadSettings().catch(() => {});
  }

  function openOptions() {
    if (host().settings) host().settings('live');
  }

  function contextChanged() {
    renderControls();
  }

  window.addEventListener('pagehide', () => end(t('pageClosed')));

  window.KeltoLive = { active, sessionChanged, loadSettings, end, sendText, bargeIn, model, contextChanged, openOptions, load };
  if (window.KeltoSettings && window.KeltoSettings.addTab) {
    window.KeltoSettings.addTab({ name: 'live', labels: { en: TEXTS.en.title, he: TEXTS.he.title }, panel });
  }
})();
