// The Mailboxes settings tab with 50 Google accounts of 20 project grants each (two calendars a
// grant): the listing's reply drawn and painted beside the bare fetch of the same reply, and one
// grant editor drawn again after an edit.
// Usage: node bench/web/mailboxes.mjs [runs]
import {signedInContext, summary, withSetup} from './common.mjs';

const runs = Number(process.argv[2] || 15);
const ACCOUNTS = 50;
const PROJECTS = 20;

await withSetup({routes: []}, async ({agent, browser}) => {
  const access = JSON.stringify({filters: 'readonly', calendars: [
    {id: 'team@group.calendar.google.com', name: 'Team', mode: 'readonly'},
    {id: 'primary', name: 'Primary', mode: 'full'},
  ]});
  await agent.sql(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${PROJECTS}) ` +
      `INSERT INTO projects(id, name, created_at, updated_at) SELECT 'p' || i, 'Project ' || i, 't', 't' FROM n;` +
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ACCOUNTS}) ` +
      `INSERT INTO gmail_accounts(id, email, credentials, full_access, connected_at) ` +
      `SELECT 'a' || i, 'user' || i || '@example.com', 'x', 1, '2026-12-18T00:00:00Z' FROM n;` +
      `INSERT INTO gmail_project_accounts(project_id, account_id, mode) SELECT p.id, a.id, 'readonly' FROM projects p, gmail_accounts a;` +
      `INSERT INTO google_project_access(project_id, account_id, access_json) SELECT project_id, account_id, '${access}' FROM gmail_project_accounts;`,
  );
  const context = await signedInContext(browser, agent);
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(agent.url + '/ui/');
  await page.locator('#settings-btn').click();
  await page.locator('#settings-tab-gmail').click();
  await page.locator('.gmail-account').nth(ACCOUNTS - 1).waitFor({timeout: 60000});
  console.log(`editors drawn: ${await page.locator('.gmail-editor').count()}`);

  const t = await page.evaluate(async (n) => {
    const painted = () => new Promise((resolve) => requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => resolve(performance.now());
      ch.port2.postMessage(0);
    }));
    const bare = [];
    const drawn = [];
    for (let i = 0; i < n; i++) {
      let start = performance.now();
      await (await fetch('/ui/api/email-accounts', {credentials: 'same-origin'})).json();
      bare.push(performance.now() - start);
      start = performance.now();
      await window.KeltoGmail.load();
      drawn.push((await painted()) - start);
    }
    // The drawing alone, from the listing already held.
    const redraws = [];
    for (let i = 0; i < n; i++) {
      const start = performance.now();
      window.KeltoGmail.refreshLabels();
      redraws.push((await painted()) - start);
    }
    // One edit: the first filled editor's mail access flips, and only that editor is drawn again.
    const edits = [];
    while (!document.querySelector('.gmail-editor:not(.gmail-editor-lazy) .gmail-subcard select')) await painted();
    for (let i = 0; i < n * 4; i++) {
      const select = document.querySelector('.gmail-editor:not(.gmail-editor-lazy) .gmail-subcard select');
      select.value = select.value === 'full' ? 'readonly' : 'full';
      const start = performance.now();
      select.dispatchEvent(new Event('change'));
      void document.body.offsetHeight; // the layout the paint needs
      edits.push(performance.now() - start);
    }
    return {bare, drawn, redraws, edits};
  }, runs);
  console.log(`bare fetch of the listing (ms): ${summary(t.bare)}`);
  console.log(`listing fetched, drawn and painted (ms): ${summary(t.drawn)}`);
  console.log(`drawn minus bare, run by run (ms): ${summary(t.drawn.map((d, i) => d - t.bare[i]))}`);
  console.log(`the page drawn again from the held listing and painted (ms): ${summary(t.redraws)}`);
  console.log(`one edit in a grant editor, with layout (ms): ${summary(t.edits)}`);
});
