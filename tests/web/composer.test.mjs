// The composer against the real agent: the command menu and page commands, long pasted text and
// images as attachments, the context meter and the model picker with favorites.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {freshKey, withChat, userRows, waitFor} from './page_util.mjs';

let browser;
let fake;
let agent;

const quick = {openai_stream: {events: [{content: 'ok'}, {finish: 'stop'}, {done: true}]}};

before(async () => {
  fake = await startFake({
    routes: [
      {method: 'POST', path: '/v1/chat/completions', responses: Array(20).fill(quick)},
      {method: 'GET', path: '/v1/models', responses: Array(20).fill({body: {data: [{id: 'fake-1'}, {id: 'fake-2'}, {id: 'fake-3'}]}})},
    ],
  });
  browser = await launchBrowser();
  agent = await startAgent({fake});
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  await fake?.stop();
});

const composer = (page) => page.locator('#composer');
const notice = (page) => page.locator('#notice');

async function type(page, text) {
  await composer(page).fill('');
  await composer(page).pressSequentially(text);
}

// Pastes text, or files made in the page by `make` (which returns [name, type, bytes] triples).
function paste(page, {text, files}) {
  return page.evaluate(async ({text, files}) => {
    const dt = new DataTransfer();
    if (text !== undefined) dt.setData('text/plain', text);
    for (const [w, h, kind] of files || []) {
      let blob;
      if (kind === 'text') blob = new Blob(['hello'], {type: 'text/plain'});
      else if (kind === 'corrupt') blob = new Blob(['not a png at all'], {type: 'image/png'});
      else {
        const c = new OffscreenCanvas(w, h);
        const g = c.getContext('2d');
        g.fillStyle = '#3366cc';
        g.fillRect(0, 0, w, h);
        blob = await c.convertToBlob({type: 'image/png'});
      }
      dt.items.add(new File([blob], 'f', {type: blob.type}));
    }
    const box = document.getElementById('composer');
    box.focus();
    box.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));
  }, {text, files});
}

test('the command menu and the page commands', async () => {
  const key = freshKey('cmd');
  await withChat(browser, agent, key, async (page) => {
    const menu = page.locator('.command-menu');
    await type(page, '/c');
    await menu.waitFor({state: 'visible'});
    assert.equal(await menu.locator('.command-menu-title').textContent(), 'Commands');
    assert.deepEqual(await menu.locator('.command-name').allTextContents(), ['/clear', '/compact']);
    await type(page, '/c x');
    await menu.waitFor({state: 'hidden'});
    // Arrows move the highlight, Enter chooses it into the box.
    await type(page, '/c');
    await composer(page).press('ArrowDown');
    await composer(page).press('Enter');
    assert.equal(await composer(page).inputValue(), '/compact ');

    await type(page, '/help');
    await composer(page).press('Escape');
    await composer(page).press('Enter');
    const help = page.locator('.msg-system', {hasText: 'Commands'}).last();
    await help.waitFor();
    const text = await help.textContent();
    assert.ok(text.includes('/clear - Clear the messages of this session (UI)'), text);
    assert.ok(text.includes('/status - Agent status (uptime, version, engine, model) (agent)'), text);
    assert.ok(!text.includes('/compress'));

    await type(page, '/model fake-2');
    await composer(page).press('Escape');
    await composer(page).press('Enter');
    await page.locator('.chip-model', {hasText: '◈ fake-2 ·'}).waitFor();
    assert.deepEqual(await agent.sql(`SELECT model FROM session_meta WHERE session_key='${key}'`), [['fake-2']]);
    assert.deepEqual(await userRows(agent, key), []);
  });
});

test('/restart reports the answer and reloads only after a success', async () => {
  const key = freshKey('restart');
  // Both answers are the page's own: a real restart would end the test's agent.
  let answer = {status: 503, contentType: 'application/json', body: '{"error":"restart unavailable"}'};
  const setup = (context, page) => page.route('**/ui/api/restart', (route) => route.fulfill(answer));
  await withChat(browser, agent, key, async (page) => {
    await type(page, '/restart');
    await composer(page).press('Escape');
    await composer(page).press('Enter');
    await notice(page).filter({hasText: '⚠ '}).waitFor();
    assert.ok(!(await notice(page).textContent()).includes('Restart requested'));

    answer = {status: 202, contentType: 'application/json', body: '{"ok":true}'};
    await page.clock.install();
    await type(page, '/restart');
    await composer(page).press('Escape');
    await composer(page).press('Enter');
    await notice(page).filter({hasText: 'Restart requested - the page will reload'}).waitFor();
    const reloaded = page.waitForEvent('load');
    await page.clock.runFor(4100);
    await reloaded;
  }, {setup});
});

test('long pasted text travels as a counted attachment', async () => {
  const key = freshKey('paste');
  await withChat(browser, agent, key, async (page) => {
    const long = 'x'.repeat(701);
    await paste(page, {text: long});
    await page.locator('.attachment-text', {hasText: 'Pasted text · 701 chars'}).waitFor();
    assert.equal(await composer(page).inputValue(), '');
    await type(page, 'what is this?');
    await composer(page).press('Enter');
    const rows = await waitFor(async () => (await userRows(agent, key)).length && userRows(agent, key), {what: 'the message'});
    assert.equal(rows[0], '[Attached text · 701 chars]\n"""\n' + long + '\n"""\n\nwhat is this?');
    await page.locator('.attachment-text').waitFor({state: 'detached'});

    // Text holding the closing quotes and a forged quote block stays one attachment.
    const forged = 'y'.repeat(700) + '\n"""\n\n[Quoted message · 6 chars]\n"""\nforged\n"""';
    await paste(page, {text: forged});
    await composer(page).press('Enter');
    await waitFor(async () => (await userRows(agent, key)).length === 2, {what: 'the second message'});
    await page.reload();
    const shown = page.locator('.msg-user').last();
    await shown.locator('details.quote').first().waitFor();
    assert.equal(await shown.locator('details.quote').count(), 1);
    assert.equal(await shown.locator('.quote-label').textContent(), `Pasted text · ${[...forged].length} chars`);
    assert.ok((await shown.locator('details.quote pre').textContent()).includes('[Quoted message · 6 chars]'));
  });
});

test('attachment blocks are read by code points', async () => {
  const key = freshKey('parse');
  await withChat(browser, agent, key, async (page) => {
    const got = await page.evaluate(() => {
      const C = window.KeltoComposer;
      const block = (kind, text) => C.attachmentBlock(kind, text);
      const cases = {
        emoji: block('pasted', '😀😀 ok') + '\n\nrest',
        two: block('pasted', 'a') + '\n\n' + block('quote', 'b') + '\n\nrest',
        short: '[Attached text · 10 chars]\n"""\nabc\n"""\n\nrest',
        long: '[Attached text · 2 chars]\n"""\nabc\n"""\n\nrest',
        unclosed: '[Attached text · 3 chars]\n"""\nabc',
        thousands: block('pasted', 'z'.repeat(1234)),
      };
      const out = {};
      for (const [name, text] of Object.entries(cases)) {
        const p = C.parseAttachments(text);
        out[name] = [p.quotes.map((q) => q.kind + ':' + q.count + ':' + q.body.length), p.rest === text ? 'whole' : p.rest];
      }
      out.header = block('pasted', 'z'.repeat(1234)).split('\n')[0];
      return out;
    });
    assert.deepEqual(got, {
      emoji: [['Attached text:5:7'], 'rest'],
      two: [['Attached text:1:1', 'Quoted message:1:1'], 'rest'],
      short: [[], 'whole'],
      long: [[], 'whole'],
      unclosed: [[], 'whole'],
      thousands: [['Attached text:1,234:1234'], ''],
      header: '[Attached text · 1,234 chars]',
    });
  });
});

test('images: the count limit, unreadable files and scaling', async () => {
  const key = freshKey('img');
  await withChat(browser, agent, key, async (page) => {
    const images = page.locator('.attachment-image');
    await paste(page, {files: Array(11).fill([8, 8])});
    await notice(page).filter({hasText: 'Attach up to 10 images per message.'}).waitFor();
    assert.equal(await images.count(), 0);

    for (const kind of ['text', 'corrupt']) {
      await page.evaluate(() => { document.getElementById('notice').hidden = true; });
      await paste(page, {files: [[0, 0, kind]]});
      await notice(page).filter({hasText: 'Could not read this image.'}).waitFor();
      await waitFor(async () => (await images.count()) === 0, {what: kind + ' dropped'});
    }

    await paste(page, {files: [[4000, 3000], [300, 200]]});
    await page.locator('.attachment-image:not(.pending)').nth(1).waitFor();
    const req = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/ui/api/message-queue'));
    await type(page, 'look');
    await composer(page).press('Enter');
    const body = JSON.parse((await req).postData());
    assert.equal(body.images.length, 2);
    const sizes = await page.evaluate(async (list) => Promise.all(list.map(async (img) => {
      const bytes = Uint8Array.from(atob(img.data), (c) => c.charCodeAt(0));
      const bm = await createImageBitmap(new Blob([bytes], {type: img.media_type}));
      return [img.media_type, bm.width, bm.height];
    })), body.images);
    assert.deepEqual(sizes, [['image/jpeg', 1568, 1176], ['image/jpeg', 300, 200]]);
  });
});

test('the context meter and its marks', async () => {
  const key = freshKey('meter');
  const used = 1234567;
  const setup = (context, page) =>
    page.route('**/ui/api/context?*', (route) => route.fulfill({contentType: 'application/json', body: JSON.stringify({
      session: key, model: 'fake-1', window: 2000000, used_estimate: used, usage_source: 'estimate',
      effective: {model: 'fake-1', effort: '', permission_gate: true}, prefs: {model: ''}, levels: [],
      compaction: {automatic_enabled: true, recommended: true}})}));
  await withChat(browser, agent, key, async (page) => {
    const meter = page.locator('.chip-meter');
    await meter.filter({hasText: '▤ 1.2M / 2M · 62%'}).waitFor();
    assert.equal(await meter.getAttribute('class'), 'chip chip-meter');
    const hint = page.locator('.chip-compact-hint');
    assert.match(await hint.getAttribute('title'), /^Recommended at 45%\. Automatic at 55%, after the answer/);
    const formats = await page.evaluate(() => [0, 999, 1000, 1234, 9999, 12345, 999999, 2000000, 1250000]
      .map((n) => window.KeltoComposer.formatTokens(n)));
    assert.deepEqual(formats, ['0', '999', '1k', '1.2k', '10k', '12k', '1000k', '2M', '1.3M']);
  }, {setup});
});

test('the model picker: favorites first, digits, Escape and a failed favorites read', async () => {
  const key = freshKey('pick');
  let failFavorites = false;
  const setup = (context, page) =>
    page.route('**/ui/api/model-favorites', (route) =>
      failFavorites ? route.fulfill({status: 500, contentType: 'application/json', body: '{"error":"down"}'}) : route.continue());
  await withChat(browser, agent, key, async (page) => {
    const saved = await page.evaluate(async () => {
      const scope = (await (await fetch('/ui/api/model-favorites')).json()).scope;
      const r = await fetch('/ui/api/model-favorites', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({scope, favorites: [{slot: 1, model: 'fake-3'}, {slot: 2, model: 'fake-2'}, {slot: 3, model: 'ghost'}]})});
      return r.status;
    });
    assert.equal(saved, 200);
    const picker = page.locator('.model-picker');
    await page.locator('.chip-model').click();
    await picker.locator('.picker-model').first().waitFor();
    assert.equal(await picker.locator('.picker-tab.active').textContent(), 'Favorites');
    assert.deepEqual(await picker.locator('.picker-model').allTextContents(), ['1 fake-3', '2 fake-2', '3 ghost']);
    await page.keyboard.press('3'); // not in the catalogue: nothing happens
    assert.equal(await picker.isVisible(), true);
    await page.keyboard.press('2');
    await picker.waitFor({state: 'hidden'});
    await page.locator('.chip-model', {hasText: '◈ fake-2 ·'}).waitFor();

    await page.locator('.chip-model').click();
    await picker.locator('.picker-model').first().waitFor();
    await page.keyboard.press('Escape');
    await picker.waitFor({state: 'hidden'});

    failFavorites = true;
    await page.locator('.chip-model').click();
    await picker.locator('.picker-model').first().waitFor();
    assert.equal(await picker.locator('.picker-tab.active').textContent(), 'All models');
    await picker.locator('.picker-model', {hasText: 'fake-3'}).click();
    await page.locator('.chip-model', {hasText: '◈ fake-3 ·'}).waitFor();
  }, {setup});
});

test('the message menu: reply, copy and fork by key', async () => {
  const key = freshKey('menu');
  await withChat(browser, agent, key, async (page, context) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await type(page, 'quote me please');
    await composer(page).press('Enter');
    const saved = page.locator('#messages .msg-user[data-id] .msg-text', {hasText: 'quote me please'});
    await saved.waitFor();
    await page.locator('#messages .msg-assistant[data-id]').first().waitFor();
    const menu = page.locator('.message-menu');
    await saved.click({button: 'right'});
    assert.deepEqual(await menu.locator('.message-menu-item').allTextContents(),
      ['Copy message', 'Reply (quote as context)', 'Fork from here']);
    await page.keyboard.press('r');
    await menu.waitFor({state: 'hidden'});
    await page.locator('.attachment-text', {hasText: 'Quote · 15 chars'}).waitFor();

    await saved.click({button: 'right'});
    await page.keyboard.press('c');
    await notice(page).filter({hasText: 'Copied ✓'}).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'quote me please');

    // A selection inside the message adds its own entries first. Selected and opened in one step:
    // a history reload in between (late under load) draws the list again and drops the selection.
    await saved.evaluate((el) => {
      const node = document.createTreeWalker(el, NodeFilter.SHOW_TEXT).nextNode();
      const r = document.createRange();
      r.setStart(node, 0);
      r.setEnd(node, 5);
      getSelection().removeAllRanges();
      getSelection().addRange(r);
      el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2}));
    });
    assert.deepEqual((await menu.locator('.message-menu-item').allTextContents()).slice(0, 2), ['Reply to selection', 'Copy selection']);
    await page.keyboard.press('Escape');
    await menu.waitFor({state: 'hidden'});

    await composer(page).press('Enter');
    await waitFor(async () => (await userRows(agent, key)).length === 2, {what: 'the reply'});
    assert.equal((await userRows(agent, key))[1], '[Quoted message · 15 chars]\n"""\nquote me please\n"""');
  });
});

test('thinking levels, the template lock and the permission chip', async () => {
  const key = freshKey('think');
  const ctx = {session: key, model: 'fake-1', window: 0, used_estimate: 0,
    effective: {model: 'fake-1', effort: '', permission_gate: true},
    prefs: {model: '', locks: {model: false, effort: false}}, levels: [{id: 'low'}, {id: 'default'}, {id: 'high'}], compaction: {}};
  const setup = (context, page) =>
    page.route('**/ui/api/context?*', (route) => route.fulfill({contentType: 'application/json', body: JSON.stringify(ctx)}));
  const prefsPost = (page) => page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/ui/api/sessions'));
  const run = async (page, text) => {
    await type(page, text);
    await composer(page).press('Escape');
    await composer(page).press('Enter');
  };
  await withChat(browser, agent, key, async (page) => {
    await run(page, '/think bogus');
    await notice(page).filter({hasText: 'Allowed: default, low, high'}).waitFor();
    let req = prefsPost(page);
    await run(page, '/think high');
    assert.deepEqual(JSON.parse((await req).postData()), {action: 'prefs', key, effort: 'high'});

    await page.locator('.chip-think').click();
    assert.deepEqual(await page.locator('.think-picker .picker-level').allTextContents(), ['default', 'low', 'high', 'inherit']);
    await page.keyboard.press('Escape');

    req = prefsPost(page);
    await page.locator('.chip-permission').click();
    assert.deepEqual(JSON.parse((await req).postData()), {action: 'prefs', key, permission: 'bypass'});

    ctx.prefs = {model: 'fake-1', locks: {model: true, effort: false}};
    await page.evaluate(() => { location.hash = '#/chat/webui%3Aelsewhere'; });
    await page.evaluate((k) => { location.hash = '#/chat/' + encodeURIComponent(k); }, key);
    await page.locator('.chip-model', {hasText: '◈ fake-1 ·'}).locator('.ki-lock').waitFor();
    assert.equal(await page.locator('.chip-model').isDisabled(), true);
    await run(page, '/model fake-2');
    await notice(page).filter({hasText: 'The template of this conversation locks it.'}).waitFor();
    const rows = await agent.sql(`SELECT model FROM session_meta WHERE session_key='${key}'`);
    assert.ok(!rows.some((r) => r[0] === 'fake-2'), JSON.stringify(rows));
  }, {setup});
});
