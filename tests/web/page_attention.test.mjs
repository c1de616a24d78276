// Attention polls and read receipts against the real agent: an answer on screen is reported read
// once, and a long list is asked for in batches of at most 128 conversations per poll.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {chatRoute, freshKey, slowAnswer, waitFor, withChat} from './page_util.mjs';

const isAttention = (req) => req.url().includes('/ui/api/session-attention');
const isReceipt = (req) => req.url().includes('/ui/api/session-read') && req.method() === 'POST';

describe('attention and read receipts', () => {
  let fake, agent, browser;

  before(async () => {
    fake = await startFake(chatRoute([slowAnswer(['Seen ', 'answer'], 20)]));
    agent = await startAgent({fake});
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  test('an answer in view is reported read once; 130 conversations are polled in two batches', async () => {
    const key = freshKey('att');
    await withChat(browser, agent, key, async (page) => {
      const receipts = [];
      page.on('request', (r) => { if (isReceipt(r)) receipts.push(r.postDataJSON()); });
      await page.locator('#composer').fill('hello');
      await page.locator('#composer').press('Enter');
      const answer = page.locator('.msg-assistant[data-id]', {hasText: 'Seen answer'});
      await answer.waitFor();
      const id = Number(await answer.getAttribute('data-id'));
      await waitFor(() => receipts.length > 0, {what: 'a read receipt'});
      assert.deepEqual(receipts[0], {session_key: key, message_id: id});
      await waitFor(async () => (await agent.sql(
        `SELECT last_read_message_id FROM session_meta WHERE session_key='${key}'`))[0]?.[0] === String(id), {what: 'the stored read mark'});
      // Later polls and scrolls find nothing newer to report.
      await page.waitForRequest(isAttention);
      await page.locator('#messages').dispatchEvent('scroll');
      await page.waitForRequest(isAttention);
      assert.equal(receipts.length, 1);

      await page.evaluate(async (n) => {
        for (let i = 0; i < n; i++) {
          await fetch('/ui/api/sessions', {method: 'POST', headers: {'Content-Type': 'application/json'},
            body: JSON.stringify({action: 'create', key: 'webui:many' + i})});
        }
      }, 129);
    });

    const asked = [];
    await withChat(browser, agent, key, async (page) => {
      // The first list starts one poll at once; the interval's poll comes 4 s later.
      await waitFor(() => asked.length >= 2, {what: 'the first poll'});
      const first = asked.length;
      await page.clock.runFor(4000);
      await waitFor(() => asked.length >= first + 2, {what: 'the interval poll'});
      // A focus event may start a poll of its own; any poll is the same two requests.
      const poll = asked.slice(first, first + 2);
      assert.deepEqual(poll.map((batch) => batch.length), [128, 2]);
      const all = poll.flat();
      assert.equal(new Set(all).size, 130);
      assert.ok(all.includes(key) && all.includes('webui:many128'));
    }, {setup: async (context, page) => {
      await page.clock.install();
      page.on('request', (r) => { if (isAttention(r)) asked.push(new URL(r.url()).searchParams.getAll('session')); });
    }});
  });
});
