// The desktop app's page scripts for browser actions (desktop/core/page_scripts/) in a browser
// over fixture pages, built as the app builds them: one self-invoking function per action.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {after, before, describe, test} from 'node:test';
import {launchBrowser} from './lib/harness.mjs';

const dir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../desktop/core/page_scripts');
const actions = fs.readFileSync(path.join(dir, 'page_actions.js'), 'utf8');
const snapshot = fs.readFileSync(path.join(dir, 'html_snapshot.js'), 'utf8');

const call = (expr) => '(function(){' + actions + '\nreturn JSON.stringify(__keltoPage.' + expr + ');})()';
const lit = (v) => JSON.stringify(v);

describe('page scripts', () => {
  let browser, page;

  before(async () => {
    browser = await launchBrowser();
    page = await browser.newPage({viewport: {width: 800, height: 600}});
  });

  after(async () => {
    await browser?.close();
  });

  async function load(body) {
    await page.goto('about:blank');
    await page.setContent(`<!doctype html><html><head><title>Form</title></head>` +
                          `<body style="margin:0;font:16px sans-serif">${body}</body></html>`);
  }
  const run = async (expr) => JSON.parse(await page.evaluate(call(expr)));
  const html = async (options) => JSON.parse(await page.evaluate('JSON.stringify(' + snapshot + '(' + lit(options) + '))'));

  test('read numbers what can be seen and acted on, and a new read replaces the old refs', async () => {
    await load('<a href="/x">Link</a><button style="display:none">hidden</button>' +
               '<button style="width:0;padding:0;border:0"></button><input type="password" id="pw">' +
               '<input placeholder=" Search   here ">' +
               '<div style="height:1200px"></div><button id="near">two screens down</button>' +
               '<div style="height:1400px"></div><button id="far">four screens down</button>');
    const first = await run('read()');
    assert.equal(first.title, 'Form');
    assert.deepEqual(first.elements.map((e) => [e.ref, e.tag, e.name]), [
      ['ref_1', 'a', 'Link'], ['ref_2', 'input', ''], ['ref_3', 'input', 'Search here'],
      ['ref_4', 'button', 'two screens down'],
    ]);
    assert.match(first.elements[0].href, /^about:blank|\/x$/);
    // Scrolled away, the link is above the view and leaves the list; the old refs are gone.
    await page.evaluate(() => scrollTo(0, 1000));
    const second = await run('read()');
    assert.deepEqual(second.elements.map((e) => e.name), ['two screens down', 'four screens down']);
    assert.deepEqual(await run(`click(${lit({ref: 'ref_3'})})`), {ok: false, error: 'element not found'});
    assert.equal(await page.evaluate(() => document.querySelectorAll('[data-klt-ref]').length), 2);
  });

  test('read stops at 400 elements', async () => {
    await load('<button>b</button>'.repeat(1000));
    const r = await run('read()');
    assert.equal(r.elements.length, 400);
    assert.equal(r.elements.at(-1).ref, 'ref_400');
  });

  test('type sets values the page notices, appends without clear, and never reports a secret', async () => {
    await load('<form id="f"><input id="q" value="old"><input id="pw" type="password"></form>' +
               '<div id="ed" contenteditable="true">abc</div>');
    await page.evaluate(() => {
      window.seen = [];
      document.getElementById('q').addEventListener('input', (e) => window.seen.push(e.target.value));
      document.getElementById('f').addEventListener('submit', (e) => {
        e.preventDefault();
        window.seen.push('submitted');
      });
    });
    assert.deepEqual(await run(`type(${lit({selector: '#q'})}, "!", false, false)`), {ok: true, tag: 'input', value: 'old!'});
    assert.deepEqual(await run(`type(${lit({selector: '#q'})}, "hello", true, true)`), {ok: true, tag: 'input', value: 'hello'});
    assert.deepEqual(await page.evaluate(() => window.seen), ['old!', 'hello', 'submitted']);
    assert.deepEqual(await run(`type(${lit({selector: '#pw'})}, "secret", false, true)`), {ok: true, tag: 'input', value: ''});
    assert.equal(await page.evaluate(() => document.getElementById('pw').value), 'secret');
    // Editable content gets a real insertion at the caret.
    await page.evaluate(() => {
      const ed = document.getElementById('ed');
      ed.focus();
      getSelection().collapse(ed.firstChild, 3);
    });
    assert.deepEqual(await run(`type(${lit({})}, "def", false, false)`), {ok: true, tag: 'div', value: 'abcdef'});
  });

  test('type without a target clears the first text field; none at all is reported', async () => {
    await load('<input type="hidden" value="h"><input id="a" value="keep?">');
    assert.deepEqual(await run(`type(${lit({})}, "", false, true)`), {ok: true, tag: 'input', value: ''});
    await load('<p>nothing to type into</p>');
    assert.deepEqual(await run(`type(${lit({})}, "x", false, true)`), {ok: false, error: 'no input element'});
  });

  test('key sends codes, moves no focus, and Enter submits unless the page cancels it', async () => {
    await load('<form id="f"><input id="q"></form>');
    await page.evaluate(() => {
      window.seen = [];
      const q = document.getElementById('q');
      q.focus();
      q.addEventListener('keydown', (e) => {
        window.seen.push(e.key + ':' + e.keyCode);
        if (window.cancel) e.preventDefault();
      });
      document.getElementById('f').addEventListener('submit', (e) => {
        e.preventDefault();
        window.seen.push('submitted');
      });
    });
    assert.deepEqual(await run('key("Tab")'), {ok: true});
    assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
    await run('key("Enter")');
    await page.evaluate(() => { window.cancel = true; });
    await run('key("Enter")');
    await run('key("F5")');
    assert.deepEqual(await page.evaluate(() => window.seen), ['Tab:9', 'Enter:13', 'submitted', 'Enter:13', 'F5:0']);
  });

  test('click by point leaves the page where it is; by selector it scrolls the element in', async () => {
    await load('<button id="a" style="position:absolute;left:100px;top:100px;width:80px;height:30px">Top</button>' +
               '<div style="height:3000px"></div><button id="b">Bottom</button><div style="height:1000px"></div>');
    await page.evaluate(() => {
      window.seen = [];
      for (const ev of ['mousedown', 'mouseup', 'click']) document.addEventListener(ev, (e) => window.seen.push(ev + ':' + e.target.id));
    });
    assert.deepEqual(await run(`click(${lit({x: 140, y: 115})})`), {ok: true, tag: 'button', text: 'Top'});
    assert.deepEqual(await page.evaluate(() => window.seen), ['mousedown:a', 'mouseup:a', 'click:a']);
    assert.equal(await page.evaluate(() => scrollY), 0);
    assert.equal((await run(`click(${lit({selector: '#b'})})`)).text, 'Bottom');
    assert.ok(await page.evaluate(() => scrollY) > 0);
    assert.deepEqual(await run(`locate(${lit({selector: '#nothing'})}, false)`), {ok: false});
    const at = await run(`locate(${lit({selector: '#b'})}, false)`);
    assert.ok(at.ok && Math.abs(at.y - 300) < 20, JSON.stringify(at));
  });

  test('scroll and text', async () => {
    await load('<p>hello world</p><div style="height:3000px"></div>');
    const down = await run('scroll(0, 600)');
    assert.deepEqual([down.ok, down.scrollY, down.viewport], [true, 600, 600]);
    assert.equal((await run('scroll(0, -600)')).scrollY, 0);
    const t = await run('text(5)');
    assert.deepEqual([t.text, t.title], ['hello', 'Form']);
    assert.equal((await run('text(-6)')).text, 'hello');
  });

  test('html options are checked in order', async () => {
    await load('<p>x</p>');
    const cases = [
      [{maxChars: 100.5}, 'maxChars must be an integer from 100 to 40000.'],
      [{maxChars: 50}, 'maxChars must be an integer from 100 to 40000.'],
      [{offset: -1}, 'offset must be an integer from 0 to 4000000.'],
      [{selector: '  '}, 'selector must be a nonempty CSS selector of at most 2000 characters.'],
      [{selector: null}, 'selector must be a nonempty CSS selector of at most 2000 characters.'],
      [{snapshotId: ''}, 'Invalid snapshotId.'],
      [{offset: 10}, 'Continue with the snapshotId and nextOffset returned by the first HTML read.'],
      [{selector: 'div'}, 'Selector matched 0 elements; use a unique selector.'],
      [{snapshotId: 'nope'}, 'HTML snapshot expired or the page changed. Start again without snapshotId and with offset 0.'],
    ];
    for (const [options, error] of cases) {
      assert.deepEqual(await html(options), {ok: false, error}, JSON.stringify(options));
    }
    const bad = await html({selector: 'p[['});
    assert.equal(bad.ok, false);
    assert.ok(bad.error.length > 0);
  });

  test('html reads one redacted copy in slices that never split a character', async () => {
    await load('');
    // The emoji's two halves land at 15,999 and 16,000 of the redacted copy.
    await page.evaluate(() => {
      const fill = (n) => {
        document.body.innerHTML = '<input type="hidden" value="tok"><p>' + 'a'.repeat(n) + '\u{1F600}b</p>';
      };
      const redacted = () => {
        const c = document.documentElement.cloneNode(true);
        c.querySelector('input').removeAttribute('value');
        return c.outerHTML;
      };
      fill(0);
      fill(15999 - redacted().indexOf('\u{1F600}'));
      window.redactedHTML = redacted();
    });
    const first = await html({});
    assert.equal(first.ok, true, JSON.stringify(first).slice(0, 200));
    assert.equal(first.redactedFields, 1);
    assert.ok(!first.html.includes('tok'));
    assert.equal(await page.evaluate(() => document.querySelector('input').value), 'tok');
    assert.match(first.snapshotId, /^[0-9a-f]{32}$/);
    assert.match(first.capturedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const pair = 15999;
    assert.equal(first.html.length, 15999);
    assert.equal(first.nextOffset, 15999);
    assert.equal(first.hasMore, true);
    const rest = await html({snapshotId: first.snapshotId, offset: first.nextOffset, maxChars: 40000});
    assert.equal(first.html + rest.html, await page.evaluate(() => window.redactedHTML));
    assert.deepEqual([rest.hasMore, rest.nextOffset], [false, null]);
    assert.equal((await html({snapshotId: first.snapshotId, offset: pair + 1})).error,
                 'offset splits a Unicode character; use the returned nextOffset.');
    assert.equal((await html({snapshotId: first.snapshotId, selector: 'p'})).error,
                 'selector does not match this HTML snapshot.');
    // Six minutes on, the same id has expired.
    await page.evaluate(() => {
      const now = Date.now;
      Date.now = () => now() + 6 * 60 * 1000;
    });
    assert.equal((await html({snapshotId: first.snapshotId})).error,
                 'HTML snapshot expired or the page changed. Start again without snapshotId and with offset 0.');
  });
});
