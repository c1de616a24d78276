// Shared steps of the page tests: an English page signed in on a conversation of its own, and
// fake model answers streamed in slow pieces.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before} from 'node:test';
import {launchBrowser, signIn, startAgent, startFake} from './lib/harness.mjs';

let serial = 0;

// A fake model server answering by `script`, an agent on it and a browser, started before the
// suite's tests and ended after them; the fields are there once the suite's `before` has run.
export function agentSuite(script = {routes: []}) {
  const s = {};
  before(async () => {
    s.fake = await startFake(script);
    s.agent = await startAgent({fake: s.fake});
    s.browser = await launchBrowser();
  });
  after(async () => {
    await s.browser?.close();
    await s.agent?.stop();
    await s.fake?.stop();
  });
  return s;
}

// A conversation key no other test uses, so transcripts and queues never mix.
export function freshKey(tag) {
  serial += 1;
  return `webui:${tag}-${process.pid}-${serial}`;
}

// OpenAI-compatible stream answer: the pieces arrive gapMs apart.
export function slowAnswer(pieces, gapMs = 250) {
  return {
    openai_stream: {
      gap_ms: gapMs,
      events: [...pieces.map((p) => ({content: p})), {finish: 'stop'}, {done: true}],
    },
  };
}

export function chatRoute(responses) {
  return {routes: [{method: 'POST', path: '/v1/chat/completions', responses}]};
}

// Signs in through the form and opens `key`; `setup(context, page)` runs before the first load
// (routes, clocks).
export async function openChat(browser, agent, key, {baseURL, setup} = {}) {
  const context = await browser.newContext();
  await context.addInitScript(() => localStorage.setItem('zk-lang', 'en'));
  const page = await context.newPage();
  if (setup) await setup(context, page);
  const target = baseURL ? {...agent, url: baseURL} : agent;
  await signIn(page, target);
  await page.evaluate((k) => { location.hash = '#/chat/' + encodeURIComponent(k); }, key);
  await page.locator(`#session-list .session-item.active[data-key="${key}"]`).waitFor();
  return {context, page};
}

// Runs fn with a fresh page; the agent's log is printed when it fails.
export async function withChat(browser, agent, key, fn, options) {
  const {context, page} = await openChat(browser, agent, key, options);
  try {
    await fn(page, context);
  } catch (e) {
    console.error(agent.log());
    throw e;
  } finally {
    await context.close();
  }
}

export async function userRows(agent, key) {
  const rows = await agent.sql(
    `SELECT content FROM conversations WHERE session_key='${key}' AND role='user'`,
  );
  return rows.map((r) => r[0]);
}

export async function assistantRows(agent, key) {
  const rows = await agent.sql(
    `SELECT content FROM conversations WHERE session_key='${key}' AND role='assistant' ORDER BY id`,
  );
  return rows.map((r) => r[0]);
}

export async function waitFor(check, {timeout = 15000, every = 100, what = 'condition'} = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// Where screenshots kept as test output go (looked at, never compared).
export function shotPath(name) {
  const dir = process.env.KELTO_WEB_SHOTS || path.join(os.tmpdir(), 'kelto-web-shots');
  fs.mkdirSync(dir, {recursive: true});
  return path.join(dir, name);
}
