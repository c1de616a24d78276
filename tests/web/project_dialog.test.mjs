// The project dialog against the real projects routes: retention checks before any POST, the
// stored duration in its largest unit, chat-only counting, the unsaved-changes question, the
// locked delete, refusals shown with the form kept, scopes that fail, and a new project made
// from a conversation's menu taking that conversation in.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {chatRoute, freshKey, slowAnswer, waitFor, withChat} from './page_util.mjs';

const isProjectPost = (r) => new URL(r.url()).pathname === '/ui/api/projects' && r.method() === 'POST';
const dialog = (page) => page.locator('#project-dialog');
const field = (page, name) => dialog(page).locator(`[name="${name}"]`);
const entry = (page, name) => dialog(page).locator('.pd-entry', {hasText: name});

// Saves a project through the route itself, as another client would.
async function saveDirect(page, body) {
  return page.evaluate(async (b) => {
    const r = await fetch('/ui/api/projects', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({action: 'save', id: '', ...b})});
    return r.json();
  }, body);
}

async function reopenPage(page, key) {
  await page.reload();
  await page.locator(`#session-list .session-item.active[data-session-key="${key}"]`).waitFor();
}

async function openDialog(page, project) {
  const scopes = page.waitForResponse((r) => r.url().includes('/ui/api/project-scopes'));
  await page.locator('#projects-btn').click();
  await scopes;
  await dialog(page).waitFor();
  if (project) await entry(page, project).click();
}

// Records every POST to the projects route from here on.
function recordPosts(page) {
  const posts = [];
  page.on('request', (r) => { if (isProjectPost(r)) posts.push(r.postDataJSON()); });
  return posts;
}

describe('project dialog', () => {
  let fake, agent, browser;

  before(async () => {
    fake = await startFake(chatRoute([slowAnswer(['ok'], 10)]));
    agent = await startAgent({fake});
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  test('retention is checked before saving and stored durations show in their largest unit', () => {
    const key = freshKey('pdret');
    return withChat(browser, agent, key, async (page) => {
      await saveDirect(page, {name: 'Two days', session_retention: {action: 'archive', after_seconds: 172800}});
      await saveDirect(page, {name: 'One day', session_retention: {action: 'delete', after_seconds: 86400}});
      await reopenPage(page, key);
      await openDialog(page, 'Two days');
      assert.equal(await field(page, 'retention_amount').inputValue(), '2');
      assert.equal(await field(page, 'retention_unit').inputValue(), 'days');
      await entry(page, 'One day').click();
      assert.equal(await field(page, 'retention_action').inputValue(), 'delete');
      assert.equal(await field(page, 'retention_amount').inputValue(), '24');
      assert.equal(await field(page, 'retention_unit').inputValue(), 'hours');

      const posts = recordPosts(page);
      const error = dialog(page).locator('.pd-retention-error');
      for (const [amount, unit] of [['0', 'minutes'], ['1.5', 'hours'], ['3651', 'days'], ['-2', 'days'], ['1e3', 'minutes'], ['', 'hours']]) {
        await field(page, 'retention_amount').fill(amount);
        await field(page, 'retention_unit').selectOption(unit);
        await dialog(page).getByRole('button', {name: 'Save'}).click();
        await error.waitFor();
        assert.equal(await error.textContent(), 'Enter a whole number, from 1 minute up to 3650 days.', `${amount} ${unit}`);
      }
      assert.deepEqual(posts, [], 'a refused duration posts nothing');

      for (const [amount, unit, seconds] of [['1', 'minutes', 60], ['3650', 'days', 315360000]]) {
        await field(page, 'retention_amount').fill(amount);
        await field(page, 'retention_unit').selectOption(unit);
        const saved = page.waitForResponse((r) => isProjectPost(r.request()));
        await dialog(page).getByRole('button', {name: 'Save'}).click();
        assert.equal((await saved).status(), 200);
        assert.deepEqual(posts.at(-1).session_retention, {action: 'delete', after_seconds: seconds});
        await dialog(page).locator('.pd-banner', {hasText: 'Project saved ✓'}).waitFor();
      }
      const stored = await page.evaluate(async () => (await (await fetch('/ui/api/projects')).json()).projects);
      assert.deepEqual(stored.find((p) => p.name === 'One day').session_retention, {action: 'delete', after_seconds: 315360000});
      // 3650 days is whole days above one: shown as days again.
      assert.equal(await field(page, 'retention_amount').inputValue(), '3650');
      assert.equal(await field(page, 'retention_unit').inputValue(), 'days');
    });
  });

  test('chat only blocks every native tool; unsaved edits ask before switching and are dropped on close', () => {
    const key = freshKey('pdtools');
    return withChat(browser, agent, key, async (page) => {
      await saveDirect(page, {name: 'Tools A', instructions: 'stored words'});
      await saveDirect(page, {name: 'Tools B'});
      await reopenPage(page, key);
      await openDialog(page, 'Tools A');
      const summary = dialog(page).locator('.pd-native-summary');
      const total = Number((await summary.textContent()).match(/of (\d+) blocked/)[1]);
      assert.ok(total > 0, 'the agent lists native tools');
      assert.equal(await summary.textContent(), `Native tools: 0 of ${total} blocked`);
      await field(page, 'chat_only').check();
      assert.equal(await summary.textContent(), `Native tools: ${total} of ${total} blocked`);
      assert.equal(await dialog(page).locator('.pd-close').textContent(), 'Cancel');

      await field(page, 'instructions').fill('typed, not saved');
      let asked = '';
      page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
      await entry(page, 'Tools B').click();
      assert.equal(asked, 'You have unsaved changes - continue without saving?');
      assert.equal(await field(page, 'instructions').inputValue(), 'typed, not saved', 'staying keeps the edit');

      await dialog(page).locator('.pd-close').click();
      await dialog(page).waitFor({state: 'hidden'});
      await openDialog(page, 'Tools A');
      assert.equal(await field(page, 'instructions').inputValue(), 'stored words');
      assert.equal(await field(page, 'chat_only').isChecked(), false);
      assert.equal(await dialog(page).locator('.pd-close').textContent(), 'Close');
    });
  });

  test('refusals: a locked project is not deleted, a refused save keeps the form, failing scopes keep the stored policy', () => {
    const key = freshKey('pdref');
    return withChat(browser, agent, key, async (page) => {
      await saveDirect(page, {name: 'Locked one'});
      const kept = await saveDirect(page, {name: 'Kept policy', tool_policy: {block_tools: ['shell'], block_mcp: ['kb']}, mcp_scope: {kb: 'p9'}});
      const keptID = kept.project.id;
      // The lock comes from a session template, which this page has no say in: the list says so.
      await page.route('**/ui/api/sessions?*', async (route) => {
        const res = await route.fetch();
        const data = await res.json();
        for (const p of data.projects || []) if (p.name === 'Locked one') p.delete_locked = true;
        await route.fulfill({response: res, json: data});
      });
      await reopenPage(page, key);
      const posts = recordPosts(page);
      let confirmed = false;
      page.on('dialog', (d) => { confirmed = true; d.dismiss(); });
      await openDialog(page, 'Locked one');
      await dialog(page).locator('.pd-delete').click();
      await dialog(page).locator('.pd-banner.error', {
        hasText: 'This project contains conversations with a locked project assignment and cannot be deleted.',
      }).waitFor();
      assert.equal(confirmed, false);
      assert.deepEqual(posts, []);

      // The route refuses an over-long name: its text shows and the typing stays.
      const long = 'n'.repeat(300);
      await field(page, 'name').fill(long);
      await field(page, 'instructions').fill('still here');
      await dialog(page).getByRole('button', {name: 'Save'}).click();
      await dialog(page).locator('.pd-banner.error', {hasText: 'at most 256 characters'}).waitFor();
      assert.equal(await field(page, 'name').inputValue(), long);
      assert.equal(await field(page, 'instructions').inputValue(), 'still here');
      await dialog(page).locator('.pd-close').click();
      page.removeAllListeners('dialog');

      for (const reply of [{status: 500, json: {error: 'scopes broke'}}, {status: 200, json: {servers: null, mcp_servers: null, native_tools: null}}]) {
        await page.unroute('**/ui/api/project-scopes');
        await page.route('**/ui/api/project-scopes', (route) => route.fulfill(reply));
        await openDialog(page, 'Kept policy');
        assert.equal(await dialog(page).locator('.pd-tools, .pd-mcp-scope').count(), 0);
        assert.equal(await dialog(page).locator('.pd-scoped .pd-error').count(), reply.status === 500 ? 1 : 0);
        await field(page, 'instructions').fill('edited without scopes');
        const saved = page.waitForResponse((r) => isProjectPost(r.request()));
        await dialog(page).getByRole('button', {name: 'Save'}).click();
        assert.equal((await saved).status(), 200);
        const body = posts.at(-1);
        assert.equal(body.id, keptID);
        assert.deepEqual(body.tool_policy, {block_mcp: ['kb'], block_tools: ['shell']});
        assert.deepEqual(body.mcp_scope, {kb: 'p9'});
        await dialog(page).locator('.pd-close').click();
      }
    });
  });

  test('MCP chips and scope choices are sent; a server that failed shows its error', () => {
    const key = freshKey('pdmcp');
    return withChat(browser, agent, key, async (page) => {
      await saveDirect(page, {name: 'Scoped'});
      await page.route('**/ui/api/project-scopes', (route) => route.fulfill({json: {
        servers: [{server: 'down', projects: [], error: 'connection refused'}, {server: 'kb', projects: [{id: 'p1', name: 'One'}, {id: 'p2', name: 'Two'}]}],
        mcp_servers: ['down', 'kb'],
        native_tools: ['file_read', 'shell'],
      }}));
      await reopenPage(page, key);
      await openDialog(page, 'Scoped');
      await dialog(page).locator('.pd-server-error', {hasText: 'down: connection refused'}).waitFor();
      await dialog(page).locator('.pd-chip', {hasText: 'All MCP'}).click();
      await dialog(page).locator('.pd-native summary').click();
      await dialog(page).locator('input[name="block_tool"][value="shell"]').check();
      assert.equal(await dialog(page).locator('.pd-native-summary').textContent(), 'Native tools: 1 of 2 blocked');
      await field(page, 'mcp_scope:kb').selectOption('p2');
      const saved = page.waitForRequest(isProjectPost);
      await dialog(page).getByRole('button', {name: 'Save'}).click();
      const body = (await saved).postDataJSON();
      assert.deepEqual(body.tool_policy, {chat_only: false, block_mcp: ['*'], block_tools: ['shell']});
      assert.deepEqual(body.mcp_scope, {kb: 'p2'});
    });
  });

  test('a new project made from a conversation\'s menu takes that conversation in', () => {
    const key = freshKey('pdnew');
    return withChat(browser, agent, key, async (page) => {
      await page.locator('#composer').fill('hello');
      await page.locator('#composer').press('Enter');
      await page.locator('.msg-assistant .bubble', {hasText: 'ok'}).waitFor();
      const row = page.locator(`#session-list .session-item[data-session-key="${key}"]`);
      await row.click({button: 'right'});
      await page.locator('.si-menu button', {hasText: 'Project…'}).click();
      await page.locator('.si-menu button', {hasText: 'New project…'}).click();
      await dialog(page).waitFor();
      await waitFor(() => page.evaluate(() => document.activeElement && document.activeElement.name === 'name'), {what: 'focus on the name'});
      assert.equal(await dialog(page).locator('.pd-entry.selected').textContent(), 'New project');

      await dialog(page).getByRole('button', {name: 'Save'}).click();
      await dialog(page).locator('.pd-name-error', {hasText: 'Give the project a name.'}).waitFor();

      await field(page, 'name').fill('Made here');
      const saved = page.waitForResponse((r) => isProjectPost(r.request()));
      const moved = page.waitForRequest((r) => r.url().includes('/ui/api/sessions') && r.method() === 'POST');
      await dialog(page).getByRole('button', {name: 'Save'}).click();
      const made = (await (await saved).json()).project;
      assert.equal(made.name, 'Made here');
      assert.deepEqual((({action, key: k, project}) => ({action, k, project}))((await moved).postDataJSON()),
        {action: 'prefs', k: key, project: made.id});
      await dialog(page).locator('.pd-banner', {hasText: 'Project created ✓'}).waitFor();
      await page.locator(`#session-list .session-group[data-project="${made.id}"] .session-item[data-session-key="${key}"]`).waitFor();
      assert.equal(await entry(page, 'Made here').locator('.pd-entry-here').textContent(), '✓');
    });
  });
});
