// The message frame of saved messages: quoted attachments, the fork button, and the retry of
// an answer that failed at the model.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {freshKey, openChat} from './page_util.mjs';

// The count is the body's length in code points: the page takes exactly that many.
const BODY = 'first pasted line\n\nsecond pasted line\nthird\n';
const QUOTED = '[Attached text · 1,204 chars]\n"""\n' + BODY + 'z'.repeat(1204 - BODY.length) + '\n"""\n\nWhat does this say?';

function history(key) {
  return {
    session: key,
    messages: [
      {id: 11, role: 'user', text: QUOTED, created_at: '2026-01-02T10:00:00Z'},
      {
        id: 12,
        role: 'assistant',
        text: '⚠ API error — the model did not answer',
        created_at: '2026-01-02T10:00:05Z',
        activity: {model_failure: true, id: '11', blocks: [], state: 'finished', placement: 'answer', message_id: 12},
      },
    ],
    secret_requests: [],
    tool_round_requests: [],
    user_requests: [],
  };
}

describe('saved messages', () => {
  let fake, agent, browser;

  before(async () => {
    fake = await startFake({routes: []});
    agent = await startAgent({fake});
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  async function open(key, retryReply) {
    const setup = async (context, page) => {
      await page.route('**/ui/api/history?*', (route) => route.fulfill({json: history(key)}));
      await page.route('**/ui/api/message-queue', (route) =>
        route.request().method() === 'POST' ? route.fulfill(retryReply) : route.continue(),
      );
    };
    return openChat(browser, agent, key, {setup});
  }

  test('a pasted attachment shows as a closed quote before the typed text', async () => {
    const key = freshKey('quote');
    const {context, page} = await open(key, {json: {items: []}});
    try {
      const user = page.locator('#messages .msg-user[data-id="11"]');
      const quote = user.locator('details.quote');
      assert.equal(await quote.getAttribute('open'), null);
      assert.match(await quote.locator('summary').innerText(), /Pasted text · 1,204 chars\s+first pasted line ⏎ second pasted line/);
      assert.match(await user.locator('.msg-text').innerText(), /What does this say\?/);
      assert.ok(!(await user.locator('.msg-text').innerText()).includes('"""'));
      await user.getByRole('button', {name: 'Fork from here'}).waitFor();
    } finally {
      await context.close();
    }
  });

  for (const {name, reply, after: shown, enabled} of [
    {name: 'a retry that the agent takes', reply: {json: {items: [], busy: false}}, after: 'Retry requested', enabled: false},
    {name: 'a refused retry', reply: {status: 409, json: {error: 'nothing to retry'}}, after: '↻ Try again', enabled: true},
  ]) {
    test(`${name} posts the message id and says so`, async () => {
      const key = freshKey('retry');
      const {context, page} = await open(key, reply);
      try {
        const button = page.locator('#messages .msg-assistant[data-id="12"]').getByRole('button', {name: '↻ Try again'});
        assert.equal(await button.getAttribute('title'), 'Continue the request from saved history');
        const posted = page.waitForRequest((r) => r.url().includes('/ui/api/message-queue') && r.method() === 'POST');
        await button.click();
        assert.deepEqual((await posted).postDataJSON(), {action: 'retry', session_key: key, message_id: 12});
        const after = page.locator('#messages .msg-retry', {hasText: shown});
        await after.waitFor();
        assert.equal(await after.isEnabled(), enabled);
        if (enabled) await page.locator('#notice', {hasText: 'nothing to retry'}).waitFor();
      } finally {
        await context.close();
      }
    });
  }
});
