// The page on a 390×844 touch screen: the sidebar as a modal drawer (inert while closed, focus
// moved in and back, Tab kept inside, Escape after an open row menu), the folded chat actions
// and composer options, and the visual-viewport variables, gone again on a wide window.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, signIn, startAgent, startFake} from './lib/harness.mjs';
import {chatRoute, freshKey, shotPath, slowAnswer, waitFor} from './page_util.mjs';

const PHONE = {viewport: {width: 390, height: 844}, isMobile: true, hasTouch: true};
const vars = (page) => page.evaluate(() => {
  const s = document.documentElement.style;
  return {height: s.getPropertyValue('--vv-height'), top: s.getPropertyValue('--vv-top'), bottom: s.getPropertyValue('--vv-bottom')};
});
const activeId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
const inert = (page, id) => page.evaluate((i) => document.getElementById(i).inert, id);

describe('mobile layout', () => {
  let fake, agent, browser;

  before(async () => {
    fake = await startFake(chatRoute([slowAnswer(['ok'], 10)]));
    agent = await startAgent({fake});
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  async function phone(key, init) {
    const context = await browser.newContext(PHONE);
    await context.addInitScript(() => localStorage.setItem('zk-lang', 'en'));
    if (init) await context.addInitScript(init);
    const page = await context.newPage();
    await signIn(page, agent);
    await page.evaluate((k) => { location.hash = '#/chat/' + encodeURIComponent(k); }, key);
    await page.locator(`#session-list .session-item.active[data-key="${key}"]`).waitFor({state: 'attached'});
    return {context, page};
  }

  test('the drawer opens modal, keeps Tab inside, closes on Escape and on a wide window', async () => {
    const key = freshKey('mob');
    const {context, page} = await phone(key);
    try {
      const sidebar = page.locator('#sidebar');
      assert.equal(await sidebar.getAttribute('role'), 'dialog');
      assert.equal(await sidebar.getAttribute('aria-modal'), 'true');
      assert.equal(await inert(page, 'sidebar'), true);
      assert.equal(await sidebar.isVisible(), false);
      assert.equal(await vars(page).then((v) => v.height), await page.evaluate(() => visualViewport.height + 'px'));

      await page.locator('#composer').focus();
      const opener = page.locator('#chat-view button[aria-controls="sidebar"]');
      await opener.click();
      await waitFor(() => activeId(page).then((id) => id === 'drawer-close'), {what: 'focus on the close button'});
      assert.equal(await inert(page, 'sidebar'), false);
      assert.equal(await inert(page, 'chat-view'), true);
      assert.equal(await opener.getAttribute('aria-expanded'), 'true');
      await page.screenshot({path: shotPath('mobile-drawer.png')});

      // Tab from the last control wraps to the first, Shift+Tab back again.
      const lastId = await page.evaluate(() => {
        const all = [...document.querySelectorAll('#sidebar button, #sidebar input, #sidebar select, #sidebar summary')]
          .filter((n) => !n.disabled && n.getClientRects().length);
        const last = all[all.length - 1];
        if (!last.id) last.id = 'drawer-last';
        last.focus();
        return last.id;
      });
      await page.keyboard.press('Tab');
      assert.equal(await activeId(page), 'drawer-close');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await activeId(page), lastId);

      // Escape first closes an open row menu, then the drawer.
      await page.locator(`#session-list .session-item[data-session-key="${key}"]`).click({button: 'right'});
      await page.locator('.si-menu').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('.si-menu').waitFor({state: 'detached'});
      assert.equal(await inert(page, 'sidebar'), false, 'the drawer stays open behind the menu');
      await page.keyboard.press('Escape');
      await waitFor(() => inert(page, 'sidebar'), {what: 'the drawer closing'});
      assert.equal(await inert(page, 'chat-view'), false);
      assert.equal(await activeId(page), 'drawer-open');

      // The backdrop closes it too.
      await opener.click();
      await page.locator('#drawer-backdrop').click({position: {x: 380, y: 400}});
      await waitFor(() => inert(page, 'sidebar'), {what: 'the backdrop closing the drawer'});

      // A wide window leaves mobile: the drawer closes and the variables go.
      await opener.click();
      await page.setViewportSize({width: 1200, height: 844});
      await waitFor(async () => (await vars(page)).height === '', {what: 'the viewport variables removed'});
      assert.deepEqual(await vars(page), {height: '', top: '', bottom: ''});
      assert.equal(await inert(page, 'sidebar'), false);
      assert.equal(await inert(page, 'chat-view'), false);
      assert.equal(await sidebar.getAttribute('role'), null);
      assert.equal(await page.locator('#sidebar.drawer-open').count(), 0);
      assert.equal(await sidebar.isVisible(), true);
    } finally {
      await context.close();
    }
  });

  test('chat actions and composer options fold behind their buttons; the new-conversation button works', async () => {
    const key = freshKey('mobact');
    const {context, page} = await phone(key);
    try {
      await page.locator('#composer').fill('hello');
      await page.locator('#composer').press('Enter');
      await page.locator('.msg-assistant .bubble', {hasText: 'ok'}).waitFor();
      await page.screenshot({path: shotPath('mobile-chat.png')});

      assert.equal(await page.locator('#clear-btn').isVisible(), false);
      await page.locator('#chat-actions-btn').click();
      assert.equal(await page.locator('#clear-btn').isVisible(), true);
      page.once('dialog', (d) => d.dismiss());
      await page.locator('#clear-btn').click();
      assert.equal(await page.locator('#clear-btn').isVisible(), false, 'choosing an action folds them again');

      const chips = page.locator('.composer-chips');
      assert.equal(await chips.isVisible(), false);
      await page.locator('#composer-options-btn').click();
      assert.equal(await chips.isVisible(), true);

      const created = page.waitForRequest((r) => r.url().includes('/ui/api/sessions') && r.method() === 'POST');
      await page.locator('#mobile-new').click();
      assert.equal((await created).postDataJSON().action, 'create');
    } finally {
      await context.close();
    }
  });

  test('viewport variables follow the visual viewport and hold still while zoomed', async () => {
    // A stand-in visual viewport the test moves: an on-screen keyboard, then a pinch zoom.
    const init = () => {
      const vv = new EventTarget();
      Object.assign(vv, {height: 844, width: 390, offsetTop: 0, offsetLeft: 0, scale: 1});
      Object.defineProperty(window, 'visualViewport', {configurable: true, get: () => vv});
      window.__vv = vv;
    };
    const {context, page} = await phone(freshKey('mobvv'), init);
    const move = (change) => page.evaluate((c) => {
      Object.assign(window.__vv, c);
      window.__vv.dispatchEvent(new Event(c.event || 'resize'));
    }, change);
    try {
      await move({height: 500, offsetTop: 0, scale: 1});
      assert.deepEqual(await vars(page), {height: '500px', top: '0px', bottom: '344px'});
      await move({offsetTop: 40, event: 'scroll'});
      assert.deepEqual(await vars(page), {height: '500px', top: '40px', bottom: '304px'});
      await move({height: 900, offsetTop: 0});
      assert.equal((await vars(page)).bottom, '0px', 'the space below is never negative');
      await move({height: 300, offsetTop: 100, scale: 1.5});
      assert.deepEqual(await vars(page), {height: '900px', top: '0px', bottom: '0px'}, 'zoomed: left as they were');
      await move({height: 300, offsetTop: 100, scale: 1.005});
      assert.equal((await vars(page)).height, '300px', 'within 0.01 of 1 counts as not zoomed');
    } finally {
      await context.close();
    }
  });
});
