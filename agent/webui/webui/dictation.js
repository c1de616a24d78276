// Dictation in the composer: the agent picks the mode per session. Real time streams 16 kHz audio
// to the speech service it hands out and writes partial and final transcripts at the caret;
// batch records compressed audio and uploads it once. The microphone is released on every end.
(function () {
  'use strict';

  const RATE = 16000;
  const CHUNK_MS = 120;
  const SLICE_MS = 250;
  const LIMIT_MS = 120000;
  const COMMIT_WAIT_MS = 3000;

  const TEXTS = {
    en: {
      start: 'Dictate', stop: 'Stop dictation', busy: 'Transcribing…',
      live: 'End Gemini Live before starting dictation.',
      locked: 'Dictation is not enabled for this agent. Turn it on in the voice settings.',
      insecure: 'The microphone needs a secure page (HTTPS or localhost) or is unavailable.',
      denied: 'Microphone access was denied.', socket: 'speech websocket failed',
    },
    he: {
      start: 'הכתבה', stop: 'עצירת הכתבה', busy: 'מתמלל…',
      live: 'סיימו את Gemini Live לפני הכתבה.',
      locked: 'ההכתבה אינה מופעלת בסוכן זה. הפעילו אותה בהגדרות הקול.',
      insecure: 'המיקרופון דורש דף מאובטח (HTTPS או localhost) או שאינו זמין.',
      denied: 'הגישה למיקרופון נדחתה.', socket: 'speech websocket failed',
    },
  };

  // Mono float samples at `from` Hz to `to` Hz by linear interpolation.
  function resample(samples, from, to) {
    if (from === to || !samples.length) return samples;
    const n = Math.floor((samples.length * to) / from);
    const out = new Float32Array(n);
    const step = from / to;
    for (let i = 0; i < n; i++) {
      const x = i * step;
      const i0 = Math.floor(x);
      const i1 = Math.min(i0 + 1, samples.length - 1);
      out[i] = samples[i0] + (samples[i1] - samples[i0]) * (x - i0);
    }
    return out;
  }

  // Clipped to -1..1, as 16-bit little-endian, in base64.
  function pcm16Base64(samples) {
    const bytes = new Uint8Array(samples.length * 2);
    const view = new DataView(bytes.buffer);
    for (let i = 0; i < samples.length; i++) {
      const s = Math.max(-1, Math.min(1, samples[i]));
      view.setInt16(i * 2, s < 0 ? s * 0x8000 : s * 0x7fff, true);
    }
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(bin);
  }

  function mount(host) {
    const lang = () => (host.lang() === 'he' ? 'he' : 'en');
    const t = (key) => TEXTS[lang()][key] || TEXTS.en[key];
    const input = host.composer;
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'dictation-btn ki ki-mic';
    host.form.insertBefore(btn, host.form.lastElementChild);
    let run = null;

    function render() {
      // The agent's own word decides on each press; this only shows whether it is set up.
      btn.classList.toggle('locked', !run && !!host.enabled && !host.enabled());
      btn.classList.toggle('recording', !!run && !run.uploading);
      btn.classList.toggle('busy', !!run && !!run.uploading);
      btn.title = run ? (run.uploading ? t('busy') : t('stop')) : t('start');
      btn.setAttribute('aria-label', btn.title);
      btn.disabled = !!run && !!run.uploading;
    }

    // Writes text in place of the live range (or at the caret); final text ends the range.
    function write(r, text, final) {
      const v = input.value;
      if (r.start < 0 || r.start > v.length) r.start = r.end = input.selectionStart ?? v.length;
      const before = v.slice(0, r.start);
      const after = v.slice(Math.min(r.end, v.length));
      const pad = before && !/\s$/.test(before) && text ? ' ' : '';
      input.value = before + pad + text + after;
      const end = before.length + pad.length + text.length;
      r.start = final ? end : before.length;
      r.end = end;
      if (final) r.partial = '';
      else r.partial = text;
      input.setSelectionRange(end, end);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }

    function release(r) {
      clearTimeout(r.limit);
      clearInterval(r.ticker);
      if (r.processor) { r.processor.onaudioprocess = null; r.processor.disconnect(); }
      if (r.source) r.source.disconnect();
      if (r.audio) r.audio.close().catch(() => {});
      if (r.stream) for (const track of r.stream.getTracks()) track.stop();
      if (r.socket && r.socket.readyState <= 1) r.socket.close();
      if (run === r) run = null;
      render();
    }

    function fail(r, text) {
      if (text) host.notice(text, true);
      release(r);
    }

    async function start() {
      if (host.stopVoice) host.stopVoice();
      if (host.liveVoice && host.liveVoice()) return host.notice(t('live'), true);
      if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) return host.notice(t('insecure'), true);
      let session;
      try {
        const res = await fetch('/ui/api/dictation/session', {
          method: 'POST', credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ language: host.lang() }),
        });
        session = res.ok ? await res.json().catch(() => null) : null;
      } catch (e) {
        session = null;
      }
      // Refused or off: the agent has no dictation to offer now.
      if (!session || typeof session !== 'object' || !session.mode || session.mode === 'off') {
        return host.notice(t('locked'), true);
      }
      const r = { start: -1, end: -1, partial: '', frames: [], rate: RATE };
      run = r;
      render();
      try {
        r.stream = await navigator.mediaDevices.getUserMedia({
          audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1 },
        });
      } catch (e) {
        return fail(r, t('denied'));
      }
      if (run !== r) return release(r);
      r.limit = setTimeout(() => stop(), LIMIT_MS);
      if (session.mode === 'batch') return startBatch(r);
      return startRealtime(r, String(session.url || ''));
    }

    function startBatch(r) {
      const types = ['audio/webm;codecs=opus', 'audio/mp4'];
      const type = types.find((x) => window.MediaRecorder && MediaRecorder.isTypeSupported(x)) || '';
      r.batch = true;
      r.chunks = [];
      r.recorder = type ? new MediaRecorder(r.stream, { mimeType: type }) : new MediaRecorder(r.stream);
      r.recorder.ondataavailable = (ev) => { if (ev.data && ev.data.size) r.chunks.push(ev.data); };
      r.recorder.onstop = () => upload(r);
      r.recorder.start(SLICE_MS);
    }

    async function upload(r) {
      r.uploading = true;
      render();
      const type = (r.recorder && r.recorder.mimeType) || '';
      const name = 'dictation.' + (type.startsWith('audio/mp4') ? 'm4a' : 'webm');
      const form = new FormData();
      form.append('file', new Blob(r.chunks, { type: type || 'audio/webm' }), name);
      form.append('language', host.lang());
      for (const track of r.stream.getTracks()) track.stop();
      try {
        const res = await fetch('/ui/api/dictation', { method: 'POST', credentials: 'same-origin', body: form });
        const data = await res.json().catch(() => null);
        if (!res.ok || (data && data.error)) throw new Error((data && data.error) || 'HTTP ' + res.status);
        if (data && typeof data.text === 'string' && data.text) write(r, data.text, true);
      } catch (e) {
        host.notice(e.message, true);
      } finally {
        release(r);
      }
    }

    function startRealtime(r, url) {
      try {
        r.socket = new WebSocket(url);
      } catch (e) {
        return fail(r, t('socket'));
      }
      r.socket.onerror = () => fail(r, t('socket'));
      r.socket.onclose = () => { if (run === r) release(r); if (r.committed) r.committed(); };
      r.socket.onmessage = (ev) => onMessage(r, ev.data);
      try {
        r.audio = new AudioContext({ sampleRate: RATE });
      } catch (e) {
        r.audio = new AudioContext();
      }
      r.rate = r.audio.sampleRate;
      r.source = r.audio.createMediaStreamSource(r.stream);
      r.processor = r.audio.createScriptProcessor(4096, 1, 1);
      r.processor.onaudioprocess = (ev) => r.frames.push(new Float32Array(ev.inputBuffer.getChannelData(0)));
      r.source.connect(r.processor);
      r.processor.connect(r.audio.destination);
      r.ticker = setInterval(() => flush(r, false), CHUNK_MS);
    }

    function flush(r, commit) {
      if (!r.socket || r.socket.readyState !== 1) return;
      const total = r.frames.reduce((n, f) => n + f.length, 0);
      if (!total && !commit) return;
      const all = new Float32Array(total);
      let at = 0;
      for (const f of r.frames) { all.set(f, at); at += f.length; }
      r.frames = [];
      if (total) {
        r.socket.send(JSON.stringify({ message_type: 'input_audio_chunk', audio_base_64: pcm16Base64(resample(all, r.rate, RATE)), commit: false, sample_rate: RATE }));
      }
      if (commit) r.socket.send(JSON.stringify({ message_type: 'input_audio_chunk', audio_base_64: '', commit: true, sample_rate: RATE }));
    }

    function onMessage(r, data) {
      let msg;
      try {
        msg = JSON.parse(data);
      } catch (e) {
        return; // not ours to read
      }
      if (!msg || typeof msg !== 'object') return;
      const type = String(msg.message_type || msg.type || '');
      if (type.includes('error') || msg.error) {
        return fail(r, String(msg.error || msg.message || type));
      }
      if (type === 'partial_transcript') write(r, String(msg.text || ''), false);
      else if (type === 'committed_transcript' || type === 'committed_transcript_with_timestamps') {
        write(r, String(msg.text || ''), true);
        if (r.committed) r.committed();
      }
    }

    async function stop() {
      const r = run;
      if (!r || r.stopping) return;
      r.stopping = true;
      clearTimeout(r.limit);
      if (r.batch) {
        if (r.recorder.state !== 'inactive') r.recorder.stop();
        else upload(r);
        return;
      }
      clearInterval(r.ticker);
      if (r.socket && r.socket.readyState === 1) {
        const committed = new Promise((resolve) => { r.committed = resolve; });
        flush(r, true);
        await Promise.race([committed, new Promise((resolve) => setTimeout(resolve, COMMIT_WAIT_MS))]);
      }
      // Whatever partial text stands is kept as written.
      release(r);
    }

    btn.addEventListener('click', () => (run ? stop() : start()));
    document.addEventListener('kelto:me', render);
    render();
    return { render, stop, active: () => !!run };
  }

  window.KeltoDictation = { mount, resample, pcm16Base64 };
})();
