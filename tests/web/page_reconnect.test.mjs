// Lost connections while a turn streams: the partial answer stays, the page attaches again when
// the agent answers, and it never sends the message twice. Also a stream that finds nothing
// running, and several conversations streaming at once.
import assert from 'node:assert/strict';
import {after, afterEach, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startCutProxy, startFake} from './lib/harness.mjs';
import {assistantRows, chatRoute, freshKey, openChat, slowAnswer, userRows, waitFor, withChat} from './page_util.mjs';

const PIECES = Array.from({length: 48}, (_, i) => `w${i} `);
const FULL = PIECES.join('').trim();
const answers = (page) => page.locator('#messages .msg.msg-assistant');

describe('reconnecting', () => {
  let fake, agent, proxy, browser;

  before(async () => {
    fake = await startFake(chatRoute([slowAnswer(PIECES, 200)]));
    agent = await startAgent({fake});
    proxy = await startCutProxy(agent.port);
    browser = await launchBrowser();
  });

  // A failed test must not leave the link down for the next one.
  afterEach(() => proxy.release());

  after(async () => {
    await browser?.close();
    await proxy?.stop();
    await agent?.stop();
    await fake?.stop();
  });

  async function send(page, text) {
    await page.locator('#composer').fill(text);
    await page.locator('#composer').press('Enter');
  }

  const viaProxy = () => ({baseURL: proxy.url});

  test('a cut keeps the partial answer, then one complete answer follows the return', () => {
    const key = freshKey('cut');
    return withChat(browser, agent, key, async (page) => {
      let queuePosts = 0;
      page.on('request', (r) => {
        if (r.url().includes('/ui/api/message-queue') && r.method() === 'POST') queuePosts += 1;
      });
      await send(page, 'hello');
      await answers(page).locator('.bubble', {hasText: 'w3 '}).waitFor();
      proxy.hold();
      await page.locator('#conn-state', {hasText: 'Reconnecting…'}).waitFor();
      assert.equal(await answers(page).count(), 1);
      assert.match(await answers(page).locator('.msg-text').innerText(), /\bw3\b/);

      proxy.release();
      // `live` of the new attachment takes the banner down.
      await page.locator('#conn-state').waitFor({state: 'hidden', timeout: 5000});
      await page.locator('#stop-btn').waitFor({state: 'hidden', timeout: 30000});
      const stored = await waitFor(async () => (await assistantRows(agent, key))[0], {what: 'stored answer'});
      assert.equal(stored, FULL);
      assert.equal(await answers(page).count(), 1);
      assert.equal((await answers(page).locator('.msg-text').innerText()).trim(), FULL);
      assert.equal(queuePosts, 1);
      assert.deepEqual(await userRows(agent, key), ['hello']);
    }, viaProxy());
  });

  test('held off past 15 s the banner says the connection is still unavailable', () => {
    const key = freshKey('held');
    return withChat(browser, agent, key, async (page) => {
      await send(page, 'hello');
      await answers(page).locator('.bubble', {hasText: 'w2 '}).waitFor();
      proxy.hold();
      await page.locator('#conn-state', {hasText: 'Reconnecting…'}).waitFor();
      await page.clock.fastForward(16000);
      await page.locator('#conn-state', {hasText: 'Connection is still unavailable. Retrying…'}).waitFor();
      proxy.release();
      await page.locator('#conn-state').waitFor({state: 'hidden', timeout: 10000});
    }, {...viaProxy(), setup: (context, page) => page.clock.install()});
  });

  test('a turn that ends during the outage shows its stored answer', () => {
    const key = freshKey('ended');
    return withChat(browser, agent, key, async (page) => {
      await send(page, 'hello');
      await answers(page).locator('.bubble', {hasText: 'w2 '}).waitFor();
      proxy.hold();
      await page.locator('#conn-state', {hasText: 'Reconnecting…'}).waitFor();
      const stored = await waitFor(async () => (await assistantRows(agent, key))[0], {timeout: 30000, what: 'stored answer'});
      proxy.release();
      await page.locator('#conn-state').waitFor({state: 'hidden', timeout: 10000});
      await page.locator('#messages .msg-assistant[data-id]').waitFor();
      assert.equal(await answers(page).count(), 1);
      assert.equal((await answers(page).locator('.msg-text').innerText()).trim(), stored.trim());
      assert.equal(await page.locator('#stop-btn').isHidden(), true);
    }, viaProxy());
  });

  test('a stream answered 204 leaves no empty answer behind', async () => {
    const key = freshKey('nothing');
    // The list says a turn runs, the stream finds none. The wait starts before the page opens:
    // the stream may be answered before the conversation shows as open.
    let answered204;
    const setup = async (context, page) => {
      answered204 = page.waitForResponse((r) => r.url().includes('/ui/api/stream') && r.status() === 204);
      answered204.catch(() => {});
      await page.route('**/ui/api/sessions?*', async (route) => {
        const res = await route.fetch();
        const body = await res.json();
        body.sessions = [...(body.sessions || []).filter((s) => s.key !== key), {key, busy: true, live: false, archived: false}];
        await route.fulfill({response: res, json: body});
      });
      await page.route('**/ui/api/stream?*', (route) => route.fulfill({status: 204}));
    };
    const {context, page} = await openChat(browser, agent, key, {setup});
    try {
      await answered204;
      // The attachment made an answer with typing dots; it must go again.
      await waitFor(async () => (await answers(page).count()) === 0, {what: 'no answer element'});
    } finally {
      // A sessions poll still in its handler would read a response the closing page disposes.
      await page.unrouteAll({behavior: 'ignoreErrors'});
      await context.close();
    }
  });

  test('five conversations streaming leave the open one its calls', () => {
    const keys = Array.from({length: 5}, () => freshKey('many'));
    return withChat(browser, agent, keys[0], async (page) => {
      const openStreams = new Set();
      page.on('request', (r) => { if (r.url().includes('/ui/api/stream')) openStreams.add(r); });
      page.on('requestfinished', (r) => openStreams.delete(r));
      page.on('requestfailed', (r) => openStreams.delete(r));
      for (const key of keys) {
        await page.evaluate((k) => { location.hash = '#/chat/' + encodeURIComponent(k); }, key);
        await page.locator(`#session-list .session-item.active[data-key="${key}"]`).waitFor();
        await send(page, 'count for ' + key);
        await answers(page).locator('.bubble', {hasText: 'w1 '}).waitFor();
      }
      // The open one streams, two off screen stay attached, the rest were let go.
      assert.ok(openStreams.size <= 3, `${openStreams.size} streams open`);
      const last = keys[4];
      const isMine = (path) => (r) => r.url().includes(path) && decodeURIComponent(r.url()).includes(last) && r.status() === 200;
      await page.waitForResponse(isMine('/ui/api/message-queue?'));
      await page.locator('.session-item[data-key="' + keys[3] + '"]').click();
      await page.locator('.session-item[data-key="' + last + '"]').click();
      await page.waitForResponse(isMine('/ui/api/history?'));
      await answers(page).locator('.bubble', {hasText: 'w1 '}).waitFor();
      // A let-go conversation attaches again when opened.
      await page.locator('.session-item[data-key="' + keys[0] + '"]').click();
      await answers(page).last().locator('.bubble', {hasText: 'w'}).waitFor();
      for (const key of keys) assert.equal((await userRows(agent, key)).length, 1);
    });
  });
});
