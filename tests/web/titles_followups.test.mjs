// Conversations name themselves in the sidebar and the header while their first turn runs, and
// the helper model's follow-up suggestion shows as ghost text in the empty message box.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {freshKey, slowAnswer, withChat} from './page_util.mjs';

const MOVE = 'Please plan our move to the new office building';
const SUGGESTION = 'Show me the moving checklist next';

function completion(content) {
  return {openai_completion: {content}};
}

const script = {
  routes: [
    {
      method: 'POST',
      path: '/v1/chat/completions',
      choose: [
        {last_user_holds: 'Conversation so far:\n\nUser: ' + MOVE, responses: [completion('Title: Move to the new office')]},
        {last_user_holds: 'Conversation so far:\n\nUser: Name this one', responses: [completion('<img src=x onerror=alert(1)>')]},
        {last_user_holds: 'Conversation so far:', responses: [completion('Other plans')]},
        {last_user_holds: 'Context data; the last messages entry', responses: [completion('“' + SUGGESTION + '”')]},
      ],
      responses: [slowAnswer(['Here is ', 'the plan ', 'for the ', 'move.'], 600)],
    },
  ],
};

async function send(page, text) {
  await page.locator('#composer').fill(text);
  await page.locator('#composer').press('Enter');
}

async function followupStatus(agent, key) {
  const rows = await agent.sql(
    `SELECT followup_status FROM conversations WHERE session_key='${key}' AND role='assistant' ORDER BY id DESC LIMIT 1`,
  );
  return rows.length ? rows[0][0] : '';
}

async function until(fn, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('titles and follow-up suggestions', () => {
  let fake, agent, browser;

  before(async () => {
    fake = await startFake(script);
    agent = await startAgent({
      fake,
      config: {openai_compat_key: 'ck-test', disable_plimbo_suggestions: false},
      env: {KELTO_PLIMBO_DOMAIN: '127.0.0.1'},
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  test('the first message names the conversation while its turn runs, and after a reload', async () => {
    const key = freshKey('title');
    await withChat(browser, agent, key, async (page) => {
      // Untitled entries read as names, never as raw keys; the key stays in the tooltip.
      const entry = page.locator(`#session-list .session-item[data-key="${key}"]`);
      assert.equal(await entry.locator('.si-name').innerText(), 'New session ' + key.slice(6, 12));
      assert.equal(await entry.getAttribute('title'), key);

      await send(page, MOVE);
      await page.locator('#stop-btn').waitFor({state: 'visible'});
      await until(async () => (await entry.locator('.si-name').innerText()) === 'Move to the new office');
      assert.equal(await page.locator('#chat-title').innerText(), 'Move to the new office');
      assert.equal(await page.title(), 'Move to the new office · Kelto');
      // The title came while the answer was still streaming.
      assert.equal(await page.locator('#stop-btn').isVisible(), true);

      await page.reload();
      await page.locator('#app').waitFor({state: 'visible'});
      await until(async () => (await page.locator('#chat-title').innerText()) === 'Move to the new office');
      assert.equal(await entry.locator('.si-name').innerText(), 'Move to the new office');
      const raw = await page.$$eval('#session-list .session-item', (items) =>
        items.map((i) => i.textContent).filter((t) => t.startsWith('webui:')),
      );
      assert.deepEqual(raw, []);
    });
    const rows = await agent.sql(`SELECT title_src FROM session_meta WHERE session_key='${key}'`);
    assert.equal(rows[0][0], '1');
    assert.match(agent.log(), new RegExp(`\\[session-title\\] ${key} → "Move to the new office" \\(model, at turn start\\)`));
  });

  test('a title that looks like markup shows as text', async () => {
    const key = freshKey('markup');
    await withChat(
      browser,
      agent,
      key,
      async (page) => {
        await send(page, 'Name this one after the picture');
        const entry = page.locator(`#session-list .session-item[data-key="${key}"]`);
        await until(async () => (await entry.locator('.si-name').innerText()) === '<img src=x onerror=alert(1)>');
        assert.equal(await page.locator('#chat-title').innerText(), '<img src=x onerror=alert(1)>');
        assert.equal(await page.locator('#session-list img, #chat-title img').count(), 0);
        assert.equal(await page.evaluate(() => window.__alerts.length), 0);
      },
      {setup: (context) => context.addInitScript(() => { window.__alerts = []; window.alert = (m) => window.__alerts.push(m); })},
    );
  });

  test('the suggestion shows as ghost text; Right arrow inserts it, Escape dismisses it', async () => {
    const first = freshKey('ghost');
    await withChat(browser, agent, first, async (page) => {
      await send(page, MOVE);
      const hint = page.locator('#followupHint');
      await hint.waitFor({state: 'visible', timeout: 30000});
      assert.equal(await hint.innerText(), SUGGESTION);
      assert.equal(await page.locator('#composer').getAttribute('placeholder'), '');
      assert.match(await page.locator('#composer').getAttribute('title'), /Right arrow, double tap or double Tab/);
      await page.locator('#composer').press('ArrowRight');
      assert.equal(await page.locator('#composer').inputValue(), SUGGESTION);
      await hint.waitFor({state: 'hidden'});
      await until(async () => (await followupStatus(agent, first)) === 'dismissed');
    });

    const second = freshKey('escape');
    await withChat(browser, agent, second, async (page) => {
      await send(page, MOVE);
      const hint = page.locator('#followupHint');
      await hint.waitFor({state: 'visible', timeout: 30000});
      await page.locator('#composer').press('Escape');
      await hint.waitFor({state: 'hidden'});
      assert.equal(await page.locator('#composer').inputValue(), '');
      await until(async () => (await followupStatus(agent, second)) === 'dismissed');
      const toggle = page.locator('#followupToggle');
      assert.equal(await toggle.isEnabled(), true);
      assert.equal(await toggle.getAttribute('aria-pressed'), 'true');
    });
  });

  test('with the global switch off the toggle is disabled and says why', async () => {
    const file = path.join(agent.dataDir, 'config.json');
    const cfg = JSON.parse(fs.readFileSync(file, 'utf8'));
    cfg.disable_plimbo_suggestions = true;
    fs.writeFileSync(file, JSON.stringify(cfg, null, 2));
    await agent.restart();
    const key = freshKey('off');
    await withChat(browser, agent, key, async (page) => {
      const toggle = page.locator('#followupToggle');
      await toggle.waitFor({state: 'visible'});
      assert.equal(await toggle.isDisabled(), true);
      assert.equal(await toggle.getAttribute('title'), 'AI suggestions are disabled in the general Plimbo settings');
      assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
    });
  });
});
