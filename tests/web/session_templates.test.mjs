// The session-template dialog against the real library route: the example template saved from
// the empty library, the fill form's preview and start opening the new conversation once, the
// replacement that validates before it replaces, the Hebrew right-to-left layout, and Escape.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {agentSuite, chatRoute, freshKey, slowAnswer, waitFor, withChat} from './page_util.mjs';

const dialog = (page) => page.locator('.st-dialog');

async function openLibrary(page) {
  const listing = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/api/session-templates' && r.request().method() === 'GET');
  await page.evaluate(() => document.getElementById('sessionTemplatesBtn').click());
  await listing;
  await dialog(page).waitFor();
}

describe('session templates dialog', () => {
  const s = agentSuite(chatRoute([slowAnswer(['Done', '.'], 10)]));

  test('an example template is saved, previewed and started once', () => {
    const key = freshKey('tpl');
    return withChat(s.browser, s.agent, key, async (page) => {
      const launches = [];
      page.on('request', (r) => {
        if (r.method() === 'POST' && new URL(r.url()).pathname === '/ui/api/session-templates' && r.postDataJSON().action === 'launch') launches.push(r.postDataJSON());
      });
      assert.match(await page.locator('#sessionTemplatesBtn').textContent(), /^\u25A1 /);
      await openLibrary(page);
      await dialog(page).getByRole('button', {name: 'Add an example template'}).click();
      await dialog(page).getByRole('button', {name: 'Save'}).click();
      const card = dialog(page).locator('.st-card', {hasText: 'WordPress security review'});
      await card.waitFor();

      await card.getByRole('button', {name: 'Use'}).click();
      const domain = dialog(page).locator('[data-key="domain"]');
      await domain.fill('example.org');
      await dialog(page).getByRole('button', {name: 'Preview'}).click();
      const preview = dialog(page).locator('.st-preview');
      await preview.waitFor();
      assert.match(await preview.textContent(), /Session template: WordPress security review/);
      assert.match(await preview.textContent(), /example\.org/);
      await domain.fill('example.net');  // editing a value closes the preview
      assert.equal(await preview.isHidden(), true);

      await dialog(page).getByRole('button', {name: 'Start'}).click();
      await dialog(page).waitFor({state: 'detached'});
      const active = page.locator('#session-list .session-item.active');
      await waitFor(async () => ((await active.getAttribute('data-key')) || '').startsWith('webui:tpl_'), {what: 'the new conversation on screen'});
      assert.equal(launches.length, 1);
      assert.match(launches[0].request_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.deepEqual(launches[0].values, {domain: 'example.net', notes: ''});
      const runs = await s.agent.sql('SELECT COUNT(*) FROM session_template_runs');
      assert.equal(String(runs[0][0]), '1');
    });
  });

  test('replace validates first, keeps the id, and Hebrew lays the dialog out right to left', () => {
    const key = freshKey('tplr');
    return withChat(s.browser, s.agent, key, async (page) => {
      await openLibrary(page);
      const card = dialog(page).locator('.st-card').first();
      const id = await card.getAttribute('data-id');
      await card.getByRole('button', {name: 'Edit'}).click();
      await dialog(page).getByRole('button', {name: 'Replace from JSON'}).click();
      const area = dialog(page).locator('.st-json');
      const replace = dialog(page).getByRole('button', {name: 'Replace', exact: true});
      assert.equal(await replace.isDisabled(), true);
      const json = JSON.parse(await area.inputValue());
      assert.equal(json.project_id, '');
      assert.equal('updated_at' in json, false);
      json.id = 'tpl_other';
      json.name = 'Renamed review';
      await area.fill('{ not json');
      await dialog(page).getByRole('button', {name: 'Validate'}).click();
      await dialog(page).locator('.st-alert').waitFor();
      assert.equal(await dialog(page).locator('.st-alert').textContent(), 'This is not valid JSON');
      await area.fill(JSON.stringify(json));
      await dialog(page).getByRole('button', {name: 'Validate'}).click();
      await dialog(page).locator('.st-result dl').waitFor();
      assert.match(await dialog(page).locator('.st-result').textContent(), new RegExp(id));
      await waitFor(async () => !(await replace.isDisabled()), {what: 'replace enabled'});
      await replace.click();
      await dialog(page).locator('.st-card', {hasText: 'Renamed review'}).waitFor();
      assert.equal(await dialog(page).locator('.st-card', {hasText: 'Renamed review'}).getAttribute('data-id'), id);

      await page.keyboard.press('Escape');
      await dialog(page).waitFor({state: 'detached'});
      await page.locator('#app-lang').click();
      assert.equal(await page.locator('#sessionTemplatesBtn').textContent(), '\u25A1 שיחה חדשה מתבנית');
      await openLibrary(page);
      assert.equal(await page.locator('.st-overlay').getAttribute('dir'), 'rtl');
      assert.equal(await dialog(page).locator('h2').textContent(), 'תבניות שיחה');
    });
  });
});
