// Sending from the composer: the queue payload, the modes of the keys, and a resend after a
// lost reply reusing its queue id.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {chatRoute, freshKey, slowAnswer, userRows, waitFor, withChat} from './page_util.mjs';

const isQueuePost = (req) => req.url().includes('/ui/api/message-queue') && req.method() === 'POST';

describe('sending', () => {
  let fake, agent, browser;

  before(async () => {
    fake = await startFake(chatRoute([slowAnswer(['Fine ', 'thanks'], 100)]));
    agent = await startAgent({fake});
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  for (const {keys, mode} of [
    {keys: 'Enter', mode: 'steer'},
    {keys: 'Control+Enter', mode: 'next'},
  ]) {
    test(`${keys} queues the message with mode ${mode}`, () => {
      const key = freshKey('send');
      return withChat(browser, agent, key, async (page) => {
        await page.locator('#composer').fill('hi');
        const posted = page.waitForRequest(isQueuePost);
        await page.locator('#composer').press(keys);
        const body = (await posted).postDataJSON();
        assert.equal(body.session_key, key);
        assert.equal(body.text, 'hi');
        assert.equal(body.verbose, false);
        assert.equal(body.mode, mode);
        assert.ok(typeof body.id === 'string' && body.id.length > 0);
        assert.equal(body.images, undefined);
        // The composer empties once the agent has taken the message.
        await waitFor(async () => (await page.locator('#composer').inputValue()) === '', {what: 'empty composer'});
      });
    });
  }

  test('a resend after a lost reply carries the same id and queues once', () => {
    const key = freshKey('lost');
    return withChat(browser, agent, key, async (page) => {
      let dropped = 0;
      await page.route('**/ui/api/message-queue', async (route) => {
        if (route.request().method() === 'POST' && dropped === 0) {
          dropped += 1;
          await route.fetch(); // the agent gets the message; the page never hears back
          return route.abort();
        }
        return route.continue();
      });
      await page.locator('#composer').fill('only once');
      const first = page.waitForRequest(isQueuePost);
      await page.locator('#composer').press('Enter');
      const firstID = (await first).postDataJSON().id;
      await page.locator('#notice').waitFor({state: 'visible'});
      assert.equal(await page.locator('#composer').inputValue(), 'only once');

      const second = page.waitForRequest(isQueuePost);
      await page.locator('#composer').press('Enter');
      assert.equal((await second).postDataJSON().id, firstID);
      await waitFor(async () => (await page.locator('#composer').inputValue()) === '', {what: 'empty composer'});

      await page.locator('.msg-assistant .bubble', {hasText: 'Fine thanks'}).waitFor();
      assert.deepEqual(await userRows(agent, key), ['only once']);
    });
  });

  test('a reply to the send that comes after the stored message leaves one user bubble', () => {
    const key = freshKey('late');
    return withChat(browser, agent, key, async (page) => {
      let release;
      const released = new Promise((resolve) => { release = resolve; });
      await page.route('**/ui/api/message-queue', async (route) => {
        if (route.request().method() !== 'POST') return route.continue();
        const response = await route.fetch();
        await released;
        return route.fulfill({response});
      });
      await page.locator('#composer').fill('late reply');
      await page.locator('#composer').press('Enter');
      // The turn runs and is shown while the page still waits for the reply to its send.
      await page.locator('.msg-assistant .bubble', {hasText: 'Fine thanks'}).waitFor();
      await waitFor(async () => (await page.locator('.msg-user[data-id]').count()) === 1, {what: 'stored user row'});
      assert.equal(await page.locator('.msg-user .bubble', {hasText: 'late reply'}).count(), 1);
      release();
      await waitFor(async () => (await page.locator('#composer').inputValue()) === '', {what: 'empty composer'});
      assert.equal(await page.locator('.msg-user .bubble', {hasText: 'late reply'}).count(), 1);
    });
  });

  test('a new message after an acknowledged one gets a new id', () => {
    const key = freshKey('twice');
    return withChat(browser, agent, key, async (page) => {
      const ids = [];
      for (const text of ['same', 'same']) {
        await page.locator('#composer').fill(text);
        const posted = page.waitForRequest(isQueuePost);
        await page.locator('#composer').press('Control+Enter');
        ids.push((await posted).postDataJSON().id);
        await waitFor(async () => (await page.locator('#composer').inputValue()) === '', {what: 'empty composer'});
      }
      assert.notEqual(ids[0], ids[1]);
      await waitFor(async () => (await userRows(agent, key)).length === 2, {what: 'two user rows'});
    });
  });
});
