// Cards the agent raises through its tools: a background question answered with one press, a
// blocking secret card with a masked field, and a one-time reveal whose value leaves the page
// after a minute.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {agentSuite, freshKey, waitFor, withChat} from './page_util.mjs';

const content = (text) => ({openai_stream: {events: [{content: text}, {finish: 'stop'}, {done: true}]}});
const completion = (text) => ({openai_completion: {content: text}});
const call = (name, args) => ({openai_stream: {events: [
  {tool_call: {index: 0, id: 'c1', name, arguments: JSON.stringify(args)}},
  {finish: 'tool_calls'}, {done: true}]}});

const ASK = {action: 'ask', request_id: 'r1', question: 'Pick one', options: [
  {id: 'a', label: 'A'}, {id: 'b', label: 'B'}, {id: 'halt', label: 'Stop', effect: 'stop'}]};

async function say(page, text) {
  await page.locator('#composer').fill(text);
  await page.locator('#composer').press('Enter');
}

function recordPosts(page, route) {
  const bodies = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && req.url().includes('/ui/api/' + route)) bodies.push(req.postDataJSON());
  });
  return bodies;
}

describe('cards raised by tools', () => {
  const s = agentSuite({routes: [{method: 'POST', path: '/v1/chat/completions', choose: [
    {last_user_holds: 'Conversation so far:', responses: [completion('Cards')]},
    {last_user_holds: 'Context data; the last messages entry', responses: [completion('')]},
    // After a call the turn's next request falls through to the default answer.
    {last_user_holds: 'ask pick', responses: [call('request_user_input', ASK)]},
    {last_user_holds: 'need token', responses: [call('vault_request',
      {name: 'web.token', title: 'Web token', description: 'to push'})]},
    {last_user_holds: 'deliver it', responses: [call('vault_deliver', {name: 'shown.token', title: 'Shown token'})]},
  ], responses: [content('noted')]}]});

  test('a choice posts once and closes the card; stop stands apart', () => {
    const key = freshKey('ask');
    return withChat(s.browser, s.agent, key, async (page) => {
      await say(page, 'ask pick');
      const card = page.locator('.user-request');
      await card.locator('button.ur-option', {hasText: 'B'}).waitFor();
      assert.equal(await card.locator('.ur-actions button.ur-stop').count(), 1);
      assert.equal(await card.locator('.ur-options button.ur-stop').count(), 0);
      const posts = recordPosts(page, 'user-requests');
      await card.locator('button.ur-option', {hasText: 'B'}).click();
      await card.locator('.ur-status').waitFor();
      assert.equal(await card.getAttribute('data-status'), 'answered');
      assert.equal(await card.locator('button:enabled').count(), 0);
      assert.equal(posts.length, 1);
      assert.deepEqual({action: posts[0].action, option_id: posts[0].option_id, session_key: posts[0].session_key},
        {action: 'reply', option_id: 'b', session_key: key});
      const rows = await s.agent.sql(`SELECT status, answer FROM user_input_requests WHERE session_key='${key}'`);
      assert.deepEqual(rows, [['answered', 'B']]);
    });
  });

  test('a secret card asks through a password field and saves into the Vault', () => {
    const key = freshKey('secret');
    return withChat(s.browser, s.agent, key, async (page) => {
      await say(page, 'need token');
      const field = page.locator('.secret-card input[type=password]');
      await field.waitFor();
      await field.fill('tok-web-1');
      await page.locator('.secret-card .secret-save').click();
      await page.locator('.secret-card[data-status="saved"]').waitFor();
      await page.locator('.msg-assistant .bubble', {hasText: 'noted'}).waitFor();
      assert.deepEqual(await s.agent.sql("SELECT name FROM vault_items WHERE name='web.token'"), [['web.token']]);
      assert.ok(!(await page.content()).includes('tok-web-1'));
    });
  });

  test('a reveal card shows its value once and hides it after 60 seconds', () => {
    const key = freshKey('reveal');
    return withChat(s.browser, s.agent, key, async (page) => {
      const saved = await page.evaluate(async () => {
        const r = await fetch('/ui/api/vault', {method: 'POST', headers: {'Content-Type': 'application/json'},
          body: JSON.stringify({action: 'save', name: 'shown.token', value: 'tok-shown-7'})});
        return r.status;
      });
      assert.equal(saved, 200);
      await say(page, 'deliver it');
      const card = page.locator('.secret-delivery');
      await card.locator('.sd-reveal').waitFor();
      await page.locator('.msg-assistant .bubble', {hasText: 'noted'}).waitFor();
      // The page's clock flows on its own after install: paused here, the card's minute is
      // counted by runFor alone, not also by the seconds a loaded machine takes over the checks.
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 5000));
      await card.locator('.sd-reveal').click();
      await card.locator('.sd-value').waitFor();
      assert.equal(await card.locator('.sd-value').textContent(), 'tok-shown-7');
      assert.equal(await card.locator('.sd-copy').count(), 1);
      await page.clock.runFor(59000);
      assert.equal(await card.locator('.sd-value').count(), 1);
      await page.clock.runFor(2000);
      await waitFor(async () => (await card.locator('.sd-value').count()) === 0, {what: 'the value hidden'});
      assert.equal(await card.getAttribute('data-state'), 'hidden');
      assert.ok(!(await page.content()).includes('tok-shown-7'));
      // The card cannot be opened again.
      assert.equal(await card.locator('.sd-reveal').count(), 0);
    }, {setup: async (context, page) => { await page.clock.install(); }});
  });
});
