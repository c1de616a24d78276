// The desktop app's find-in-page library (desktop/core/find_page.js) in a browser over fixture
// pages, run as the app runs it: one script text per search with the query as a JSON literal.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {after, before, describe, test} from 'node:test';
import {launchBrowser} from './lib/harness.mjs';

const library = fs.readFileSync(
    path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../desktop/core/find_page.js'), 'utf8');

function script(query, scope, step) {
  return '(function(){' + library + '\nreturn JSON.stringify(window.__keltoFind.run(' + JSON.stringify(query) + ', ' +
      JSON.stringify(scope) + ', ' + step + '));})()';
}

const msg = (text, style = '') => `<div class="msg" style="${style}">${text}</div>`;

describe('find page library', () => {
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
    await page.setContent(`<!doctype html><html><body style="margin:0;font:16px sans-serif">${body}</body></html>`);
  }
  async function find(query, {scope = '#chatBody', step = 0} = {}) {
    return JSON.parse(await page.evaluate(script(query, scope, step)));
  }
  const painted = () => page.evaluate(() => ({
    all: CSS.highlights.get('kelto-find')?.size ?? 0,
    current: [...(CSS.highlights.get('kelto-find-cur') ?? [])].map((r) => r.toString()),
  }));

  test('the first match in view is current; steps move on and wrap at both ends', async () => {
    await load(`<div id="chatBody">${msg('needle one')}${msg('needle two')}<div style="height:3000px"></div>` +
               `<div id="third">${msg('needle three')}</div>${msg('needle four')}${msg('needle five')}` +
               '<div style="height:1000px"></div></div>');
    await page.evaluate(() => document.getElementById('third').scrollIntoView({block: 'center'}));
    const steps = [
      [0, {count: 5, index: 3}], [1, {count: 5, index: 4}], [1, {count: 5, index: 5}], [1, {count: 5, index: 1}],
      [-1, {count: 5, index: 5}], [0, {count: 5, index: 5}],
    ];
    for (const [step, want] of steps) assert.deepEqual(await find('needle', {step}), want, `step ${step}`);
    assert.deepEqual(await painted(), {all: 5, current: ['needle']});
    // The current match is brought to the middle of the view.
    const mid = await page.evaluate(() => {
      const r = [...CSS.highlights.get('kelto-find-cur')][0].getBoundingClientRect();
      return r.top + r.height / 2 - innerHeight / 2;
    });
    assert.ok(Math.abs(mid) < 30, `off centre by ${mid}`);
    // A message that arrives between two steps is found by the next one.
    await page.evaluate(() => document.getElementById('third').insertAdjacentHTML('afterend', '<div>needle new</div>'));
    assert.deepEqual(await find('needle', {step: 1}), {count: 6, index: 6});
    assert.deepEqual(await find('needle', {step: 1}), {count: 6, index: 1});
    assert.deepEqual(await find('NEEDLE'), {count: 6, index: 1}, 'another query starts again from the first match in view');
    assert.deepEqual(await find(''), {count: 0, index: 0});
    assert.deepEqual(await painted(), {all: 0, current: []});
  });

  test('only shown text of the scope counts, and never across two blocks', async () => {
    await load(`<div id="side">needle</div><div id="chatBody">` +
               msg('needle') + msg('needle', 'display:none') + '<p hidden>needle</p>' +
               msg('needle', 'visibility:hidden') + msg('needle', 'opacity:0') +
               '<div style="display:none"><span>needle</span></div>' +
               '<script>/* needle */</script><style>/* needle */</style><textarea>needle</textarea>' +
               '<div>the end of one mes</div><div>sage and the next</div>' +
               '<pre>a line\nbreak</pre><span>in</span><b>line</b></div>');
    const cases = [
      ['needle', 1], ['message', 0], ['mes\nsage', 0], ['line\nbreak', 1], ['inline', 1], ['the', 2], ['zzz', 0],
    ];
    for (const [query, count] of cases) assert.equal((await find(query)).count, count, JSON.stringify(query));
    assert.equal((await find('needle', {scope: ''})).count, 2, 'no scope: the whole body');
    assert.equal((await find('needle', {scope: '#nothing'})).count, 2, 'a scope that matches nothing: the body');
    await assert.rejects(find('needle', {scope: '#chat[['}), 'an invalid scope fails the script');
  });

  test('queries are searched as text, whatever they hold', async () => {
    const odd = ['say "hi"', 'back\\slash', '</script><b>', "it's", '${x}', 'a+b*(c)?', 'İstanbul x', 'שלום'];
    await load(`<div id="chatBody">${odd.map((t) => msg(t.replace(/&/g, '&amp;').replace(/</g, '&lt;'))).join('')}` +
               `${msg('x'.repeat(10000))}</div>`);
    for (const q of odd) {
      assert.equal((await find(q)).count, 1, q);
      const cur = await painted();
      assert.deepEqual(cur.current, [q], `the range is the match for ${q}`);
    }
    assert.deepEqual(await find('x'.repeat(10000)), {count: 1, index: 1});
    assert.equal((await find('x'.repeat(10001))).count, 0);
  });

  test('matches do not overlap and stop at 2000', async () => {
    await load(`<div id="chatBody">${msg('aaaa')}${msg('zq '.repeat(2500))}</div>`);
    assert.equal((await find('aa')).count, 2);
    assert.deepEqual(await find('zq'), {count: 2000, index: 1});
    assert.equal((await painted()).all, 2000);
  });

  test('a page without highlights gets the current match selected; a scrolling panel is centred', async () => {
    await page.addInitScript(() => { window.Highlight = undefined; });
    await load(`<div id="chatBody" style="height:300px;overflow-y:auto">${msg('top')}` +
               `<div style="height:2000px"></div><div id="m">${msg('deep target')}</div><div style="height:600px"></div></div>`);
    assert.deepEqual(await find('target'), {count: 1, index: 1});
    const where = await page.evaluate(() => {
      const box = document.getElementById('chatBody');
      const r = getSelection().getRangeAt(0).getBoundingClientRect();
      const b = box.getBoundingClientRect();
      return {selected: getSelection().toString(), off: r.top + r.height / 2 - (b.top + box.clientHeight / 2),
              window: scrollY};
    });
    assert.equal(where.selected, 'target');
    assert.ok(Math.abs(where.off) < 30, `off centre by ${where.off}`);
    assert.equal(where.window, 0, 'the panel scrolls, not the window');
    assert.deepEqual(await find(''), {count: 0, index: 0});
    assert.equal(await page.evaluate(() => getSelection().toString()), '');
  });
});
