// Live voice in Chromium with an espeak-ng recording as its fake microphone: the settings tab
// turns it on, the page's audio reaches the provider fake (wss under a throwaway CA) as speech
// rather than silence, and the provider's transcripts and audio come back into the conversation.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {promisify} from 'node:util';
import {launchBrowser, startAgent} from './lib/harness.mjs';
import {startWebSocketFake} from './lib/ws_fake.mjs';
import {freshKey, withChat, waitFor} from './page_util.mjs';

const run = promisify(execFile);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-web-live-'));
let browser;
let agent;
let provider;
let onFrame = () => {};

// A CA and a certificate for 127.0.0.1 it signed, as the agent's only trust anchor.
async function makeCA() {
  const sh = (cmd) => run('sh', ['-c', cmd], {cwd: dir});
  await sh('openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=test-ca -days 2 ' +
           '-keyout ca.key -out ca.pem 2>&1');
  await sh('openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=leaf ' +
           '-keyout leaf.key -out leaf.csr 2>&1');
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\n');
  await sh('openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf ' +
           '-out leaf.pem 2>&1');
  return {key: fs.readFileSync(path.join(dir, 'leaf.key')), cert: fs.readFileSync(path.join(dir, 'leaf.pem'))};
}

before(async () => {
  const wav = path.join(dir, 'speech.wav');
  await run('espeak-ng', ['-w', wav, 'Please list the files in my project folder and tell me which is newest.']);
  provider = await startWebSocketFake((text, peer) => onFrame(text, peer), {tls: await makeCA()});
  browser = await launchBrowser({args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
                                        '--use-file-for-fake-audio-capture=' + wav]});
  agent = await startAgent({
    config: {openai_compat_url: 'http://127.0.0.1:9/v1', openai_compat_key: 'ck-plimbo-web-live-6262'},
    env: {KELTO_PLIMBO_DOMAIN: '127.0.0.1:9', KELTO_LIVE_CONNECT_TO: '127.0.0.1:' + provider.port,
          SSL_CERT_FILE: path.join(dir, 'ca.pem')},
  });
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  await provider?.stop();
  fs.rmSync(dir, {recursive: true, force: true});
});

// The root mean square amplitude sox reports for raw 16 kHz 16-bit mono PCM.
async function rms(pcm) {
  const file = path.join(dir, 'heard.raw');
  fs.writeFileSync(file, pcm);
  const {stderr} = await run('sox', ['-t', 'raw', '-r', '16000', '-e', 'signed', '-b', '16', '-c', '1', file, '-n', 'stat']);
  return Number(/RMS\s+amplitude:\s+([0-9.]+)/.exec(stderr)[1]);
}

test('the settings tab turns Live on, and speech goes out and answers come back', async () => {
  const frames = [];
  let peer = null;
  onFrame = (text, p) => {
    const f = JSON.parse(text);
    frames.push(f);
    if (f.setup) {
      peer = p;
      p.send(JSON.stringify({setupComplete: {}}));
    }
  };
  const key = freshKey('live');
  await withChat(browser, agent, key, async (page) => {
    await page.evaluate(() => { location.hash = '#/settings/live'; });
    const panel = page.locator('.live-settings');
    await panel.waitFor();
    // The provider list starts on Plimbo before the settings are in; the model list fills only then.
    await waitFor(async () => (await panel.locator('select').first().inputValue()) === 'plimbo' &&
                              (await panel.locator('select').nth(1).locator('option').count()) > 0,
                  {what: 'the loaded form'});
    assert.equal(await panel.locator('input[type=password]').isDisabled(), true);
    await panel.locator('input[type=checkbox]').first().check();
    await panel.locator('.live-save').click();
    await waitFor(async () => (await panel.locator('.live-status').textContent()).includes('Live settings saved'),
                  {what: 'the saved note'});

    await page.evaluate((k) => { location.hash = '#/chat/' + encodeURIComponent(k); }, key);
    const toggle = page.locator('.live-toggle');
    await toggle.waitFor();
    // This conversation thinks harder than the settings say.
    await page.locator('.live-thinking').selectOption('high');
    await waitFor(async () => (await agent.sql(`SELECT live_thinking FROM session_meta WHERE session_key='${key}'`))[0]?.[0] === 'high',
                  {what: 'the saved thinking level'});
    await toggle.click();
    await waitFor(() => frames.filter((f) => f.realtimeInput && f.realtimeInput.audio).length >= 12,
                  {what: 'a second and more of microphone audio', timeout: 30000});
    const setup = frames.find((f) => f.setup).setup;
    assert.equal(setup.model, 'models/gemini-3.8-live-extended-thinking');
    assert.deepEqual(setup.generationConfig.thinkingConfig, {thinkingLevel: 'HIGH'});
    assert.equal(await page.locator('.live-thinking').isDisabled(), true);
    const audio = frames.filter((f) => f.realtimeInput && f.realtimeInput.audio).map((f) => f.realtimeInput.audio);
    assert.ok(audio.every((a) => a.mimeType === 'audio/pcm;rate=16000'));
    const pcm = Buffer.concat(audio.map((a) => Buffer.from(a.data, 'base64')));
    assert.equal(pcm.length % 2, 0);
    assert.ok(await rms(pcm) > 0.01, 'the provider heard speech, not silence');

    // The live bubbles give way to the stored rows when the page next reloads the history, which a
    // loaded machine can do before the test's first look: what they showed is kept as it changes.
    await page.evaluate(() => {
      window.liveSeen = {texts: [], markup: false};
      const look = () => {
        const texts = [...document.querySelectorAll('.msg-live .msg-text')].map((n) => n.textContent);
        if (texts.length) window.liveSeen.texts = texts;
        if (document.querySelector('.msg-live b')) window.liveSeen.markup = true;
      };
      new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
    });
    peer.send(JSON.stringify({serverContent: {inputTranscription: {text: 'Please list the files'}}}));
    const tone = Buffer.alloc(4800);
    for (let i = 0; i < 2400; i++) tone.writeInt16LE(Math.round(8000 * Math.sin(i / 5)), i * 2);
    peer.send(JSON.stringify({serverContent: {
      outputTranscription: {text: 'There are <b>two</b> files.'},
      modelTurn: {parts: [{inlineData: {mimeType: 'audio/pcm;rate=24000', data: tone.toString('base64')}}]},
    }}));
    peer.send(JSON.stringify({serverContent: {turnComplete: true, interactionStatus: 'IDLE'}}));
    let shown = [];
    await waitFor(async () => (shown = await page.evaluate(() => window.liveSeen.texts)).join('|') ===
                              'Please list the files|There are <b>two</b> files.',
                  {what: 'the transcript bubbles', timeout: 30000})
      .catch(async (e) => {
        // Whether the page still held the session, and the last notice it showed (kept once hidden).
        const state = await page.locator('.live-state').textContent().catch(() => '?');
        const notice = await page.locator('#notice').textContent().catch(() => '?');
        throw new Error(`${e.message}; shown: ${JSON.stringify(shown)}; live state: ${JSON.stringify(state)}; ` +
                        `last notice: ${JSON.stringify(notice)}`);
      });
    assert.equal(await page.evaluate(() => window.liveSeen.markup), false, 'provider text is set as text');

    await toggle.click();
    await waitFor(() => frames.length && provider.sockets.size === 0, {what: 'the provider socket closed'});
    const rows = await agent.sql(`SELECT role, content FROM conversations WHERE session_key='${key}' ORDER BY id`);
    assert.deepEqual(rows, [['user', 'Please list the files'], ['assistant', 'There are <b>two</b> files.']]);
  });
});
