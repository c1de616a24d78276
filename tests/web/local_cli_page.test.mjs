// The "Local CLI agents" settings tab against the real agent with the fake Codex and Claude Code
// CLIs: the four cards, the sign-in command and its copy button, saving a profile, the
// confirmation before a restore, refusals shown on the card, and both languages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, signIn, startAgent, startFake} from './lib/harness.mjs';
import {waitFor} from './page_util.mjs';

const fakes = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fakes');
const ORDER = ['kimi-cli', 'codex-cli', 'claude-code', 'gemini-cli'];
const AUTH = '{"tokens":{"id_token":"a.b.c"}}';

describe('local CLI settings tab', () => {
  let fake, agent, browser, home;

  before(async () => {
    // The registry's "latest" document of every package; nothing reaches the public registry.
    fake = await startFake({routes: [{method: 'GET', path: '/*', responses: [{body: {version: '2.1.347'}}]}]});
    agent = await startAgent({fake, env: {
      CODEX_CLI_PATH: path.join(fakes, 'codex'),
      CLAUDE_CLI_PATH: path.join(fakes, 'claude'),
      KELTO_NPM_REGISTRY_URL: fake.url,
    }});
    home = path.join(agent.dataDir, 'home');
    fs.mkdirSync(path.join(home, '.codex'), {recursive: true, mode: 0o700});
    fs.writeFileSync(path.join(home, '.codex/auth.json'), AUTH);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  // A signed-in page on the tab; `posts` collects the bodies the page sends to the route.
  async function withTab(fn, {lang = 'en', setup} = {}) {
    const context = await browser.newContext({permissions: ['clipboard-read', 'clipboard-write']});
    await context.addInitScript((l) => localStorage.setItem('zk-lang', l), lang);
    const page = await context.newPage();
    const posts = [];
    page.on('request', (req) => {
      if (req.method() === 'POST' && new URL(req.url()).pathname === '/ui/api/local-cli') posts.push(req.postDataJSON());
    });
    if (setup) await setup(page);
    try {
      await signIn(page, agent);
      await page.locator('#settings-btn').click();
      await page.getByRole('tab', {name: lang === 'he' ? 'סוכני CLI מקומיים' : 'Local CLI agents'}).click();
      await page.locator('.lcli-card').nth(3).waitFor();
      await fn(page, posts);
    } catch (e) {
      console.error(agent.log());
      throw e;
    } finally {
      await context.close();
    }
  }

  const card = (page, id) => page.locator(`.lcli-card[data-engine="${id}"]`);
  const dialog = (page) => page.getByRole('dialog');

  test('four cards, a status check, the sign-in command and a saved profile restored after confirming', async () => {
    await withTab(async (page, posts) => {
      assert.deepEqual(await page.locator('.lcli-card').evaluateAll((cs) => cs.map((c) => c.dataset.engine)), ORDER);
      // The tab acts through its own route: the settings save and its legend are not offered.
      assert.equal(await page.locator('.settings-save').isVisible(), false);
      assert.equal(await page.locator('.settings-legend').isVisible(), false);
      for (const id of ['kimi-cli', 'gemini-cli']) {
        assert.equal(await card(page, id).locator('.lcli-badge').first().textContent(), 'Not installed');
        assert.equal(await card(page, id).getByRole('button', {name: 'Connect account'}).count(), 0);
      }
      assert.equal(await card(page, 'codex-cli').locator('.lcli-badge').first().textContent(), 'Login not checked');

      // The settings view's model list may run the Codex CLI for a moment: a check skips a busy CLI.
      await waitFor(() => card(page, 'codex-cli').getByRole('button', {name: 'Account profiles'}).isEnabled(),
        {what: 'Codex CLI to be free'});
      await page.getByRole('button', {name: 'Check status & updates'}).click();
      await card(page, 'codex-cli').getByText('CLI confirms login').waitFor();
      await card(page, 'claude-code').getByText('Not signed in').waitFor();
      await card(page, 'codex-cli').getByText('Update available').waitFor();
      await card(page, 'codex-cli').getByText('0.177.3').waitFor();
      await card(page, 'codex-cli').getByText('Last checked').waitFor();
      assert.deepEqual(posts.map((p) => p.engine).sort(), ['claude-code', 'codex-cli', 'gemini-cli', 'kimi-cli']);

      await card(page, 'codex-cli').getByRole('button', {name: 'Connect account'}).click();
      const command = `CODEX_HOME='${home}/.codex' '${path.join(fakes, 'codex')}' login --device-auth`;
      assert.equal(await dialog(page).locator('.lcli-command').textContent(), command);
      await dialog(page).getByRole('button', {name: 'Copy'}).click();
      await dialog(page).getByRole('button', {name: 'Copied ✓'}).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
      const docs = dialog(page).getByRole('link', {name: 'Sign-in help'});
      assert.equal(await docs.getAttribute('target'), '_blank');
      assert.equal(await docs.getAttribute('rel'), 'noopener noreferrer');
      await page.keyboard.press('Escape');
      assert.equal(await dialog(page).count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.focusKey), 'codex-cli:connect');

      await card(page, 'codex-cli').getByRole('button', {name: 'Account profiles'}).click();
      await dialog(page).getByText('No archived profiles yet.').waitFor();
      await dialog(page).getByLabel('Profile name').fill('  Personal <b>x</b>  ');
      await dialog(page).getByRole('button', {name: 'Save', exact: true}).click();
      await dialog(page).locator('.lcli-profile-name', {hasText: 'Personal <b>x</b>'}).waitFor();
      await dialog(page).getByText('Completed').waitFor();
      assert.deepEqual(posts.at(-1), {engine: 'codex-cli', action: 'archive', name: 'Personal <b>x</b>'});

      // Restoring asks first; either answer goes back to the profiles.
      const before = posts.length;
      await dialog(page).getByRole('button', {name: 'Use profile'}).click();
      await dialog(page).getByRole('heading', {name: 'Switch to this profile?'}).waitFor();
      await dialog(page).getByText('The current account is archived first.', {exact: false}).waitFor();
      assert.equal(await dialog(page).locator('.lcli-profile-name').textContent(), 'Personal <b>x</b>');
      await dialog(page).getByRole('button', {name: 'Cancel'}).click();
      await dialog(page).getByRole('heading', {name: 'Account profiles · Codex CLI'}).waitFor();
      assert.equal(posts.length, before);

      await dialog(page).getByRole('button', {name: 'Use profile'}).first().click();
      await dialog(page).getByRole('button', {name: 'Continue'}).click();
      await dialog(page).getByText('Completed Backup saved in Account profiles.').waitFor();
      const restore = posts.at(-1);
      assert.equal(restore.action, 'restore');
      assert.match(restore.profile_id, /^[0-9a-f-]{36}$/);
      assert.equal(fs.readFileSync(path.join(home, '.codex/auth.json'), 'utf8'), AUTH);
      assert.equal(await dialog(page).locator('.lcli-profile').count(), 2);
    });
  });

  test('a refused request shows on its card as a failed job until the next job', async () => {
    const busy = 'This CLI is running or another operation is in progress. Finish its conversations before managing it';
    const setup = (page) => page.route('**/ui/api/local-cli', (route) => route.request().method() !== 'POST'
      ? route.continue()
      : route.fulfill({status: 409, contentType: 'application/json', body: JSON.stringify({error: busy})}));
    await withTab(async (page) => {
      await card(page, 'claude-code').getByRole('button', {name: 'Update', exact: true}).click();
      await dialog(page).getByRole('heading', {name: 'Update Claude Code?'}).waitFor();
      await dialog(page).getByRole('button', {name: 'Continue'}).click();
      await card(page, 'claude-code').getByText('Failed: ' + busy).waitFor();
      assert.equal(await card(page, 'claude-code').getByRole('button', {name: 'Update', exact: true}).isEnabled(), true);
      // The next job that starts takes the refusal's place.
      await page.unroute('**/ui/api/local-cli');
      await card(page, 'claude-code').getByRole('button', {name: 'Connect account'}).click();
      await dialog(page).getByRole('button', {name: 'Check login'}).click();
      await card(page, 'claude-code').locator('.lcli-progress', {hasText: /^Completed$/}).waitFor();
    }, {setup});
  });

  test('the Hebrew page, and the texts following a change of language', async () => {
    await withTab(async (page) => {
      await card(page, 'codex-cli').getByRole('button', {name: 'פרופילי חשבון'}).click();
      await dialog(page).getByRole('button', {name: 'שימוש בפרופיל'}).first().click();
      await dialog(page).getByRole('heading', {name: 'לעבור לפרופיל הזה?'}).waitFor();
      await dialog(page).getByText('החשבון הנוכחי נשמר קודם בארכיון.', {exact: false}).waitFor();
      await dialog(page).getByRole('button', {name: 'המשך'}).waitFor();
      await dialog(page).getByRole('button', {name: 'ביטול'}).click();
      await dialog(page).getByRole('button', {name: 'סגירה'}).click();
      await card(page, 'codex-cli').getByRole('button', {name: 'חיבור חשבון'}).waitFor();

      await page.locator('#app-lang').click();
      await card(page, 'codex-cli').getByRole('button', {name: 'Connect account'}).waitFor();
      await page.getByRole('tab', {name: 'Local CLI agents'}).waitFor();
      await page.getByRole('heading', {name: 'Local CLI agents'}).waitFor();
    }, {lang: 'he'});
  });
});
