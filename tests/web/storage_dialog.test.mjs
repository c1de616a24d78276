// The Storage dialog against the real storage route: a project conversation's values created,
// edited with the loaded version, a conflicting change that asks for a refresh and review before
// overwriting, deletes and discards that ask first; a conversation of its own locked by its
// template; the key and size rules; and the template editor's storage instruction builder.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {agentSuite, freshKey, withChat} from './page_util.mjs';

const dialog = (page) => page.locator('.ss-dialog');

async function openStorage(page) {
  await page.evaluate(() => document.getElementById('storageBtn').click());
  await dialog(page).locator('.ss-list, .ss-empty').first().waitFor();
}

// Every POST the dialog sends to the storage route, in order.
function storagePosts(page) {
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/ui/api/storage') posts.push(r.postDataJSON());
  });
  return posts;
}

// Answers the next confirm() with `accept` and returns its message.
function nextConfirm(page, accept) {
  return new Promise((resolve) => {
    page.once('dialog', async (d) => {
      resolve(d.message());
      await (accept ? d.accept() : d.dismiss());
    });
  });
}

const field = (page, name) => dialog(page).locator(`[name="${name}"]`);
const saveButton = (page) => dialog(page).getByRole('button', {name: 'Save', exact: true});

describe('storage dialog', () => {
  const s = agentSuite();
  const row = async (scopeID, key) => (await s.agent.sql(
    `SELECT value, note, version FROM scoped_values WHERE scope_id='${scopeID}' AND key='${key}'`))[0];

  test('project values: create, edit with the loaded version, a conflict refreshed and reviewed, delete and discard asked first', async () => {
    const key = freshKey('sto');
    const project = `p-sto-${process.pid}`;
    await s.agent.sql(`INSERT INTO projects (id, name, created_at, updated_at) VALUES ('${project}', 'Acme Site', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
      INSERT INTO session_meta (session_key, archived, project_id) VALUES ('${key}', 0, '${project}')`);
    return withChat(s.browser, s.agent, key, async (page) => {
      const posts = storagePosts(page);
      await openStorage(page);
      assert.equal(await dialog(page).locator('.ss-scope').textContent(), 'Scope: project "Acme Site" (shared by its conversations)');
      assert.equal(await dialog(page).locator('.ss-lock').count(), 0);

      await dialog(page).getByRole('button', {name: 'New value'}).click();
      // The key rule and the byte limits (not characters: a Hebrew letter is two bytes).
      const cases = [
        {key: '1abc', value: 'x', note: '', ok: false, keyError: true},
        {key: 'telegram uid', value: 'x', note: '', ok: false, keyError: true},
        {key: 'a'.repeat(128), value: 'x'.repeat(16000), note: 'n'.repeat(1000), ok: true},
        {key: 'telegram_uid', value: '\u05d0'.repeat(8001), note: '', ok: false, over: 'The value is limited to 16,000 bytes'},
        {key: 'telegram_uid', value: '', note: 'n'.repeat(1001), ok: false, over: 'The note is limited to 1,000 bytes'},
      ];
      for (const c of cases) {
        await field(page, 'key').fill(c.key);
        await field(page, 'value').fill(c.value);
        await field(page, 'note').fill(c.note);
        assert.equal(await saveButton(page).isDisabled(), !c.ok, JSON.stringify(c).slice(0, 80));
        assert.equal(await dialog(page).locator('.ss-field-error').isVisible(), !!c.keyError);
        if (c.over) assert.equal(await dialog(page).locator('.ss-count.ss-over').textContent(), c.over);
      }
      await field(page, 'key').fill('telegram_uid');
      await field(page, 'value').fill('123');
      await field(page, 'note').fill('confirmed by the user');
      await saveButton(page).click();
      const item = dialog(page).locator('.ss-item[data-key="telegram_uid"]');
      await item.waitFor();
      assert.match(await item.textContent(), /confirmed by the user/);
      assert.deepEqual(posts.at(-1).expected_scope, {kind: 'project', id: project, name: 'Acme Site'});
      assert.equal(posts.at(-1).expected_version, '');
      const [value1, , v1] = await row(project, 'telegram_uid');
      assert.equal(value1, '123');

      // An edit presents the version it loaded.
      await item.getByRole('button', {name: 'Edit'}).click();
      assert.equal(await field(page, 'value').inputValue(), '123');
      assert.equal(await field(page, 'key').getAttribute('readonly'), '');
      await field(page, 'value').fill('125');
      await saveButton(page).click();
      await dialog(page).locator('.ss-notice', {hasText: 'Saved "telegram_uid".'}).waitFor();
      assert.equal(posts.at(-1).expected_version, v1);
      const [value2, , v2] = await row(project, 'telegram_uid');
      assert.equal(value2, '125');
      assert.notEqual(v2, v1);

      // Changed elsewhere after loading: the save is refused and waits for a refresh; the user's
      // text stays, the stored value is shown, and the next save carries the fresh version.
      await item.getByRole('button', {name: 'Edit'}).click();
      assert.equal(await field(page, 'value').inputValue(), '125');
      const other = '0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f';
      await s.agent.sql(`UPDATE scoped_values SET value='999', version='${other}' WHERE scope_id='${project}'`);
      await field(page, 'value').fill('126');
      await saveButton(page).click();
      const alert = dialog(page).locator('.ss-alert');
      await alert.getByRole('button', {name: 'Refresh and review'}).waitFor();
      assert.match(await alert.textContent(), /^Storage changed\. Read the value again before saving or deleting it/);
      assert.equal(await saveButton(page).isDisabled(), true);
      assert.equal((await row(project, 'telegram_uid'))[0], '999');
      await alert.getByRole('button', {name: 'Refresh and review'}).click();
      await dialog(page).locator('.ss-review pre').waitFor();
      assert.equal(await dialog(page).locator('.ss-review pre').textContent(), '999');
      assert.equal(await field(page, 'value').inputValue(), '126');
      await saveButton(page).click();
      await dialog(page).locator('.ss-notice', {hasText: 'Saved'}).waitFor();
      assert.equal(posts.at(-1).expected_version, other);
      assert.equal((await row(project, 'telegram_uid'))[0], '126');

      // Leaving a changed form asks first; declining keeps the form.
      await item.getByRole('button', {name: 'Edit'}).click();
      await field(page, 'value').fill('draft');
      let asked = nextConfirm(page, false);
      await dialog(page).getByRole('button', {name: 'Back'}).click();
      assert.equal(await asked, 'Discard unsaved changes?');
      assert.equal(await field(page, 'value').inputValue(), 'draft');
      asked = nextConfirm(page, true);
      await dialog(page).getByRole('button', {name: 'Back'}).click();
      await asked;
      await item.waitFor();

      // Delete asks; declined, nothing is sent. Accepted, it presents the listed version.
      const [, , v3] = await row(project, 'telegram_uid');
      const sent = posts.length;
      asked = nextConfirm(page, false);
      await item.getByRole('button', {name: 'Delete'}).click();
      assert.equal(await asked, 'Delete the stored value "telegram_uid"?');
      assert.equal(posts.length, sent);
      asked = nextConfirm(page, true);
      await item.getByRole('button', {name: 'Delete'}).click();
      await asked;
      await dialog(page).locator('.ss-empty').waitFor();
      assert.equal(posts.at(-1).action, 'delete');
      assert.equal(posts.at(-1).expected_version, v3);
      assert.equal(await row(project, 'telegram_uid'), undefined);
    });
  });

  test('a conversation of its own: the template lock refuses the dialog, shows the notice, and Hebrew is right to left', () => {
    const key = freshKey('stl');
    return withChat(s.browser, s.agent, key, async (page) => {
      await openStorage(page);
      assert.equal(await dialog(page).locator('.ss-scope').textContent(), 'Scope: only this conversation');
      await dialog(page).getByRole('button', {name: 'New value'}).click();
      await field(page, 'key').fill('domain');
      await field(page, 'value').fill('example.org');
      await saveButton(page).click();
      const item = dialog(page).locator('.ss-item[data-key="domain"]');
      await item.waitFor();

      // Locked after the dialog loaded: the route's refusal is shown and nothing changes.
      await item.getByRole('button', {name: 'Edit'}).click();
      assert.equal(await field(page, 'value').inputValue(), 'example.org');
      await s.agent.sql(`INSERT INTO session_template_locks (session_key, policy) VALUES ('${key}', '{"locks":{"model":false,"effort":false,"storage":true}}')`);
      await field(page, 'value').fill('example.net');
      await saveButton(page).click();
      const alert = dialog(page).locator('.ss-alert');
      await alert.waitFor();
      assert.equal(await alert.textContent(), "Locked by this conversation's template: Storage is read-only here; the agent can update values using the template's validation instructions");
      assert.equal((await row(key, 'domain'))[0], 'example.org');

      const asked = nextConfirm(page, true);
      await dialog(page).getByRole('button', {name: 'Back'}).click();
      await asked;
      await dialog(page).locator('.ss-lock').waitFor();
      assert.equal(await dialog(page).getByRole('button', {name: 'New value'}).count(), 0);
      assert.equal(await item.getByRole('button', {name: 'Delete'}).count(), 0);
      await item.getByRole('button', {name: 'View'}).click();
      assert.equal(await field(page, 'value').inputValue(), 'example.org');
      assert.equal(await field(page, 'value').getAttribute('readonly'), '');
      assert.equal(await saveButton(page).count(), 0);

      await page.keyboard.press('Escape');
      await dialog(page).waitFor({state: 'detached'});
      await page.locator('#app-lang').click();
      assert.equal(await page.locator('#storageBtn').textContent(), 'אחסון');
      await openStorage(page);
      assert.equal(await page.locator('.ss-overlay').getAttribute('dir'), 'rtl');
      assert.equal(await dialog(page).locator('h2').textContent(), 'אחסון');
      assert.equal(await dialog(page).locator('.ss-scope strong').textContent(), 'רק השיחה הזו');
    });
  });

  test('the template editor writes the numbered storage steps into the opening skill or the system prompt', () => {
    const key = freshKey('stb');
    return withChat(s.browser, s.agent, key, async (page) => {
      const saves = [];
      page.on('request', (r) => {
        if (r.method() === 'POST' && new URL(r.url()).pathname === '/ui/api/session-templates' && r.postDataJSON().action === 'save') saves.push(r.postDataJSON());
      });
      await page.evaluate(() => document.getElementById('sessionTemplatesBtn').click());
      const tpl = page.locator('.st-dialog');
      await tpl.getByRole('button', {name: 'New template'}).click();
      const block = (label) => tpl.locator('label.st-label', {hasText: label}).locator('textarea');
      await tpl.locator('label.st-label', {hasText: 'Name'}).first().locator('input').fill('Alerts');
      await block('Opening skill').fill('Send the weekly report.  \n');
      await tpl.locator('.ss-builder-wrap summary').click();
      const builder = tpl.locator('.ss-builder');
      const add = builder.getByRole('button', {name: 'Add instructions'});

      await builder.locator('[name="builder-key"]').fill('telegram uid');
      await builder.locator('[name="builder-validation"]').fill('x');
      assert.equal(await add.isDisabled(), true);
      assert.match(await builder.locator('.ss-field-error').textContent(), /^Key must start with a letter/);
      await builder.locator('[name="builder-key"]').fill('telegram_uid');
      await builder.locator('[name="builder-validation"]').fill('');
      assert.equal(await add.isDisabled(), true);

      await builder.locator('[name="builder-purpose"]').fill('where alerts go');
      await builder.locator('[name="builder-validation"]').fill('Ask the user to send /start to the bot\nand compare the id it reports.');
      const steps = [
        'Stored value "telegram_uid" (where alerts go):',
        '1. Before asking the user, read it with storage_get {"key":"telegram_uid"}.',
        '2. If a value is found and it passes the validation in step 3, use it and do not ask again.',
        '3. Otherwise ask the user for it and validate it: Ask the user to send /start to the bot and compare the id it reports.',
        '4. Only after validation succeeds, save it with storage_set {"key":"telegram_uid","value":"...","note":"<the validation you performed>"}; when a value already exists, pass the item.version read in step 1 as expected_version (on a conflict, read again with storage_get first).',
        '5. Read it back with storage_get {"key":"telegram_uid"} and confirm the stored value is the one you validated.',
      ].join('\n');
      await builder.locator('[name="builder-target"]').selectOption('skill');
      await add.click();
      assert.equal(await block('Opening skill').inputValue(), 'Send the weekly report.\n\n' + steps);
      assert.equal(await block('System prompt').inputValue(), '');
      await builder.locator('[name="builder-target"]').selectOption('system_prompt');
      await add.click();
      assert.equal(await block('System prompt').inputValue(), steps);

      await tpl.getByRole('button', {name: 'Save', exact: true}).click();
      await tpl.locator('.st-card', {hasText: 'Alerts'}).waitFor();
      assert.equal(saves.at(-1).template.skill, 'Send the weekly report.\n\n' + steps);
      assert.equal(saves.at(-1).template.system_prompt, steps);
    });
  });
});
