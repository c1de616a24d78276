// Question and approval cards answer through the durable queue; secret cards keep their value
// out of everything but the request that saves it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {freshKey, slowAnswer, waitFor, withChat} from './page_util.mjs';

const block = (spec) => '<<<ASK_USER\n' + JSON.stringify(spec) + '\nASK_USER>>>';
const ONE = block({questions: [{header: 'Pick', question: 'Which one?', multiSelect: false,
  options: [{label: 'A', description: 'first'}, {label: 'B', description: 'second'}, {label: 'C'}]}]});
const TWO = block({questions: [
  {header: 'H1', question: 'First?', options: [{label: 'A'}, {label: 'B'}]},
  {header: 'H2', question: 'Second?', options: [{label: 'A'}, {label: 'B'}]},
]});
const HOSTILE = block({questions: [{header: '<img src=x onerror=window.__x=1>', question: '<script>window.__x=2</script>',
  options: [{label: '<b onmouseover=window.__x=3>bold</b>', description: '<i>d</i>'}, {label: 7}, {label: null},
    ...Array.from({length: 200}, (_, i) => ({label: 'opt' + i}))]}]});
const MODEL_APPROVAL = block({kind: 'permission_approval', action: {tool: 'shell', target: 'ls'},
  questions: [{header: 'Approval', question: 'x', multiSelect: false, options: [{label: 'Approve'}, {label: 'Cancel'}]}]});

const content = (text) => ({openai_stream: {events: [{content: text}, {finish: 'stop'}, {done: true}]}});
const shell = (command) => ({openai_stream: {events: [
  {tool_call: {index: 0, id: 'c1', name: 'shell', arguments: JSON.stringify({command})}},
  {finish: 'tool_calls'}, {done: true}]}});
const completion = (text) => ({openai_completion: {content: text}});

const isQueuePost = (req) => req.url().includes('/ui/api/message-queue') && req.method() === 'POST';

async function say(page, text) {
  await page.locator('#composer').fill(text);
  await page.locator('#composer').press('Enter');
}

// Queue messages the page posts, as their texts.
function recordQueuePosts(page) {
  const texts = [];
  page.on('request', (req) => {
    if (!isQueuePost(req)) return;
    const body = req.postDataJSON();
    if (!body.action) texts.push(body.text);
  });
  return texts;
}

describe('question, approval and secret cards', () => {
  let fake, agent, browser, folder;

  before(async () => {
    folder = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'kelto-cards-'));
    const victim = (n) => path.join(folder, n, 'victim');
    fake = await startFake({routes: [{method: 'POST', path: '/v1/chat/completions', choose: [
      {last_user_holds: 'Conversation so far:', responses: [completion('Cards')]},
      {last_user_holds: 'Context data; the last messages entry', responses: [completion('')]},
      {last_user_holds: 'ask one', responses: [content('Choose.\n\n' + ONE)]},
      {last_user_holds: 'ask two', responses: [content(TWO)]},
      {last_user_holds: 'ask hostile', responses: [content(HOSTILE)]},
      {last_user_holds: 'ask broken', responses: [content('<<<ASK_USER\n{"questions": [\nASK_USER>>>')]},
      {last_user_holds: 'slow approval', responses: [slowAnswer([MODEL_APPROVAL, ...Array(12).fill(' still going')], 700)]},
      {last_user_holds: 'clean one', responses: [shell(`rm -rf ${victim('one')}`), content('held')]},
      {last_user_holds: 'clean two', responses: [shell(`rm -rf ${victim('two')}`), content('held')]},
      {last_user_holds: 'repeat first', responses: [shell(`rm -rf ${victim('three')}`), content('held')]},
      {last_user_holds: 'repeat second', responses: [shell(`rm -rf ${victim('three')}`), content('held')]},
      {last_user_holds: 'Approve', responses: [shell(`rm -rf ${victim('one')}`), content('removed')]},
      {last_user_holds: 'Cancel', responses: [content('left alone')]},
    ], responses: [content('noted')]}]});
    for (const n of ['one', 'two', 'three']) fs.mkdirSync(victim(n), {recursive: true});
    agent = await startAgent({fake});
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
    if (folder) fs.rmSync(folder, {recursive: true, force: true});
  });

  test('a single choice sends its label once and disables the card', () => {
    const key = freshKey('one');
    return withChat(browser, agent, key, async (page) => {
      await say(page, 'ask one');
      const card = page.locator('.q-card');
      await card.locator('button', {hasText: 'B'}).waitFor();
      assert.equal(await card.locator('button', {hasText: 'B'}).getAttribute('title'), 'second');
      assert.equal(await card.locator('.q-other').count(), 0);
      const texts = recordQueuePosts(page);
      await card.locator('button.q-option', {hasText: 'B'}).click();
      await waitFor(() => texts.length === 1, {what: 'the choice posted'});
      assert.deepEqual(texts, ['B']);
      await page.locator('.msg-assistant .bubble', {hasText: 'noted'}).waitFor();
      // The redrawn transcript keeps the card answered.
      for (const b of await page.locator('.q-card button').all()) assert.ok(await b.isDisabled());
      // The event itself, which needs no layout: a redraw can leave the button without a box for a moment.
      await page.locator('.q-card button.q-option', {hasText: 'A'}).dispatchEvent('click');
      assert.deepEqual(texts, ['B']);
    });
  });

  test('send choice joins one line per question and sends nothing when nothing is chosen', () => {
    const key = freshKey('two');
    return withChat(browser, agent, key, async (page) => {
      await say(page, 'ask two');
      const card = page.locator('.q-card');
      await card.locator('.q-send').waitFor();
      assert.equal(await card.locator('.q-other').count(), 2);
      const texts = recordQueuePosts(page);
      // Sent, chosen and sent again in one step: the transcript drawn again at the turn's end
      // (late under load) builds the card anew, without a choice made in between.
      await card.evaluate((el) => {
        el.querySelector('.q-send').click();
        el.querySelector('.q-block .q-option').click();
        el.querySelector('.q-send').click();
      });
      await waitFor(() => texts.length >= 1, {what: 'the choice posted'});
      assert.deepEqual(texts, ['H1: A\nH2: -']);
    });
  });

  test('markup in a block stays text, labels that are not text are skipped, a broken block is plain text, dismissal', () => {
    const key = freshKey('hostile');
    return withChat(browser, agent, key, async (page) => {
      await say(page, 'ask hostile');
      const card = page.locator('.q-card');
      await card.locator('.q-header', {hasText: '<img src=x onerror=window.__x=1>'}).waitFor();
      assert.equal(await card.locator('.q-text').textContent(), '<script>window.__x=2</script>');
      assert.equal(await card.locator('button.q-option').count(), 201);
      await card.locator('button.q-option').first().hover();
      assert.equal(await card.locator('button.q-option').first().textContent(), '<b onmouseover=window.__x=3>bold</b>');
      assert.equal(await card.locator('img, script, b').count(), 0);
      await say(page, 'ask broken');
      await page.locator('.msg-assistant .bubble', {hasText: 'ASK_USER>>>'}).waitFor();
      assert.equal(await page.evaluate(() => window.__x), undefined);

      // Dismissed, a question stays dismissed after a reload.
      await say(page, 'ask one');
      const one = page.locator('.msg-assistant[data-id] .q-card', {hasText: 'Which one?'});
      await one.waitFor();
      const dismissed = page.waitForRequest((r) => r.url().includes('/ui/api/question-dismiss'));
      await one.locator('button.q-dismiss').click();
      assert.equal((await dismissed).postDataJSON().session_key, key);
      const gone = page.locator('.kmd-ask-dismissed', {hasText: 'Question dismissed · No reply sent'});
      await gone.waitFor();
      await page.reload();
      await gone.waitFor();
      assert.equal(await page.locator('.q-card', {hasText: 'Which one?'}).count(), 0);
    });
  });

  test('approval: approve runs the held command, cancel leaves it, a running turn refuses', async () => {
    const one = freshKey('approve');
    const two = freshKey('cancel');
    await withChat(browser, agent, one, async (page) => {
      for (const key of [one, two]) {
        await page.evaluate((k) => fetch('/ui/api/sessions', {method: 'POST', headers: {'Content-Type': 'application/json'},
          body: JSON.stringify({action: 'prefs', key: k, permission: 'ask'})}), key);
      }
      await say(page, 'clean one');
      const card = page.locator('.q-card.q-approval');
      await card.waitFor();
      assert.equal(await card.locator('.q-header').textContent(), 'Awaiting your approval');
      assert.equal(await card.locator('.q-text').textContent(), 'This action has not run. Allow it and continue the task?');
      assert.equal(await card.locator('summary').textContent(), 'Action details: shell');
      assert.match(await card.locator('.q-target').textContent(), /rm -rf .*one\/victim/);
      assert.equal(await card.locator('.q-note').textContent(), 'Approval applies to continuing this task for the next response only.');
      assert.equal(await card.locator('.q-other').count(), 0);
      const texts = recordQueuePosts(page);
      await card.locator('button', {hasText: 'Approve and continue'}).click();
      // The approving turn repeats the call, which now runs.
      await waitFor(() => !fs.existsSync(path.join(folder, 'one', 'victim')), {what: 'the folder removed'});
      assert.deepEqual(texts, ['Approve']);
      await waitFor(() => card.locator('button', {hasText: 'Cancel action'}).isDisabled(), {what: 'a followed card disabled'});

      await page.evaluate((k) => { location.hash = '#/chat/' + encodeURIComponent(k); }, two);
      await say(page, 'clean two');
      const cancel = page.locator('.q-card.q-approval button', {hasText: 'Cancel action'});
      await cancel.waitFor();
      texts.length = 0;
      await cancel.click();
      await page.locator('.msg-assistant .bubble', {hasText: 'left alone'}).waitFor();
      assert.deepEqual(texts, ['Cancel']);
      assert.equal(fs.existsSync(path.join(folder, 'two', 'victim')), true);
    });

    // A later turn asking to approve the same command again gets a card that can be answered.
    const three = freshKey('repeat');
    await withChat(browser, agent, three, async (page) => {
      await page.evaluate((k) => fetch('/ui/api/sessions', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({action: 'prefs', key: k, permission: 'ask'})}), three);
      await say(page, 'repeat first');
      await page.locator('.q-card.q-approval button', {hasText: 'Cancel action'}).click();
      await page.locator('.msg-assistant .bubble', {hasText: 'left alone'}).waitFor();
      await say(page, 'repeat second');
      const again = page.locator('.q-card.q-approval').nth(1);
      await again.locator('button', {hasText: 'Approve and continue'}).waitFor();
      assert.ok(!(await again.locator('button', {hasText: 'Approve and continue'}).isDisabled()));
      assert.notEqual(await again.locator('.q-status').textContent(), 'Sent');
      assert.equal(fs.existsSync(path.join(folder, 'three', 'victim')), true);
    });

    await withChat(browser, agent, freshKey('busy'), async (page) => {
      await say(page, 'slow approval');
      const approve = page.locator('.q-card.q-approval button', {hasText: 'Approve and continue'});
      await approve.waitFor();
      const texts = recordQueuePosts(page);
      await approve.click();
      await page.locator('.q-card .q-status', {hasText: 'Wait for the response to finish before choosing.'}).waitFor();
      assert.deepEqual(texts, []);
      assert.ok(!(await approve.isDisabled()));
    });
  });

  test('secret card: refusals, a multi-line paste, a failed save empties the field, the value stays out of the page', () => {
    const key = freshKey('secret');
    const id = 'a'.repeat(32);
    const pending = {id, session_key: key, title: 'Database password', description: 'Needed for the migration',
      name: 'db/pass', status: 'pending', exists: false, project_ids: []};
    const posts = [];
    const logged = [];
    const setup = async (context, page) => {
      page.on('console', (m) => logged.push(m.text()));
      // Requests of an unbuilt subsystem ride on the real history reply.
      await page.route('**/ui/api/history?*', async (route) => {
        const response = await route.fetch();
        const body = await response.json();
        body.secret_requests = [pending, {...pending, id: 'A'.repeat(32)}, {...pending, id: 'b'.repeat(32), status: 'odd'},
          {...pending, id: 'c'.repeat(31)}];
        return route.fulfill({response, json: body});
      });
      await page.route('**/ui/api/secret-requests*', async (route) => {
        if (route.request().method() !== 'POST') return route.fulfill({json: {requests: [pending]}});
        posts.push(route.request().postDataJSON());
        if (posts.length === 1) return route.fulfill({status: 500, json: {error: 'vault unavailable'}});
        return route.fulfill({json: {request: {...pending, status: 'saved'}}});
      });
    };
    return withChat(browser, agent, key, async (page) => {
      const card = page.locator('.secret-card');
      await card.waitFor();
      assert.equal(await card.count(), 1);
      assert.equal(await card.locator('.secret-kicker').textContent(), 'Secret request');
      assert.equal(await card.locator('.secret-name').textContent(), 'Vault name: db/pass');
      const field = card.locator('input[type="password"]');
      assert.equal(await field.getAttribute('autocomplete'), 'off');
      assert.equal(await field.getAttribute('spellcheck'), 'false');
      assert.equal(await field.getAttribute('maxlength'), '65000');
      const save = card.locator('button', {hasText: 'Save securely and continue'});
      await save.click();
      await card.locator('.secret-error', {hasText: 'Enter a secret before saving.'}).waitFor();
      assert.equal(posts.length, 0);

      await field.evaluate((input) => {
        const data = new DataTransfer();
        data.setData('text/plain', 'line1\nline2');
        input.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));
      });
      await card.locator('.secret-multiline', {hasText: 'Multiline secret ready to save ••••••••'}).waitFor();
      await save.click();
      await card.locator('.secret-error', {hasText: 'vault unavailable'}).waitFor();
      assert.equal(posts.length, 1);
      assert.equal(posts[0].action, 'save');
      assert.equal(posts[0].value, 'line1\nline2');
      assert.equal(posts[0].id, id);
      assert.equal(await field.inputValue(), '');
      assert.ok(await field.isEnabled());
      assert.ok(await save.isEnabled());

      await field.fill('s3cret-value');
      await save.click();
      await card.locator('.secret-badge', {hasText: '✓ Saved'}).waitFor();
      assert.equal(posts[1].value, 's3cret-value');
      const leaks = await page.evaluate(() => {
        const stored = Object.keys(localStorage).map((k) => k + '=' + localStorage.getItem(k)).join('\n');
        return [stored, document.body.innerText, document.body.innerHTML];
      });
      for (const place of [...leaks, logged.join('\n')]) {
        assert.ok(!place.includes('line1') && !place.includes('s3cret-value'));
      }
    }, {setup});
  });
});
