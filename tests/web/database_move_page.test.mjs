// The Database tab on a real PostgreSQL cluster: a connection test, the move confirmed in its
// dialog, the wait through the agent's own restart, the verified counts, and the tab of the agent
// that now runs on PostgreSQL.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, startAgent, startPgCluster, signIn} from './lib/harness.mjs';

let browser;
let agent;
let pg;

before(async () => {
  pg = await startPgCluster();
  if (!pg.stop && process.env.CI) throw new Error(`the PostgreSQL cluster is required under CI: ${pg.why}`);
  browser = await launchBrowser();
  agent = await startAgent({anthropic: true});
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  await pg?.stop?.();
});

test('a move to PostgreSQL asks, restarts, verifies and leaves a PostgreSQL agent', async (t) => {
  if (!pg.stop) return t.skip(`PostgreSQL test cluster unavailable: ${pg.why}`);
  const context = await browser.newContext();
  await context.addInitScript(() => localStorage.setItem('zk-lang', 'en'));
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    await d.accept();
  });
  try {
    await signIn(page, agent);
    await page.locator('#settings-btn').click();
    await page.getByRole('tab', {name: 'Database'}).click();
    const tab = page.locator('#databaseSettings');
    await tab.locator('form').waitFor();
    await tab.locator('.database-status').filter({hasText: 'SQLite · local agent.db'}).waitFor();
    await tab.locator('[name="host"]').fill(pg.host);
    await tab.locator('[name="port"]').fill(String(pg.port));
    await tab.locator('[name="database"]').fill(pg.database);
    await tab.locator('[name="username"]').fill(pg.user);
    await tab.locator('[name="password"]').fill(pg.password);
    await tab.locator('[name="schema"]').fill('page_move');
    await tab.locator('[name="sslmode"]').selectOption('disable');
    await page.getByRole('button', {name: 'Test connection'}).click();
    await page.getByText('Connected. Use Move existing data below to migrate and activate PostgreSQL.').waitFor({timeout: 30000});

    await page.getByRole('button', {name: 'Migrate to PostgreSQL and restart'}).click();
    await page.getByText('Restarting and transferring data… This page will reconnect automatically. Large databases can take several minutes.').waitFor({timeout: 30000});
    assert.ok(dialogs.length >= 1);
    assert.match(dialogs[0], /PostgreSQL/);
    const done = page.getByText(/Migration complete\. Verified tables \/ rows: \d+ \/ \d+/);
    await done.waitFor({timeout: 180000});
    const [, tables, rows] = /(\d+) \/ (\d+)/.exec(await done.textContent());
    assert.ok(Number(tables) > 10);
    assert.ok(Number(rows) > 0);

    // The same agent, now on PostgreSQL: the tab says so and offers the way back.
    await page.reload();
    await page.locator('#app').waitFor({state: 'visible'});
    await page.locator('#settings-btn').click();
    await page.getByRole('tab', {name: 'Database'}).click();
    await tab.locator('.database-status').filter({hasText: 'PostgreSQL'}).first().waitFor();
    await page.getByRole('button', {name: 'Move back to SQLite and restart'}).waitFor();
  } catch (e) {
    console.error(agent.log());
    throw e;
  } finally {
    await context.close();
  }
});
