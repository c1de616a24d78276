// The listening-interfaces block in a real browser against a scripted status route: cards,
// the loopback row, unsaved ticks kept across reloads, the sorted POST and the Hebrew texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, webuiAsset } from './lib/harness.mjs';

const ORIGIN = 'http://kelto.test';

let browser;
let page;
const posts = [];
let status;

function rows(selected) {
  return {
    interfaces: [
      { name: 'loopback', selected: true, local: true, available: true,
        urls: [{ url: 'http://127.0.0.1:1/ui/', listening: true }] },
      { name: 'eth0', selected: selected.includes('eth0'), local: false, available: true,
        urls: [{ url: 'http://10.0.0.5:1/ui/', listening: selected.includes('eth0'), error: 'bind: in use' }] },
      { name: 'wlan0', selected: selected.includes('wlan0'), local: false, available: false, urls: [] },
    ],
  };
}

before(async () => {
  browser = await launchBrowser();
  page = await browser.newPage();
  status = rows([]);
  await page.route('**/*', async (route) => {
    const req = route.request();
    if (req.url() === ORIGIN + '/') {
      return route.fulfill({ contentType: 'text/html', body: '<!doctype html><html><body><div id="out"></div></body></html>' });
    }
    if (req.url() === ORIGIN + '/ui/api/listeners') {
      if (req.method() === 'POST') {
        const body = JSON.parse(req.postData());
        posts.push(body);
        if (body.interfaces.includes('bad0')) {
          return route.fulfill({ status: 409, contentType: 'application/json', body: '{"error":"Unknown network interface: bad0"}' });
        }
        status = rows(body.interfaces);
      }
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify(status) });
    }
    return route.fulfill({ status: 404, body: '' });
  });
  await page.goto(ORIGIN + '/');
  await page.addScriptTag({ path: webuiAsset('network-listeners.js') });
  await page.evaluate(() => { window.block = KeltoNetworkListeners.mount(document.getElementById('out')); });
  await page.waitForSelector('.net-listeners-card[data-name="eth0"]');
});

after(async () => {
  await browser?.close();
});

function snapshot() {
  return page.evaluate(() => {
    const cards = Array.from(document.querySelectorAll('.net-listeners-card')).map((c) => ({
      name: c.dataset.name,
      label: c.querySelector('label').textContent.trim(),
      checked: c.querySelector('input').checked,
      disabled: c.querySelector('input').disabled,
      unavailable: !!c.querySelector('.net-listeners-unavailable'),
      states: Array.from(c.querySelectorAll('.net-listeners-url span')).map((s) => [s.textContent, s.title]),
      copy: Array.from(c.querySelectorAll('.net-listeners-copy')).map((b) => !b.disabled),
    }));
    return { cards, apply: !document.querySelector('.net-listeners-apply').disabled,
      message: document.querySelector('.net-listeners-message')?.textContent || '' };
  });
}

test('cards, unsaved ticks across a reload, and the sorted apply', async () => {
  let s = await snapshot();
  assert.deepEqual(s.cards.map((c) => [c.label, c.checked, c.disabled, c.unavailable]), [
    ['This computer', true, true, false], ['eth0', false, false, false], ['wlan0', false, false, true]]);
  assert.deepEqual(s.cards[1].states, [['Not listening: bind: in use', 'bind: in use']]);
  assert.deepEqual(s.cards[0].copy, [true]);
  assert.deepEqual(s.cards[1].copy, [false]);
  assert.equal(s.apply, false);

  await page.click('.net-listeners-card[data-name="wlan0"] input');
  await page.click('.net-listeners-card[data-name="eth0"] input');
  await page.evaluate(() => window.block.reload());
  s = await snapshot();
  assert.deepEqual(s.cards.map((c) => c.checked), [true, true, true], 'ticks survive the reload');
  assert.equal(s.apply, true);

  await page.click('.net-listeners-apply');
  await page.waitForFunction(() => document.querySelector('.net-listeners-message')?.textContent === 'Saved.');
  assert.deepEqual(posts.at(-1), { interfaces: ['eth0', 'wlan0'] });
  s = await snapshot();
  assert.equal(s.apply, false);
  assert.deepEqual(s.cards[1].states, [['Listening: bind: in use', 'bind: in use']]);
});

test('a refused change shows the error; Hebrew texts', async () => {
  await page.evaluate(() => {
    document.getElementById('out').replaceChildren();
    window.block.stop();
    const box = KeltoNetworkListeners.mount(document.getElementById('out'), {
      fetch: (url, o) => (o && o.method === 'POST'
        ? window.fetch(url, { ...o, body: JSON.stringify({ interfaces: ['bad0'] }) })
        : window.fetch(url, o)),
    });
    window.block = box;
  });
  await page.waitForSelector('.net-listeners-card[data-name="eth0"]');
  await page.click('.net-listeners-card[data-name="eth0"] input');
  await page.click('.net-listeners-apply');
  await page.waitForFunction(() => document.querySelector('.net-listeners-message')?.textContent.includes('bad0'));
  assert.equal((await snapshot()).message, 'Unknown network interface: bad0');

  await page.evaluate(() => { document.documentElement.lang = 'he'; window.block.render(); });
  const s = await snapshot();
  assert.equal(s.cards[0].label, 'המחשב הזה');
  assert.ok(s.cards[1].states[0][0].startsWith('מאזין'));
});
