// Dictation from Chromium's fake microphone: real-time chunks to a speech fake and transcripts at
// the caret, batch upload, the ends that release the microphone, and an agent without dictation.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, startAgent} from './lib/harness.mjs';
import {startWebSocketFake} from './lib/ws_fake.mjs';
import {freshKey, withChat, waitFor} from './page_util.mjs';

let browser;
let agent;
let speech;
let onFrame = () => {};

before(async () => {
  browser = await launchBrowser({args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream']});
  agent = await startAgent({});
  speech = await startWebSocketFake((text, peer) => onFrame(text, peer));
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  await speech?.stop();
});

const mic = (page) => page.locator('.dictation-btn');
const composer = (page) => page.locator('#composer');
const recording = (page) => page.locator('.dictation-btn.recording');

function stubSession(answer) {
  return (context, page) =>
    page.route('**/ui/api/dictation/session', (route) => route.fulfill({contentType: 'application/json', body: JSON.stringify(answer)}));
}

// Tracks the page's microphone tracks, so a test can tell they were stopped.
async function watchTracks(page) {
  await page.evaluate(() => {
    window.__tracks = [];
    const get = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = async (c) => {
      window.__constraints = c;
      const s = await get(c);
      window.__tracks.push(...s.getTracks());
      return s;
    };
  });
}
const liveTracks = (page) => page.evaluate(() => window.__tracks.filter((t) => t.readyState === 'live').length);

test('real time: chunks at 16 kHz, partials replaced, the commit fixes the text', async () => {
  const frames = [];
  let peer = null;
  onFrame = (text, p) => {
    peer = p;
    frames.push(JSON.parse(text));
  };
  await withChat(browser, agent, freshKey('rt'), async (page) => {
    await watchTracks(page);
    await mic(page).click();
    await recording(page).waitFor();
    await waitFor(() => frames.some((f) => f.audio_base_64), {what: 'an audio chunk'});
    const chunk = frames.find((f) => f.audio_base_64);
    assert.equal(chunk.message_type, 'input_audio_chunk');
    assert.equal(chunk.sample_rate, 16000);
    assert.equal(chunk.commit, false);
    assert.equal(Buffer.from(chunk.audio_base_64, 'base64').length % 2, 0);
    assert.deepEqual(await page.evaluate(() => window.__constraints.audio),
      {echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1});

    peer.send('not json at all');
    peer.send(JSON.stringify({message_type: 'partial_transcript', text: 'hel'}));
    peer.send(JSON.stringify({message_type: 'partial_transcript', text: 'hello'}));
    await waitFor(async () => (await composer(page).inputValue()) === 'hello', {what: 'the partial'});
    peer.send(JSON.stringify({message_type: 'committed_transcript', text: 'hello world'}));
    await waitFor(async () => (await composer(page).inputValue()) === 'hello world', {what: 'the commit'});

    onFrame = (text, p) => {
      const f = JSON.parse(text);
      frames.push(f);
      if (f.commit) p.send(JSON.stringify({type: 'committed_transcript', text: 'again'}));
    };
    await mic(page).click();
    await recording(page).waitFor({state: 'detached'});
    assert.ok(frames.some((f) => f.commit === true && f.audio_base_64 === ''));
    assert.equal(await composer(page).inputValue(), 'hello world again');
    assert.equal(await liveTracks(page), 0);
  }, {setup: stubSession({mode: 'realtime', url: speech.url})});
});

test('a closed socket or an error ends dictation and releases the microphone', async () => {
  const ends = [
    ['close', (peer) => peer.close()],
    ['error', (peer) => peer.send(JSON.stringify({message_type: 'transcript', error: 'quota exceeded'}))],
  ];
  for (const [name, end] of ends) {
    let ended = false;
    onFrame = (text, peer) => {
      if (!ended) { ended = true; end(peer); }
    };
    await withChat(browser, agent, freshKey('end-' + name), async (page) => {
      await watchTracks(page);
      await mic(page).click();
      await waitFor(() => ended, {what: name});
      await recording(page).waitFor({state: 'detached'});
      await waitFor(async () => (await liveTracks(page)) === 0, {what: 'the microphone released'});
      if (name === 'error') await page.locator('#notice', {hasText: 'quota exceeded'}).waitFor();
    }, {setup: stubSession({mode: 'realtime', url: speech.url})});
  }
});

test('batch: the recording is uploaded and its text inserted', async () => {
  const setup = async (context, page) => {
    await stubSession({mode: 'batch'})(context, page);
    await page.route('**/ui/api/dictation', (route) => {
      const body = route.request().postDataBuffer().toString('latin1');
      page.__upload = body;
      return route.fulfill({contentType: 'application/json', body: '{"text":"from batch"}'});
    });
  };
  await withChat(browser, agent, freshKey('batch'), async (page) => {
    await watchTracks(page);
    await mic(page).click();
    await recording(page).waitFor();
    await mic(page).click();
    await waitFor(async () => (await composer(page).inputValue()) === 'from batch', {what: 'the batch text'});
    assert.match(page.__upload, /name="file"; filename="dictation\.webm"/);
    assert.match(page.__upload, /name="language"\r\n\r\nen/);
    assert.equal(await liveTracks(page), 0);
  }, {setup});
});

test('an agent without dictation: the button only says so', async () => {
  await withChat(browser, agent, freshKey('off'), async (page) => {
    await watchTracks(page);
    await mic(page).click();
    await page.locator('#notice', {hasText: 'Dictation is not enabled for this agent.'}).waitFor();
    assert.equal(await page.evaluate(() => window.__tracks.length), 0);
    assert.equal(await recording(page).count(), 0);
  });
});

test('resampling to 16 kHz and the 16-bit form', async () => {
  await withChat(browser, agent, freshKey('pcm'), async (page) => {
    const got = await page.evaluate(() => {
      const D = window.KeltoDictation;
      const ramp = Float32Array.from({length: 4800}, (_, i) => i / 4800);
      const down = D.resample(ramp, 48000, 16000);
      const bytes = Uint8Array.from(atob(D.pcm16Base64(Float32Array.from([0, 1, -1, 2, -3, 0.5]))), (c) => c.charCodeAt(0));
      const view = new DataView(bytes.buffer);
      return {n: down.length, third: down[1] === ramp[3], same: D.resample(ramp, 16000, 16000) === ramp,
        pcm: Array.from({length: bytes.length / 2}, (_, i) => view.getInt16(i * 2, true))};
    });
    assert.deepEqual(got, {n: 1600, third: true, same: true, pcm: [0, 32767, -32768, 32767, -32768, 16383]});
  });
});
