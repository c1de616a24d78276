// The compaction rail over the real checkpoint route: a compacted conversation shows its mark
// and the live mark, the reader shows the saved messages, and Escape returns to the live view.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {freshKey, withChat} from './page_util.mjs';

describe('compaction rail', () => {
  let fake, agent, browser;

  before(async () => {
    // Summaries are one-shot calls, turns stream.
    fake = await startFake({routes: [{method: 'POST', path: '/v1/chat/completions', choose: [
      {last_user_holds: '', stream: false, responses: [{openai_completion: {content: 'Summary of the earlier work.'}}]},
    ], responses: [{openai_stream: {events: [{content: 'ok'}, {finish: 'stop'}, {done: true}]}}]}]});
    agent = await startAgent({fake, config: {context_window: 24000}});
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  test('after a compaction the rail offers the checkpoint, read only, and Escape goes back live', () => {
    const key = freshKey('rail');
    return withChat(browser, agent, key, async (page) => {
      const values = Array.from({length: 12}, (_, i) => {
        const role = i % 2 ? 'assistant' : 'user';
        return `('${key}','${role}','${role} message ${i} ${'z'.repeat(2000)}')`;
      });
      await agent.sql('INSERT INTO conversations(session_key,role,content) VALUES' + values.join(','));
      const res = await page.evaluate((k) => fetch('/ui/api/compact', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({session_key: k})}).then((r) => r.json()), key);
      assert.ok(res.compacted > 0, JSON.stringify(res));

      const rail = page.locator('#compaction-rail');
      await page.clock.runFor(12000);
      await rail.locator('button.cr-mark').waitFor();
      assert.equal(await rail.locator('button.cr-mark').count(), 1);
      assert.equal(await rail.locator('button.cr-live').getAttribute('aria-pressed'), 'true');

      await rail.locator('button.cr-mark').click();
      const reader = page.locator('#checkpoint-reader');
      await reader.locator('.msg-user', {hasText: 'user message 0'}).waitFor();
      assert.ok(await page.locator('#messages').isHidden());
      assert.equal(await reader.locator('.msg-fork').count(), 0);
      assert.ok((await reader.locator('.msg').count()) >= 6);

      await page.keyboard.press('Escape');
      await reader.waitFor({state: 'hidden'});
      assert.ok(await page.locator('#messages').isVisible());
      assert.equal(await rail.locator('button.cr-live').getAttribute('aria-pressed'), 'true');
    }, {setup: (context, page) => page.clock.install()});
  });
});
