// Tool calls in the transcript: each call of "All calls" opens to its input, the start of its
// output, its exit status and its duration, live and after a reload, and the text the model wrote
// before the call stays above the answer.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {agentSuite, freshKey, withChat} from './page_util.mjs';

const lookThenShell = {openai_stream: {events: [
  {content: 'Let me look first.'},
  {tool_call: {index: 0, id: 'call-1', name: 'shell', arguments: JSON.stringify({command: 'echo tool-output-here'})}},
  {finish: 'tool_calls'}, {done: true}]}};
const answer = {openai_stream: {events: [{content: 'All done.'}, {finish: 'stop'}, {done: true}]}};

describe('tool calls', () => {
  // The round after the call carries the tool's result, so it takes the answer of every other
  // request; the title and the follow-up suggestion have their own.
  const suite = agentSuite({routes: [{method: 'POST', path: '/v1/chat/completions', choose: [
    {last_user_holds: 'Conversation so far:', responses: [{openai_completion: {content: 'Calls'}}]},
    {last_user_holds: 'Context data; the last messages entry', responses: [{openai_completion: {content: ''}}]},
    {last_user_holds: 'run it', responses: [lookThenShell]},
  ], responses: [answer]}]});

  async function checkCall(page) {
    const msg = page.locator('#messages .msg-assistant', {hasText: 'All done.'});
    await msg.waitFor();
    assert.equal((await msg.locator('.msg-interim').textContent()).trim(), 'Let me look first.');
    await msg.locator('.kts-calls > summary').click();
    const call = msg.locator('.kts-call');
    assert.equal(await call.count(), 1);
    assert.equal(await call.locator('.kts-input').textContent(), 'echo tool-output-here');
    await call.locator('summary').click();
    // The shell's result: the command line it ran, then its output.
    assert.match(await call.locator('.kts-output').textContent(), /^\$ cd .* && echo tool-output-here\ntool-output-here$/);
    assert.match(await call.locator('.kts-meta').textContent(), /^succeeded · exit 0 · \d+(\.\d)? m?s$/);
  }

  test('a shell call opens to its command, output, exit status and duration, live and after a reload', () => {
    const key = freshKey('calls');
    return withChat(suite.browser, suite.agent, key, async (page) => {
      await page.evaluate((k) => fetch('/ui/api/sessions', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({action: 'prefs', key: k, permission: 'bypass'})}), key);
      await page.locator('#composer').fill('run it');
      await page.locator('#composer').press('Enter');
      await checkCall(page);
      await page.reload();
      await page.locator('#app').waitFor({state: 'visible'});
      await checkCall(page);
    });
  });
});
