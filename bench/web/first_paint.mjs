// First paint: first contentful paint of the sign-in screen next to a one-file text page served
// by the same agent (a cold browser context each time), and the time from the history reply to
// the paint of the last message of a 200-message conversation.
// Usage: node bench/web/first_paint.mjs [runs]
import {LAST_TEXT, chatURL, seedConversation, signedInContext, summary, withSetup} from './common.mjs';

const runs = Number(process.argv[2] || 15);

async function fcp(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const seen = performance.getEntriesByName('first-contentful-paint');
        if (seen.length) return resolve(seen[0].startTime);
        new PerformanceObserver((list) => {
          const e = list.getEntriesByName('first-contentful-paint');
          if (e.length) resolve(e[0].startTime);
        }).observe({type: 'paint', buffered: true});
        setTimeout(() => resolve(NaN), 10000);
      }),
  );
}

// Records when an element holding the marker text is added, and when the frame after it is
// painted: a requestAnimationFrame callback runs before the paint, the task it posts after it.
const paintProbe = (marker) => {
  window.__paint = {added: NaN, painted: NaN};
  const obs = new MutationObserver(() => {
    if (!Number.isNaN(window.__paint.added)) return;
    if (!document.body || !document.body.textContent.includes(marker)) return;
    window.__paint.added = performance.now();
    obs.disconnect();
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => (window.__paint.painted = performance.now());
      ch.port2.postMessage(0);
    });
  });
  obs.observe(document, {childList: true, subtree: true, characterData: true});
};

// The compared page: plain text from the same static route, with no script and no API call.
const plainPath = '/ui/vendor/marked-LICENSE';

await withSetup({routes: []}, async ({agent, browser}) => {
  const signin = [];
  const plain = [];
  for (let i = 0; i < runs; i++) {
    for (const [target, out] of [
      ['/ui/', signin],
      [plainPath, plain],
    ]) {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(agent.url + target);
      out.push(await fcp(page));
      await context.close();
    }
  }
  console.log(`first contentful paint, sign-in screen (ms): ${summary(signin)}`);
  console.log(`first contentful paint, ${plainPath} (ms): ${summary(plain)}`);

  await seedConversation(agent);
  const gaps = [];
  for (let i = 0; i < runs; i++) {
    const context = await signedInContext(browser, agent);
    await context.addInitScript(paintProbe, LAST_TEXT);
    const page = await context.newPage();
    await page.goto(chatURL(agent));
    try {
      await page.waitForFunction(() => !Number.isNaN(window.__paint.painted), null, {timeout: 15000});
    } catch {
      console.log('the chat view did not show the last message of the conversation within 15 s');
      await context.close();
      return;
    }
    const gap = await page.evaluate(() => {
      const history = performance
        .getEntriesByType('resource')
        .filter((e) => e.name.includes('/ui/api/history') && e.responseEnd <= window.__paint.added);
      const last = history[history.length - 1];
      return last ? window.__paint.painted - last.responseEnd : NaN;
    });
    gaps.push(gap);
    await context.close();
  }
  console.log(`history reply to the paint of message 200 (ms): ${summary(gaps)}`);
});
