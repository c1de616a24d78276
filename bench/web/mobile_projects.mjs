// Appearance, phone layout and project dialog figures: the appearance script's run in the head
// against an empty inline script; on the 390 px touch context the drawer's open to focus on its
// close button and one viewport resize handler; the project dialog with 200 projects and 150
// native tools from the scopes reply to its painted tool list.
// Usage: node bench/web/mobile_projects.mjs [runs]
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chatURL, signedInContext, summary, withSetup} from './common.mjs';

const runs = Number(process.argv[2] || 20);
const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../agent/webui/webui');
const appearanceSource = fs.readFileSync(path.join(pageDir, 'appearance.js'), 'utf8');
const PHONE = {viewport: {width: 390, height: 844}, isMobile: true, hasTouch: true};

// The time to the frame after now, as the user sees it.
const NEXT_PAINT = `new Promise((resolve) => requestAnimationFrame(() => {
  const ch = new MessageChannel();
  ch.port1.onmessage = () => resolve(performance.now());
  ch.port2.postMessage(0);
}))`;

await withSetup({routes: []}, async ({agent, browser}) => {
  // 1. The head script, inline so that only parse, compile and run count, in a fresh page each.
  {
    const context = await browser.newContext();
    const page = await context.newPage();
    const doc = (body) => `<!DOCTYPE html><html><head><script>window.__t0 = performance.now()</script>` +
      `<script>${body}</script><script>window.__t1 = performance.now()</script></head><body><button class="appearance-toggle"></button></body></html>`;
    const bodies = {appearance: appearanceSource, empty: ''};
    await page.route(`${agent.url}/bench/*`, (route) => {
      const which = new URL(route.request().url()).pathname.split('/').pop();
      route.fulfill({contentType: 'text/html', body: doc(bodies[which])});
    });
    for (const which of ['empty', 'appearance']) {
      const xs = [];
      for (let i = 0; i < runs; i++) {
        await page.goto(`${agent.url}/bench/${which}`);
        xs.push(await page.evaluate(() => window.__t1 - window.__t0));
      }
      console.log(`head script, ${which} (ms): ${summary(xs)}`);
    }
    await context.close();
  }

  // 2. Drawer and viewport on the phone context.
  {
    const signed = await signedInContext(browser, agent);
    const cookies = await signed.cookies();
    await signed.close();
    const context = await browser.newContext(PHONE);
    await context.addCookies(cookies);
    const page = await context.newPage();
    await page.goto(chatURL(agent, 'webui:bench-mobile'));
    await page.locator('#composer').waitFor();
    const opens = [];
    const paints = [];
    for (let i = 0; i < runs; i++) {
      const t = await page.evaluate(async (nextPaint) => {
        const opener = document.getElementById('drawer-open');
        const start = performance.now();
        opener.click();
        const focused = document.activeElement && document.activeElement.id === 'drawer-close' ? performance.now() : NaN;
        const painted = await eval(nextPaint);
        window.KeltoMobile.close();
        await new Promise((r) => setTimeout(r, 250));
        return {focus: focused - start, paint: painted - start};
      }, NEXT_PAINT);
      opens.push(t.focus);
      paints.push(t.paint);
    }
    console.log(`drawer: click to focus on the close button (ms): ${summary(opens)}`);
    console.log(`drawer: click to the next frame (ms): ${summary(paints)}`);
    const handler = await page.evaluate(() => {
      const out = [];
      for (let k = 0; k < 200; k++) {
        const start = performance.now();
        window.visualViewport.dispatchEvent(new Event('resize'));
        void document.documentElement.offsetHeight; // the layout the new variables cause
        out.push(performance.now() - start);
      }
      return out;
    });
    console.log(`viewport resize handler with the layout it causes (ms): ${summary(handler)}`);
    await context.close();
  }

  // 3. Project dialog with 200 projects and 150 native tools.
  {
    const context = await signedInContext(browser, agent);
    const page = await context.newPage();
    await page.goto(chatURL(agent, 'webui:bench-projects'));
    await page.locator('#composer').waitFor();
    await page.evaluate(async () => {
      for (let i = 0; i < 200; i++) {
        await fetch('/ui/api/projects', {method: 'POST', headers: {'Content-Type': 'application/json'},
          body: JSON.stringify({action: 'save', id: '', name: 'Project ' + i, instructions: 'Work on part ' + i})});
      }
    });
    const tools = Array.from({length: 150}, (_, i) => `tool_${String(i).padStart(3, '0')}`);
    await page.route('**/ui/api/project-scopes', (route) => route.fulfill({json: {
      servers: [{server: 'kb', projects: [{id: 'a', name: 'A'}, {id: 'b', name: 'B'}]}],
      mcp_servers: ['kb', 'mail'],
      native_tools: tools,
    }}));
    await page.reload();
    await page.locator('#composer').waitFor();
    await page.evaluate(() => {
      const f = window.fetch;
      window.fetch = async (...a) => {
        const r = await f(...a);
        if (String(a[0]).includes('project-scopes')) window.__scopesAt = performance.now();
        return r;
      };
    });
    const shown = [];
    const fromReply = [];
    for (let i = 0; i < runs; i++) {
      const t = await page.evaluate(async (nextPaint) => {
        window.__scopesAt = NaN;
        const start = performance.now();
        document.getElementById('projects-btn').click();
        const opened = await eval(nextPaint);
        await new Promise((resolve) => {
          const check = () => (document.querySelectorAll('#project-dialog .pd-tool').length === 150 ? resolve() : setTimeout(check, 0));
          check();
        });
        const painted = await eval(nextPaint);
        const entries = document.querySelectorAll('#project-dialog .pd-entry').length;
        window.KeltoProjects.close();
        return {opened: opened - start, reply: painted - window.__scopesAt, entries};
      }, NEXT_PAINT);
      if (t.entries !== 201) throw new Error(`dialog listed ${t.entries} entries`);
      shown.push(t.opened);
      fromReply.push(t.reply);
    }
    console.log(`project dialog: click to the first frame, list and form (ms): ${summary(shown)}`);
    console.log(`project dialog: scopes reply to the painted 150-tool section (ms): ${summary(fromReply)}`);
    await context.close();
  }
});
