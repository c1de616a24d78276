// The main road through the page: sign in, send, watch the answer stream, reload in the middle
// of a turn, stop a turn and fork a conversation.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {assistantRows, chatRoute, freshKey, slowAnswer, userRows, waitFor, withChat} from './page_util.mjs';

const PIECES = ['Hello ', '**world**', ' one', ' two', ' three', ' four', ' five', ' six', ' seven.'];
const FULL = PIECES.join('');
const plain = (s) => s.replace(/\*\*/g, '').replace(/\s+/g, ' ').trim();

describe('main road', () => {
  let fake, agent, browser;

  before(async () => {
    fake = await startFake(chatRoute([slowAnswer(PIECES, 350)]));
    agent = await startAgent({fake});
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  async function send(page, text) {
    await page.locator('#composer').fill(text);
    await page.locator('#composer').press('Enter');
  }

  const answers = (page) => page.locator('#messages .msg.msg-assistant');

  test('a streamed answer shows as it arrives and ends as the stored row', () => {
    const key = freshKey('road');
    return withChat(browser, agent, key, async (page) => {
      await send(page, 'hi');
      await page.locator('#messages .msg-user .bubble', {hasText: 'hi'}).waitFor();
      // Seen before the turn ends: the answer streams.
      await answers(page).locator('.bubble', {hasText: 'world'}).waitFor();
      assert.ok(!plain(await answers(page).first().innerText()).includes('seven'));
      if (await page.evaluate(() => !!window.KeltoMarkdown)) {
        await answers(page).locator('b', {hasText: 'world'}).waitFor();
      }
      await page.locator('#stop-btn').waitFor({state: 'hidden'});
      const stored = await waitFor(async () => (await assistantRows(agent, key))[0], {what: 'stored answer'});
      assert.equal(stored, FULL);
      await waitFor(async () => (await page.locator('#messages .msg-assistant[data-id]').count()) === 1, {what: 'saved answer'});
      assert.equal(await answers(page).count(), 1);
      assert.equal(plain(await answers(page).locator('.msg-text').innerText()), plain(FULL));
    });
  });

  test('a reload in the middle of a turn rebuilds the answer and follows it to the end', () => {
    const key = freshKey('reload');
    return withChat(browser, agent, key, async (page) => {
      await send(page, 'tell me');
      await answers(page).locator('.bubble', {hasText: 'one'}).waitFor();
      await page.reload();
      // The replay rebuilds what was said so far, then the turn goes on live.
      await answers(page).locator('.bubble', {hasText: 'world'}).waitFor();
      await answers(page).locator('.bubble', {hasText: 'seven'}).waitFor({timeout: 15000});
      await page.locator('#stop-btn').waitFor({state: 'hidden'});
      const stored = await waitFor(async () => (await assistantRows(agent, key))[0], {what: 'stored answer'});
      assert.equal(stored, FULL);
      await waitFor(async () => (await page.locator('#messages .msg-assistant[data-id]').count()) === 1, {what: 'saved answer'});
      assert.equal(await answers(page).count(), 1);
      assert.equal(plain(await answers(page).locator('.msg-text').innerText()), plain(FULL));
      assert.deepEqual(await userRows(agent, key), ['tell me']);
    });
  });

  test('stop ends the turn before the answer is complete', () => {
    const key = freshKey('stop');
    return withChat(browser, agent, key, async (page) => {
      await send(page, 'go on');
      await answers(page).locator('.bubble', {hasText: 'world'}).waitFor();
      const stopped = page.waitForRequest((r) => r.url().endsWith('/ui/api/stop') && r.method() === 'POST');
      await page.locator('#stop-btn').click();
      assert.deepEqual((await stopped).postDataJSON(), {session_key: key});
      await page.locator('#stop-btn').waitFor({state: 'hidden'});
      await answers(page).last().getByText(/Stopped/).waitFor();
      assert.ok(!plain(await answers(page).last().innerText()).includes('seven'));
    });
  });

  test('fork from a saved message opens the new conversation with the rows up to it', () => {
    const key = freshKey('branch');
    return withChat(browser, agent, key, async (page) => {
      await send(page, 'first question');
      await page.locator('#messages .msg-assistant[data-id]').waitFor({timeout: 15000});
      await page.locator('#stop-btn').waitFor({state: 'hidden'});
      await page.locator('#messages .msg-user[data-id]').getByRole('button', {name: 'Fork from here'}).click();
      await waitFor(async () => decodeURIComponent(new URL(page.url()).hash).startsWith('#/chat/webui:fork-'), {what: 'fork route'});
      const forkKey = decodeURIComponent(new URL(page.url()).hash.slice('#/chat/'.length));
      await page.locator(`#session-list .session-item.active[data-key="${forkKey}"]`).waitFor();
      await page.locator('#messages .msg-user .bubble', {hasText: 'first question'}).waitFor();
      assert.equal(await answers(page).count(), 0);
      assert.deepEqual(await userRows(agent, forkKey), ['first question']);
    });
  });

  test('a new conversation gets a time key; clear empties it after confirmation', () => {
    return withChat(browser, agent, freshKey('start'), async (page) => {
      const created = page.waitForRequest((r) => r.url().includes('/ui/api/sessions') && r.method() === 'POST');
      const before = Date.now();
      await page.locator('#new-session').click();
      const body = (await created).postDataJSON();
      assert.equal(body.action, 'create');
      assert.equal(body.project, '');
      const millis = parseInt(body.key.replace(/^webui:/, ''), 36);
      assert.ok(body.key.startsWith('webui:') && millis >= before && millis <= Date.now(), body.key);
      await page.locator(`#session-list .session-item.active[data-key="${body.key}"]`).waitFor();

      await send(page, 'to be cleared');
      await page.locator('#messages .msg-assistant[data-id]').waitFor({timeout: 15000});
      await page.locator('#stop-btn').waitFor({state: 'hidden'});
      page.once('dialog', (d) => d.accept());
      const cleared = page.waitForRequest((r) => r.url().endsWith('/ui/api/clear'));
      await page.locator('#clear-btn').click();
      assert.deepEqual((await cleared).postDataJSON(), {session_key: body.key});
      await waitFor(async () => (await page.locator('#messages .msg').count()) === 0, {what: 'empty transcript'});
      assert.deepEqual(await userRows(agent, body.key), []);
    });
  });
});
