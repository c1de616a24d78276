// Two-factor protection as a second browser meets it: the page's first data request is refused,
// the verification form takes the screen, a bad code keeps it, a valid one opens the app, and its
// back button signs out.
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {after, before, describe, test} from 'node:test';
import {promisify} from 'node:util';
import {launchBrowser, signIn, startAgent, startFake} from './lib/harness.mjs';

const run = promisify(execFile);

describe('two-factor verification in the page', () => {
  let fake, agent, browser;
  let recovery = [];

  before(async () => {
    fake = await startFake({routes: []});
    agent = await startAgent({fake});
    browser = await launchBrowser();

    // The enrolling browser: it keeps its grant, so only the second one is asked.
    const context = await browser.newContext();
    const page = await context.newPage();
    await signIn(page, agent);
    const post = (body) =>
      page.evaluate(async (b) => {
        const res = await fetch('/ui/api/2fa', {
          method: 'POST',
          headers: {'Content-Type': 'application/json'},
          body: JSON.stringify(b),
        });
        return {status: res.status, body: await res.json()};
      }, body);
    const setup = await post({action: 'setup', password: agent.password});
    assert.equal(setup.status, 200, JSON.stringify(setup.body));
    const {stdout} = await run('oathtool', ['--totp', '-b', setup.body.secret]);
    const enable = await post({action: 'enable', code: stdout.trim(), hours: 8});
    assert.equal(enable.status, 200, JSON.stringify(enable.body));
    recovery = enable.body.recovery_codes;
    assert.equal(recovery.length, 10);
    await context.close();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await fake?.stop();
  });

  // A new browser signs in with the password, which leaves it at the code form.
  const withFormPage = async (fn) => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(agent.url + '/ui/');
      await page.locator('input[type=text]').first().fill(agent.user);
      const pw = page.locator('input[type=password]').first();
      await pw.fill(agent.password);
      await pw.press('Enter');
      await page.locator('#tfa-verify-code').waitFor({state: 'visible'});
      await fn(page);
    } catch (e) {
      console.error(agent.log());
      throw e;
    } finally {
      await context.close();
    }
  };
  const meStatus = (page) => page.evaluate(async () => (await fetch('/ui/api/me')).status);

  test('a page without a grant shows the form; a valid code hides it and opens the app', () =>
    withFormPage(async (page) => {
      const code = page.locator('#tfa-verify-code');
      assert.equal(await page.locator('#app').isVisible(), false);
      assert.equal(await page.locator('#login-screen').isVisible(), false);

      await code.fill('12345');
      await code.press('Enter');
      await page.locator('.tfa-verify-card .tfa-error').waitFor({state: 'visible'});
      assert.equal(await code.isVisible(), true);

      await code.fill(recovery[0]);
      await code.press('Enter');
      await page.locator('#app').waitFor({state: 'visible'});
      assert.equal(await code.isVisible(), false);
      assert.equal(await meStatus(page), 200);
    }));

  test("the form's back button signs the page out", () =>
    withFormPage(async (page) => {
      await page.locator('.tfa-verify-card button.tfa-link').click();
      await page.locator('#login-screen').waitFor({state: 'visible'});
      // Refused for want of a session now, no longer for want of a grant.
      assert.equal(await meStatus(page), 401);
    }));
});
