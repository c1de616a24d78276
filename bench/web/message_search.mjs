// The message search panel over 50,000 stored messages: from the last keystroke to the hits drawn
// and painted, beside the route's own time for the same query; what is left after the 250 ms typing
// pause and the route is the page's work.
// Usage: node bench/web/message_search.mjs [runs]
import {signedInContext, summary, withSetup} from './common.mjs';

const runs = Number(process.argv[2] || 15);
const CONVERSATIONS = 50;
const PER = 1000;
const WORDS = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india', 'juliet'];

await withSetup({routes: []}, async ({agent, browser}) => {
  // Every message holds one of ten words, so each query matches a tenth of them (far more than a page
  // of hits); the text is a few sentences of Markdown, as answers are.
  const words = JSON.stringify(WORDS);
  await agent.sql(
    `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${CONVERSATIONS * PER - 1}), ` +
      `w(k, word) AS (SELECT key, value FROM json_each('${words}')) ` +
      `INSERT INTO conversations (session_key, role, content) SELECT 'webui:search' || (i / ${PER}), ` +
      `CASE WHEN i % 2 = 0 THEN 'user' ELSE 'assistant' END, ` +
      `'Message ' || i || ' talks about **' || w.word || '** and the deploy of service ' || (i % 37) || ` +
      `'. A second sentence, long enough to wrap in the panel, with ` + "`" + `inline code` + "`" + ` in it.' ` +
      `FROM n JOIN w ON w.k = i % 10`,
  );
  const context = await signedInContext(browser, agent);
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(`${agent.url}/ui/#/chat/${encodeURIComponent('webui:search0')}`);
  await page.locator('#messages .msg').first().waitFor({timeout: 60000});
  await page.keyboard.press('Control+k');
  await page.locator('#message-search .search-query').waitFor();
  await page.locator('#message-search').getByRole('radio', {name: 'All conversations'}).click();

  const t = await page.evaluate(async ({n, words}) => {
    const painted = () => new Promise((resolve) => requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => resolve(performance.now());
      ch.port2.postMessage(0);
    }));
    const input = document.querySelector('#message-search .search-query');
    const box = document.querySelector('#message-search .search-results');
    // Resolves once the list holds hits again.
    const drawn = () => new Promise((resolve) => {
      const obs = new MutationObserver(() => {
        if (!box.querySelector('.search-item')) return;
        obs.disconnect();
        resolve();
      });
      obs.observe(box, {childList: true, subtree: true});
    });
    const route = [];
    const total = [];
    const afterAnswer = [];
    for (let i = 0; i < n; i++) {
      const q = words[i % words.length];
      let start = performance.now();
      const res = await fetch('/ui/api/search?' + new URLSearchParams({q, scope: 'all'}), {credentials: 'same-origin'});
      await res.json();
      route.push(performance.now() - start);
      // A query of one character first empties the list, so the next hits are a fresh draw.
      input.value = 'z';
      input.dispatchEvent(new Event('input', {bubbles: true}));
      await painted();
      const hits = drawn();
      input.value = q;
      start = performance.now();
      input.dispatchEvent(new Event('input', {bubbles: true}));
      await hits;
      const end = await painted();
      total.push(end - start);
      // The panel's own request, from the resource timing: its answer's arrival to the paint.
      const own = performance.getEntriesByType('resource').filter((e) => e.name.includes('/ui/api/search?')).pop();
      afterAnswer.push(end - own.responseEnd);
      performance.clearResourceTimings();
    }
    return {route, total, afterAnswer, hits: box.querySelectorAll('.search-item').length};
  }, {n: runs, words: WORDS});
  console.log(`hits drawn per query: ${t.hits}`);
  console.log(`route alone, fetched by the page (ms): ${summary(t.route)}`);
  console.log(`last keystroke to hits drawn and painted (ms): ${summary(t.total)}`);
  console.log(`that minus the 250 ms pause and the route, run by run (ms): ${summary(
    t.total.map((d, i) => d - 250 - t.route[i]))}`);
  console.log(`page work: the panel's answer arrived to the hits painted (ms): ${summary(t.afterAnswer)}`);
});
