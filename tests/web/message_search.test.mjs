// The message search panel against the real agent's search route: the typing timer, scopes, archived
// hits, highlighting that never turns hit text into markup, opening a hit in place, the AI mode's
// refusals and the archive's purge.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {agentSuite, freshKey, withChat} from './page_util.mjs';

const s = agentSuite();

const panel = (page) => page.locator('#message-search');
const query = (page) => page.locator('#message-search .search-query');
const results = (page) => page.locator('#message-search .search-results');

// Two conversations with "hello world" messages; the second is deleted, so its rows are archived
// with the reason "session".
async function seed(page, live, gone) {
  await s.agent.sql(`INSERT INTO conversations(session_key,role,content) VALUES('${live}','user','hello world, live'),` +
                    `('${live}','assistant','Something else entirely')`);
  await s.agent.sql(`INSERT INTO conversations(session_key,role,content) VALUES('${gone}','assistant','hello world, gone')`);
  const status = await page.evaluate(async (key) => (await fetch('/ui/api/sessions', {
    method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({action: 'delete', key}),
  })).status, gone);
  assert.equal(status, 200);
}

function searches(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/ui/api/search' && r.method() === 'GET' && !u.searchParams.has('stats')) seen.push(u.search.slice(1));
  });
  return seen;
}

test('typing waits 250 ms, scopes widen to archived hits, and the hit opens in place', async () => {
  const live = freshKey('search-live');
  const gone = freshKey('search-gone');
  await withChat(s.browser, s.agent, live, async (page) => {
    await seed(page, live, gone);
    await page.reload();
    await page.locator('#messages .msg', {hasText: 'hello world, live'}).waitFor();
    const seen = searches(page);
    await page.clock.install();

    await page.keyboard.press('Control+k');
    await panel(page).waitFor();
    // Held still while typing: on a slow machine the keys alone can take the 250 ms pause.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await query(page).pressSequentially('h');
    await page.clock.runFor(300);
    await results(page).getByText('Type at least 2 characters').waitFor();
    assert.deepEqual(seen, [], 'one character sends nothing');

    await query(page).pressSequentially('ello');
    await page.clock.runFor(240);
    assert.deepEqual(seen, [], 'nothing before the typing pause');
    await page.clock.runFor(20);
    await results(page).getByText('Showing 1 results').waitFor();
    assert.deepEqual(seen, [new URLSearchParams({q: 'hello', scope: 'session', session: live}).toString()]);
    await page.clock.resume();

    await panel(page).getByRole('radio', {name: 'All conversations'}).click();
    await results(page).getByText('Showing 2 results').waitFor();
    const archived = results(page).locator('.search-item.archived');
    assert.match(await archived.locator('.search-deleted').textContent(), /^🗑 deleted · session deleted · \d\d:\d\d$/);
    assert.equal(await archived.locator('.search-open').count(), 0, 'an archived hit has nowhere to open');
    const marks = await results(page).locator('mark.search-hit').allTextContents();
    assert.deepEqual(marks, ['hello', 'hello']);

    // Unfolding renders the full text once; the live hit opens in its conversation and flashes.
    const hit = results(page).locator('.search-item:not(.archived)');
    await hit.getByRole('button', {name: 'Read message'}).click();
    await hit.locator('.search-full mark', {hasText: 'hello'}).waitFor();
    await hit.getByRole('button', {name: 'Open in conversation'}).click();
    await panel(page).waitFor({state: 'hidden'});
    await page.locator('#messages .msg.search-flash', {hasText: 'hello world, live'}).waitFor();
    await page.clock.runFor(2300);
    await page.locator('#messages .msg.search-flash').waitFor({state: 'detached'});

    // Ctrl+K again keeps the scope; the archive empties after the question and the search runs again.
    await page.keyboard.press('Control+k');
    await page.clock.runFor(50);
    const foot = panel(page).locator('.search-stats');
    await foot.getByText('Archive: 1 deleted messages · kept').waitFor();
    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); d.accept(); });
    await panel(page).getByRole('button', {name: 'Empty archive'}).click();
    await page.locator('#notice', {hasText: 'Archive emptied (1 messages)'}).waitFor();
    assert.equal(asked, 'Permanently delete all 1 archived messages? This cannot be undone.');
    await foot.getByText('Archive: 0 deleted messages').waitFor();
    assert.ok(await panel(page).getByRole('button', {name: 'Empty archive'}).isDisabled());
    await results(page).getByText('Showing 1 results').waitFor();
    await page.keyboard.press('Escape');
    await panel(page).waitFor({state: 'hidden'});
    assert.equal(await page.evaluate(() => document.activeElement.id), 'composer');
  });
});

test('highlighting splits text nodes only and hit text never becomes markup', async () => {
  const key = freshKey('search-mark');
  await withChat(s.browser, s.agent, key, async (page) => {
    const marked = await page.evaluate(() => {
      const root = document.createElement('div');
      root.innerHTML = '<p>Hello <a href="https://hello.example/hello">link hello</a> <code>HELLO</code> ' +
          '<button>hello</button> <mark>hello</mark> &lt;b&gt;a.b&lt;/b&gt; aXb</p>';
      window.KeltoMessageSearch.highlight(root, ['hello', '<b>', 'a.b']);
      return {marks: [...root.querySelectorAll('mark')].map((m) => m.textContent),
              nested: root.querySelectorAll('mark mark, button mark').length,
              href: root.querySelector('a').getAttribute('href'), bold: root.querySelectorAll('b').length};
    });
    assert.deepEqual(marked, {marks: ['Hello', 'hello', 'HELLO', 'hello', '<b>', 'a.b'], nested: 0,
                              href: 'https://hello.example/hello', bold: 0});

    const hostile = 'hello <img src=x onerror="window.pwned=1"> [hello site](https://hello.example/) ' +
        '![hello pic](https://x.example/p.png) <button onclick="window.pwned=2">hello</button>';
    const hit = {id: 1, session: key, role: 'assistant', created_at: 'not a time at all, really', snippet: hostile,
                 text: hostile};
    await page.route('**/ui/api/search?*', (route) => route.fulfill({
      contentType: 'application/json', body: JSON.stringify({results: [hit]}),
    }));
    await page.locator('#search-btn').click();
    await query(page).fill('hello');
    await results(page).getByText('Showing 1 results').waitFor();
    const snippet = results(page).locator('.search-snippet');
    assert.equal(await snippet.locator('a, img, button, input').count(), 0, 'nothing to press or follow');
    assert.ok((await snippet.locator('mark').count()) >= 2);
    assert.equal(await results(page).locator('.search-when').textContent(), 'not a time at al');
    await results(page).getByRole('button', {name: 'Read message'}).click();
    await results(page).locator('.search-full mark').first().waitFor();
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });
});

test('AI mode: refusals before sending, a failed search, and a late answer that is never drawn', async () => {
  const key = freshKey('search-ai');
  await withChat(s.browser, s.agent, key, async (page) => {
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/ui/api/search/smart')) posts.push(JSON.parse(r.postData()));
    });
    await page.locator('#search-btn').click();
    await panel(page).getByRole('radio', {name: '✦ AI search'}).click();
    const note = panel(page).locator('.search-ai-note');
    await note.getByText('AI search needs a Plimbo key in Settings. Regular search is available.').waitFor();
    const find = panel(page).getByRole('button', {name: 'Find conversations'});
    assert.ok(await find.isDisabled());
    await query(page).fill('my smart home');
    await results(page).getByText('Describe what you remember, then press Enter or Find conversations.').waitFor();
    await query(page).press('Enter');
    await results(page).getByText('AI search needs a Plimbo key in Settings.').waitFor();
    await query(page).fill('x'.repeat(601));
    await query(page).press('Enter');
    await results(page).getByText('Use up to 600 characters.').waitFor();
    assert.deepEqual(posts, []);
    await page.keyboard.press('Escape');

    // Offered now: the first answer fails, the second is held until the mode changes.
    let hold;
    let calls = 0;
    await page.route('**/ui/api/search/smart', async (route) => {
      if (route.request().method() === 'GET') {
        return route.fulfill({contentType: 'application/json', body: '{"available":true}'});
      }
      calls += 1;
      if (calls === 1) return route.fulfill({status: 503, contentType: 'application/json', body: '{"error":"busy"}'});
      await new Promise((r) => { hold = r; });
      await route.fulfill({contentType: 'application/json', body: JSON.stringify({
        results: [{id: 9, session: key, role: 'user', snippet: 'late', text: 'late', match_reason: 'late'}], terms: ['late'],
      })}).catch(() => {});
    });
    await page.locator('#search-btn').click();
    await note.getByText('Uses Plimbo’s helper model').waitFor();
    await query(page).fill('my smart home');
    await find.click();
    await results(page).getByText('AI search could not finish.').waitFor();
    assert.deepEqual(posts, [{q: 'my smart home', scope: 'session', session: key}]);
    await results(page).getByRole('button', {name: 'Use regular search'}).click();
    await panel(page).getByRole('radio', {name: '🔍 Regular search', checked: true}).waitFor();

    await panel(page).getByRole('radio', {name: '✦ AI search'}).click();
    await query(page).press('Enter');
    await results(page).getByText('Finding and comparing relevant conversations…').waitFor();
    await panel(page).getByRole('button', {name: 'Cancel'}).waitFor();
    await panel(page).getByRole('radio', {name: '🔍 Regular search'}).click();
    await results(page).getByText('No results').waitFor();
    hold();
    await page.waitForTimeout(300);
    assert.equal(await results(page).getByText('late').count(), 0, 'the superseded answer is dropped');
  });
});

