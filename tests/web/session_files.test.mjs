// The conversation file panel against the real agent: the Files button and its listing, file
// buttons in answers that reveal a file, uploads over the size limit, the pulse when a file is
// written, and the desktop app's drag hook.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {describe, test} from 'node:test';
import {agentSuite, freshKey, waitFor, withChat} from './page_util.mjs';

const suite = agentSuite();

const panel = (page) => page.locator('#files-panel');

// The conversation's working directory, made and recorded by a first listing.
async function workspaceOf(page, key) {
  return page.evaluate(async (k) => {
    const r = await fetch('/ui/api/session-files?' + new URLSearchParams({session_key: k, action: 'list'}));
    return (await r.json()).workspace;
  }, key);
}

function history(key, text) {
  return {
    session: key,
    messages: [{id: 21, role: 'assistant', text: text, created_at: '2026-01-02T10:00:05Z'}],
    secret_requests: [],
    tool_round_requests: [],
    user_requests: [],
  };
}

describe('conversation files', () => {
  test('the Files button opens the folder, directories first, and a slash in a new folder name sends nothing', async () => {
    const key = freshKey('files');
    await withChat(suite.browser, suite.agent, key, async (page) => {
      const ws = await workspaceOf(page, key);
      fs.mkdirSync(path.join(ws, 'docs'), {recursive: true});
      fs.writeFileSync(path.join(ws, 'a.txt'), 'x'.repeat(2048));
      await page.locator('#files-btn').click();
      await panel(page).waitFor({state: 'visible'});
      assert.equal(await panel(page).locator('.kfiles-title').textContent(), 'Conversation files');
      await panel(page).locator('.kfiles-row').nth(1).waitFor();
      assert.deepEqual(await panel(page).locator('.kfiles-row .kfiles-name').allTextContents(), ['docs', 'a.txt']);
      assert.equal(await panel(page).locator('.kfiles-row[data-path="a.txt"] .kfiles-size').textContent(), '2.0 KB');
      assert.equal(await panel(page).locator('.kfiles-workspace').textContent(), ws);

      const posts = [];
      page.on('request', (r) => {
        if (r.method() === 'POST' && r.url().includes('/ui/api/session-files')) posts.push(r.url());
      });
      await panel(page).locator('.kfiles-tool[data-k="newFolder"]').click();
      await panel(page).locator('.kfiles-folder-name').fill('a/b');
      await panel(page).locator('.kfiles-create').click();
      await panel(page).locator('.kfiles-folder-name').fill('made');
      await panel(page).locator('.kfiles-create').click();
      await panel(page).locator('.kfiles-row[data-path="made"]').waitFor();
      assert.equal(posts.length, 1, posts.join('\n'));
      assert.ok(fs.statSync(path.join(ws, 'made')).isDirectory());

      await page.keyboard.press('Escape');
      await panel(page).waitFor({state: 'hidden'});
    });
  });

  test('a download link in an answer becomes a Show in files button that selects the file', async () => {
    const key = freshKey('links');
    const link = '/ui/api/session-files?action=download&path=notes%2Freport.txt&session_key=' + encodeURIComponent(key);
    const text = 'Saved it: ' + link + '. Not these: /ui/api/session-files?action=archive&path=notes&session_key=' +
      encodeURIComponent(key) + ' and /ui/api/session-files?action=download&path=..%2Fx&session_key=' + encodeURIComponent(key);
    const setup = async (context, page) => {
      await page.route('**/ui/api/history?*', (route) => route.fulfill({json: history(key, text)}));
    };
    await withChat(suite.browser, suite.agent, key, async (page) => {
      const ws = await workspaceOf(page, key);
      fs.mkdirSync(path.join(ws, 'notes'), {recursive: true});
      fs.writeFileSync(path.join(ws, 'notes/report.txt'), 'report');
      fs.writeFileSync(path.join(ws, 'notes/other.txt'), 'other');
      const msg = page.locator('#messages .msg-assistant').first();
      const ref = msg.locator('.kfile-ref');
      await ref.waitFor();
      assert.equal(await ref.count(), 1, 'only the download link inside the folder is a button');
      assert.equal(await ref.locator('.kfile-ref-name').textContent(), 'report.txt');
      assert.equal(await ref.locator('.kfile-ref-label').textContent(), 'Show in files');
      assert.equal(await ref.getAttribute('title'), 'Show in conversation files: notes/report.txt');
      const after = await ref.evaluate((b) => b.nextSibling && b.nextSibling.nodeValue);
      assert.ok(after.startsWith('. Not these'), after);

      await ref.click();
      const row = panel(page).locator('.kfiles-row.kfiles-selected');
      await row.waitFor();
      assert.equal(await row.getAttribute('data-path'), 'notes/report.txt');
      assert.equal(await panel(page).locator('.kfiles-footer').textContent(), 'Selected file: report.txt');

      // A link made before the folder changed points nowhere now.
      await page.evaluate((k) => window.KeltoFiles.reveal({path: 'notes/report.txt', session: k, workspace: '/elsewhere'}), key);
      await waitFor(async () => (await panel(page).locator('.kfiles-error').textContent()).includes('earlier working directory'),
        {what: 'stale text'});
      assert.equal(await panel(page).locator('.kfiles-row.kfiles-selected').count(), 0);
    }, {setup});
  });

  test('choosing another folder saves it for the conversation; Hebrew lays the panel out right to left', async () => {
    const key = freshKey('choose');
    await withChat(suite.browser, suite.agent, key, async (page) => {
      await workspaceOf(page, key);
      const other = path.join(suite.agent.dataDir, 'chosen-' + process.pid);
      fs.mkdirSync(path.join(other, 'inner'), {recursive: true});
      fs.writeFileSync(path.join(other, 'not-a-folder.txt'), 'x');
      await page.locator('#files-btn').click();
      await panel(page).locator('.kfiles-tool[data-k="change"]').click();
      await panel(page).locator('.kfiles-path').fill(other);
      await panel(page).locator('.kfiles-open').click();
      // Folders only while choosing.
      await panel(page).locator('.kfiles-row[data-path$="/inner"]').waitFor();
      assert.equal(await panel(page).locator('.kfiles-row').count(), 1);
      await panel(page).locator('.kfiles-tool[data-k="use"]').click();
      await waitFor(async () => (await page.locator('#notice').textContent()) === 'Working directory saved for this conversation',
        {what: 'saved toast'});
      await waitFor(async () => (await panel(page).locator('.kfiles-workspace').textContent()) === fs.realpathSync(other),
        {what: 'the new folder listed'});
      assert.equal(await panel(page).locator('.kfiles-tool[data-k="upload"]').isVisible(), true, 'back in the files mode');
      const stored = await suite.agent.sql(`SELECT workspace_dir FROM session_meta WHERE session_key='${key}'`);
      assert.equal(stored[0][0], fs.realpathSync(other));

      await page.locator('#app-lang').click();
      await page.locator('#files-btn').click();
      await panel(page).waitFor({state: 'visible'});
      assert.equal(await panel(page).getAttribute('dir'), 'rtl');
      assert.equal(await panel(page).locator('.kfiles-title').textContent(), 'קבצי השיחה');
    });
  });

  test('the link rule', async () => {
    const key = freshKey('rule');
    await withChat(suite.browser, suite.agent, key, async (page) => {
      const results = await page.evaluate(() => {
        const base = '/ui/api/session-files?action=download&session_key=webui%3Aa&path=';
        const p = (l) => window.KeltoFileLinks.parse(l);
        return {
          good: p(base + 'a%2F.%2Fb.txt&workspace=%2Fw'),
          absolute: p('HTTPS://other.example' + base + 'x'),
          climb: p(base + 'a%2F..%2Fb'),
          backslash: p(base + 'a%5Cb'),
          drive: p(base + 'C%3Ax'),
          endDot: p(base + 'a%2F.'),
          archive: p('/ui/api/session-files?action=archive&session_key=webui%3Aa&path=x'),
          channel: p('/ui/api/session-files?action=download&session_key=telegram%3A5&path=x'),
          twice: p(base + 'x&path=y'),
          fragment: p(base + 'x#y'),
          userInfo: p('http://u:p@h' + base + 'x'),
          subagent: p('/ui/api/session-files?action=download&session_key=subagent%3Aab%3A1&path=r.md'),
          refs: window.KeltoFileLinks.references('see [r](<' + base + 'r.md>) and ' + base + 'q.md).').map((r) => r.ref.path),
        };
      });
      assert.deepEqual(results.good, {path: 'a/b.txt', session: 'webui:a', workspace: '/w'});
      assert.deepEqual(results.absolute, {path: 'x', session: 'webui:a', workspace: ''});
      for (const bad of ['climb', 'backslash', 'drive', 'endDot', 'archive', 'channel', 'twice', 'fragment', 'userInfo'])
        assert.equal(results[bad], null, bad);
      assert.equal(results.subagent.session, 'subagent:ab:1');
      assert.deepEqual(results.refs, ['r.md', 'q.md']);
    });
  });

  test('of a 40 MB and a 1 MB upload the small one goes in and the big one is reported', async (t) => {
    const key = freshKey('upload');
    const uploads = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-upload-'));
    t.after(() => fs.rmSync(uploads, {recursive: true, force: true}));
    await withChat(suite.browser, suite.agent, key, async (page) => {
      const ws = await workspaceOf(page, key);
      await page.locator('#files-btn').click();
      await panel(page).waitFor({state: 'visible'});
      // Files on disk go to the browser by path (it reads them while uploading, so they stay until
      // the end); 40 MB sent inline is slow enough to time out on a loaded machine.
      fs.writeFileSync(path.join(uploads, 'big.bin'), Buffer.alloc(40 * 1024 * 1024, 1));
      fs.writeFileSync(path.join(uploads, 'small.bin'), Buffer.alloc(1024 * 1024, 2));
      await panel(page).locator('input[type=file]').setInputFiles(
        [path.join(uploads, 'big.bin'), path.join(uploads, 'small.bin')]);
      await panel(page).locator('.kfiles-row[data-path="small.bin"]').waitFor();
      await waitFor(async () => (await panel(page).locator('.kfiles-error').textContent()) !== '', {what: 'error line'});
      assert.equal(await panel(page).locator('.kfiles-error').textContent(), 'big.bin: Each file must be 32 MB or smaller.');
      assert.equal(fs.statSync(path.join(ws, 'small.bin')).size, 1024 * 1024);
      assert.ok(!fs.existsSync(path.join(ws, 'big.bin')));

      // The same name again: the conflict text, the first file kept.
      await panel(page).locator('input[type=file]').setInputFiles([
        {name: 'small.bin', mimeType: 'text/plain', buffer: Buffer.from('other')},
      ]);
      await waitFor(async () => (await panel(page).locator('.kfiles-error').textContent()).startsWith('small.bin: A file'),
        {what: 'conflict text'});
      assert.equal(await panel(page).locator('.kfiles-error').textContent(),
        'small.bin: A file with this name already exists. Rename it before uploading.');
      assert.equal(fs.statSync(path.join(ws, 'small.bin')).size, 1024 * 1024);
    });
  });

  test('a file the agent writes pulses the Files button within 3 seconds', async () => {
    const key = freshKey('pulse');
    await withChat(suite.browser, suite.agent, key, async (page) => {
      const ws = await workspaceOf(page, key);
      fs.writeFileSync(path.join(ws, 'before.txt'), 'b');
      // A snapshot that holds it, to compare with. A page that took its first one before the write
      // rightly pulses for it: that pulse ends first.
      await page.waitForResponse(async (r) => r.url().includes('action=activity') && r.status() === 200 &&
                                              'before.txt' in ((await r.json()).files || {}), {timeout: 10000});
      await waitFor(async () => (await page.locator('#files-btn.kfiles-pulse').count()) === 0,
                    {what: 'the button at rest', timeout: 5000});
      fs.mkdirSync(path.join(ws, 'out'));
      fs.writeFileSync(path.join(ws, 'out/result.md'), '# result');
      const started = Date.now();
      await page.locator('#files-btn.kfiles-pulse').waitFor({timeout: 3000});
      assert.ok(Date.now() - started < 3000);
      assert.equal(await page.locator('#files-status').textContent(), 'File saved in conversation files');
    });
  });

  test('in the desktop app a press on a row hands the app its download link and name', async () => {
    const key = freshKey('drag');
    const setup = async (context) => {
      await context.addInitScript(() => {
        window.__drags = [];
        window.webkit = {messageHandlers: {keltoFileDrag: {postMessage: (m) => window.__drags.push(m)}}};
      });
    };
    await withChat(suite.browser, suite.agent, key, async (page) => {
      const ws = await workspaceOf(page, key);
      fs.mkdirSync(path.join(ws, 'pack'));
      fs.writeFileSync(path.join(ws, 'r.txt'), 'r');
      fs.symlinkSync('r.txt', path.join(ws, 'alias'));
      await page.locator('#files-btn').click();
      await panel(page).locator('.kfiles-row[data-path="r.txt"]').waitFor();
      for (const p of ['pack', 'r.txt', 'alias']) {
        await panel(page).locator(`.kfiles-row[data-path="${p}"] .kfiles-name`).dispatchEvent('mousedown', {button: 0});
      }
      const drags = await page.evaluate(() => window.__drags);
      assert.equal(drags.length, 2, 'a link is never dragged');
      const q = (s) => new URL(s).searchParams;
      assert.equal(drags[0].name, 'pack.zip');
      assert.equal(q(drags[0].url).get('action'), 'archive');
      assert.equal(drags[1].name, 'r.txt');
      assert.equal(q(drags[1].url).get('action'), 'download');
      assert.equal(q(drags[1].url).get('workspace'), ws);
      assert.ok(drags[1].url.startsWith(suite.agent.url + '/ui/api/session-files?'), drags[1].url);
      const bytes = await page.evaluate(async (u) => (await fetch(u)).text(), drags[1].url);
      assert.equal(bytes, 'r');
    }, {setup});
  });
});
