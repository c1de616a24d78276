// The Knowledge panel of the main page against the real agent, its knowledge answers canned:
// the Knowledge button of a project conversation, the library, a page with its allow-listed
// HTML and attachments, the history tab, and kb_open events of a live turn.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {freshKey, openChat, shotPath} from './page_util.mjs';

const frame = (ev) => `data: ${JSON.stringify(ev)}\n\n`;
const PINS = {project: 'p1', kb_project: 'p1', binding_version: 3};
const PAGE = {
  id: 'pg-1', version: 2, kind: 'page', key: '', title: 'Deploy notes', status: 'active',
  content: 'ignored when content_html is present',
  sources: [{reference: 'https://example.invalid/run', date: '2026-01-02'}],
  links: [], attachments: [{id: 'att-1', name: 'a.html', mime: 'text/html; charset=utf-8', size: 12, sha256: 'x'}],
};

describe('knowledge panel', () => {
  let fake, agent, browser;

  before(async () => {
    fake = await startFake({routes: []});
    agent = await startAgent({fake});
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  // The list puts `key` in project p1 (busy when a stream body is given); the knowledge route
  // answers from the canned page and records what it was asked.
  async function open(key, streamBody) {
    const asked = [];
    const errors = [];
    const setup = async (context, page) => {
      page.on('pageerror', (e) => errors.push(e.message));
      await page.route('**/ui/api/sessions?*', async (route) => {
        try {
          const res = await route.fetch();
          const json = await res.json();
          json.sessions = [...(json.sessions || []).filter((s) => s.key !== key), {key, project: 'p1', busy: !!streamBody}];
          await route.fulfill({response: res, json});
        } catch (e) {
          if (!/disposed|closed/i.test(String(e && e.message))) throw e;
        }
      });
      if (streamBody) {
        await page.route('**/ui/api/stream?*', (route) =>
          route.fulfill({status: 200, headers: {'Content-Type': 'text/event-stream'}, body: streamBody}));
      }
      await page.route(/\/ui\/api\/knowledge(\?.*)?$/, async (route) => {
        const req = route.request();
        const q = Object.fromEntries(new URL(req.url()).searchParams);
        const body = req.method() === 'POST' ? JSON.parse(req.postData() || '{}') : q;
        asked.push({method: req.method(), ...body});
        const answer = {...PINS, access: 'write'};
        if (body.action === 'status' || !body.action) Object.assign(answer, {name: 'P', enabled: true, total: 1, ready: 1, pending: 0, failed: 0});
        if (body.action === 'list') answer.items = [{...PAGE, snippet: 'Deploy on Fridays', vector_status: 'ready', score: 0}];
        if (body.action === 'get') Object.assign(answer, {page: PAGE, content_html: '<p dir="auto">Rendered <strong>body</strong></p>', incoming: [], linked_pages: []});
        if (body.action === 'history') answer.versions = [{version: 2, reason: 'second'}, {version: 1, reason: 'first'}];
        await route.fulfill({json: answer});
      });
    };
    const {context, page} = await openChat(browser, agent, key, {setup});
    return {context, page, asked, errors};
  }

  test('the Knowledge button opens the library, a page and its history', async () => {
    const key = freshKey('kb');
    const {context, page, asked, errors} = await open(key);
    try {
      const btn = page.locator('#knowledgeBtn');
      await btn.waitFor({state: 'attached'});
      await page.evaluate(() => document.getElementById('knowledgeBtn').click());
      const panel = page.locator('#kbPanel');
      await panel.locator('.kb-item[data-id="pg-1"]').waitFor();
      assert.match(await panel.locator('.kb-counts').textContent(), /1 pages · 1 ready · 0 pending · 0 failed/);
      await page.screenshot({path: shotPath('knowledge-library.png')});
      // Every later request carries the pins the status answer gave.
      const list = asked.find((a) => a.action === 'list');
      assert.equal(list.expected_project, 'p1');
      assert.equal(list.expected_kb, 'p1');
      assert.equal(String(list.expected_binding), '3');

      await panel.locator('.kb-item-open').click();
      await panel.locator('.kb-content strong').waitFor();
      assert.equal(await panel.locator('.kb-page-title').textContent(), 'Deploy notes');
      const preview = await panel.locator('.kb-preview').getAttribute('href');
      assert.match(preview, /^\/ui\/api\/knowledge\/file\?/);
      const q = new URL(preview, 'http://x').searchParams;
      assert.equal(q.get('preview'), '1');
      assert.equal(q.get('id'), 'att-1');
      assert.equal(q.get('page_id'), 'pg-1');
      assert.equal(q.get('expected_binding'), '3');
      assert.equal(await panel.locator('a[href="https://example.invalid/run"]').count(), 1);
      await page.screenshot({path: shotPath('knowledge-page.png')});

      await panel.locator('.kb-tab[data-tab="history"]').click();
      await panel.locator('.kb-version').nth(1).waitFor();
      await page.screenshot({path: shotPath('knowledge-history.png')});
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a live kb_open event opens its page; a replayed or malformed one does not', async () => {
    const key = freshKey('kbopen');
    const replayed = {type: 'kb_open', content: JSON.stringify({...PINS, id: 'old', version: 0})};
    const body = [
      frame(replayed),
      frame({type: 'live'}),
      frame({type: 'kb_open', content: '{not json'}),
      frame({type: 'kb_open', content: JSON.stringify({...PINS, id: 'pg-1', version: 0})}),
    ].join('');
    const {context, page, asked, errors} = await open(key, body);
    try {
      await page.locator('#kbPanel .kb-page-title').waitFor();
      assert.equal(await page.locator('#kbPanel .kb-page-title').textContent(), 'Deploy notes');
      const gets = asked.filter((a) => a.action === 'get').map((a) => a.id);
      assert.ok(gets.includes('pg-1'), JSON.stringify(asked));
      assert.ok(!gets.includes('old'), JSON.stringify(asked));
      assert.equal(asked.find((a) => a.action === 'get').expected_binding, '3');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
