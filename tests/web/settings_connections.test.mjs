// The settings view's live cards against the real agent: the MCP tab with the agent itself as a
// stdio server (rows, refresh, the form's header rule, the watch), a connection test, the HTTPS
// rows with their delayed switch, and the composer's recall of earlier messages.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {launchBrowser, startAgent, signIn} from './lib/harness.mjs';
import {freshKey, waitFor, withChat} from './page_util.mjs';

const agentBinary = process.env.KELTO_AGENT;

let browser;
let agent;
let childDir;

before(async () => {
  browser = await launchBrowser();
  childDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-mcp-child-'));
  agent = await startAgent({
    anthropic: true,
    // The child is pointed at a folder of its own, so it writes nothing beside the binary.
    config: {mcp_servers: [{name: 'self', transport: 'stdio', command: agentBinary, args: ['--mcp'], enabled: true,
      env: {KELTO_DATA_DIR: childDir}}]},
    // Tests reach no service but loopback: an unset token is tried against a closed port.
    env: {KELTO_TELEGRAM_BASE_URL: 'http://127.0.0.1:9'},
  });
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  if (childDir) fs.rmSync(childDir, {recursive: true, force: true});
});

async function withSettings(tab, fn, {setup} = {}) {
  const context = await browser.newContext();
  await context.addInitScript(() => localStorage.setItem('zk-lang', 'en'));
  const page = await context.newPage();
  if (setup) await setup(page);
  try {
    await signIn(page, agent);
    await page.locator('#settings-btn').click();
    await page.getByRole('tab', {name: tab}).click();
    await fn(page);
  } catch (e) {
    console.error(agent.log());
    throw e;
  } finally {
    await context.close();
  }
}

const row = (page, name) => page.locator(`.mcp-row[data-name="${name}"]`);

test('the MCP tab lists the agent itself, refreshes its tools and sends a lone key as a bearer header', async () => {
  await withSettings('MCP', async (page) => {
    const self = row(page, 'self');
    await self.locator('.mcp-state', {hasText: 'connected'}).waitFor();
    const tools = (await self.locator('.mcp-tools').textContent()).match(/^(\d+) tools · /);
    assert.ok(tools && Number(tools[1]) > 0, await self.textContent());
    assert.match(await self.locator('.mcp-access').textContent(), /Global/);

    await self.getByRole('button', {name: 'Refresh tools'}).click();
    await page.locator('.mcp-notice', {hasText: `self: refreshed · ${tools[1]} tools`}).waitFor();

    await page.locator('.mcp-form summary').click();
    const form = page.locator('.mcp-form');
    await form.locator('[data-field="name"] input').fill('web');
    await form.locator('[data-field="url"] input').fill('http://127.0.0.1:9/mcp');
    await form.locator('[data-field="headers"] textarea').fill('  key-123  ');
    await form.locator('[data-field="enabled"] input').uncheck();
    const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/ui/api/mcp'));
    await form.getByRole('button', {name: 'Save & connect'}).click();
    const body = JSON.parse((await posted).postData());
    assert.deepEqual(body.headers, {Authorization: 'Bearer key-123'});
    assert.equal(body.transport, 'http');
    assert.equal(body.timeout_seconds, 60);
    await page.locator('.mcp-status', {hasText: 'Saved web (disabled).'}).waitFor();
    await row(page, 'web').locator('.mcp-state', {hasText: 'disabled'}).waitFor();
    assert.equal(await row(page, 'web').getByRole('button', {name: 'Refresh tools'}).isDisabled(), true);

    // Edited, the masked header comes back as shown and the stored key stays.
    await row(page, 'web').getByRole('button', {name: 'Edit'}).click();
    assert.match(await form.locator('[data-field="headers"] textarea').inputValue(), /^Authorization: Beare…-123$/);
    const again = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/ui/api/mcp'));
    await form.getByRole('button', {name: 'Save & connect'}).click();
    assert.deepEqual(JSON.parse((await again).postData()).headers, {Authorization: 'Beare…-123'});
    await page.locator('.mcp-status', {hasText: 'Saved web (disabled).'}).waitFor();

    page.once('dialog', (d) => d.accept());
    await row(page, 'web').getByRole('button', {name: 'Remove'}).click();
    await page.locator('.mcp-notice', {hasText: 'web removed'}).waitFor();
    assert.equal(await row(page, 'web').count(), 0);
  });
});

test('the watch redraws the rows while the MCP tab shows', async () => {
  await withSettings('MCP', async (page) => {
    await row(page, 'self').waitFor();
    // Another tab adds a server; only the watch brings it here.
    await page.evaluate(() => fetch('/ui/api/mcp', {
      method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({name: 'later', transport: 'stdio', command: '/bin/true', enabled: false}),
    }));
    await page.clock.runFor(7000);
    assert.equal(await row(page, 'later').count(), 0);
    await page.clock.runFor(1500);
    await row(page, 'later').waitFor();
    await page.evaluate(() => fetch('/ui/api/mcp?name=later', {method: 'DELETE', headers: {'Content-Type': 'application/json'}}));
  }, {setup: (page) => page.clock.install()});
});

test('a connection test shows what the agent answered', async () => {
  await withSettings('Channels', async (page) => {
    const result = page.locator('.settings-test[data-kind="telegram"] .settings-test-result');
    await page.locator('.settings-test[data-kind="telegram"]').getByRole('button', {name: 'Test'}).click();
    // No token is stored or typed: the failure comes back as a cross with the agent's text.
    await result.filter({hasText: /^✗ /}).waitFor();
  });
});

test('with HTTPS on, the facts show the certificate and the switch reopens over https after 4.5 s', async () => {
  await fetchAsUser('/ui/api/settings', {webui: {tls: true}});
  const opened = [];
  const setup = async (page) => {
    // The restart may fail; the page goes on to the HTTPS address regardless.
    await page.route('**/ui/api/restart', (r) => r.fulfill({status: 503, contentType: 'application/json', body: '{"error":"no"}'}));
    await page.route(/^https:/, (r) => { opened.push(r.request().url()); return r.abort(); });
  };
  try {
    await withSettings('Security', async (page) => {
      await page.getByRole('button', {name: 'Regenerate certificate'}).click();
      await page.locator('.settings-status', {hasText: 'New certificate written, served after the next restart'}).waitFor();
      const facts = await page.locator('.settings-tls-facts').innerText();
      assert.match(facts, /^self-signed certificate · /);
      assert.match(facts, /SHA-256 fingerprint: \S+/);
      assert.match(facts, /Names \/ addresses in the certificate: /);

      await page.clock.install();
      await page.getByRole('button', {name: 'Restart and switch to HTTPS'}).click();
      await page.locator('.settings-tls-note', {hasText: 'Restarting… the page will reopen over HTTPS'}).waitFor();
      await page.clock.runFor(4400);
      assert.deepEqual(opened, []);
      await page.clock.runFor(200);
      await waitFor(() => opened.length > 0, {what: 'the https address'});
      assert.equal(opened[0], `https://127.0.0.1:${agent.port}/ui/`);
    }, {setup});
  } finally {
    await fetchAsUser('/ui/api/settings', {webui: {tls: false}});
  }
});

test('the up arrow in an empty composer recalls the newest message and Enter puts it back', async () => {
  const key = freshKey('recall');
  await agent.sql(`INSERT INTO conversations(session_key,role,content) VALUES('${key}','user','first words'),` +
    `('${key}','assistant','a reply'),('${key}','user','second words')`);
  await withChat(browser, agent, key, async (page) => {
    const composer = page.locator('#composer');
    await composer.focus();
    await composer.press('ArrowUp');
    const panel = page.locator('.input-history');
    await panel.locator('.input-history-text', {hasText: 'second words'}).waitFor();
    assert.equal(await panel.locator('.input-history-pos').textContent(), '2 of 2');
    await composer.press('ArrowUp');
    await panel.locator('.input-history-text', {hasText: 'first words'}).waitFor();
    await composer.press('ArrowDown');
    await panel.locator('.input-history-text', {hasText: 'second words'}).waitFor();
    await composer.press('Enter');
    assert.equal(await composer.inputValue(), 'second words');
    assert.equal(await panel.isHidden(), true);
    const rows = await agent.sql(`SELECT COUNT(*) FROM conversations WHERE session_key='${key}' AND role='user'`);
    assert.equal(Number(rows[0][0]), 2, 'recall sends nothing');
  });
});

// A settings patch sent as the signed-in user, outside any page.
async function fetchAsUser(pathName, body) {
  const login = await fetch(agent.url + '/ui/api/login', {
    method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({user: agent.user, password: agent.password}),
  });
  const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
  const res = await fetch(agent.url + pathName, {
    method: 'POST', headers: {'Content-Type': 'application/json', Cookie: cookie, Origin: agent.url},
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, await res.text());
}
