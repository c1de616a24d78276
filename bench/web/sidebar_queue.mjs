// Sidebar, queue panel and attention figures. The sidebar and the queue panel are measured on a
// small page holding only their scripts (no agent: their cost is the page's own work); the
// attention poll runs against a real agent to count its requests and bytes.
// Usage: node bench/web/sidebar_queue.mjs [runs]
import {harness, summary, withSetup} from './common.mjs';

const runs = Number(process.argv[2] || 20);

// The page is laid on a document of the agent's origin, so browser storage works as on the real page.
async function scriptPage(browser, agent) {
  const page = await browser.newPage();
  await page.goto(agent.url + '/ui/vendor/marked-LICENSE');
  await page.setContent(`<!DOCTYPE html><html><body>
    <aside id="sidebar"><input id="filter" type="search"><select id="g"></select><select id="s"></select>
    <button id="d"></button><div id="list"></div><details id="arch"><summary id="archt"></summary><div id="archr"></div></details></aside>
    <div id="plain"></div><div id="queue"></div></body></html>`);
  for (const f of ['sidebar-view.js', 'queue-panel.js']) await page.addScriptTag({path: harness.webuiAsset(f)});
  return page;
}

await withSetup({routes: []}, async ({agent, browser}) => {
  const page = await scriptPage(browser, agent);
  const sidebar = await page.evaluate((n) => {
    const $ = (id) => document.getElementById(id);
    const projects = Array.from({length: 20}, (_, i) => ({id: 'p' + i, name: 'Project ' + i}));
    const sessions = Array.from({length: n}, (_, i) => ({
      key: 'webui:s' + i, title: 'Conversation number ' + i + ' about topic ' + (i % 37), count: i % 50,
      last: '2026-01-' + String(1 + (i % 28)).padStart(2, '0') + ' 10:00:00', project: 'p' + (i % 20),
      pinned: i % 97 === 0, archived: i % 101 === 0, busy: false, live: false,
    }));
    const data = {sessions, projects, sidebar_view: {grouping: 'project', sort: 'updated', direction: 'desc'}};
    const bar = window.KeltoSidebar.mount({root: $('sidebar'), list: $('list'), filter: $('filter'), grouping: $('g'),
      sort: $('s'), direction: $('d'), archive: $('arch'), archiveTitle: $('archt'), archiveRows: $('archr')}, {
      api: async () => ({}), lang: () => 'en', current: () => 'webui:s1', open() {}, create() {}, newEmpty() {},
      notice() {}, busy: () => false, hasDraft: () => false, forget() {}, fork() {},
      attention: () => ({state: 'read', title: ''}), placeholderProject: () => '', focusComposer() {},
      listChanged() {}, reload() {},
    });
    window.__bench = {bar, data};
    return true;
  }, 1000);
  void sidebar;

  // Each figure ends with a forced layout, so style and layout of what was drawn count too.
  const draw = [];
  const plain = [];
  const filter = [];
  const filterAll = [];
  for (let i = 0; i < runs; i++) {
    draw.push(await page.evaluate(() => {
      const t0 = performance.now();
      window.__bench.bar.load(window.__bench.data);
      void document.getElementById('list').offsetHeight;
      return performance.now() - t0;
    }));
    plain.push(await page.evaluate(() => {
      const box = document.getElementById('plain');
      box.textContent = '';
      const t0 = performance.now();
      let html = '';
      for (let j = 0; j < 1000; j++) html += '<div class="row">Conversation number ' + j + '</div>';
      box.innerHTML = html;
      void box.offsetHeight;
      return performance.now() - t0;
    }));
    // One keystroke that narrows the list, and one that opens every group (all rows match).
    for (const [q, out] of [['topic 3', filter], ['c', filterAll]]) {
      out.push(await page.evaluate((text) => {
        const f = document.getElementById('filter');
        f.value = text;
        const t0 = performance.now();
        f.dispatchEvent(new Event('input'));
        void document.getElementById('list').offsetHeight;
        const ms = performance.now() - t0;
        f.value = '';
        f.dispatchEvent(new Event('input'));
        return ms;
      }, q));
    }
  }
  const rows = await page.evaluate(() => document.querySelectorAll('#list .session-item').length);
  console.log(`sidebar, 1,000 conversations in 20 projects, full draw (${rows} rows shown) (ms): ${summary(draw)}`);
  console.log(`bare innerHTML of 1,000 plain rows (ms): ${summary(plain)}`);
  console.log(`filter keystroke "topic 3" (ms): ${summary(filter)}`);
  console.log(`filter keystroke "c", every group opened (ms): ${summary(filterAll)}`);

  const queue = await page.evaluate((n) => {
    const panel = window.KeltoQueuePanel.mount(document.getElementById('queue'), {
      api: async () => ({}), lang: () => 'en', previewId: () => '', refresh() {}, openSession() {}, notice() {},
    });
    const q = () => ({paused: false, reason: '', steering: 'native', busy: true, revision: 7,
      items: Array.from({length: 50}, (_, i) => ({id: 'm' + i, text: 'Queued message number ' + i, mode: 'next',
        state: 'pending', held: false, created_at: '2026-01-01T10:00:00Z'}))});
    panel.render('webui:q', q());
    const calls = 1000;
    const t0 = performance.now();
    // A poll brings a freshly parsed reply each time.
    for (let i = 0; i < calls; i++) panel.render('webui:q', q());
    const unchanged = (performance.now() - t0) / calls;
    const t1 = performance.now();
    for (let i = 0; i < 50; i++) {
      const next = q();
      next.items[0].text += ' ' + i;
      panel.render('webui:q', next);
    }
    void document.getElementById('queue').offsetHeight;
    return {unchanged, changed: (performance.now() - t1) / 50};
  }, 50);
  console.log(`queue panel, 50 items, poll with unchanged content (ms per poll): ${queue.unchanged.toFixed(3)}`);
  console.log(`queue panel, 50 items, poll with one changed item (ms per redraw): ${queue.changed.toFixed(3)}`);
  await page.close();

  // Attention: 500 listed conversations, one poll of the real route.
  const keys = Array.from({length: 500}, (_, i) => 'webui:' + (1760000000000 + i * 977).toString(36));
  let requests = 0;
  let sent = 0;
  let received = 0;
  const res = await fetch(agent.url + '/ui/api/login', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({user: agent.user, password: agent.password})});
  const cookie = /zkui=[^;]+/.exec(res.headers.get('set-cookie') || '')[0];
  for (let i = 0; i < keys.length; i += 128) {
    const path = '/ui/api/session-attention?' + keys.slice(i, i + 128).map((k) => 'session=' + encodeURIComponent(k)).join('&');
    const r = await fetch(agent.url + path, {headers: {Cookie: cookie}});
    const body = await r.text();
    requests += 1;
    sent += Buffer.byteLength('GET ' + path + ' HTTP/1.1\r\n');
    received += Buffer.byteLength(body);
  }
  console.log(`attention poll, 500 conversations: ${requests} requests, ${sent} bytes of request lines, ${received} bytes of JSON replies`);
});
