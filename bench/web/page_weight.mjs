// Page weight: bytes on the wire and requests of a cold load up to the sign-in screen and up to
// the chat view of a 200-message conversation, then what a reload of that view fetches again.
// Usage: node bench/web/page_weight.mjs
import {CHAT_KEY, LAST_TEXT, chatURL, seedConversation, signedInContext, withSetup} from './common.mjs';

// Every request of the page as the browser's network layer saw it (CDP Network events).
async function recordNetwork(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const reqs = new Map();
  const get = (id) => reqs.get(id) ?? reqs.set(id, {url: '', status: 0, bytes: 0, cached: false}).get(id);
  cdp.on('Network.requestWillBeSent', (e) => {
    get(e.requestId).url = e.request.url;
  });
  cdp.on('Network.requestServedFromCache', (e) => {
    get(e.requestId).cached = true;
  });
  cdp.on('Network.responseReceived', (e) => {
    const r = get(e.requestId);
    r.status = e.response.status;
    if (e.response.fromDiskCache || e.response.fromPrefetchCache || e.response.fromServiceWorker) r.cached = true;
  });
  cdp.on('Network.loadingFinished', (e) => {
    get(e.requestId).bytes = e.encodedDataLength;
  });
  // Lets the last loadingFinished events arrive; polls the page starts later are left out.
  const settle = async () => {
    await page.waitForLoadState('load');
    await page.waitForTimeout(300);
    return [...reqs.values()].filter((r) => r.url);
  };
  return {settle};
}

function report(label, reqs) {
  const net = reqs.filter((r) => !r.cached);
  const bytes = net.reduce((a, r) => a + r.bytes, 0);
  console.log(`${label}: ${reqs.length} requests, ${net.length} over the network, ${(bytes / 1024).toFixed(1)} KiB`);
  for (const r of reqs) {
    const where = r.cached ? 'cache' : `${r.status} ${(r.bytes / 1024).toFixed(1)} KiB`;
    console.log(`  ${where.padEnd(16)} ${new URL(r.url).pathname}${new URL(r.url).search}`);
  }
}

const script = {routes: []};
await withSetup(script, async ({agent, browser}) => {
  await seedConversation(agent);

  {
    const context = await browser.newContext();
    const page = await context.newPage();
    const net = await recordNetwork(page);
    await page.goto(agent.url + '/ui/');
    await page.locator('input[type=password]').first().waitFor({state: 'visible'});
    report('cold load to the sign-in screen', await net.settle());
    await context.close();
  }

  const context = await signedInContext(browser, agent);
  const page = await context.newPage();
  let net = await recordNetwork(page);
  await page.goto(chatURL(agent));
  try {
    await page.getByText(LAST_TEXT).first().waitFor({state: 'visible', timeout: 15000});
  } catch {
    console.log(`the chat view of ${CHAT_KEY} did not show its last message within 15 s; figures below stop there`);
  }
  report('cold load to the chat view of 200 messages', await net.settle());

  // A fresh recorder, so only the reload's own requests are listed.
  net = await recordNetwork(page);
  await page.reload();
  try {
    await page.getByText(LAST_TEXT).first().waitFor({state: 'visible', timeout: 15000});
  } catch {}
  const again = await net.settle();
  report('reload of the chat view', again);
  const revalidated = again.filter((r) => !r.cached && new URL(r.url).search.includes('v='));
  console.log(`versioned files fetched or revalidated on reload: ${revalidated.length}`);
  await context.close();
});
