// The project process dialog against the real routes and the fake job server: a process made
// from the project's sidebar menu with the form's defaults, paired through the setup code and
// enabled; the list redrawn when the counters move; deleting after consenting to clear pending
// callbacks; Escape, and the Hebrew right-to-left layout.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import {after, before, describe, test} from 'node:test';
import {agentSuite, chatRoute, freshKey, slowAnswer, waitFor, withChat} from './page_util.mjs';

const dialog = (page) => page.locator('.pp-dialog');
const card = (page, name) => dialog(page).locator('.pp-card', {hasText: name});

// The fake job server of tests/fakes/process_server, installed by the process_server.npm_ci test.
async function startJobServer() {
  const dir = process.env.KELTO_PROCESS_SERVER_DIR;
  assert.ok(dir, 'KELTO_PROCESS_SERVER_DIR is not set');
  const child = spawn(process.execPath, [path.join(dir, 'server.mjs')], {cwd: dir, stdio: ['ignore', 'pipe', 'inherit']});
  const lines = readline.createInterface({input: child.stdout});
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`job server exited with ${code}`)));
  });
  const ready = JSON.parse(first);
  assert.equal(ready.event, 'listening');
  const control = async (p, body) => {
    const r = await fetch(ready.control + p, body === undefined ? {} : {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
    assert.equal(r.status, 200, p);
    return r.json();
  };
  return {
    url: ready.url,
    fingerprint: ready.fingerprint,
    control,
    async stop() {
      if (child.exitCode === null) {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await gone;
      }
    },
  };
}

async function saveProject(page, name) {
  return page.evaluate(async (n) => {
    const r = await fetch('/ui/api/projects', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({action: 'save', id: '', name: n})});
    return (await r.json()).project.id;
  }, name);
}

async function postProcess(page, body) {
  return page.evaluate(async (b) => {
    const r = await fetch('/ui/api/project-processes', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(b)});
    return r.json();
  }, body);
}

// Reloads the page so the sidebar lists the project, then opens its processes from its menu.
async function openProcesses(page, key, project) {
  await page.reload();
  await page.locator(`#session-list .session-item.active[data-key="${key}"]`).waitFor();
  const listing = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/api/project-processes' && r.request().method() === 'GET');
  await page.locator('.group-head.project', {hasText: project}).click({button: 'right'});
  await page.locator('.si-menu button', {hasText: 'Processes…'}).click();
  await listing;
  await dialog(page).waitFor();
}

function recordPosts(page) {
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/ui/api/project-processes') posts.push(r.postDataJSON());
  });
  return posts;
}

describe('project process dialog', () => {
  const s = agentSuite(chatRoute([slowAnswer(['ok'], 10)]));
  let server;
  before(async () => { server = await startJobServer(); });
  after(async () => { await server?.stop(); });

  test('a new process keeps the form defaults, pairs through the setup code and is enabled', () => {
    const key = freshKey('proc');
    return withChat(s.browser, s.agent, key, async (page) => {
      await saveProject(page, 'Pipeline');
      await openProcesses(page, key, 'Pipeline');
      await dialog(page).locator('.pp-empty').waitFor();
      const posts = recordPosts(page);

      await dialog(page).getByRole('button', {name: 'New process'}).click();
      const form = dialog(page).locator('form.pp-form');
      assert.deepEqual(
        await Promise.all(['interval_seconds', 'max_sessions', 'active_minutes', 'wait_minutes', 'deadline_minutes'].map((n) => form.locator(`[name="${n}"]`).inputValue())),
        ['60', '1', '60', '1440', '0']);
      assert.equal(await form.locator('[name="verify_ssl"]').isChecked(), true);
      // A fixed template choice hides the per-job option; the job-supplied entry shows it.
      assert.equal(await form.locator('[name="allow_inline"]').isVisible(), true);
      await form.locator('[name="name"]').fill('Nightly reviews');
      await form.locator('[name="pull_url"]').fill(server.url + '/pull');
      await form.locator('[name="wait_minutes"]').fill('30');
      await form.locator('[name="allow_inline"]').check();
      await dialog(page).getByRole('button', {name: 'Save'}).click();

      // An unpaired process opens on its connection steps.
      const makeCode = dialog(page).getByRole('button', {name: 'Create setup code'});
      await makeCode.waitFor();
      const save = posts.find((p) => p.action === 'save');
      assert.equal(save.process.wait_timeout_seconds, 1800);
      assert.equal(save.process.timeout_seconds, 3600);
      assert.equal(save.process.allow_inline, true);
      assert.equal(save.process.verify_ssl, true);

      await makeCode.click();
      const box = dialog(page).locator('textarea.pp-bundle');
      await box.waitFor();
      assert.equal(await box.getAttribute('readonly'), '');
      const bundle = JSON.parse(await box.inputValue());
      assert.equal(bundle.endpoint, server.url + '/pull');
      assert.equal(bundle.pairing_secret.length, 44);
      assert.match(await dialog(page).locator('.pp-warn').textContent(), /one-time secret/);
      await server.control('/bundle', {bundle});
      await dialog(page).getByRole('button', {name: 'Pair', exact: true}).click();
      await dialog(page).locator('.pp-fingerprint').waitFor();
      assert.equal(await dialog(page).locator('.pp-fingerprint').textContent(), server.fingerprint);
      assert.equal(await dialog(page).locator('.pp-note').textContent(), 'Paired.');
      // The setup code is gone from the page once it served.
      assert.equal(await dialog(page).locator('textarea.pp-bundle').count(), 0);

      await dialog(page).getByRole('tab', {name: 'Settings'}).click();
      await dialog(page).getByRole('button', {name: 'Enable'}).click();
      await dialog(page).getByRole('button', {name: 'Pause'}).waitFor();
      assert.notEqual(await dialog(page).locator('fieldset.pp-main').getAttribute('disabled'), null);
      assert.equal(await dialog(page).getByRole('button', {name: 'Pull now'}).isDisabled(), false);
      await dialog(page).getByRole('button', {name: 'Back'}).click();
      assert.equal(await card(page, 'Nightly reviews').locator('.pp-badge').textContent(), 'Enabled');
      assert.deepEqual(posts.map((p) => p.action), ['save', 'pairing_bundle', 'pair', 'enable']);
      await dialog(page).getByRole('button', {name: 'Pause'}).click();
      await waitFor(async () => (await card(page, 'Nightly reviews').locator('.pp-badge').textContent()) === 'Paused', {what: 'paused badge'});
    });
  });

  test('the list follows the counters and deleting clears pending callbacks only with consent', () => {
    const key = freshKey('procdel');
    return withChat(s.browser, s.agent, key, async (page) => {
      const project = await saveProject(page, 'Cleanup');
      const saved = await postProcess(page, {action: 'save', process: {project_id: project, name: 'Old feed', pull_url: server.url + '/feed', interval_seconds: 60, max_sessions: 1, timeout_seconds: 600, verify_ssl: true}});
      const id = saved.process.id;
      const pending = (n) => s.agent.sql(`INSERT INTO process_callbacks(event_id, process_id, job_id, callback_url, payload) VALUES('${id}-${n}','${id}','job-${n}','${server.url}/cb','')`);
      await pending(1);
      await openProcesses(page, key, 'Cleanup');
      const stats = card(page, 'Old feed').locator('.pp-stats');
      assert.match(await stats.textContent(), /Pending callbacks 1/);
      await card(page, 'Old feed').getByRole('button', {name: 'Clear callbacks'}).waitFor();

      // A callback queued elsewhere moves the counter; the open list redraws by itself.
      await pending(2);
      await waitFor(async () => /Pending callbacks 2/.test(await stats.textContent()), {timeout: 15000, what: 'the list redrawn'});

      const posts = recordPosts(page);
      await card(page, 'Old feed').getByRole('button', {name: 'Delete'}).click();
      const del = dialog(page).locator('.pp-foot').getByRole('button', {name: 'Delete'});
      assert.equal(await del.isDisabled(), true);
      await dialog(page).locator('[name="consent"]').check();
      assert.equal(await del.isDisabled(), false);
      await del.click();
      await dialog(page).locator('.pp-empty').waitFor();
      assert.deepEqual(posts.map((p) => p.action), ['pause', 'discard_callbacks', 'delete']);
      const left = await s.agent.sql(`SELECT COUNT(*) FROM project_processes WHERE id='${id}'`);
      assert.equal(String(left[0][0]), '0');

      await page.keyboard.press('Escape');
      await dialog(page).waitFor({state: 'detached'});
      await page.locator('#app-lang').click();
      await page.locator('.group-head.project', {hasText: 'Cleanup'}).click({button: 'right'});
      await page.locator('.si-menu button', {hasText: 'תהליכים…'}).click();
      await dialog(page).waitFor();
      assert.equal(await page.locator('.pp-overlay').getAttribute('dir'), 'rtl');
      assert.equal(await dialog(page).locator('h2').textContent(), 'תהליכים: Cleanup');
    });
  });
});
