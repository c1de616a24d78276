// The settings page's support-bundle tab against the real agent: a plain export made, shown,
// downloaded as a zip and deleted; an encrypted one whose passwords must match and are cleared;
// a job found again after a reload; the tab's Hebrew labels.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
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

async function withTab(fn, {lang = 'en'} = {}) {
  const context = await browser.newContext({acceptDownloads: true});
  await context.addInitScript((l) => localStorage.setItem('zk-lang', l), lang);
  const page = await context.newPage();
  const posts = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/ui/api/support-bundle') posts.push(JSON.parse(req.postData()));
  });
  try {
    await signIn(page, agent);
    await page.locator('#settings-btn').click();
    await page.locator('[role="tab"][data-tab="support-bundle"]').click();
    await page.locator('.sb-create').waitFor();
    await fn(page, posts);
  } catch (e) {
    console.error(agent.log());
    throw e;
  } finally {
    await context.close();
  }
}

const ready = (page) => page.getByText('Ready to download').waitFor({timeout: 120000});

async function downloaded(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('.sb-download').click()]);
  const file = await download.path();
  return {name: download.suggestedFilename(), head: fs.readFileSync(file).subarray(0, 32)};
}

test('a plain export is shown, downloaded as a zip and deleted', async () => {
  await withTab(async (page, posts) => {
    assert.equal(await page.getByLabel('Exclude workspace files').isChecked(), true);
    assert.equal(await page.getByLabel('Include saved keys and sign-in credentials').isChecked(), false);
    assert.equal(await page.locator('.sb-passwords').isHidden(), true);
    await page.getByRole('button', {name: 'Create support bundle'}).click();
    await ready(page);
    assert.deepEqual(posts, [{include_keys: false, include_workspace: false, encrypt: false, password: ''}]);
    const tags = await page.locator('.sb-tag').allTextContents();
    assert.deepEqual(tags, ['Saved credentials excluded', 'Not encrypted', 'Workspace excluded']);
    const {name, head} = await downloaded(page);
    assert.match(name, /^kelto-support-\d{8}T\d{6}Z\.zip$/);
    assert.equal(head.subarray(0, 4).toString('latin1'), 'PK\x03\x04');
    await page.getByRole('button', {name: 'Delete temporary copy'}).click();
    await page.locator('.sb-download').waitFor({state: 'detached'});
    const left = fs.readdirSync(agent.dataDir).filter((n) => n.startsWith('.support-bundle-'));
    assert.deepEqual(left, []);
  });
});

test('an encrypted export needs matching passwords and clears them', async () => {
  await withTab(async (page, posts) => {
    await page.getByLabel('Encrypt with a password').check();
    assert.equal(await page.locator('.sb-passwords').isVisible(), true);
    assert.match(await page.locator('.sb-format').textContent(), /\.zip\.age/);
    await page.getByLabel('Password (at least 12 characters)').fill('correct horse battery');
    await page.getByLabel('Confirm password').fill('correct horse batterz');
    await page.getByRole('button', {name: 'Create support bundle'}).click();
    await page.getByText('The passwords do not match.').waitFor();
    assert.equal(posts.length, 0);

    await page.getByLabel('Confirm password').fill('correct horse battery');
    await page.getByRole('button', {name: 'Create support bundle'}).click();
    await ready(page);
    assert.equal(posts.length, 1);
    assert.equal(posts[0].encrypt, true);
    assert.equal(posts[0].password, 'correct horse battery');
    assert.equal(await page.getByLabel('Password (at least 12 characters)').inputValue(), '');
    assert.equal(await page.getByLabel('Confirm password').inputValue(), '');
    await page.getByText('Save the password before downloading. There is no password recovery.').waitFor();
    assert.ok((await page.locator('.sb-tag').allTextContents()).includes('Password protected'));
    const {name, head} = await downloaded(page);
    assert.match(name, /\.zip\.age$/);
    assert.equal(head.toString('latin1').slice(0, 22), 'age-encryption.org/v1\n');

    // A reload finds the job again.
    await page.reload();
    await page.locator('#app').waitFor({state: 'visible'});
    await page.locator('#settings-btn').click();
    await page.locator('[role="tab"][data-tab="support-bundle"]').click();
    await ready(page);
    await page.getByRole('button', {name: 'Delete temporary copy'}).click();
  });
});

test('the tab speaks Hebrew', async () => {
  await withTab(async (page) => {
    const label = await page.locator('[role="tab"][data-tab="support-bundle"]').textContent();
    assert.notEqual(label.trim(), 'Support bundle');
    assert.match(label, /[\u0590-\u05FF]/);
    assert.match(await page.locator('.sb-create').textContent(), /[\u0590-\u05FF]/);
  }, {lang: 'he'});
});
