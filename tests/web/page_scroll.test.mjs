// The transcript follows a streamed answer until the user scrolls away, and takes it up again
// when the user comes back to the bottom.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {chatRoute, freshKey, slowAnswer, withChat} from './page_util.mjs';

const PIECES = Array.from({length: 60}, (_, i) => `Line ${i} of a long answer.\n\n`);

// Distance between the view's bottom and the content's bottom, once the page has aligned.
const distance = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) =>
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const a = document.getElementById('messages');
            resolve(a.scrollHeight - a.scrollTop - a.clientHeight);
          }),
        ),
      ),
  );

const height = (page) => page.evaluate(() => document.getElementById('messages').scrollHeight);

async function grows(page, from) {
  await page.waitForFunction((h) => document.getElementById('messages').scrollHeight > h + 40, from);
}

describe('following the newest output', () => {
  let fake, agent, browser;

  before(async () => {
    fake = await startFake(chatRoute([slowAnswer(PIECES, 120)]));
    agent = await startAgent({fake});
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  async function startLongAnswer(page) {
    await page.setViewportSize({width: 900, height: 480});
    await page.locator('#composer').fill('write a lot');
    await page.locator('#composer').press('Enter');
    // Wait until the answer overflows the area.
    await page.waitForFunction(() => {
      const a = document.getElementById('messages');
      return a.scrollHeight > a.clientHeight + 200;
    });
  }

  test('an answer that grows untouched stays at the bottom', () => {
    return withChat(browser, agent, freshKey('pinned'), async (page) => {
      await startLongAnswer(page);
      for (let i = 0; i < 4; i++) {
        await grows(page, await height(page));
        assert.ok((await distance(page)) < 48);
      }
      assert.equal(await page.locator('#jump-latest').isHidden(), true);
    });
  });

  test('a wheel turn up stops following; coming back near the bottom resumes it', () => {
    return withChat(browser, agent, freshKey('wheel'), async (page) => {
      await startLongAnswer(page);
      const box = await page.locator('#messages').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, -300);
      await page.getByRole('button', {name: '↓ Jump to latest'}).waitFor();
      const top = await page.evaluate(() => document.getElementById('messages').scrollTop);
      await grows(page, await height(page));
      assert.ok((await distance(page)) > 48, 'the view stays where the user left it');
      assert.equal(await page.evaluate(() => document.getElementById('messages').scrollTop), top);

      await page.mouse.wheel(0, 100000);
      await page.locator('#jump-latest').waitFor({state: 'hidden'});
      await grows(page, await height(page));
      assert.ok((await distance(page)) < 48, 'following again');
    });
  });

  test('the jump button takes the view to the bottom and follows again', () => {
    return withChat(browser, agent, freshKey('jump'), async (page) => {
      await startLongAnswer(page);
      const box = await page.locator('#messages').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, -300);
      await page.getByRole('button', {name: '↓ Jump to latest'}).click();
      await page.locator('#jump-latest').waitFor({state: 'hidden'});
      await grows(page, await height(page));
      assert.ok((await distance(page)) < 48);
    });
  });
});
