// The conversation sidebar over the real list route: create, rename, pin, filter and delete; and
// over a stubbed list with projects (their route is not built yet): the eight-row cut, the
// locked row, and hostile or missing values drawn as text.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {chatRoute, freshKey, slowAnswer, waitFor, withChat} from './page_util.mjs';

const isListPost = (req) => req.url().includes('/ui/api/sessions') && req.method() === 'POST';
const rowOf = (page, key) => page.locator(`#session-list .session-item[data-session-key="${key}"]`);

describe('conversation sidebar', () => {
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

  test('create, rename, pin, filter and delete the open conversation', () => {
    const key = freshKey('side');
    return withChat(browser, agent, key, async (page) => {
      await page.locator('#composer').fill('hello');
      await page.locator('#composer').press('Enter');
      await page.locator('.msg-assistant .bubble', {hasText: 'ok'}).waitFor();
      const created = page.waitForRequest(isListPost);
      await page.locator('#new-session').click();
      const body = (await created).postDataJSON();
      assert.equal(body.action, 'create');
      assert.match(body.key, /^webui:[0-9a-z]+$/);
      const fresh = body.key;
      await page.locator(`#session-list .session-item.active[data-session-key="${fresh}"]`).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'composer');

      // A redraw between the two clicks (the other conversation's title arriving) loses the
      // double click, as it would a person's, who then clicks again.
      const input = rowOf(page, fresh).locator('input.si-rename');
      await waitFor(async () => {
        if ((await input.count()) === 0) await rowOf(page, fresh).dblclick();
        return (await input.count()) > 0;
      }, {timeout: 30000, every: 300, what: 'the rename field'});
      assert.equal(await input.getAttribute('maxlength'), '80');
      await input.fill('Renamed one');
      const renamed = page.waitForRequest(isListPost);
      await input.press('Enter');
      assert.deepEqual((({action, key: k, title}) => ({action, k, title}))((await renamed).postDataJSON()),
        {action: 'rename', k: fresh, title: 'Renamed one'});
      await rowOf(page, fresh).locator('.si-name', {hasText: 'Renamed one'}).waitFor();

      // The older conversation, pinned, goes first with its pin.
      await rowOf(page, key).click({button: 'right'});
      await page.locator('.si-menu button', {hasText: 'Pin'}).click();
      await page.locator('#session-list .session-item').first().locator('.si-pin.ki-pin').waitFor();
      assert.equal(await page.locator('#session-list .session-item').first().getAttribute('data-session-key'), key);

      const filter = page.locator('#sidebar input[type="search"]');
      await filter.fill('zz');
      await page.locator('.filter-none', {hasText: 'No conversation title contains “zz”'}).waitFor();
      const search = page.locator('button.filter-search.ki-search', {hasText: 'Search inside all messages'});
      assert.ok(await search.isEnabled());
      await filter.fill('z');
      assert.ok(await search.isDisabled());
      assert.equal(await search.getAttribute('title'), 'Type at least 2 characters');
      await filter.fill('renamed');
      assert.equal(await page.locator('#session-list .session-item').count(), 1);
      await filter.fill('');

      let asked = '';
      page.once('dialog', (d) => {
        asked = d.message();
        d.accept();
      });
      await rowOf(page, fresh).hover();
      await rowOf(page, fresh).locator('.si-more').click();
      const deleted = page.waitForRequest((r) => isListPost(r) && r.postDataJSON().action === 'delete');
      await page.locator('.si-menu button', {hasText: 'Delete'}).click();
      assert.equal((await deleted).postDataJSON().key, fresh);
      assert.equal(asked, 'Delete the conversation "Renamed one"? Its messages move to the deleted-messages archive and ' +
        'stay searchable there until the archive\'s retention removes them. Private stored values are removed; shared ' +
        'project values are kept.');
      await waitFor(async () => {
        const active = await page.locator('#session-list .session-item.active').getAttribute('data-session-key');
        return active && active !== fresh && /^webui:[0-9a-z]+$/.test(active);
      }, {what: 'a new open conversation'});
      assert.equal(await rowOf(page, fresh).count(), 0);
      assert.equal(await page.locator('#messages .msg').count(), 0);
    });
  });

  test('a stubbed project list: eight rows and More, a locked row, hostile titles as text', () => {
    const key = freshKey('proj');
    const rows = [
      ...Array.from({length: 9}, (_, i) => ({key: `webui:p${i}`, title: `Plan ${i}`, count: 1, last: '2026-01-01 10:00:0' + i,
        project: 'p1', pinned: false, archived: false, busy: false, live: false})),
      {key: 'webui:locked', title: 'Locked one', count: 2, last: '2026-01-02 10:00:00', project: 'gone', project_locked: true},
      {key: 'webui:evil', title: '<img src=x onerror=window.__y=1>' + 'x'.repeat(10000), count: 1, last: ''},
      {key, count: 0},
    ];
    const moves = [];
    const setup = async (context, page) => {
      await page.route('**/ui/api/sessions*', (route) => {
        const req = route.request();
        if (req.method() === 'POST') {
          const body = req.postDataJSON();
          if (body.action !== 'assign_project') return route.continue();
          moves.push(body);
          rows.find((r) => r.key === body.key).project = body.project;
        }
        return route.fulfill({json: {sessions: rows, projects: [{id: 'p1', name: 'Alpha', sessions: 9}, {id: 'p2', name: 'Empty'}],
          sidebar_view: {grouping: 'project', sort: 'updated', direction: 'desc'}, retention_removed: false}});
      });
    };
    return withChat(browser, agent, key, async (page) => {
      const alpha = page.locator('.session-group[data-project="p1"]');
      await alpha.locator('button.group-more', {hasText: 'More (1)'}).waitFor();
      assert.equal(await alpha.locator('.session-item').count(), 8);
      assert.equal(await page.locator('.session-group[data-project="p2"]').count(), 1);
      await alpha.locator('button.group-more').click();
      assert.equal(await alpha.locator('.session-item').count(), 9);
      await alpha.locator('button.group-fold').click();
      assert.equal(await alpha.locator('.session-item').count(), 0);
      await alpha.locator('button.group-fold').click();
      assert.equal(await alpha.locator('.session-item').count(), 8);

      // A project that no longer exists counts as none.
      const locked = page.locator('.session-group:not([data-project]) .session-item[data-session-key="webui:locked"]');
      assert.equal(await locked.getAttribute('draggable'), 'false');
      assert.equal(await alpha.locator('.session-item').first().getAttribute('draggable'), 'true');
      await locked.click({button: 'right'});
      const entry = page.locator('.si-menu button', {hasText: 'Project…'});
      assert.ok(await entry.isDisabled());
      assert.equal(await entry.getAttribute('title'), 'Project locked by template');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.si-menu').count(), 0);

      const evil = rowOf(page, 'webui:evil').locator('.si-name');
      assert.ok((await evil.textContent()).startsWith('<img src=x onerror=window.__y=1>'));
      assert.equal(await page.locator('#sidebar img').count(), 0);
      assert.equal(await page.evaluate(() => window.__y), undefined);
      assert.equal(await page.locator('.group-head.plain', {hasText: 'No project'}).count(), 1);

      // Dropped on the empty project: the move names the project the row had when dragged.
      const empty = page.locator('.session-group[data-project="p2"]');
      await alpha.locator('.session-item[data-session-key="webui:p8"]').dragTo(empty.locator('.group-head'));
      await empty.locator('.session-item[data-session-key="webui:p8"]').waitFor();
      assert.deepEqual(moves.map(({key: k, project, expected_project: was}) => [k, project, was]), [['webui:p8', 'p2', 'p1']]);
      await page.locator('#notice', {hasText: 'Moved to "Empty"'}).waitFor();
    }, {setup});
  });
});
