// PCM helpers of live voice: the microphone resampled to 16 kHz, 16-bit little-endian samples and
// base64 both ways, and the provider's audio type. A plain script (KeltoLiveAudio) or a module.
(function (root) {
  'use strict';

  const TARGET_RATE = 16000;
  const PLAYBACK_RATE = 24000;

  // Linear interpolation from the device rate to 16 kHz. The fractional position and the samples
  // it still needs carry over between calls, so blocks of any size join without a seam.
  function createResampler(inputRate) {
    if (!(typeof inputRate === 'number' && inputRate >= 16000 && inputRate <= 192000)) {
      throw new RangeError('unsupported microphone sample rate: ' + inputRate);
    }
    const step = inputRate / TARGET_RATE;
    let pos = 0;
    let carry = new Float32Array(0);
    return {
      push(samples) {
        const buf = new Float32Array(carry.length + samples.length);
        buf.set(carry, 0);
        buf.set(samples, carry.length);
        const n = pos + 1 < buf.length ? Math.floor((buf.length - 1 - pos) / step) + 1 : 0;
        const out = new Float32Array(Math.max(0, n));
        let written = 0;
        while (pos + 1 < buf.length && written < out.length) {
          const i = Math.floor(pos);
          const f = pos - i;
          out[written++] = buf[i] + (buf[i + 1] - buf[i]) * f;
          pos += step;
        }
        const keep = Math.min(Math.floor(pos), buf.length);
        carry = buf.slice(keep);
        pos -= keep;
        return written === out.length ? out : out.slice(0, written);
      },
      // Samples held for the next call (the caller's one-second limit counts them).
      pending() {
        return carry.length;
      },
    };
  }

  // Clamped to [-1, 1]; negative samples times 32768, positive times 32767.
  function floatTo16LE(samples) {
    const bytes = new Uint8Array(samples.length * 2);
    const view = new DataView(bytes.buffer);
    for (let i = 0; i < samples.length; i++) {
      let v = samples[i];
      if (Number.isNaN(v)) v = 0;
      v = v < -1 ? -1 : v > 1 ? 1 : v;
      const s = v < 0 ? Math.round(v * 32768) : Math.round(v * 32767);
      view.setInt16(i * 2, Math.max(-32768, Math.min(32767, s)), true);
    }
    return bytes;
  }

  function pcm16ToFloat(bytes) {
    const n = Math.floor(bytes.length / 2);
    const view = new DataView(bytes.buffer, bytes.byteOffset, n * 2);
    const out = new Float32Array(n);
    for (let i = 0; i < n; i++) out[i] = view.getInt16(i * 2, true) / 32768;
    return out;
  }

  function toBase64(bytes) {
    if (typeof Buffer !== 'undefined' && typeof btoa === 'undefined') return Buffer.from(bytes).toString('base64');
    let s = '';
    const CHUNK = 0x8000;
    for (let i = 0; i < bytes.length; i += CHUNK) s += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
    return btoa(s);
  }

  function fromBase64(text) {
    if (typeof Buffer !== 'undefined' && typeof atob === 'undefined') return new Uint8Array(Buffer.from(text, 'base64'));
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  // The playback rate of a provider audio type: "audio/pcm" or "audio/pcm;rate=24000"; null for
  // anything else.
  function playbackRate(mimeType) {
    const m = /^audio\/pcm(?:;\s*rate=(\d+))?$/i.exec(String(mimeType || '').trim());
    if (!m) return null;
    const rate = m[1] ? Number(m[1]) : PLAYBACK_RATE;
    return rate === PLAYBACK_RATE ? rate : null;
  }

  const api = { TARGET_RATE, PLAYBACK_RATE, createResampler, floatTo16LE, pcm16ToFloat, toBase64, fromBase64, playbackRate };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.KeltoLiveAudio = api;
})(typeof window !== 'undefined' ? window : typeof globalThis !== 'undefined' ? globalThis : this);
