// Signing in and out through the page, against the real agent.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, signIn, startAgent, startFake} from './lib/harness.mjs';

describe('sign-in', () => {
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

  const withPage = async (fn) => {
    const context = await browser.newContext();
    try {
      await fn(await context.newPage(), context);
    } catch (e) {
      console.error(agent.log());
      throw e;
    } finally {
      await context.close();
    }
  };

  test('a wrong password keeps the form and says why', () =>
    withPage(async (page, context) => {
      await page.goto(agent.url + '/ui/');
      await page.locator('input[type=text]').first().fill(agent.user);
      const pw = page.locator('input[type=password]').first();
      await pw.fill('pw-wrong');
      await pw.press('Enter');
      await page.getByText('wrong username or password').waitFor({state: 'visible'});
      assert.equal(await page.locator('#app').isVisible(), false);
      assert.equal(await pw.isVisible(), true);
      assert.deepEqual(
        (await context.cookies()).filter((c) => c.name === 'zkui'),
        [],
      );
    }));

  test('the right password opens the app; signing out ends the session', () =>
    withPage(async (page, context) => {
      await signIn(page, agent);
      const cookie = (await context.cookies()).find((c) => c.name === 'zkui');
      assert.ok(cookie, 'no zkui cookie after signing in');
      assert.equal(cookie.httpOnly, true);
      assert.equal(cookie.sameSite, 'Lax');
      assert.equal(cookie.secure, false);
      assert.equal(cookie.path, '/');

      const status = (route, method = 'GET', headers = {}) =>
        page.evaluate(
          async ([route, method, headers]) =>
            (await fetch(route, {method, headers, credentials: 'same-origin'})).status,
          [route, method, headers],
        );
      assert.equal(await status('/ui/api/me'), 200);
      // A state change needs the page's JSON even from the page's own origin.
      assert.equal(await status('/ui/api/logout', 'POST'), 403);
      assert.equal(await status('/ui/api/me'), 200);
      assert.equal(await status('/ui/api/logout', 'POST', {'Content-Type': 'application/json'}), 200);
      assert.equal(await status('/ui/api/me'), 401);
      // The old token itself is dead on the server, not only dropped by the browser.
      const replay = await fetch(agent.url + '/ui/api/me', {headers: {Cookie: `zkui=${cookie.value}`}});
      assert.equal(replay.status, 401);
    }));
});
