// The "Kelto Mesh" settings tab against the real agent: a saved server's card with its texts set
// as text, the pairing form's local preview of a code, a server added by hand, and its removal.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, signIn, startAgent} from './lib/harness.mjs';
import {waitFor} from './page_util.mjs';

const b64url = (s) => Buffer.from(s).toString('base64url');
const TOKEN = b64url('k'.repeat(32));

describe('mesh settings tab', () => {
  let agent, browser;

  before(async () => {
    agent = await startAgent({config: {mesh_servers: [{
      id: 'mesh-paired', url: 'wss://broker.example:7443/', workspace_id: 'w1', agent_id: 'a1',
      username: '<img src=x onerror="window.meshInjected=1">', password: 'saved-pw', permission: 'read_only',
      enabled: false,
    }]}});
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  async function withTab(fn) {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.on('dialog', (d) => d.accept());
    try {
      await signIn(page, agent);
      await page.locator('#settings-btn').click();
      await page.getByRole('tab', {name: 'Kelto Mesh'}).click();
      await page.locator('.mesh-card').first().waitFor();
      await fn(page);
    } catch (e) {
      console.error(agent.log());
      throw e;
    } finally {
      await context.close();
    }
  }

  test('cards, the code preview, a server added by hand and removed again', async () => {
    await withTab(async (page) => {
      const first = page.locator('.mesh-card').first();
      // A paired server is titled by its host; its state reads disabled.
      assert.equal(await first.locator('.mesh-card-title').textContent(), 'broker.example:7443');
      assert.match(await first.locator('.mesh-card-status').textContent(), /^Disabled · 0 buffered/);
      assert.equal(await page.evaluate(() => window.meshInjected), undefined);

      await page.getByRole('button', {name: 'Add server'}).click();
      const code = page.locator('.mesh-code');
      const preview = page.locator('.mesh-code-preview');
      await code.fill('kelto1.' + b64url(JSON.stringify({url: 'https://mesh.example/base', token: TOKEN})));
      assert.equal(await preview.textContent(), 'Connects to https://mesh.example');
      await code.fill('kelto1.ab+/');
      assert.equal(await preview.textContent(), 'This is not a valid pairing code');
      // The agent's own answer to a code that does not decode is shown under the form.
      await page.getByRole('button', {name: 'Connect'}).click();
      await waitFor(async () => (await page.locator('.mesh-error').first().textContent().catch(() => '')) === 'Invalid pairing code',
        {what: 'the pairing refusal'});

      await page.getByRole('button', {name: 'Enter details by hand'}).click();
      const form = page.locator('.mesh-manual');
      const inputs = form.locator('input:not([type=checkbox])');
      const values = ['m2', 'wss://other.example/', 'w2', 'a2', 'user2', 'pw2'];
      for (let i = 0; i < values.length; i++) await inputs.nth(i).fill(values[i]);
      assert.equal(await form.locator('.mesh-project').isDisabled(), true);
      await form.locator('input[type=checkbox]').uncheck();
      // The tab saves through its own route: the settings save is not offered.
      assert.equal(await page.locator('.settings-save').isVisible(), false);
      await form.getByRole('button', {name: 'Save'}).click();
      await waitFor(async () => (await page.locator('.mesh-card').count()) === 2, {what: 'the second card'});
      assert.equal(await page.locator('.mesh-card').nth(1).locator('.mesh-card-title').textContent(), 'm2');

      // Editing keeps the id fixed and the saved password unless one is typed.
      await page.locator('.mesh-card').nth(1).getByRole('button', {name: 'Edit'}).click();
      assert.equal(await page.locator('.mesh-manual input').first().getAttribute('readonly'), '');
      assert.equal(await page.locator('.mesh-manual input[type=password]').getAttribute('placeholder'),
        'Leave blank to keep the saved password');
      await page.getByRole('button', {name: 'Cancel'}).click();

      await page.locator('.mesh-card').nth(1).getByRole('button', {name: 'Remove'}).click();
      await waitFor(async () => (await page.locator('.mesh-card').count()) === 1, {what: 'the removal'});
    });
  });
});
