// The live voice PCM helpers under Node: resampling to 16 kHz across blocks, the 16-bit
// conversion and its clamp, base64 both ways and the provider's audio types.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createRequire} from 'node:module';

// No browser here: the page script is loaded as the module it also is.
const A = createRequire(import.meta.url)('../../agent/webui/webui/gemini-live-audio.js');

test('resampling keeps its place between blocks', () => {
  const rates = [16000, 44100, 48000, 96000];
  for (const rate of rates) {
    // One second of a 440 Hz tone fed in uneven blocks equals the same second fed at once.
    const tone = Float32Array.from({length: rate}, (_, i) => Math.sin((2 * Math.PI * 440 * i) / rate));
    const whole = A.createResampler(rate).push(tone);
    const r = A.createResampler(rate);
    const parts = [];
    for (let at = 0, n = 1; at < tone.length; at += n, n = (n * 7 + 3) % 997 + 1) parts.push(...r.push(tone.subarray(at, at + n)));
    assert.equal(parts.length, whole.length, `rate ${rate}`);
    for (let i = 0; i < whole.length; i++) assert.ok(Math.abs(parts[i] - whole[i]) < 1e-6, `rate ${rate} sample ${i}`);
    assert.ok(Math.abs(whole.length - 16000) <= 1, `rate ${rate} gives ${whole.length}`);
    // Each output sample is the tone at its own time, not a neighbour's.
    for (const i of [100, 5000, 12345]) {
      const expected = Math.sin((2 * Math.PI * 440 * i) / 16000);
      assert.ok(Math.abs(whole[i] - expected) < 0.01, `rate ${rate} at ${i}: ${whole[i]} vs ${expected}`);
    }
  }
  for (const bad of [8000, 15999, 192001, NaN, '48000']) assert.throws(() => A.createResampler(bad), RangeError);
});

test('16-bit samples are clamped and little-endian', () => {
  const bytes = A.floatTo16LE(Float32Array.from([0, 1, -1, 2, -3, 0.5, -0.5, NaN]));
  const view = new DataView(bytes.buffer);
  const got = Array.from({length: 8}, (_, i) => view.getInt16(i * 2, true));
  assert.deepEqual(got, [0, 32767, -32768, 32767, -32768, 16384, -16384, 0]);
  assert.deepEqual(Array.from(bytes.subarray(2, 4)), [0xff, 0x7f]);
  const back = A.pcm16ToFloat(bytes);
  assert.equal(back[1], 32767 / 32768);
  assert.equal(back[2], -1);
});

test('base64 and audio types', () => {
  const bytes = Uint8Array.from({length: 70000}, (_, i) => (i * 31) & 255);
  const text = A.toBase64(bytes);
  assert.equal(text, Buffer.from(bytes).toString('base64'));
  assert.deepEqual(A.fromBase64(text), bytes);
  assert.equal(A.playbackRate('audio/pcm'), 24000);
  assert.equal(A.playbackRate('audio/pcm;rate=24000'), 24000);
  for (const bad of ['audio/pcm;rate=16000', 'audio/mpeg', '', undefined]) assert.equal(A.playbackRate(bad), null);
});
