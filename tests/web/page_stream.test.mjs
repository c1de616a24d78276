// Stream input the page must read through, and replies holding null in place of lists.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {freshKey, openChat} from './page_util.mjs';

const frame = (ev, eol = '\n') => `data: ${JSON.stringify(ev)}${eol}${eol}`;

describe('stream input', () => {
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

  // The list claims a turn runs in `key`, so opening it attaches to the canned stream.
  async function attachTo(key, body) {
    const errors = [];
    const setup = async (context, page) => {
      page.on('pageerror', (e) => errors.push(e.message));
      await page.route('**/ui/api/sessions?*', async (route) => {
        // A list read still in flight when the test closes the page ends with the page.
        try {
          const res = await route.fetch();
          const json = await res.json();
          json.sessions = [...(json.sessions || []).filter((s) => s.key !== key), {key, busy: true}];
          await route.fulfill({response: res, json});
        } catch (e) {
          if (!/disposed|closed/i.test(String(e && e.message))) throw e;
        }
      });
      await page.route('**/ui/api/stream?*', (route) =>
        route.fulfill({status: 200, headers: {'Content-Type': 'text/event-stream'}, body}),
      );
    };
    const {context, page} = await openChat(browser, agent, key, {setup});
    return {context, page, errors};
  }

  test('odd frames are skipped and the answer still comes through', async () => {
    const body = [
      frame({type: 'live'}),
      frame({type: 'chunk', content: 'Alpha '}, '\r\n'),
      'data: {not json\n\n',
      ': keepalive 1\n\n',
      frame({type: 'mystery_event', content: 'ignored'}),
      frame({type: 'chunk', content: 'skipped ', legacy_only: true}),
      // One event of a megabyte arrives over many reads.
      frame({type: 'activity_padding', pad: 'x'.repeat(1 << 20)}),
      'data: {"type":"chunk","content":"Beta "}\r',
      '\n\r\n',
      frame({type: 'chunk', content: 'Gamma'}),
      frame({type: 'done', content: 'Alpha Beta Gamma', voice_message_id: 77}),
    ].join('');
    const {context, page, errors} = await attachTo(freshKey('odd'), body);
    try {
      const answer = page.locator('#messages .msg-assistant[data-id="77"]');
      await answer.waitFor();
      assert.equal((await answer.locator('.msg-text').innerText()).trim(), 'Alpha Beta Gamma');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the streamed text shows even before the final event adopts it', async () => {
    // Without `done` and with `live` seen, the body's end is a lost link: the text stays.
    const body = [frame({type: 'live'}), frame({type: 'chunk', content: 'partial '}, '\r\n'), frame({type: 'chunk', content: 'words'})].join('');
    const {context, page} = await attachTo(freshKey('partial'), body);
    try {
      await page.locator('#messages .msg-assistant .msg-text', {hasText: 'partial words'}).waitFor();
      await page.locator('#conn-state', {hasText: 'Reconnecting…'}).waitFor();
    } finally {
      await context.close();
    }
  });

  test('null lists in the list and history replies are empty lists', async () => {
    const key = freshKey('nulls');
    const errors = [];
    const setup = async (context, page) => {
      page.on('pageerror', (e) => errors.push(e.message));
      await page.route('**/ui/api/sessions?*', (route) =>
        route.fulfill({json: {sessions: null, default: 'webui:local', projects: null}}),
      );
      await page.route('**/ui/api/history?*', (route) =>
        route.fulfill({json: {session: key, messages: null, secret_requests: null, tool_round_requests: null, user_requests: null}}),
      );
    };
    const {context, page} = await openChat(browser, agent, key, {setup});
    try {
      assert.equal(await page.locator('#messages .msg').count(), 0);
      assert.equal(await page.locator('#session-list .session-item').count(), 1);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
