// The knowledge MCP export in the settings' MCP tab against the real agent, its settings route
// canned: the list with its states, the editor's refusal, the key shown once as a ready MCP
// configuration that never reaches storage or the address bar, the switch offered when the
// export is off, the reason when knowledge is unavailable, and the Hebrew layout.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';
import {launchBrowser, signIn, startAgent} from './lib/harness.mjs';

const TOKEN = 'keltokbm_' + 'K'.repeat(43);
const STATUS = {
  endpoint: '/mcp/kb', available: true, enabled: false,
  connections: [
    {id: 'c-live', name: 'laptop', all_permission: 'read', permissions: {}, revoked: false, created_at: '2026-01-01T00:00:00Z', version: 3},
    {id: 'c-gone', name: 'old', all_permission: '', permissions: {kb1: 'write'}, revoked: true, created_at: '2025-01-01T00:00:00Z', version: 5},
    {id: 'c-late', name: 'ci', all_permission: 'write', permissions: {}, revoked: false, expires_at: '2020-01-01T00:00:00Z', created_at: '2019-01-01T00:00:00Z', version: 1},
  ],
  knowledge_bases: [{id: 'kb1', name: 'Alpha', pages: 2, enabled: true}, {id: 'kb2', name: 'Beta', pages: 0, enabled: false}],
};

let browser;
let agent;

before(async () => {
  browser = await launchBrowser();
  agent = await startAgent({anthropic: true});
});

after(async () => {
  await browser?.close();
  await agent?.stop();
});

// The MCP tab opened with the route answering `status` to GET and `answer(body)` to POST.
async function withPanel(fn, {status = STATUS, answer = () => ({}), lang = 'en'} = {}) {
  const context = await browser.newContext();
  await context.addInitScript((l) => localStorage.setItem('zk-lang', l), lang);
  const page = await context.newPage();
  const posts = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => d.accept());
  await page.route('**/ui/api/knowledge/mcp', async (route) => {
    const req = route.request();
    if (req.method() === 'GET') return route.fulfill({json: status});
    const body = JSON.parse(req.postData() || '{}');
    posts.push({body, type: req.headers()['content-type']});
    const out = answer(body);
    if (out && out.status) return route.fulfill({status: out.status, json: out.json});
    return route.fulfill({json: out});
  });
  try {
    await signIn(page, agent);
    await page.locator('#settings-btn').click();
    await page.locator('#settings-tab-mcp').click();
    await page.locator('#kbMCPSettings .kb-mcp-title').waitFor();
    await fn(page, posts);
    assert.deepEqual(errors, []);
  } catch (e) {
    console.error(agent.log());
    throw e;
  } finally {
    await context.close();
  }
}

test('the list shows each connection\'s scope and state; revoked ones offer nothing', async () => {
  await withPanel(async (page, posts) => {
    const box = page.locator('#kbMCPSettings');
    await box.locator('.kb-mcp-connection').first().waitFor();
    assert.equal(await box.locator('.kb-mcp-endpoint code').textContent(), agent.url + '/mcp/kb');
    const rows = await box.locator('.kb-mcp-connection').evaluateAll((els) => els.map((e) => ({
      id: e.dataset.id, scope: e.querySelector('.kb-mcp-scope').textContent,
      state: e.querySelector('.kb-mcp-state').textContent, buttons: e.querySelectorAll('button').length,
    })));
    assert.deepEqual(rows, [
      {id: 'c-live', scope: 'All knowledge bases · Read', state: 'No expiry', buttons: 3},
      {id: 'c-gone', scope: 'Alpha · Write', state: 'Revoked', buttons: 0},
      {id: 'c-late', scope: 'All knowledge bases · Write', state: 'Expired', buttons: 3},
    ]);
    // Rotation sends the id and version it was shown; the switch sends the opposite state.
    await box.locator('.kb-mcp-connection[data-id="c-live"] .kb-mcp-rotate').click();
    await box.locator('.kb-mcp-switch').click();
    await waitPosts(posts, 2);
    assert.deepEqual(posts.map((p) => p.body), [{action: 'rotate', id: 'c-live', version: 3}, {action: 'configure', enabled: true}]);
    assert.ok(posts.every((p) => p.type.startsWith('application/json')));
  }, {answer: (b) => (b.action === 'rotate' ? {id: 'c-live', token: TOKEN} : {})});
});

test('a new connection: an empty selection is refused, the key is shown once and kept nowhere', async () => {
  await withPanel(async (page, posts) => {
    const box = page.locator('#kbMCPSettings');
    await box.locator('.kb-mcp-add').click();
    await box.locator('.kb-mcp-name-input').fill('desk');
    await box.locator('.kb-mcp-mode').selectOption('chosen');
    assert.match(await box.locator('.kb-mcp-base').nth(1).textContent(), /Beta \(paused\)/);
    await box.locator('.kb-mcp-save').click();
    assert.equal(await box.locator('.kb-mcp-error').textContent(), 'Choose at least one KB and its permission.');
    assert.equal(posts.length, 0);

    await box.locator('.kb-mcp-level[data-kb="kb1"]').selectOption('read');
    await box.locator('.kb-mcp-save').click();
    const config = box.locator('.kb-mcp-config');
    await config.waitFor();
    assert.deepEqual(posts[0].body, {action: 'create', name: 'desk', all_permission: '', permissions: {kb1: 'read'}, expires_at: null});
    assert.deepEqual(JSON.parse(await config.inputValue()), {
      mcpServers: {'kelto-knowledge': {type: 'http', url: agent.url + '/mcp/kb', headers: {Authorization: 'Bearer ' + TOKEN}}},
    });
    assert.equal(await config.getAttribute('readonly'), '');
    assert.match(await box.locator('.kb-mcp-once').textContent(), /shown only once/);
    assert.equal(await box.locator('.kb-mcp-off-notice').textContent(), 'The export is off: switch it on to use this key');
    const [download] = await Promise.all([page.waitForEvent('download'), box.locator('.kb-mcp-download').click()]);
    assert.equal(download.suggestedFilename(), 'kelto-knowledge-mcp.json');
    await box.locator('.kb-mcp-enable').click();
    await waitPosts(posts, 2);
    assert.deepEqual(posts[1].body, {action: 'configure', enabled: true});

    const kept = await page.evaluate(() => JSON.stringify({...localStorage}) + JSON.stringify({...sessionStorage}) + location.href);
    assert.ok(!kept.includes(TOKEN), 'the key is in storage or the address');
  }, {answer: (b) => (b.action === 'create' ? {id: 'c-new', token: TOKEN, export_enabled: false} : {})});
});

test('a refused change shows its error; unavailable knowledge shows the reason', async () => {
  await withPanel(async (page) => {
    const box = page.locator('#kbMCPSettings');
    await box.locator('.kb-mcp-connection[data-id="c-live"] .kb-mcp-revoke').click();
    await box.locator('.kb-mcp-error').waitFor();
    assert.equal(await box.locator('.kb-mcp-error').textContent(), 'Connection changed or was revoked; refresh before editing');
  }, {answer: () => ({status: 400, json: {error: 'Connection changed or was revoked; refresh before editing'}})});

  await withPanel(async (page) => {
    const box = page.locator('#kbMCPSettings');
    await box.locator('.kb-mcp-reason').waitFor();
    assert.equal(await box.locator('.kb-mcp-reason').textContent(), 'needs PostgreSQL');
    assert.equal(await box.locator('.kb-mcp-add').count(), 0);
  }, {status: {endpoint: '/mcp/kb', available: false, reason: 'needs PostgreSQL'}});
});

test('in Hebrew the panel runs right to left', async () => {
  await withPanel(async (page) => {
    const box = page.locator('#kbMCPSettings');
    await box.locator('.kb-mcp-connection').first().waitFor();
    assert.equal(await box.getAttribute('dir'), 'rtl');
    assert.equal(await box.locator('.kb-mcp-title').textContent(), 'ייצוא ידע ב-MCP');
  }, {lang: 'he'});
});

async function waitPosts(posts, n) {
  const end = Date.now() + 10000;
  while (posts.length < n && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  assert.equal(posts.length, n, JSON.stringify(posts));
}
