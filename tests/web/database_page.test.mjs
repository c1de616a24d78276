// The settings page's Database tab: the status line from the real agent, a connection test that
// never sends a password nobody typed, the migration's confirmation and the status poll through
// the restart, and the notice once the sign-in is lost.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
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

// A loopback port with nothing listening.
async function closedPort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const {port} = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function withDatabaseTab(fn, {setup} = {}) {
  const context = await browser.newContext();
  await context.addInitScript(() => localStorage.setItem('zk-lang', 'en'));
  const page = await context.newPage();
  const posts = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/ui/api/database') posts.push(JSON.parse(req.postData()));
  });
  try {
    await signIn(page, agent);
    if (setup) await setup(page);
    await page.locator('#settings-btn').click();
    await page.getByRole('tab', {name: 'Database'}).click();
    await page.locator('#databaseSettings form').waitFor();
    await fn(page, posts);
  } catch (e) {
    console.error(agent.log());
    throw e;
  } finally {
    await context.close();
  }
}

const status = (page) => page.locator('#databaseSettings .database-status');
const message = (page) => page.locator('#databaseSettings .database-message');
const problem = (page) => page.locator('#databaseSettings .database-error');

test('the tab shows SQLite and a test sends no password that was not typed', async () => {
  await withDatabaseTab(async (page, posts) => {
    await assert.doesNotReject(status(page).filter({hasText: 'SQLite · local agent.db'}).waitFor());
    assert.equal(await page.getByRole('button', {name: 'Restart and apply'}).isHidden(), true);
    await page.locator('#databaseSettings [name="host"]').fill('127.0.0.1');
    const typedPort = String(await closedPort());
    await page.locator('#databaseSettings [name="port"]').fill(typedPort);
    await page.locator('#databaseSettings [name="database"]').fill('kelto');
    await page.locator('#databaseSettings [name="username"]').fill('kelto');
    await page.locator('#databaseSettings [name="schema"]').fill('fresh1');
    await page.locator('#databaseSettings [name="sslmode"]').selectOption('disable');
    await page.getByRole('button', {name: 'Test connection'}).click();
    await problem(page).waitFor();
    assert.equal(posts.length, 1);
    assert.equal(posts[0].action, 'test');
    assert.ok(!('password' in posts[0]));
    assert.ok(!('password' in posts[0].settings));
    // What was typed is sent, and stays in the form after the answer.
    assert.equal(posts[0].settings.port, typedPort);
    assert.equal(posts[0].settings.host, '127.0.0.1');
    assert.equal(posts[0].settings.schema, 'fresh1');
    assert.equal(await page.locator('#databaseSettings [name="port"]').inputValue(), typedPort);
  });
});

// The agent's replies through the move, kept in order; the restart in between is the harness's.
function fakeMove(page, {lostSignIn = false} = {}) {
  const state = {get: null, dialogs: []};
  page.on('dialog', async (d) => {
    state.dialogs.push(d.message());
    await d.accept();
  });
  return page.route('**/ui/api/database', async (route) => {
    const req = route.request();
    if (req.method() === 'POST') {
      const body = JSON.parse(req.postData());
      if (!body.confirm_migration) {
        return route.fulfill({status: 409, contentType: 'application/json', body: JSON.stringify({
          error: 'Confirm backup, data migration and restart', requires_migration_confirmation: true,
          activity: {total: 1, chat_turns: 1, process_jobs: 0, voice_sessions: 0, scheduled_runs: 0}, to: 'postgres'})});
      }
      state.get = 'queued';
      return route.fulfill({status: 202, contentType: 'application/json', body: JSON.stringify({
        ok: true, restarting: true, migration: {id: 'a'.repeat(32), to: 'postgres', state: 'queued', created_at: '2026-01-01T00:00:00Z'}})});
    }
    if (state.get === null) {
      const resp = await route.fetch();
      state.base = await resp.json();
      return route.fulfill({response: resp, json: state.base});
    }
    if (state.get === 'down') return route.abort('connectionrefused');
    if (state.get === 'lost') return route.fulfill({status: 401, contentType: 'application/json', body: '{"error":"unauthorized"}'});
    // The agent is restarting under the harness; its answers are those a finished start gives.
    const real = structuredClone(state.base);
    real.migration = {id: 'a'.repeat(32), to: 'postgres', state: state.get, created_at: '2026-01-01T00:00:00Z',
      ...(state.get === 'completed' ? {completed_at: '2026-01-01T00:01:00Z', backup: '/data/agent-before-postgres-1.db', tables: 12, rows: 345} : {})};
    return route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(real)});
  }).then(() => state);
}

test('a migration asks, waits through the restart and shows the verified counts', async () => {
  let state;
  await withDatabaseTab(async (page, posts) => {
    await page.getByRole('button', {name: 'Migrate to PostgreSQL and restart'}).click();
    await assert.doesNotReject(page.getByText('Restarting and transferring data…').waitFor());
    assert.equal(state.dialogs.length, 1);
    assert.match(state.dialogs[0], /1/);
    assert.equal(posts.length, 2);
    assert.equal(posts[1].confirm_migration, true);
    assert.equal(posts[1].force, true);
    assert.equal(posts[1].to, 'postgres');

    state.get = 'down';
    await agent.restart();
    state.get = 'running';
    await page.waitForTimeout(2500);
    assert.equal(await page.getByText('Restarting and transferring data…').isVisible(), true);
    state.get = 'completed';
    await assert.doesNotReject(page.getByText('Migration complete. Verified tables / rows: 12 / 345').waitFor({timeout: 10000}));
    await assert.doesNotReject(page.getByText('/data/agent-before-postgres-1.db').waitFor());
  }, {setup: async (page) => { state = await fakeMove(page); }});
});

test('a lost sign-in during the wait says to sign in again', async () => {
  let state;
  await withDatabaseTab(async (page) => {
    await page.getByRole('button', {name: 'Migrate to PostgreSQL and restart'}).click();
    await page.getByText('Restarting and transferring data…').waitFor();
    state.get = 'lost';
    await assert.doesNotReject(page.getByText('Sign in again to view the migration result.').waitFor({timeout: 10000}));
  }, {setup: async (page) => { state = await fakeMove(page); }});
});
