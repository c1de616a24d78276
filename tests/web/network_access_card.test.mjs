// The allowed-address card of the security settings against scripted routes: the caller's mark,
// "add me", and the lock-out answer that is posted again with confirm only when the user agrees.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, webuiAsset } from './lib/harness.mjs';

const ORIGIN = 'http://kelto.test';
const YOU = '10.9.8.7';

let browser;
let page;
let posts = [];
let firewallStatus = 404;

function netState(list) {
  return { state: { service: false, allowed_ips: list, configured: true, ports: '1024-65535', supported: true,
                    enforced: true, standalone: true }, your_ip: YOU };
}

before(async () => {
  browser = await launchBrowser();
  page = await browser.newPage();
  let list = ['10.1.1.1'];
  await page.route('**/*', async (route) => {
    const req = route.request();
    const url = req.url();
    const json = (body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
    if (url === ORIGIN + '/') {
      return route.fulfill({ contentType: 'text/html', body: '<!doctype html><html><body><div id="out"></div></body></html>' });
    }
    if (url === ORIGIN + '/ui/api/settings') return json({ engine: { provider: 'anthropic', model: 'm' } });
    if (url === ORIGIN + '/ui/api/models') return json({ levels: {} });
    if (url === ORIGIN + '/ui/api/firewall') {
      return firewallStatus === 200
        ? json({ state: { ok: true, active: true, enforced: true, admins: [{ addr: YOU, label: 'me', source: 'local' }],
                          users: [], platform: [] }, your_ip: YOU, agent_port: 18669 })
        : json({ error: 'the kelto-fw service is not in use on this host' }, 404);
    }
    if (url === ORIGIN + '/ui/api/network-access') {
      if (req.method() === 'POST') {
        const body = JSON.parse(req.postData());
        posts.push(body);
        if (!body.confirm && !body.allowed_ips.includes(YOU)) {
          return json({ error: 'lockout', your_ip: YOU, message: `Your address ${YOU} is not in the list, so this page would stop loading once it is applied.` }, 409);
        }
        list = body.allowed_ips;
      }
      return json(netState(list));
    }
    return route.fulfill({ status: 404, body: '' });
  });
  await page.goto(ORIGIN + '/');
  await page.addScriptTag({ path: webuiAsset('settings-page.js') });
  await page.evaluate(() => { window.settings = KeltoSettings.mount(document.getElementById('out'), { lang: () => 'en' }); });
});

after(async () => {
  await browser?.close();
});

async function until(ok) {
  for (let i = 0; i < 250 && !ok(); i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(ok());
}

async function openSecurity() {
  await page.evaluate(() => window.settings.open('security'));
  await page.locator('.settings-network-access h3').waitFor();
}

test('a list without the caller is posted again only when the user agrees', async () => {
  await openSecurity();
  const card = page.locator('.settings-network-access');
  assert.equal(await card.locator('h3').textContent(), 'Allowed addresses');
  assert.equal(await card.locator('.settings-na-state').textContent(), 'Enforced for 1 address(es).');
  await card.locator('input').fill('10.2.2.2');
  await card.getByRole('button', { name: 'Add', exact: true }).click();
  assert.equal(await card.locator('.settings-na-state').textContent(), 'Unsaved changes.');

  const dialogs = [];
  page.once('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await card.getByRole('button', { name: 'Apply list' }).click();
  await until(() => dialogs.length === 1);
  assert.match(dialogs[0], /^Your address 10\.9\.8\.7 is not in the list/);
  assert.deepEqual(posts, [{ allowed_ips: ['10.1.1.1', '10.2.2.2'], confirm: false }]);

  page.once('dialog', (d) => d.accept());
  await card.getByRole('button', { name: 'Apply list' }).click();
  await page.waitForFunction(() => document.querySelector('.settings-na-state').textContent === 'Enforced for 2 address(es).');
  assert.deepEqual(posts.at(-1), { allowed_ips: ['10.1.1.1', '10.2.2.2'], confirm: true });
});

test('"add me" puts the caller in, and then no confirmation is asked', async () => {
  posts = [];
  await openSecurity();
  const card = page.locator('.settings-network-access');
  await card.getByRole('button', { name: `Add my address (${YOU})` }).click();
  assert.equal(await card.getByRole('button', { name: `Add my address (${YOU})` }).count(), 0);
  assert.match(await card.locator('.settings-na-list').textContent(), /10\.9\.8\.7 \(you\)/);
  await card.getByRole('button', { name: 'Apply list' }).click();
  await page.waitForFunction(() => document.querySelector('.settings-na-state').textContent === 'Enforced for 3 address(es).');
  assert.deepEqual(posts, [{ allowed_ips: ['10.1.1.1', '10.2.2.2', YOU], confirm: false }]);
});

test('with the helper service in use the firewall card takes the place of the list', async () => {
  firewallStatus = 200;
  await openSecurity();
  const card = page.locator('.settings-network-access');
  // The list card drawn before stays until the firewall's answer has come back and replaced it.
  await page.waitForFunction(() => document.querySelector('.settings-network-access h3')?.textContent === 'Server firewall');
  assert.match(await card.locator('.settings-fw-admins').textContent(), /10\.9\.8\.7 · me · local \(you\)/);
  assert.equal(await card.locator('.settings-na-list').count(), 0);
});
