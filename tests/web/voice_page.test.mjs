// The voice features in Chromium against the speech fake: dictation from the fake microphone
// (an espeak-ng recording) through the agent's token to the fake's real-time socket, a ready
// voice card that plays once by itself and sends a reply choice, read-aloud of a message, and
// the voice picker of the settings.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {promisify} from 'node:util';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {freshKey, slowAnswer, withChat, waitFor} from './page_util.mjs';

const run = promisify(execFile);
const KEY = 'xi-page-key-4242';

let browser;
let agent;
let fake;
let dir;
let mp3;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-voice-page-'));
  const wav = path.join(dir, 'mic.wav');
  // Four seconds of speech, more than the fake's one second before it commits.
  await run('espeak-ng', ['-w', wav, 'Please book a table for two tomorrow evening at the harbour restaurant.']);
  await run('sox', [wav, '-r', '44100', '-c', '1', '-C', '128', path.join(dir, 'card.mp3')]);
  mp3 = fs.readFileSync(path.join(dir, 'card.mp3'));
  fake = await startFake({
    speech: {key: KEY, token: 'page-token', transcript: 'book a table for two', partial: 'book a', language_code: 'eng',
      voices: [{voice_id: 'v1', name: 'Aria'}, {voice_id: 'v2', name: 'Brian'}]},
    routes: [{method: 'POST', path: '/v1/chat/completions', responses: [slowAnswer(['Booked', '.'], 50)]}],
  });
  agent = await startAgent({fake, config: {dictation_provider: 'elevenlabs', dictation_key: KEY, dictation_base_url: fake.url}});
  browser = await launchBrowser({
    args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${wav}`,
      '--autoplay-policy=no-user-gesture-required'],
  });
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  await fake?.stop();
  if (dir) fs.rmSync(dir, {recursive: true, force: true});
});

// Counts the page's audio playbacks by source.
async function countPlays(page) {
  await page.addInitScript(() => {
    window.__plays = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      window.__plays.push(this.currentSrc || this.src);
      return play.call(this);
    };
  });
}

// A conversation whose answer has a voice message still being prepared; the message's row id.
async function pendingCard(key) {
  await agent.sql(`INSERT INTO session_meta(session_key, short_voice_mode) VALUES('${key}', 'autoplay')`);
  await agent.sql(`INSERT INTO conversations(session_key, role, content) VALUES('${key}', 'user', 'Can you book it?')`);
  await agent.sql(`INSERT INTO conversations(session_key, role, content, voice_status) VALUES('${key}', 'assistant', 'I can book the table.', 'pending')`);
  const [[id]] = await agent.sql(`SELECT MAX(id) FROM conversations WHERE session_key='${key}'`);
  return Number(id);
}

async function finishCard(id, choices) {
  const payload = JSON.stringify({spoken_text: 'I can book it for you.', choices}).replace(/'/g, "''");
  await agent.sql(`UPDATE conversations SET voice_status='ready', voice_payload='${payload}', voice_audio=X'${mp3.toString('hex')}' WHERE id=${id}`);
}

test('the microphone fills the message box with the committed transcript', async () => {
  await withChat(browser, agent, freshKey('dictate'), async (page) => {
    const mic = page.locator('.dictation-btn');
    assert.equal(await mic.evaluate((b) => b.classList.contains('locked')), false);
    await mic.click();
    await page.locator('.dictation-btn.recording').waitFor();
    await waitFor(async () => (await page.locator('#composer').inputValue()) === 'book a table for two',
      {timeout: 30000, what: 'the committed transcript'});
    await mic.click();
    await page.locator('.dictation-btn.recording').waitFor({state: 'detached'});
    assert.equal(await page.locator('#composer').inputValue(), 'book a table for two');
  });
  const minted = fake.log().match(/POST \/v1\/single-use-token\/realtime_scribe/g) || [];
  assert.ok(minted.length >= 1, fake.log());
});

test('a card seen preparing plays once when ready, and sends a reply choice', async () => {
  const key = freshKey('card');
  const id = await pendingCard(key);
  const setup = (context, page) => countPlays(page);
  await withChat(browser, agent, key, async (page) => {
    await page.locator(`.msg[data-id="${id}"] .sv-card.sv-pending`).waitFor();
    await finishCard(id, ['Yes, book it', 'Not now']);
    const card = page.locator(`.msg[data-id="${id}"] .sv-card.sv-ready`);
    await card.waitFor();
    await waitFor(() => page.evaluate(() => window.__plays.length === 1), {what: 'the automatic playback'});
    assert.match(await page.evaluate(() => window.__plays[0]), /\/ui\/api\/short-voice\/audio\?session_key=/);
    assert.deepEqual(await card.locator('.sv-choice').allTextContents(), ['Yes, book it', 'Not now']);
    await card.locator('details.sv-spoken summary').click();
    await card.getByText('I can book it for you.').waitFor();
    await card.locator('.sv-choice', {hasText: 'Yes, book it'}).click();
    await waitFor(async () => (await agent.sql(`SELECT COUNT(*) FROM conversations WHERE session_key='${key}' AND role='user' AND content='Yes, book it'`))[0][0] === '1',
      {timeout: 30000, what: 'the reply delivered as the next message'});
  }, {setup});
  assert.deepEqual(await agent.sql(`SELECT voice_played, voice_choice FROM conversations WHERE id=${id}`), [['1', '0']]);
  // Another page: the message was played already, and its reply was sent.
  await withChat(browser, agent, key, async (page) => {
    const card = page.locator(`.msg[data-id="${id}"] .sv-card.sv-ready`);
    await card.waitFor();
    assert.equal(await card.locator('.sv-choice.sent').textContent(), 'Yes, book it');
    assert.equal(await card.locator('.sv-choice:not([disabled])').count(), 0);
    assert.equal(await page.evaluate(() => window.__plays.length), 0);
  }, {setup});
});

test('read-aloud plays a message, and the voice tab holds the voice settings', async () => {
  const key = freshKey('read');
  await agent.sql(`INSERT INTO conversations(session_key, role, content) VALUES('${key}', 'assistant', 'The **table** is booked at [the harbour](https://example.test).')`);
  const setup = (context, page) => countPlays(page);
  await withChat(browser, agent, key, async (page) => {
    const button = page.locator('.msg-assistant .ra-open');
    await button.waitFor({timeout: 15000});
    await button.click();
    await waitFor(() => page.evaluate(() => window.__plays.some((s) => s.includes('/ui/api/read-aloud/audio?'))),
      {timeout: 30000, what: 'the read-aloud part playing'});
    await page.locator('.ra-player .ra-part', {hasText: 'Part 1 of 1'}).waitFor();
    assert.match(fake.log(), /POST \/v1\/text-to-speech\//);
    await page.locator('.ra-close').click();
    assert.equal(await page.locator('.ra-player').count(), 0);

    await page.locator('#settings-btn').click();
    await page.locator('#settings-tab-voice').click();
    await page.locator('#settings-field-short_voice-voice_id').waitFor();
    assert.equal(await page.locator('#settings-field-short_voice-voice_id').inputValue(), 'JBFqnCBsd6RMkjVDRZzb');
    assert.equal(await page.locator('#settings-field-short_voice-style').inputValue(), 'natural');
    await page.locator('.sv-picker .sv-test').waitFor();
  }, {setup});
});
