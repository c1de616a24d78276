// The "Mailboxes" settings tab against the real agent with the fake Google and Merrowel services:
// the OAuth client file checks, a Google sign-in the test finishes as the browser would, a
// Merrowel mailbox whose secrets leave the fields as they are sent, project edits kept apart,
// server texts shown as text, and the page's own disconnect question.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, signIn, startAgent, startFake} from './lib/harness.mjs';
import {shotPath, waitFor} from './page_util.mjs';

const API = '/ui/api/email-accounts';
const BOT_TOKEN = 'mwbot_abcdefghijklmnopqrst';
const SEND_TOKEN = 'sendtok0123456789abcdefXYZ';
const CLIENT = {installed: {client_id: '123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com', client_secret: 's'}};
const HOSTILE = '<img src=x onerror=window.__x=1>@example.com';
const CALENDARS = [
  {id: 'team@group.calendar.google.com', summary: '<b onmouseover=window.__x=2>Team</b>', accessRole: 'owner', timeZone: 'UTC'},
  {id: 'holidays@group.calendar.google.com', summary: 'Holidays', accessRole: 'freeBusyReader', timeZone: 'UTC'},
];

describe('mailboxes settings tab', () => {
  let fake, agent, browser, bin;

  before(async () => {
    fake = await startFake({google: {calendars: CALENDARS}, merrowel: {bot_token: BOT_TOKEN}});
    // The browser the sign-in opens: a stub first on PATH that opens nothing.
    bin = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'kelto-web-bin-'));
    fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', {mode: 0o755});
    agent = await startAgent({fake, env: {
      KELTO_GOOGLE_AUTH_URL: fake.url + '/auth',
      KELTO_GOOGLE_TOKEN_URL: fake.url + '/token',
      KELTO_GMAIL_BASE_URL: fake.url,
      KELTO_GOOGLE_CALENDAR_BASE_URL: fake.url,
      KELTO_MERROWEL_BASE_URL: fake.url,
      KELTO_MERROWEL_BOT_PREFIX: 'mwbot_',
      KELTO_MERROWEL_ADMIN_PREFIX: 'mwadm_',
      PATH: bin + ':' + process.env.PATH,
    }});
    await agent.sql("INSERT INTO projects(id, name, created_at, updated_at) VALUES('pa', 'A', 't', 't'), ('pb', 'B', 't', 't')");
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
    if (bin) fs.rmSync(bin, {recursive: true, force: true});
  });

  // A signed-in page on the tab; `posts` collects the bodies the page sends, `polls` the times of
  // the sign-in polls.
  async function withTab(fn) {
    const context = await browser.newContext();
    await context.addInitScript(() => localStorage.setItem('zk-lang', 'en'));
    const page = await context.newPage();
    const posts = [];
    const polls = [];
    page.on('request', (req) => {
      const url = new URL(req.url());
      if (url.pathname !== API && url.pathname !== '/ui/api/gmail') return;
      if (req.method() === 'POST') posts.push(req.postDataJSON());
      else if (url.searchParams.get('flow')) polls.push(Date.now());
    });
    try {
      await signIn(page, agent);
      await page.locator('#settings-btn').click();
      await page.getByRole('tab', {name: 'Mailboxes'}).click();
      await page.locator('#gmailSettings .gmail-connect, #gmailSettings .gmail-merrowel').waitFor();
      await fn(page, posts, polls);
    } catch (e) {
      console.error(agent.log());
      throw e;
    } finally {
      await context.close();
    }
  }

  const tab = (page) => page.locator('#gmailSettings');
  const card = (page, email) => tab(page).locator('.gmail-account').filter({has: page.locator('.gmail-email', {hasText: email})});
  const editor = (box, name) => box.locator('.gmail-editor').filter({has: box.page().locator('.gmail-editor-title', {hasText: new RegExp('^' + name + '$')})});
  const status = (page) => tab(page).locator('.gmail-notice');
  const alert = (page) => tab(page).locator('.gmail-error[role=alert]');

  // Starts a sign-in from the page and plays the browser: the consent page picks `email` and
  // sends the browser on to the agent's loopback redirect URI.
  async function signInGoogle(page, click, email) {
    const started = page.waitForResponse((r) => new URL(r.url()).pathname === API && r.request().method() === 'POST' &&
      r.request().postDataJSON().action === 'connect');
    await click();
    const {authorization_url: consent} = await (await started).json();
    await tab(page).getByText('Complete Google sign-in in your browser, then return here.').waitFor();
    const toAgent = await fetch(consent + '&fake_email=' + encodeURIComponent(email), {redirect: 'manual'});
    assert.equal(toAgent.status, 302);
    const back = toAgent.headers.get('location');
    assert.match(back, /^http:\/\/127\.0\.0\.1:\d+\/oauth2\/callback\?/);
    const done = await fetch(back);
    assert.equal(done.status, 200, await done.text());
    return consent;
  }

  test('the tab, both languages, and only a Desktop client file is sent', async () => {
    const js = await fetch(agent.url + '/ui/gmail.js');
    assert.equal(js.status, 200);
    assert.match(js.headers.get('content-type'), /^(text|application)\/javascript/);
    await withTab(async (page, posts) => {
      assert.equal(await page.locator('#settings-tab-gmail span').textContent(), 'Mailboxes');
      assert.equal(await tab(page).getByRole('heading', {level: 2}).textContent(), 'Mailboxes');
      await tab(page).getByText('Connect Gmail or Merrowel mailboxes and choose which projects can use them. Every conversation in a project inherits its access.', {exact: true}).waitFor();
      assert.deepEqual(await page.evaluate(() => [typeof window.KeltoGmail.load, typeof window.KeltoGmail.refreshLabels]), ['function', 'function']);
      // The tab acts through its own route: the settings save is not offered.
      assert.equal(await page.locator('.settings-save').isVisible(), false);
      // No client yet: Connect waits for one.
      assert.equal(await tab(page).getByRole('button', {name: 'Connect Gmail'}).isDisabled(), true);

      await tab(page).getByText('Advanced Google connection settings').click();
      const file = tab(page).locator('input.gmail-file');
      const big = JSON.stringify({...CLIENT, pad: 'x'.repeat(40 * 1024)});
      for (const [name, body] of [
        ['big.json', big],
        ['broken.json', '{"installed": '],
        ['web.json', JSON.stringify({web: CLIENT.installed})],
        ['numbers.json', JSON.stringify({installed: {client_id: 12, client_secret: 's'}})],
      ]) {
        await file.setInputFiles({name, mimeType: 'application/json', buffer: Buffer.from(body)});
        await waitFor(async () => (await alert(page).textContent()) === 'Choose a valid Desktop OAuth JSON file smaller than 32KB.', {what: name + ' refused'});
        await page.evaluate(() => { document.querySelector('#gmailSettings .gmail-error').textContent = ''; });
      }
      assert.deepEqual(posts, []);

      await file.setInputFiles({name: 'client.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(CLIENT))});
      await waitFor(async () => (await status(page).textContent()) === 'Desktop OAuth client imported.', {what: 'the import'});
      assert.deepEqual(posts, [{action: 'import_client', client: CLIENT}]);
      await tab(page).getByRole('button', {name: 'Replace OAuth JSON'}).waitFor();
      assert.equal(await tab(page).getByRole('button', {name: 'Connect Gmail'}).isEnabled(), true);

      await page.locator('#app-lang').click();
      await waitFor(async () => (await page.locator('#settings-tab-gmail span').textContent()) === 'תיבות דואר', {what: 'the Hebrew label'});
      assert.equal(await tab(page).getByRole('heading', {level: 2}).textContent(), 'תיבות דואר');
      await page.locator('#app-lang').click();
      await waitFor(async () => (await page.locator('#settings-tab-gmail span').textContent()) === 'Mailboxes', {what: 'the English label'});
    });
  });

  test('Connect Gmail follows the sign-in every 2 s until the account is listed', async () => {
    await withTab(async (page, posts, polls) => {
      await tab(page).locator('.gmail-connect select').first().selectOption('full');
      await tab(page).locator('.gmail-connect input[type=checkbox]').check();
      await tab(page).locator('.gmail-connect select').nth(1).selectOption('full');
      const connect = tab(page).getByRole('button', {name: 'Connect Gmail'});
      await signInGoogle(page, async () => {
        await connect.click();
        // A sign-in runs: a second one is not started.
        await waitFor(() => connect.isDisabled(), {what: 'Connect to wait'});
        await page.evaluate(() => document.querySelector('#gmailSettings .gmail-connect .gmail-primary').click());
      }, 'user@example.com');
      assert.deepEqual(posts.filter((p) => p.action === 'connect'),
        [{action: 'connect', mode: 'full', account_id: '', google_auth: {filters: true, calendar: 'full'}}]);
      await tab(page).getByText('Connected. Choose which projects can use this account.').waitFor({timeout: 10000});
      assert.ok(polls.length >= 1);
      for (let i = 1; i < polls.length; i++) assert.ok(polls[i] - polls[i - 1] >= 1800, `polls ${polls[i] - polls[i - 1]} ms apart`);
      assert.equal(await card(page, 'user@example.com').locator('.gmail-badge').textContent(), 'Gmail · Full access');
      assert.equal(await tab(page).getByRole('button', {name: 'Cancel sign-in'}).count(), 0);
      assert.equal(await connect.isEnabled(), true);
    });
  });

  test('a sign-in can be cancelled, a declined one says why, and away from the desktop nothing starts', async () => {
    await withTab(async (page, posts) => {
      const connect = tab(page).getByRole('button', {name: 'Connect Gmail'});
      const start = async () => {
        const started = page.waitForResponse((r) => new URL(r.url()).pathname === API && r.request().postDataJSON()?.action === 'connect');
        await connect.click();
        const answer = await (await started).json();
        await tab(page).getByText('Complete Google sign-in in your browser, then return here.').waitFor();
        return answer;
      };
      const first = await start();
      await tab(page).getByRole('button', {name: 'Cancel sign-in'}).click();
      await waitFor(async () => (await tab(page).getByText('Complete Google sign-in').count()) === 0, {what: 'the sign-in to end'});
      assert.deepEqual(posts.at(-1), {action: 'cancel', flow: first.flow});
      assert.equal(await connect.isEnabled(), true);

      // Google sends the browser back with an error: the agent's text is shown and Connect is offered again.
      const second = await start();
      const consent = new URL(second.authorization_url);
      const back = new URL(consent.searchParams.get('redirect_uri'));
      back.search = new URLSearchParams({state: consent.searchParams.get('state'), error: 'access_denied'}).toString();
      assert.equal((await fetch(back)).status, 400);
      await waitFor(async () => (await alert(page).textContent()) === 'Google sign-in was cancelled or declined', {what: 'the refusal'});
      assert.equal(await connect.isEnabled(), true);
    });

    // A browser on another machine: the listing says so, and no sign-in can start.
    await withTab(async (page) => {
      await page.route('**' + API, async (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        const real = await route.fetch();
        await route.fulfill({response: real, json: {...(await real.json()), desktop_available: false}});
      });
      await tab(page).getByRole('button', {name: 'Refresh'}).click();
      await tab(page).getByText('To connect Gmail, open Kelto on the computer running the agent. Google sign-in opens in your default browser.').waitFor();
      const box = card(page, 'user@example.com');
      await box.getByText('Google permissions', {exact: true}).click();
      for (const button of [tab(page).getByRole('button', {name: 'Connect Gmail'}), box.getByRole('button', {name: 'Reconnect'}),
        box.getByRole('button', {name: 'Update Google permissions'})])
        assert.equal(await button.isDisabled(), true);
    });
  });

  test('a Merrowel mailbox: the token and the sending credential are emptied as they are sent', async () => {
    await withTab(async (page, posts) => {
      await tab(page).locator('select').first().selectOption('merrowel');
      const form = tab(page).locator('form.gmail-merrowel');
      await form.locator('input[type=email]').fill('desk@merrowel.test');
      await form.locator('input[type=password]').fill(BOT_TOKEN);
      await form.locator('select').selectOption('full');
      assert.equal(await form.locator('input[type=password]').getAttribute('autocomplete'), 'off');
      // The request is held until the field has been read; a second submit meanwhile sends nothing.
      const seen = [];
      await page.route('**' + API, async (route) => {
        if (route.request().method() === 'POST') {
          seen.push(await page.evaluate(() => [...document.querySelectorAll('#gmailSettings input[type=password]')].map((i) => i.value)));
          await page.evaluate(() => document.querySelector('#gmailSettings form.gmail-merrowel').requestSubmit());
        }
        await route.continue();
      });
      await form.getByRole('button', {name: 'Connect Merrowel'}).click();
      await waitFor(async () => (await status(page).textContent()).startsWith('Merrowel mailbox connected'), {what: 'the connection'});
      assert.deepEqual(posts, [{action: 'connect_merrowel', email: 'desk@merrowel.test', mode: 'full', token: BOT_TOKEN}]);
      assert.deepEqual(seen, [['']]);

      const box = card(page, 'desk@merrowel.test');
      assert.equal(await box.locator('.gmail-badge').textContent(), 'Merrowel · Full access');
      const sending = box.locator('details.gmail-section', {hasText: 'Sending and attachments'});
      assert.equal(await sending.locator('summary').textContent(), 'Sending and attachments · Not configured');
      assert.equal(await sending.evaluate((d) => d.open), true);
      await sending.locator('input[type=password]').fill(SEND_TOKEN);
      await sending.getByRole('button', {name: 'Save sending connection'}).click();
      await waitFor(async () => (await status(page).textContent()).startsWith('Sending credential saved.'), {what: 'the sending credential'});
      const [[id]] = await agent.sql('SELECT id FROM merrowel_accounts');
      assert.deepEqual(posts.at(-1), {action: 'merrowel_sending', account_id: id, token: SEND_TOKEN});
      assert.deepEqual(seen.at(-1), ['', '']);
      assert.equal(await sending.locator('summary').textContent(), 'Sending and attachments · Ready');
      await page.unroute('**' + API);

      // A refusal is shown as the API gives it and leaves the page usable.
      await form.locator('input[type=email]').fill('desk@merrowel.test');
      await form.locator('input[type=password]').fill('mwbot_wrongwrongwrongwrong');
      await form.getByRole('button', {name: 'Connect Merrowel'}).click();
      await waitFor(async () => (await alert(page).textContent()) !== '', {what: 'the refusal'});
      assert.equal(await form.locator('input[type=password]').inputValue(), '');
      assert.equal(await form.getByRole('button', {name: 'Connect Merrowel'}).isEnabled(), true);
    });
  });

  test('an edit of one project survives saving another, and a calendar gone from Google is marked', async () => {
    const [[account]] = await agent.sql("SELECT id FROM gmail_accounts WHERE email='user@example.com'");
    await agent.sql(`INSERT INTO gmail_project_accounts(project_id, account_id, mode) VALUES('pa', '${account}', 'readonly'), ('pb', '${account}', 'readonly');
      INSERT INTO google_project_access(project_id, account_id, access_json) VALUES('pa', '${account}',
        '{"filters":"","calendars":[{"id":"gone@group.calendar.google.com","name":"Old team","mode":"readonly"}]}')`);
    await withTab(async (page, posts) => {
      const box = card(page, 'user@example.com');
      const a = editor(box, 'A');
      const b = editor(box, 'B');
      await a.locator('.gmail-subcard').first().locator('select').selectOption('full');
      await a.getByText('Unsaved changes').waitFor();

      // A dropped connection: the error stays with B's editor, both edits stay.
      await b.locator('.gmail-subcard').nth(1).locator('select').selectOption('readonly');
      await page.route('**' + API, (route) => (route.request().method() === 'POST' ? route.abort() : route.continue()));
      await b.getByRole('button', {name: 'Save project access'}).click();
      await b.getByText('Could not load mailbox settings.').waitFor();
      await page.unroute('**' + API);
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains('gmail-save-state')), true);

      posts.length = 0;
      await b.getByRole('button', {name: 'Save project access'}).click();
      await waitFor(async () => (await status(page).textContent()) === 'Saved.', {what: 'the save'});
      assert.deepEqual(posts, [{action: 'grant', account_id: account, project_id: 'pb', mode: 'readonly', google: {filters: 'readonly', calendars: []}}]);
      assert.deepEqual(await agent.sql(`SELECT project_id, mode FROM gmail_project_accounts WHERE account_id='${account}' ORDER BY project_id`),
        [['pa', 'readonly'], ['pb', 'readonly']]);
      await a.getByText('Unsaved changes').waitFor();
      assert.equal(await a.getByRole('button', {name: 'Discard changes'}).count(), 1);
      assert.equal(await a.locator('.gmail-subcard').first().locator('select').inputValue(), 'full');
      assert.equal(await b.getByText('Unsaved changes').count(), 0);

      // The saved calendar is listed before the catalogue; once it is loaded Google no longer has it.
      const cal = a.locator('.gmail-calendars');
      assert.equal(await cal.locator('.gmail-calendar-count').textContent(), '1 selected');
      assert.equal(await cal.getByText('Not available in the current Google calendar list').count(), 0);
      await cal.getByRole('button', {name: 'Choose calendars'}).click();
      await cal.getByRole('button', {name: 'Refresh calendars'}).waitFor();
      const gone = cal.locator('[data-calendar="gone@group.calendar.google.com"]');
      assert.equal(await gone.locator('.gmail-missing').textContent(), 'Not available in the current Google calendar list');
      assert.equal(await gone.locator('input[type=checkbox]').isChecked(), true);
      const team = cal.locator('[data-calendar="team@group.calendar.google.com"]');
      assert.equal(await team.locator('.gmail-check span').textContent(), CALENDARS[0].summary);
      assert.equal(await team.locator('b').count(), 0);
      // A calendar the account may only see busy times of cannot be chosen.
      assert.equal(await cal.locator('[data-calendar="holidays@group.calendar.google.com"] input[type=checkbox]').isDisabled(), true);
      await team.locator('input[type=checkbox]').check();
      assert.equal(await cal.locator('.gmail-calendar-count').textContent(), '2 selected');
      // Owner of a calendar on a connection with full calendar access: edit can be chosen.
      await team.locator('select').selectOption('full');
      await page.setViewportSize({width: 1280, height: 2400});
      await page.screenshot({path: shotPath('mailboxes-editors.png')});

      await a.getByRole('button', {name: 'Discard changes'}).click();
      assert.equal(await a.getByText('Unsaved changes').count(), 0);
      assert.equal(await a.locator('.gmail-subcard').first().locator('select').inputValue(), 'readonly');
      // Both projects have access: no project is left to assign.
      assert.equal(await box.locator('.gmail-editor').count(), 2);
    });
  });

  test('an address with markup stays text, and Disconnect asks in the page before it is sent', async () => {
    await withTab(async (page, posts) => {
      await signInGoogle(page, () => tab(page).getByRole('button', {name: 'Connect Gmail'}).click(), HOSTILE);
      await tab(page).getByText('Connected. Choose which projects can use this account.').waitFor({timeout: 10000});
      const box = card(page, HOSTILE);
      assert.equal(await box.locator('.gmail-email').textContent(), HOSTILE);
      assert.equal(await tab(page).locator('img').count(), 0);
      assert.equal(await page.evaluate(() => window.__x), undefined);
      const [[account]] = await agent.sql(`SELECT id FROM gmail_accounts WHERE email='${HOSTILE}'`);

      await box.getByRole('button', {name: 'Disconnect'}).click();
      const dialog = page.getByRole('dialog');
      assert.equal(await dialog.locator('.gmail-dialog-text').textContent(),
        `Disconnect ${HOSTILE} from this agent and remove all its project access? Your emails stay with the provider.`);
      assert.equal(await dialog.locator('img').count(), 0);
      await dialog.getByRole('button', {name: 'Cancel'}).click();
      assert.equal(await dialog.count(), 0);
      assert.equal(posts.filter((p) => p.action === 'disconnect').length, 0);

      await box.getByRole('button', {name: 'Disconnect'}).click();
      await dialog.getByRole('button', {name: 'Disconnect'}).click();
      await waitFor(async () => (await status(page).textContent()) === 'Disconnected.', {what: 'the disconnection'});
      assert.deepEqual(posts.filter((p) => p.action === 'disconnect'), [{action: 'disconnect', account_id: account}]);
      assert.equal(await card(page, HOSTILE).count(), 0);
      assert.equal(await page.evaluate(() => window.__x), undefined);

      const link = tab(page).getByRole('link', {name: 'Google account connections'});
      assert.equal(await link.getAttribute('target'), '_blank');
      assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    });
  });

  test('a listing that fails shows the fallback text, and Refresh recovers', async () => {
    await withTab(async (page) => {
      await page.route('**' + API, (route) => route.fulfill({status: 500, body: 'oops'}));
      await tab(page).getByRole('button', {name: 'Refresh'}).click();
      await waitFor(async () => (await alert(page).textContent()) === 'Could not load mailbox settings.', {what: 'the error'});
      // The last good listing stays on the page.
      await card(page, 'user@example.com').waitFor();
      await page.unroute('**' + API);
      await tab(page).getByRole('button', {name: 'Refresh'}).click();
      await waitFor(async () => (await alert(page).isHidden()), {what: 'the error to clear'});
    });
  });

  test('a long list fills the editors near the screen, and the rest as they are scrolled to', async () => {
    await agent.sql(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)
      INSERT INTO gmail_accounts(id, email, credentials, full_access, connected_at)
        SELECT 'bulk' || i, 'bulk' || printf('%02d', i) || '@example.com', 'x', 1, '2026-12-18T00:00:00Z' FROM n;
      INSERT INTO gmail_project_accounts(project_id, account_id, mode)
        SELECT p.id, a.id, 'readonly' FROM projects p, gmail_accounts a WHERE a.id LIKE 'bulk%'`);
    await withTab(async (page) => {
      const last = card(page, 'bulk30@example.com');
      await last.waitFor({state: 'attached'});
      assert.ok(await tab(page).locator('.gmail-editor-lazy').count() > 0);
      assert.equal(await last.locator('.gmail-editor-lazy').count(), 2);
      assert.deepEqual(await last.locator('.gmail-editor-title').allTextContents(), ['A', 'B']);
      await last.scrollIntoViewIfNeeded();
      const b = editor(last, 'B');
      await b.locator('.gmail-subcard').first().locator('select').selectOption('full');
      await b.getByText('Unsaved changes').waitFor();
      // An edited editor stays filled when the page is drawn again.
      await tab(page).getByRole('button', {name: 'Refresh'}).click();
      await waitFor(async () => (await b.locator('.gmail-subcard select').first().inputValue()) === 'full', {what: 'the edit after a reload'});
      assert.equal(await b.getByRole('button', {name: 'Discard changes'}).count(), 1);
    });
  });
});
