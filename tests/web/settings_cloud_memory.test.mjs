// The cloud link card, the memory row and contextual memory card of the settings view, and the
// process-chat poll of the main page, with the routes' answers played by the page's own routes.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, startAgent, signIn} from './lib/harness.mjs';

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

// A signed-in English page on a settings tab whose view's cloud and memory sections are `patch`'s.
async function withTab(tab, patch, fn, setup) {
  const context = await browser.newContext();
  await context.addInitScript((t) => {
    localStorage.setItem('zk-lang', 'en');
    localStorage.setItem('zk_settings_tab', t);
  }, tab);
  const page = await context.newPage();
  const reads = {settings: 0};
  await page.route('**/ui/api/settings', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    reads.settings += 1;
    const res = await route.fetch();
    const view = await res.json();
    await route.fulfill({response: res, json: {...view, ...patch(view)}});
  });
  if (setup) await setup(page);
  try {
    await signIn(page, agent);
    await page.locator('#settings-btn').click();
    await page.locator(`.settings-panel[data-tab="${tab}"]:not([hidden])`).waitFor();
    await fn(page, reads);
  } catch (e) {
    console.error(agent.log());
    throw e;
  } finally {
    await context.close();
  }
}

const pending = {linked: false, pending: {status: 'pending', code: 'ABCD-1234', verify_url: 'https://cloud.invalid/link'}};

test('a pending link is read every 3 s until approved, then the settings refresh once', async () => {
  let answer = pending;
  const cloudReads = [];
  // A read is answered only once the clock has stopped, so that its drawing, and the next read's
  // timer, start at the end of the run that fired it rather than somewhere inside it.
  let stopped = Promise.resolve();
  const runFor = async (page, ms) => {
    let stop;
    stopped = new Promise((resolve) => (stop = resolve));
    try {
      await page.clock.runFor(ms);
    } finally {
      stop();
    }
  };
  await withTab('identity', () => ({cloud: answer}), async (page, reads) => {
    const card = page.locator('.cloud-card');
    await card.getByText('Waiting for your approval in the browser…').waitFor();
    assert.equal(await card.locator('.cloud-code-value').textContent(), 'ABCD-1234');
    assert.ok(await card.locator('.cloud-disconnect').isHidden());
    await page.clock.pauseAt(Date.now() + 500);
    const settled = reads.settings;

    // The first read comes within 3 s of the drawing; each answer carries a new code, so its
    // drawing shows before the clock moves on.
    answer = {...pending, pending: {...pending.pending, code: 'CODE-1'}};
    await runFor(page, 3000);
    await card.locator('.cloud-code-value', {hasText: 'CODE-1'}).waitFor();
    for (const n of [2, 3]) {
      answer = {...pending, pending: {...pending.pending, code: 'CODE-' + n}};
      await runFor(page, 2900);
      assert.equal(cloudReads.length, n - 1, 'not before 3 s');
      await runFor(page, 200);
      await card.locator('.cloud-code-value', {hasText: 'CODE-' + n}).waitFor();
    }
    answer = {linked: true, host: 'cloud.invalid', agent_name: 'Tess', balance_usd: 3.5, engine_cloud: true,
              pending: {status: 'approved', code: 'ABCD-1234'}};
    await runFor(page, 3100);
    await page.locator('.settings-status', {hasText: 'Connected to the cloud ✓ — engine updated'}).waitFor();
    await card.getByText('balance $3.50').waitFor();
    assert.equal(reads.settings, settled + 1, 'one refresh for the approved code');
    await runFor(page, 10000);
    assert.equal(cloudReads.length, 4, 'no poll once the link left "pending"');
    assert.equal(reads.settings, settled + 1);
  }, async (page) => {
    await page.clock.install();
    await page.route('**/ui/api/cloud', async (route) => {
      cloudReads.push(route.request().method());
      await stopped;
      return route.fulfill({json: answer});
    });
  });
  assert.deepEqual(cloudReads, ['GET', 'GET', 'GET', 'GET']);
});

test('the cloud card answers each state with its own line and actions', async () => {
  const cases = [
    [{linked: false, pending: {status: 'denied'}}, 'The request was denied in the cloud.', 'Connect to Kelto Cloud'],
    [{linked: false, pending: {status: 'expired'}}, 'The code expired. Start again.', 'Connect to Kelto Cloud'],
    [{linked: false, pending: {status: 'error', code: 'X', error: 'cloud down'}}, '⚠ cloud down', 'Try again'],
    [{linked: false}, 'Not connected. The engine below uses your own keys.', 'Connect to Kelto Cloud'],
    [{linked: false, remote_access: true}, 'Opened from the Kelto app through the cloud (remote access).', null],
  ];
  for (const [cloud, line, connect] of cases) {
    await withTab('identity', () => ({cloud}), async (page) => {
      const card = page.locator('.cloud-card');
      await card.locator('.cloud-status', {hasText: line}).waitFor();
      assert.equal(await card.locator('.cloud-status').textContent(), line);
      if (connect) assert.equal(await card.locator('.cloud-connect').textContent(), connect);
      else assert.ok(await card.locator('.cloud-connect').isHidden());
    });
  }
  // Linked on another engine: the warning and its button, and "retry" sent for an errored code.
  const posts = [];
  await withTab('identity', () => ({cloud: {linked: true, host: 'h', engine_cloud: false, engine_desc: 'Anthropic'}}), async (page) => {
    const card = page.locator('.cloud-card');
    await card.getByText('⚠ Linked to the cloud, but the engine right now is Anthropic — requests do NOT go through the cloud').waitFor();
    await card.getByRole('button', {name: 'Use the cloud engine'}).click();
    await page.locator('.settings-status', {hasText: '⚠ not now'}).waitFor();
    assert.deepEqual(posts, [{action: 'use_cloud_engine'}]);
  }, (page) => page.route('**/ui/api/cloud', (route) => {
    posts.push(JSON.parse(route.request().postData()));
    return route.fulfill({status: 502, json: {error: 'not now'}});
  }));
});

test('the memory row posts its actions; the contextual card tests readiness', async () => {
  const posts = [];
  const status = {indexed: 7, pending: 2, rerank_model: 'rr-1', contextual: {eligible: true, ready: true, selected: false}};
  await withTab('memory', (view) => ({memory: {...view.memory, status}}), async (page) => {
    const line = page.locator('.memory-status-line');
    // The line is filled once the status is read; wait for text before comparing all of it.
    await line.getByText('messages indexed').waitFor();
    assert.equal(await line.textContent(), '7 messages indexed · 2 pending · Automatic reranking: rr-1');
    await page.getByRole('button', {name: 'Index now'}).click();
    await line.getByText('9 messages indexed · 0 pending').waitFor();
    page.once('dialog', (d) => { assert.equal(d.message(), 'Rebuild?'); d.dismiss(); });
    await page.getByRole('button', {name: 'Rebuild'}).click();

    const card = page.locator('.context-card');
    await card.getByRole('button', {name: 'Test readiness'}).click();
    await card.getByText('Ready ✓').waitFor();
    // Turned on: the card speaks for the memory and the standard fields step aside.
    await card.getByRole('button', {name: 'Turn on contextual memory'}).click();
    await card.getByRole('button', {name: 'Back to standard memory'}).waitFor();
    assert.equal(await line.textContent(), '');
    assert.ok(await page.locator('[name="memory.enabled"]').isHidden());
    assert.deepEqual(posts, [{action: 'index_now'}, {action: 'test_context'}, {action: 'enable_context'}]);
  }, (page) => page.route('**/ui/api/memory', (route) => {
    const body = JSON.parse(route.request().postData());
    posts.push(body);
    const answers = {
      index_now: {indexed: 9, pending: 0, contextual: status.contextual},
      test_context: {...status, context_test_ok: true},
      enable_context: {indexed: 1, pending: 0, contextual: {eligible: true, ready: true, selected: true, indexed: 1}},
    };
    return route.fulfill({json: answers[body.action]});
  }));
});

test('a changed process revision reloads the conversation list', async () => {
  const context = await browser.newContext();
  await context.addInitScript(() => localStorage.setItem('zk-lang', 'en'));
  const page = await context.newPage();
  let events = {revision: 1, retention_revision: 1, has_processes: true};
  let lists = 0;
  await page.route('**/ui/api/project-process-events', (route) => route.fulfill({json: events}));
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/ui/api/sessions' && r.method() === 'GET') lists += 1; });
  // One tick of the poll, waited for to its end so the next one is not skipped as still running.
  const tick = async () => {
    const answered = page.waitForResponse((r) => r.url().endsWith('/ui/api/project-process-events'));
    await page.clock.runFor(4000);
    await answered;
    await page.waitForTimeout(200);
  };
  try {
    await page.clock.install();
    await signIn(page, agent);
    await tick();
    const settled = lists;
    await tick();
    assert.equal(lists, settled, 'an unchanged revision reads nothing more');
    events = {...events, revision: 2};
    await tick();
    assert.equal(lists, settled + 1);
  } finally {
    await context.close();
  }
});
