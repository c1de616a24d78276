// The work panel and the Tasks dialog over the real work route: the header button counts the
// plan's done steps, the panel lists them, the dialog lists the plan and pauses it, hiding the
// panel is remembered and posted, a failed refresh says so, and Hebrew turns both right to left.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {agentSuite, freshKey, shotPath, waitFor, withChat} from './page_util.mjs';

async function plan(agent, key, status = 'active') {
  await agent.sql(`INSERT OR IGNORE INTO session_meta(session_key, title) VALUES('${key}', 'Panel check')`);
  await agent.sql(`INSERT INTO agent_work(session_key, goal, status) VALUES('${key}', 'Ship the report', '${status}')`);
  const [[id]] = await agent.sql(`SELECT MAX(id) FROM agent_work WHERE session_key='${key}'`);
  await agent.sql(`INSERT INTO agent_tasks(work_id, owner_session, subject, status) VALUES
    (${id}, '${key}', 'Collect figures', 'completed'), (${id}, '${key}', 'Write summary', 'in_progress')`);
  return Number(id);
}

describe('work panel', () => {
  const s = agentSuite();

  test('the panel and the dialog show the plan; pause and hide reach the route', () => {
    const key = freshKey('work');
    return withChat(s.browser, s.agent, key, async (page) => {
      const id = await plan(s.agent, key);
      const toggle = page.locator('.wk-toggle');
      await toggle.locator('.wk-toggle-count', {hasText: '1/2'}).waitFor();
      assert.equal(await toggle.locator('.wk-toggle-icon').textContent(), '☷');
      const panel = page.locator('.wk-panel');
      await panel.waitFor();
      assert.deepEqual(await panel.locator('.wk-step .wk-subject').allTextContents(),
        ['Collect figures', 'Write summary']);
      assert.equal(await panel.locator('.wk-count').textContent(), '1/2 done');
      await page.screenshot({path: shotPath('work-panel-en.png')});

      await panel.locator('.wk-all').click();
      const dialog = page.locator('.wk-dialog');
      const card = dialog.locator(`details[data-k="plan-${id}"]`);
      await card.locator('.wk-goal', {hasText: 'Ship the report'}).waitFor();
      assert.equal(await card.locator('.wk-title').textContent(), 'Panel check');
      await page.screenshot({path: shotPath('work-dialog-en.png')});
      await card.locator('.wk-pause').click();
      await waitFor(async () => {
        const [[status, reason]] = await s.agent.sql(`SELECT status, reason FROM agent_work WHERE id=${id}`);
        return status === 'paused' && reason === 'Paused by the user';
      }, {what: 'the plan paused'});
      await card.locator('.wk-resume').waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({state: 'hidden'});

      await panel.locator('.wk-hide').click();
      await panel.waitFor({state: 'hidden'});
      await waitFor(async () => (await s.agent.sql(`SELECT ui_progress_hidden FROM agent_work WHERE id=${id}`))[0][0] == 1,
        {what: 'hide_progress posted'});
      const saved = await page.evaluate((k) => localStorage.getItem('kelto-conversation-panel:' + k), key);
      assert.deepEqual(JSON.parse(saved), {hidden: true, work: id});
      await page.reload();
      await toggle.locator('.wk-toggle-count', {hasText: '1/2'}).waitFor();
      assert.equal(await panel.isHidden(), true);
    });
  });

  test('a failed refresh keeps the last state with a notice; Hebrew runs right to left', () => {
    const key = freshKey('work-he');
    return withChat(s.browser, s.agent, key, async (page) => {
      await plan(s.agent, key, 'paused');
      await page.locator('.wk-toggle .wk-toggle-count', {hasText: '1/2'}).waitFor();
      await page.locator('.wk-all').click();
      const dialog = page.locator('.wk-dialog');
      await dialog.locator('.wk-goal', {hasText: 'Ship the report'}).waitFor();
      await page.route('**/ui/api/work?*', (route) => route.abort());
      const lost = dialog.locator('.wk-lost');
      await lost.waitFor();
      assert.equal(await lost.textContent(), 'Connection lost. Showing the last saved state; reconnecting…');
      assert.equal(await dialog.locator('.wk-goal', {hasText: 'Ship the report'}).count(), 1);
      await page.unroute('**/ui/api/work?*');
      await lost.waitFor({state: 'hidden'});
      await page.keyboard.press('Escape');

      await page.locator('#app-lang').click();
      assert.equal(await page.locator('html').getAttribute('dir'), 'rtl');
      const panel = page.locator('.wk-panel');
      await panel.locator('.wk-count', {hasText: '1/2 הושלמו'}).waitFor();
      assert.equal(await panel.getAttribute('dir'), 'rtl');
      assert.equal(await page.locator('.wk-toggle-label').textContent(), 'שיחה');
      await page.screenshot({path: shotPath('work-panel-he.png')});
      await page.locator('.wk-all').click();
      await dialog.locator('.wk-tab', {hasText: 'משימות'}).waitFor();
      assert.equal(await dialog.getAttribute('dir'), 'rtl');
      await dialog.locator('.wk-badge', {hasText: 'מושהה'}).waitFor();
      await page.screenshot({path: shotPath('work-dialog-he.png')});
    });
  });
});
