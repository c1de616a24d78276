// Shared pieces of the web page benches: the release build's binaries, seeding a long
// conversation, a signed-in browser context and small statistics.
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Timings of a sanitizer build say little: default to the bench preset's binaries.
const bench = path.join(root, 'build/bench');
const defaults = {
  KELTO_AGENT: path.join(bench, 'agent/app/kelto-agent'),
  KELTO_FAKE_LLM: path.join(bench, 'tests/fake_llm'),
  KELTO_WEBUI_VENDOR: path.join(bench, 'agent/webui/vendor'),
};
for (const [k, v] of Object.entries(defaults)) {
  if (!process.env[k] && fs.existsSync(v)) process.env[k] = v;
}

// Loaded after the variables are set: the harness reads them once.
export const harness = await import('../../tests/web/lib/harness.mjs');

export const CHAT_KEY = 'webui:bench200';
export const LAST_TEXT = 'Message 200 ends here.';

// 200 rows of user questions and Markdown answers of a few hundred bytes each, the last one
// carrying LAST_TEXT so the page's paint of it can be found without knowing its markup.
export async function seedConversation(agent, key = CHAT_KEY, rows = 200) {
  const answer =
    'Here is what I found:\\n\\n- the **first** point, with `inline code`\\n- a second point ' +
    'about [a link](https://example.com/docs)\\n\\n```js\\nconst x = compute(a, b);\\nconsole.log(x);\\n```\\n\\n' +
    'A closing paragraph that explains the result in a sentence or two, long enough to wrap.';
  await agent.sql(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${rows}) ` +
      `INSERT INTO conversations (session_key, role, content) SELECT '${key}', ` +
      `CASE WHEN i % 2 = 1 THEN 'user' ELSE 'assistant' END, ` +
      `CASE WHEN i = ${rows} THEN '${LAST_TEXT}' WHEN i % 2 = 1 THEN 'Question number ' || i || ': what about this?' ` +
      `ELSE replace('${answer}', '\\n', char(10)) END FROM n`,
  );
}

// A browser context holding a valid sign-in cookie, signed in through the API so that the
// page's own sign-in is not part of what is measured.
export async function signedInContext(browser, agent) {
  const res = await fetch(agent.url + '/ui/api/login', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({user: agent.user, password: agent.password}),
  });
  const set = res.headers.get('set-cookie') || '';
  const m = /zkui=([^;]+)/.exec(set);
  if (!m) throw new Error(`sign-in failed: ${res.status}`);
  const context = await browser.newContext();
  await context.addCookies([{name: 'zkui', value: m[1], url: agent.url, httpOnly: true, sameSite: 'Lax'}]);
  return context;
}

export function chatURL(agent, key = CHAT_KEY) {
  return `${agent.url}/ui/#/chat/${encodeURIComponent(key)}`;
}

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
}

export function summary(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${median(s).toFixed(1)} (min ${s[0].toFixed(1)}, max ${s[s.length - 1].toFixed(1)}, n=${s.length})`;
}

// Starts the fake, the agent and the browser, runs fn, and ends all three whatever happens.
export async function withSetup(script, fn, agentOptions = {}) {
  const fake = await harness.startFake(script);
  let agent, browser;
  try {
    agent = await harness.startAgent({fake, ...agentOptions});
    browser = await harness.launchBrowser();
    return await fn({fake, agent, browser});
  } catch (e) {
    if (agent) console.error(agent.log().slice(-4000));
    throw e;
  } finally {
    await browser?.close();
    await agent?.stop();
    await fake.stop();
  }
}
