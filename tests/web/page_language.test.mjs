// The page opens in the browser's language (Hebrew right to left, anything else English) until the
// switch picks one for good.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, signIn, startAgent, startFake} from './lib/harness.mjs';

describe('language', () => {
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

  test('an English browser gets English, left to right, from the sign-in page on', async () => {
    const context = await browser.newContext({locale: 'en-US'});
    try {
      const page = await context.newPage();
      await page.goto(agent.url + '/ui/');
      await page.locator('#login-screen').waitFor({state: 'visible'});
      const root = page.locator('html');
      assert.equal(await root.getAttribute('lang'), 'en');
      assert.equal(await root.getAttribute('dir'), 'ltr');
      assert.equal(await page.locator('#login-submit').innerText(), 'Sign in');
      await signIn(page, agent);
      assert.equal(await root.getAttribute('dir'), 'ltr');
      assert.equal(await page.locator('#send-btn').innerText(), 'Send');
    } finally {
      await context.close();
    }
  });

  test('a Hebrew browser gets Hebrew; the switch turns every keyed text to English and is kept', async () => {
    const context = await browser.newContext({locale: 'he-IL'});
    try {
      const page = await context.newPage();
      await signIn(page, agent);
      const root = page.locator('html');
      assert.equal(await root.getAttribute('lang'), 'he');
      assert.equal(await root.getAttribute('dir'), 'rtl');
      assert.equal(await page.locator('#send-btn').innerText(), 'שליחה');
      assert.equal(await page.locator('#agent-avatar').innerText(), 'T');
      assert.equal(await page.locator('#agent-name').innerText(), 'Tess');
      assert.match(await page.locator('#agent-version').innerText(), /^v\d/);

      await page.locator('#app-lang').click();
      assert.equal(await root.getAttribute('dir'), 'ltr');
      assert.equal(await page.locator('#send-btn').innerText(), 'Send');
      assert.equal(await page.locator('#composer').getAttribute('placeholder'), 'Write a message…');
      // Every keyed element left Hebrew behind.
      const hebrew = await page.$$eval('[data-t]', (nodes) =>
        nodes.filter((n) => /[\u0590-\u05ff]/.test(n.textContent) && n.dataset.t !== 'lang.switch').map((n) => n.dataset.t),
      );
      assert.deepEqual(hebrew, []);

      await page.reload();
      await page.locator('#app').waitFor({state: 'visible'});
      assert.equal(await root.getAttribute('lang'), 'en');
      assert.equal(await page.evaluate(() => localStorage.getItem('zk-lang')), 'en');
    } finally {
      await context.close();
    }
  });
});
