// Snippet badges over the real snippets route: a snippet with a field is filled in, previewed
// and queued; one without fields is inserted into the message box; the editor refuses an
// undefined placeholder before posting; another conversation does not list session snippets.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {agentSuite, chatRoute, freshKey, slowAnswer, userRows, waitFor, withChat} from './page_util.mjs';

// The badges live in the work side panel, shown by its header button when nothing else opens it.
async function showWorkPanel(page) {
  const panel = page.locator('.wk-panel');
  if (await panel.isHidden()) await page.locator('.wk-toggle').click();
  await panel.waitFor();
}

function snippetPost(page, body) {
  return page.evaluate((b) => fetch('/ui/api/snippets', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(b)}).then((r) => r.json()), body);
}

describe('snippets panel', () => {
  const s = agentSuite(chatRoute([slowAnswer(['Got ', 'it'], 20), slowAnswer(['Again'], 20)]));

  test('a snippet with a field is filled in and queued; one without is inserted', () => {
    const key = freshKey('snip');
    return withChat(s.browser, s.agent, key, async (page) => {
      await s.agent.sql(`INSERT OR IGNORE INTO session_meta(session_key) VALUES('${key}')`);
      await showWorkPanel(page);
      const made = await snippetPost(page, {action: 'create', session_key: key, scope: 'session', title: 'Greet',
        text: 'Hi {{ name }}!', color: 'rose', fields: [{name: 'name', required: true}]});
      assert.equal(made.snippet.version, 1);
      await snippetPost(page, {action: 'create', session_key: key, scope: 'global', title: 'Plain', text: 'Plain {text}',
        color: 'slate'});

      const greet = page.locator('.ksn-badge', {hasText: 'Greet'});
      await greet.waitFor();
      assert.match(await greet.getAttribute('class'), /ksn-rose/);
      assert.equal(await greet.locator('.ksn-count').textContent(), '1 fields');
      await greet.locator('.ksn-use').click();
      const dialog = page.locator('.ksn-dialog');
      await dialog.locator('mark.ksn-missing', {hasText: 'name'}).waitFor();
      await dialog.locator('input').fill('Bo');
      assert.equal(await dialog.locator('.ksn-preview').textContent(), 'Hi Bo!');
      await dialog.locator('button.ksn-primary').click();
      await waitFor(async () => (await userRows(s.agent, key)).includes('Hi Bo!'), {what: 'the rendered message sent'});

      const plain = page.locator('.ksn-badge', {hasText: 'Plain'});
      await plain.locator('.ksn-more').click();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('#composer').inputValue(), 'Plain {text}');
    });
  });

  test('the editor refuses an undefined placeholder; other conversations do not see session snippets', () => {
    const key = freshKey('edit');
    return withChat(s.browser, s.agent, key, async (page) => {
      await s.agent.sql(`INSERT OR IGNORE INTO session_meta(session_key) VALUES('${key}')`);
      await showWorkPanel(page);
      await page.locator('.ksn-add').click();
      const dialog = page.locator('.ksn-dialog');
      await dialog.locator('input').first().fill('Mine');
      await dialog.locator('textarea').fill('Hello {{who}}');
      let posted = 0;
      page.on('request', (r) => { if (r.url().includes('/ui/api/snippets') && r.method() === 'POST') posted += 1; });
      await dialog.locator('button.ksn-primary').click();
      assert.equal(await dialog.locator('.ksn-error').textContent(),
        'Define the field "who" or remove its placeholder from the message');
      assert.equal(posted, 0);
      await dialog.locator('textarea').fill('Hello');
      await dialog.locator('button.ksn-primary').click();
      await page.locator('.ksn-badge', {hasText: 'Mine'}).waitFor();
      const other = freshKey('other');
      await s.agent.sql(`INSERT OR IGNORE INTO session_meta(session_key) VALUES('${other}')`);
      const list = await page.evaluate((k) => fetch('/ui/api/snippets?session_key=' + encodeURIComponent(k))
        .then((r) => r.json()), other);
      assert.ok(!list.snippets.some((x) => x.title === 'Mine'));
    });
  });
});
