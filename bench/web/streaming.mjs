// Streaming: a 20 KB answer in 2,500 chunks from the fake model; the time from the stream's
// `done` frame to the final paint of the answer, and the longest main-thread task meanwhile.
// Usage: node bench/web/streaming.mjs [runs]
import {signedInContext, summary, withSetup} from './common.mjs';

const runs = Number(process.argv[2] || 5);
const BEGIN = 'BEGIN-ANSWER';
const piece = 'word ab ';  // 8 bytes; every 40th piece ends a line, every 400th a paragraph
const pieces = [BEGIN + '\n\n'];
for (let i = 1; pieces.length < 2500; i++) pieces.push(i % 400 === 0 ? 'end.\n\n' : i % 40 === 0 ? 'word a\n' : piece);
const answer = {
  openai_stream: {
    gap_ms: 1,
    events: [{content: pieces}, {finish: 'stop'}, {usage: {prompt_tokens: 10, completion_tokens: 5000}}, {done: true}],
  },
};

// Page-side probes, installed before the page's own scripts: the arrival of `done` on the turn
// stream (a tee of the fetch body, scanned as it comes), every mutation of the answer's
// elements with the paint after it, long tasks and the longest gap between frames.
const probe = (begin) => {
  const m = (window.__m = {doneAt: NaN, lastPaint: NaN, sendAt: NaN, longTasks: [], slowFrames: []});
  const realFetch = window.fetch;
  window.fetch = async function (input, init) {
    const res = await realFetch.call(this, input, init);
    const url = typeof input === 'string' ? input : input.url;
    if (!url.includes('/ui/api/stream') || !res.body) return res;
    const [mine, theirs] = res.body.tee();
    (async () => {
      const reader = mine.getReader();
      const dec = new TextDecoder();
      let buf = '';
      for (;;) {
        const {done, value} = await reader.read();
        if (done) return;
        // Frame by frame: `done` carries the whole answer, so it counts once its frame is complete.
        const frames = (buf + dec.decode(value, {stream: true})).split('\n\n');
        buf = frames.pop();
        const isDone = (f) => f.startsWith('data: ') && JSON.parse(f.slice(6)).type === 'done';
        if (Number.isNaN(m.doneAt) && frames.some((f) => f.includes('"done"') && isDone(f))) m.doneAt = performance.now();
      }
    })();
    return new Response(theirs, {status: res.status, statusText: res.statusText, headers: res.headers});
  };
  let pending = false;
  new MutationObserver((records) => {
    const ours = records.some((r) => {
      const t = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      return t && t.textContent.includes(begin);
    });
    if (!ours || pending) return;
    pending = true;
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => {
        pending = false;
        m.lastPaint = performance.now();
      };
      ch.port2.postMessage(0);
    });
  }).observe(document, {childList: true, subtree: true, characterData: true});
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) m.longTasks.push({start: e.startTime, duration: e.duration});
  }).observe({type: 'longtask', buffered: true});
  let last = 0;
  const frame = (t) => {
    // Only frames slower than two refreshes are kept; the window is cut out afterwards.
    if (last && t - last > 33) m.slowFrames.push({at: t, gap: t - last});
    last = t;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
};

await withSetup(
  {routes: [{method: 'POST', path: '/v1/chat/completions', responses: Array(runs).fill(answer)}]},
  async ({agent, browser}) => {
    const toDone = [];
    const longest = [];
    const frameGaps = [];
    for (let i = 0; i < runs; i++) {
      const context = await signedInContext(browser, agent);
      await context.addInitScript(probe, BEGIN);
      const page = await context.newPage();
      await page.goto(`${agent.url}/ui/#/chat/${encodeURIComponent('webui:stream' + i)}`);
      const composer = page.locator('textarea:visible').first();
      try {
        await composer.waitFor({state: 'visible', timeout: 15000});
      } catch {
        console.log('the chat view shows no composer (a visible textarea) within 15 s');
        await context.close();
        return;
      }
      await composer.fill('go');
      await page.evaluate(() => (window.__m.sendAt = performance.now()));
      await composer.press('Enter');
      try {
        await page.waitForFunction(() => !Number.isNaN(window.__m.doneAt), null, {timeout: 60000});
      } catch {
        console.log('no `done` frame reached the page on /ui/api/stream within 60 s');
        await context.close();
        return;
      }
      // The answer's last repaint after done, once nothing has changed for 2 s.
      await page.waitForTimeout(2000);
      const m = await page.evaluate(() => window.__m);
      toDone.push(m.lastPaint - m.doneAt);
      const during = m.longTasks.filter((t) => t.start >= m.sendAt && t.start <= m.lastPaint);
      longest.push(during.reduce((a, t) => Math.max(a, t.duration), 0));
      const inWindow = (at) => at >= m.sendAt && at <= m.lastPaint;
      frameGaps.push(m.slowFrames.filter((f) => inWindow(f.at)).reduce((a, f) => Math.max(a, f.gap), 0));
      await context.close();
    }
    console.log(`done to the answer's final paint (ms): ${summary(toDone)}`);
    console.log(`longest main-thread task over 50 ms while streaming (ms, 0 = none): ${summary(longest)}`);
    console.log(`longest gap between frames while streaming (ms, 0 = none over 33): ${summary(frameGaps)}`);
  },
);
