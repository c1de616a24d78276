// Settings and composer figures: the settings page filled from the agent's view (reply to painted
// fields) and the patch of the whole form built; a 4000×3000 picture from paste to attached JPEG;
// a keystroke in the composer while the command menu is open.
// Usage: node bench/web/settings_composer.mjs [runs]
import {chatURL, signedInContext, summary, withSetup} from './common.mjs';

const runs = Number(process.argv[2] || 15);

await withSetup({routes: []}, async ({agent, browser}) => {
  const context = await signedInContext(browser, agent);
  const page = await context.newPage();
  page.on('crash', () => console.error('page crashed'));
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(chatURL(agent, 'webui:bench-settings'));
  await page.locator('#composer').waitFor();

  // Reply to painted fields: the settings request's responseEnd to the frame after the fill.
  const fills = [];
  const patches = [];
  for (let i = 0; i < runs; i++) {
    await page.evaluate(() => { location.hash = '#/chat/webui%3Abench-settings'; });
    await page.locator('#chat-view').waitFor();
    const t = await page.evaluate(async () => {
      performance.clearResourceTimings();
      const old = document.querySelector('[name="engine.model"]');
      if (old) old.value = '';
      const filled = new Promise((resolve) => {
        const check = () => {
          const field = document.querySelector('[name="engine.model"]');
          if (field && field.value) {
            requestAnimationFrame(() => {
              const ch = new MessageChannel();
              ch.port1.onmessage = () => resolve(performance.now());
              ch.port2.postMessage(0);
            });
          } else setTimeout(check, 0);
        };
        check();
      });
      document.getElementById('settings-btn').click();
      const painted = await filled;
      const reply = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/ui/api/settings'));
      const start = performance.now();
      for (let k = 0; k < 100; k++) window.KeltoSettings.instance.buildPatch();
      return {fill: painted - (reply.length ? reply[reply.length - 1].responseEnd : NaN), patch: (performance.now() - start) / 100};
    });
    fills.push(t.fill);
    patches.push(t.patch);
  }
  console.log(`settings view, reply to painted fields (ms): ${summary(fills)}`);
  const refills = await page.evaluate(async () => {
    const view = await (await fetch('/ui/api/settings')).json();
    const out = [];
    for (let k = 0; k < 50; k++) {
      const start = performance.now();
      window.KeltoSettings.instance.fill(view);
      void document.body.offsetHeight; // the layout the paint needs
      out.push(performance.now() - start);
    }
    return out;
  });
  console.log(`settings fill from a view object, with layout (ms): ${summary(refills)}`);
  console.log(`settings patch of the whole form (ms): ${summary(patches)}`);

  await page.evaluate(() => { location.hash = '#/chat/webui%3Abench-settings'; });
  await page.locator('#composer').waitFor({state: 'visible'});

  // A 4000×3000 PNG pasted; done when its JPEG stands in the attachment strip.
  const images = [];
  for (let i = 0; i < Math.min(runs, 10); i++) {
    const ms = await page.evaluate(async () => {
      const c = new OffscreenCanvas(4000, 3000);
      const g = c.getContext('2d');
      const grad = g.createLinearGradient(0, 0, 4000, 3000);
      grad.addColorStop(0, '#3366cc');
      grad.addColorStop(1, '#cc6633');
      g.fillStyle = grad;
      g.fillRect(0, 0, 4000, 3000);
      const file = new File([await c.convertToBlob({type: 'image/png'})], 'big.png', {type: 'image/png'});
      for (const x of document.querySelectorAll('.attachment-image button')) x.click();
      const dt = new DataTransfer();
      dt.items.add(file);
      const box = document.getElementById('composer');
      const start = performance.now();
      box.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));
      await new Promise((resolve) => {
        const check = () => (document.querySelector('.attachment-image:not(.pending) img') ? resolve() : setTimeout(check, 1));
        check();
      });
      return performance.now() - start;
    });
    images.push(ms);
  }
  console.log(`4000×3000 image, paste to attached JPEG (ms): ${summary(images)}`);

  // Keystrokes with the menu open: the input handler's work per key, timed in the page.
  const keys = await page.evaluate(() => {
    const box = document.getElementById('composer');
    box.focus();
    const out = [];
    for (let k = 0; k < 200; k++) {
      box.value = k % 2 ? '/c' : '/';
      const start = performance.now();
      box.dispatchEvent(new InputEvent('input', {bubbles: true, inputType: 'insertText', data: 'c'}));
      out.push(performance.now() - start);
    }
    return out;
  });
  if (await page.locator('.command-menu').isHidden()) throw new Error('the command menu did not open');
  console.log(`composer keystroke with the command menu open (ms): ${summary(keys)}`);
  await context.close();
});
