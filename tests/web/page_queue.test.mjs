// The queue panel over the real queue route: a paused queue's items with their disabled sends,
// editing to nothing removes, markup stays text, image neighbours cannot merge, resume runs them.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {chatRoute, freshKey, slowAnswer, waitFor, withChat} from './page_util.mjs';

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

// Posts to the queue route as the page does, from inside the page.
function queuePost(page, body) {
  return page.evaluate((b) => fetch('/ui/api/message-queue', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(b)}).then((r) => r.status), body);
}

describe('queue panel', () => {
  let fake, agent, browser;

  before(async () => {
    fake = await startFake(chatRoute([slowAnswer(['Handled ', 'it'], 50)]));
    agent = await startAgent({fake});
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  test('a paused queue lists its items; editing to nothing removes; markup is text; resume runs them', () => {
    const key = freshKey('queue');
    const tag = key.slice('webui:'.length); // ids with a colon are system rows, never merged
    return withChat(browser, agent, key, async (page) => {
      assert.equal(await queuePost(page, {session_key: key, action: 'pause', id: ''}), 200);
      for (const [id, text] of [['first-' + tag, 'first one'], ['second-' + tag, '<img src=x onerror=window.__x=1>']]) {
        assert.equal(await queuePost(page, {session_key: key, id, text, mode: 'next'}), 200);
      }
      const panel = page.locator('#queue-panel');
      await panel.locator('.qp-counts', {hasText: '2 queued · Paused'}).waitFor();
      assert.equal(await panel.locator('.qp-hint').textContent(), 'Queue paused — messages are saved');
      const sends = panel.locator('button.qp-steer', {hasText: 'Send Now'});
      assert.equal(await sends.count(), 2);
      for (const b of await sends.all()) assert.ok(await b.isDisabled());
      assert.equal(await panel.locator('button', {hasText: 'Merge these messages'}).count(), 1);
      assert.equal(await panel.locator('.qp-text').nth(1).textContent(), '<img src=x onerror=window.__x=1>');
      assert.equal(await panel.locator('img').count(), 0);
      assert.equal(await page.evaluate(() => window.__x), undefined);

      await panel.locator('.qp-item').first().locator('button[title="Edit the message before it is sent"]').click();
      const editor = panel.locator('textarea.qp-editor');
      assert.equal(await editor.getAttribute('rows'), '2');
      await editor.fill('   ');
      const removed = page.waitForRequest((r) => r.url().includes('/ui/api/message-queue') && r.method() === 'POST');
      await editor.press('Control+Enter');
      const body = (await removed).postDataJSON();
      assert.deepEqual([body.action, body.id], ['remove', 'first-' + tag]);
      await panel.locator('.qp-counts', {hasText: '1 queued · Paused'}).waitFor();

      await panel.locator('button', {hasText: 'Resume queue'}).click();
      await page.locator('.msg-assistant .bubble', {hasText: 'Handled it'}).waitFor();
      await panel.waitFor({state: 'hidden'});
      assert.equal(await page.evaluate(() => window.__x), undefined);
    });
  });

  test('two image messages cannot merge; a held message shows its marker', () => {
    const key = freshKey('images');
    const tag = key.slice('webui:'.length);
    return withChat(browser, agent, key, async (page) => {
      assert.equal(await queuePost(page, {session_key: key, action: 'pause', id: ''}), 200);
      for (const n of ['one', 'two']) {
        assert.equal(await queuePost(page, {session_key: key, id: `pic-${n}-${tag}`, text: 'pic ' + n, mode: 'next',
          images: [{data: PNG, media_type: 'image/png'}]}), 200);
      }
      const panel = page.locator('#queue-panel');
      const merge = panel.locator('button', {hasText: 'Merge these messages'});
      await merge.waitFor();
      assert.ok(await merge.isDisabled());
      assert.equal(await merge.getAttribute('title'), 'These attachments cannot be merged');

      const first = panel.locator('.qp-item').first();
      await first.locator('button[title="More actions"]').click();
      await first.locator('button', {hasText: 'Pause this message'}).click();
      await panel.locator('.qp-marker[title="Paused until you release it"]', {hasText: 'Ⅱ'}).waitFor();
      assert.equal(await panel.locator('.qp-marker', {hasText: '↳'}).count(), 1);
    });
  });
});
