// The settings view against the real agent: tabs, masked secrets, patches that hold only what
// changed, the refusals at the field, the cloud confirmation and the save notices.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {launchBrowser, startAgent, signIn} from './lib/harness.mjs';

const KEY = 'sk-ant-' + 'z'.repeat(29) + 'NEWK';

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

// A page (English unless asked) signed in on the settings view; `posts` collects the bodies of settings saves.
async function withSettings(fn, {setup, lang = 'en'} = {}) {
  const context = await browser.newContext();
  await context.addInitScript((l) => localStorage.setItem('zk-lang', l), lang);
  const page = await context.newPage();
  const posts = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/ui/api/settings') posts.push(JSON.parse(req.postData()));
  });
  if (setup) await setup(page);
  try {
    await signIn(page, agent);
    await page.locator('#settings-btn').click();
    await page.locator('[name="engine.provider"]').waitFor();
    await waitFilled(page);
    await fn(page, posts);
  } catch (e) {
    console.error(agent.log());
    throw e;
  } finally {
    await context.close();
  }
}

const waitFilled = (page) => page.waitForFunction(() => document.querySelector('[name="engine.model"]').value !== '');
const status = (page) => page.locator('.settings-status');
const save = (page) => page.getByRole('button', {name: 'Save', exact: true}).click();

async function savedWith(page, expected) {
  const req = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/ui/api/settings'));
  await save(page);
  assert.deepEqual(JSON.parse((await req).postData()), expected);
}

test('tabs in order, an untouched save and a one-member patch', async () => {
  await withSettings(async (page, posts) => {
    const tabs = await page.getByRole('tab').evaluateAll((els) => els.map((e) => e.dataset.tab));
    // The settings' own tabs, then those the feature scripts added.
    assert.deepEqual(tabs, ['engine', 'identity', 'channels', 'gmail', 'voice', 'memory', 'mcp', 'security', 'updates', 'database', 'local-cli', 'mesh', 'live', 'support-bundle']);
    const key = page.locator('[name="engine.anthropic_key"]');
    assert.equal(await key.inputValue(), '');
    const mask = await key.getAttribute('placeholder');
    assert.match(mask, /^•+.* \(keep\)$/);
    assert.ok(!mask.includes('test-key'));

    await save(page);
    await assert.doesNotReject(status(page).filter({hasText: 'No changes'}).waitFor());
    assert.deepEqual(posts, []);

    await page.getByRole('tab', {name: 'Channels'}).click();
    await page.locator('[name="telegram.mention_only"]').check();
    await savedWith(page, {telegram: {mention_only: true}});
    await status(page).filter({hasText: 'Saved ✓ - applied immediately'}).waitFor();
    assert.equal(await page.locator('.settings-restart').isHidden(), true);
  });
});

test('a typed key is sent once and never shown', async () => {
  await withSettings(async (page) => {
    const field = page.locator('[name="engine.anthropic_key"]');
    await field.fill('  ' + KEY + ' ');
    await savedWith(page, {engine: {anthropic_key: KEY}});
    await status(page).filter({hasText: 'Saved ✓'}).waitFor();
    assert.equal(await field.inputValue(), '');
    assert.match(await field.getAttribute('placeholder'), /NEWK \(keep\)$/);
    const html = await page.content();
    const values = await page.evaluate(() => [...document.querySelectorAll('input, textarea')].map((i) => i.value).join('\n'));
    assert.ok(!html.includes(KEY) && !values.includes(KEY));
    // Saving again sends nothing: the empty field keeps the stored key.
    await save(page);
    await status(page).filter({hasText: 'No changes'}).waitFor();
  });
});

test('a restart change, and the tab kept across a reload', async () => {
  const folder = fs.mkdtempSync(path.join(agent.workspace, 'moved-'));
  await withSettings(async (page) => {
    await page.getByRole('tab', {name: 'Identity'}).click();
    await page.locator('[name="agent.workspace_dir"]').fill(folder);
    await savedWith(page, {agent: {workspace_dir: folder}});
    await status(page).filter({hasText: 'Saved ✓ - workspace_dir: after a restart'}).waitFor();
    assert.equal(await page.locator('.settings-restart').isVisible(), true);

    await page.reload();
    await page.locator('[name="agent.workspace_dir"]').waitFor({state: 'visible'});
    assert.equal(await page.getByRole('tab', {name: 'Identity'}).getAttribute('aria-selected'), 'true');
    assert.equal(await page.evaluate(() => localStorage.getItem('zk_settings_tab')), 'identity');
  });
});

test('fields refused before any request', async () => {
  await withSettings(async (page, posts) => {
    const cases = [
      [{'engine.max_tokens': '12a'}, 'engine.max_tokens', 'Enter a whole number'],
      [{'engine.context_window': '-1'}, 'engine.context_window', 'Enter a whole number'],
      [{'engine.max_tokens': '1e30'}, 'engine.max_tokens', 'Enter a whole number'],
      [{'engine.max_concurrent_subagents': '99'}, 'engine.max_concurrent_subagents', 'from 1 to 16'],
      [{'webui.password': 'short', 'webui.confirm': 'short', 'webui.current': 'pw-correct-1'}, 'webui.password', 'Password too short (min 8 chars)'],
      [{'webui.password': 'long-enough-1', 'webui.confirm': 'long-enough-2', 'webui.current': 'pw-correct-1'}, 'webui.confirm', 'The two passwords do not match'],
      [{'webui.password': 'long-enough-1', 'webui.confirm': 'long-enough-1'}, 'webui.current', 'Enter your current password to change it'],
    ];
    for (const [values, at, text] of cases) {
      await page.evaluate((vals) => {
        for (const i of document.querySelectorAll('.settings-page input')) if (i.type !== 'checkbox') i.value = '';
        document.querySelector('[name="engine.max_tokens"]').value = '0';
        document.querySelector('[name="engine.context_window"]').value = '0';
        document.querySelector('[name="engine.max_concurrent_subagents"]').value = '5';
        for (const [k, v] of Object.entries(vals)) document.querySelector(`[name="${k}"]`).value = v;
      }, values);
      await save(page);
      const err = page.locator(`.settings-row:has([name="${at}"]) .settings-error`);
      await err.waitFor({state: 'visible'});
      assert.ok((await err.textContent()).includes(text), `${JSON.stringify(values)}: ${await err.textContent()}`);
      assert.equal(await page.locator(`[name="${at}"]`).isVisible(), true, at);
    }
    assert.deepEqual(posts, []);
  });
});

test('the server refusing the current password opens it', async () => {
  await withSettings(async (page) => {
    await page.getByRole('tab', {name: 'Security'}).click();
    await page.locator('[name="webui.current"]').fill('not-the-password');
    await page.locator('[name="webui.password"]').fill('long-enough-1');
    await page.locator('[name="webui.confirm"]').fill('long-enough-1');
    await savedWith(page, {webui: {password: 'long-enough-1', confirm: 'long-enough-1', current: 'not-the-password'}});
    await page.locator('.settings-row:has([name="webui.current"]) .settings-error').waitFor({state: 'visible'});
    assert.equal(await page.locator('[name="webui.password"]').inputValue(), 'long-enough-1');
  });
});

test('leaving the cloud engine asks first', async () => {
  let refusals = 0;
  const setup = (page) =>
    page.route('**/ui/api/settings', async (route) => {
      const req = route.request();
      if (req.method() !== 'POST' || JSON.parse(req.postData()).unlink_cloud) return route.continue();
      refusals++;
      return route.fulfill({status: 409, contentType: 'application/json',
        body: JSON.stringify({error: 'cloud_linked', field: 'provider', message: 'Leave the cloud engine?'})});
    });
  await withSettings(async (page, posts) => {
    await page.locator('[name="engine.model"]').fill('fake-2');
    page.once('dialog', (d) => d.dismiss());
    await save(page);
    await status(page).filter({hasText: 'cloud engine was kept'}).waitFor();
    assert.equal(posts.length, 1);

    page.once('dialog', (d) => d.accept());
    const second = page.waitForRequest((r) => r.method() === 'POST' && JSON.parse(r.postData()).unlink_cloud === true);
    await save(page);
    assert.deepEqual(JSON.parse((await second).postData()), {engine: {model: 'fake-2'}, unlink_cloud: true});
    await status(page).filter({hasText: 'Saved ✓'}).waitFor();
    assert.equal(refusals, 2);
  }, {setup});
});

test('engine rows, the Plimbo memory lock and a bad view', async () => {
  const setup = (page) =>
    page.route('**/ui/api/settings', (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      return route.fulfill({status: 500, contentType: 'application/json', body: '{"error":"stubbed"}'});
    });
  await withSettings(async (page) => {
    const provider = page.locator('[name="engine.provider"]');
    await provider.selectOption('codex-cli');
    await page.getByText('Codex CLI uses this OS user’s login. Install codex and run codex login before use.').waitFor();
    assert.equal(await page.locator('[name="engine.anthropic_key"]').isVisible(), false);

    await provider.selectOption('plimbo');
    await page.getByRole('tab', {name: 'Memory'}).click();
    assert.equal(await page.locator('[name="memory.enabled"]').isDisabled(), true);
    assert.equal(await page.locator('[name="memory.model"]').getAttribute('readonly'), '');
    await page.getByText('kelto-embed').waitFor();
    await page.evaluate(() => { document.querySelector('[name="memory.model"]').value = 'changed'; });
    const patch = await page.evaluate(() => window.KeltoSettings.instance.buildPatch());
    assert.deepEqual(patch, {engine: {provider: 'plimbo'}});

    await page.getByRole('tab', {name: 'Engine'}).click();
    await provider.selectOption('openai_compat');
    await page.locator('[name="engine.compat_claude_cache"]').check();
    await page.locator('[name="engine.compat_url"]').fill('http://127.0.0.1:9/v1/');
    assert.equal(await page.locator('[name="engine.compat_claude_cache"]').isChecked(), false);
    assert.deepEqual(await page.evaluate(() => window.KeltoSettings.instance.buildPatch().engine), {
      provider: 'openai_compat', compat_url: 'http://127.0.0.1:9/v1', compat_claude_cache: false});
    await save(page);
    await status(page).filter({hasText: '⚠ stubbed'}).waitFor();
    assert.equal(await page.locator('[name="engine.compat_url"]').inputValue(), 'http://127.0.0.1:9/v1/');

    // A view with missing sections, null lists and an unknown engine fills with the defaults.
    const filled = await page.evaluate(() => {
      window.KeltoSettings.instance.fill({engine: {provider: 'warp-drive', reasoning_levels: null}, mcp: null, memory: null});
      const v = (n) => document.querySelector(`[name="${n}"]`).value;
      return [v('engine.provider'), v('engine.max_tokens'), v('engine.max_iterations'), v('engine.browser_turn_budget'),
        v('engine.max_concurrent_subagents'), v('telegram.allowed_users')];
    });
    assert.deepEqual(filled, ['warp-drive', '0', '60', '30', '5', '']);
  }, {setup});
});

test('tab keys move through the column, and through the row on a narrow window', async () => {
  await withSettings(async (page) => {
    await page.setViewportSize({width: 1300, height: 800});
    await page.getByRole('tab', {name: 'Engine'}).focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'channels');
    await page.keyboard.press('End');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'support-bundle');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'engine');
    await page.setViewportSize({width: 900, height: 800});
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'identity');
  });
});

test('fields are named by their written labels, in English and in Hebrew', async () => {
  const named = async (page, role, name) => page.getByRole(role, {name, exact: true}).getAttribute('name');
  await withSettings(async (page) => {
    assert.equal(await page.getByLabel('Anthropic API key', {exact: true}).getAttribute('name'), 'engine.anthropic_key');
    assert.equal(await named(page, 'combobox', 'Engine'), 'engine.provider');
    // Every field has a written label, not its patch name.
    const bare = await page.locator('.settings-row').evaluateAll((rows) => rows
      .map((r) => [r.querySelector('label').textContent, r.querySelector('[name]').name])
      .filter(([label, name]) => !label || label === name || label.startsWith('label.')));
    assert.deepEqual(bare, []);
    await page.getByRole('tab', {name: 'Channels'}).click();
    assert.equal(await named(page, 'checkbox', 'Telegram: reply only when mentioned'), 'telegram.mention_only');
    await page.getByText('In groups, answer only messages that mention the bot.').waitFor();
  });
  await withSettings(async (page) => {
    assert.equal(await page.getByLabel('מפתח API של Anthropic', {exact: true}).getAttribute('name'), 'engine.anthropic_key');
    await page.getByRole('tab', {name: 'ערוצים'}).click();
    assert.equal(await named(page, 'checkbox', 'טלגרם: לענות רק כשמזכירים'), 'telegram.mention_only');
  }, {lang: 'he'});
});

test('a feature adds its own tab, also after the view was mounted', async () => {
  await withSettings(async (page) => {
    // The database script's tab came with the page; its load is counted through a stand-in.
    await page.evaluate(() => {
      window.loads = 0;
      window.KeltoDatabase = {load: () => { window.loads += 1; }};
    });
    const tab = page.getByRole('tab', {name: 'Database'});
    // The stand-in draws nothing, so the panel has no size: its hidden flag tells.
    const shown = () => page.locator('#databaseSettings').evaluate((p) => !p.hidden);
    assert.equal(await shown(), false);
    await tab.click();
    assert.equal(await shown(), true);
    assert.equal(await page.evaluate(() => window.loads), 1);
    assert.equal(await page.locator('.settings-save').isVisible(), false);
    assert.equal(await page.locator('.settings-legend').isVisible(), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('zk_settings_tab')), 'database');

    await page.keyboard.press('Home');
    assert.equal(await page.locator('.settings-save').isVisible(), true);
    assert.equal(await page.evaluate(() => window.loads), 1);
    await tab.click();
    assert.equal(await page.evaluate(() => window.loads), 2);

    // A tab added once the view is up comes last and shows its panel.
    await page.evaluate(() => {
      const panel = document.createElement('div');
      panel.textContent = 'late panel';
      window.KeltoSettings.addTab({name: 'late', labels: {en: 'Late', he: 'מאוחר'}, panel});
    });
    await page.keyboard.press('End');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'late');
    await page.getByText('late panel').waitFor();
    await page.locator('#app-lang').click();
    await page.getByRole('tab', {name: 'מסד נתונים'}).waitFor();
  });
});

test('the update card asks before cutting work short and forces only from its warning', async () => {
  const posts = [];
  const setup = (page) => page.route('**/ui/api/update', async (route) => {
    const base = {current: '0.1.0', latest: '9.9.9', newer: true, git_sha: 'a'.repeat(40), auto_update_disabled: false,
      activity: {total: 0, chat_turns: 0, process_jobs: 0, voice_sessions: 0, scheduled_runs: 0}, busy: false};
    if (route.request().method() !== 'POST') return route.fulfill({json: base});
    const body = JSON.parse(route.request().postData());
    posts.push(body);
    if (!body.force) {
      return route.fulfill({json: {...base, activity: {...base.activity, total: 2, chat_turns: 2}, busy: true,
        confirmation_required: true, updated: false}});
    }
    return route.fulfill({json: {...base, updated: false, restarting: false, forced: true, error: 'update signature missing or invalid'}});
  });
  await withSettings(async (page) => {
    assert.equal(await page.locator('#settings-btn .update-pill').textContent(), 'update available');
    await page.getByRole('tab', {name: 'Updates'}).click();
    await page.getByText('Installed: v0.1.0').waitFor();
    await page.getByText('New version v9.9.9 available').waitFor();
    await page.getByRole('button', {name: 'Update now to v9.9.9'}).click();
    await page.getByText('2 active jobs').waitFor();
    assert.deepEqual(posts, [{force: false}]);
    await page.getByRole('button', {name: 'Cancel'}).click();
    await page.getByText('Update cancelled. Active jobs will continue.').waitFor();
    await page.getByRole('button', {name: 'Update now to v9.9.9'}).click();
    await page.getByRole('button', {name: 'Force update'}).click();
    await page.getByText('update signature missing or invalid').first().waitFor();
    assert.deepEqual(posts, [{force: false}, {force: false}, {force: true}]);
  }, {setup});
});
