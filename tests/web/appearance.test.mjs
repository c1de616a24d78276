// Light, dark and automatic appearance on the sign-in page: the theme is on the root before any
// style sheet arrives, the button cycles and titles itself, automatic follows the emulated
// colour scheme, other tabs follow, and inside the desktop app the app's value wins.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent} from './lib/harness.mjs';
import {shotPath, waitFor} from './page_util.mjs';

const KEY = 'kelto.appearance.mode';
const root = (page) => page.evaluate(() => ({
  theme: document.documentElement.dataset.theme,
  mode: document.documentElement.dataset.appearance,
  scheme: document.documentElement.style.colorScheme,
}));
const toggle = (page) => page.locator('#login-appearance');

describe('appearance', () => {
  let agent, browser;

  before(async () => {
    agent = await startAgent();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
  });

  // init runs in the page before its scripts; returns the page once the sign-in form shows.
  async function loginPage(init, arg, {colorScheme = 'light'} = {}) {
    const context = await browser.newContext({colorScheme});
    await context.addInitScript(() => localStorage.setItem('zk-lang', 'en'));
    if (init) await context.addInitScript(init, arg);
    const page = await context.newPage();
    await page.goto(agent.url + '/ui/');
    await page.locator('#login-form').waitFor();
    return {context, page};
  }

  test('the stored mode is on the root before the style sheet arrives; storage junk reads as light, none as automatic', async () => {
    const cases = [
      {stored: 'dark', theme: 'dark'},
      {stored: 'system', theme: 'light'},
      {stored: 'blue', theme: 'light'},
      {stored: '', theme: 'light'},
      {stored: '{"mode":"dark"}', theme: 'light'},
      {stored: 'throws', theme: 'light'},
      {stored: null, theme: 'dark', colorScheme: 'dark'},
    ];
    for (const c of cases) {
      const context = await browser.newContext({colorScheme: c.colorScheme || 'light'});
      await context.addInitScript((v) => {
        if (v === null) return;
        if (v === 'throws') {
          Storage.prototype.getItem = () => { throw new Error('storage disabled'); };
          Storage.prototype.setItem = () => { throw new Error('storage full'); };
        } else {
          localStorage.setItem('kelto.appearance.mode', v);
        }
      }, c.stored);
      const page = await context.newPage();
      let release;
      const held = new Promise((r) => { release = r; });
      let cssServed = false;
      await page.route('**/app.css*', async (route) => {
        await held;
        cssServed = true;
        await route.continue();
      });
      try {
        await page.goto(agent.url + '/ui/', {waitUntil: 'commit'});
        // Polled by timer: animation frames wait for the held style sheet.
        await page.waitForFunction(() => !!document.documentElement.dataset.theme, null, {polling: 50});
        assert.equal(cssServed, false, 'app.css was held back');
        const r = await root(page);
        assert.equal(r.theme, c.theme, `stored ${JSON.stringify(c.stored)}`);
        assert.equal(r.scheme, c.theme);
        release();
        await page.locator('#login-form').waitFor();
        if (c.stored !== 'throws') {
          // Reading never writes: a junk value stays as it was.
          assert.equal(await page.evaluate((k) => localStorage.getItem(k), KEY), c.stored);
        }
      } finally {
        release();
        await context.close();
      }
    }
  });

  test('never chosen is automatic; the button cycles light, dark, automatic; other tabs follow', async () => {
    const {context, page} = await loginPage(null, null, {colorScheme: 'dark'});
    try {
      assert.deepEqual(await root(page), {theme: 'dark', mode: 'system', scheme: 'dark'});
      assert.equal(await toggle(page).getAttribute('title'), 'Appearance: Automatic. Switch to Light');
      await page.emulateMedia({colorScheme: 'light'});
      await toggle(page).click();
      assert.equal(await toggle(page).getAttribute('title'), 'Appearance: Light. Switch to Dark');
      await page.screenshot({path: shotPath('signin-light.png')});
      await toggle(page).click();
      assert.deepEqual(await root(page), {theme: 'dark', mode: 'dark', scheme: 'dark'});
      assert.equal(await toggle(page).getAttribute('title'), 'Appearance: Dark. Switch to Automatic');
      await page.screenshot({path: shotPath('signin-dark.png')});
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, 'rgb(20, 23, 31)');

      await toggle(page).click();
      assert.equal(await toggle(page).getAttribute('title'), 'Appearance: Automatic. Switch to Light');
      assert.equal((await root(page)).theme, 'light');
      await page.emulateMedia({colorScheme: 'dark'});
      await waitFor(async () => (await root(page)).theme === 'dark', {what: 'automatic dark'});
      await page.emulateMedia({colorScheme: 'light'});
      await waitFor(async () => (await root(page)).theme === 'light', {what: 'automatic light'});
      assert.equal((await root(page)).mode, 'system');

      const other = await context.newPage();
      await other.goto(agent.url + '/ui/');
      await other.locator('#login-form').waitFor();
      assert.equal((await root(other)).mode, 'system');
      await toggle(page).click();
      await toggle(page).click();
      await waitFor(async () => (await root(other)).mode === 'dark', {what: 'the second tab following'});
      assert.equal((await root(other)).theme, 'dark');

      // The Hebrew page titles the button in Hebrew.
      await page.locator('#login-lang').click();
      assert.match(await toggle(page).getAttribute('title'), /^מראה: כהה\./);
    } finally {
      await context.close();
    }
  });

  const nativeInit = (value) => {
    window.__posted = [];
    window.webkit = {messageHandlers: {keltoAppearance: {postMessage: (m) => window.__posted.push(m)}}};
    if (value !== undefined) window.KeltoNativeAppearance = value;
  };

  test('inside the desktop app the app\'s value wins and choices go to the app', async () => {
    const {context, page} = await loginPage(nativeInit, {mode: 'dark', effective: 'dark'});
    try {
      assert.deepEqual(await root(page), {theme: 'dark', mode: 'dark', scheme: 'dark'});
      assert.ok((await toggle(page).getAttribute('title')).endsWith(' · Synced with the Mac app'));
      await toggle(page).click();
      assert.deepEqual(await page.evaluate(() => window.__posted), [{mode: 'system'}]);
      assert.equal(await page.evaluate((k) => localStorage.getItem(k), KEY), null);
      assert.equal((await root(page)).theme, 'dark', 'nothing changes until the app answers');
      assert.equal(await page.evaluate(() => KeltoAppearance.receiveNative({mode: 'light', effective: 'light'})), true);
      assert.deepEqual(await root(page), {theme: 'light', mode: 'light', scheme: 'light'});
      // Another tab's stored choice does not reach a page the app drives.
      await page.evaluate((k) => window.dispatchEvent(new StorageEvent('storage', {key: k, newValue: 'dark'})), KEY);
      assert.equal((await root(page)).theme, 'light');
    } finally {
      await context.close();
    }
  });

  test('a native value that breaks a rule is refused and the page keeps its own mode', async () => {
    // At load: the stored dark holds against a mismatched value.
    let {context, page} = await loginPage((v) => {
      localStorage.setItem('kelto.appearance.mode', 'dark');
      window.webkit = {messageHandlers: {keltoAppearance: {postMessage: () => {}}}};
      window.KeltoNativeAppearance = v;
    }, {mode: 'dark', effective: 'light'});
    try {
      assert.deepEqual(await root(page), {theme: 'dark', mode: 'dark', scheme: 'dark'});
      assert.ok(!(await toggle(page).getAttribute('title')).includes('Synced'));
      await toggle(page).click();
      assert.equal(await page.evaluate((k) => localStorage.getItem(k), KEY), 'system');
    } finally {
      await context.close();
    }

    ({context, page} = await loginPage(nativeInit, undefined));
    try {
      const refused = await page.evaluate(() => [
        'dark',
        null,
        ['dark', 'dark'],
        {mode: 'dark', effective: 'dark', extra: 1},
        {mode: 'sepia', effective: 'dark'},
        {mode: 'system', effective: 'auto'},
        {mode: 'light', effective: 'dark'},
      ].map((v) => KeltoAppearance.receiveNative(v)));
      assert.deepEqual(refused, Array(7).fill(false));
      assert.deepEqual(await root(page), {theme: 'light', mode: 'system', scheme: 'light'});
      // Without the app's message handler even a well-formed value is refused.
      await page.evaluate(() => { delete window.webkit; });
      assert.equal(await page.evaluate(() => KeltoAppearance.receiveNative({mode: 'dark', effective: 'dark'})), false);
    } finally {
      await context.close();
    }
  });
});
