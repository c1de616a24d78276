// The README's first use, as a reader follows it: its example config.json copied as written, the
// page signed in with the user and password it names, and an answer through the fake model; the
// same file in demo mode answers without calling any model.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, startAgent, startFake} from './lib/harness.mjs';
import {freshKey, withChat} from './page_util.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// The one JSON block of the README's "First use" section, byte for byte.
function readmeExample() {
  const readme = fs.readFileSync(path.join(repoRoot, 'README.md'), 'utf8');
  const start = readme.indexOf('\n## First use\n');
  assert.ok(start >= 0, 'README.md has no "First use" section');
  const end = readme.indexOf('\n## ', start + 1);
  const section = readme.slice(start, end < 0 ? undefined : end);
  const blocks = [...section.matchAll(/\n```json\n([\s\S]*?)\n```\n/g)].map((m) => m[1] + '\n');
  assert.equal(blocks.length, 1, 'the First use section holds one JSON example');
  return blocks[0];
}

const ANSWER = 'Hello from the example';
const DEMO_ANSWER = 'This is the Kelto demo agent';

describe('first use from the README', () => {
  const text = readmeExample();
  const example = JSON.parse(text);
  let fake, browser;

  before(async () => {
    fake = await startFake({
      routes: [
        {
          method: 'POST',
          path: '/v1/messages',
          responses: [{anthropic_stream: [{text: ['Hello ', 'from ', 'the example']}, {stop: 'end_turn', output_tokens: 4}]}],
        },
      ],
      // The model's output limit, which the client asks for before its first request.
      anthropic_models: {[example.anthropic_model]: 64000},
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await fake?.stop();
  });

  // The example names the Anthropic service; only its address moves to the fake, by the
  // variable tests use, never by a config.json key.
  const cases = [
    {name: 'the example as written answers through the model', env: {}, answer: ANSWER, calls: true},
    {name: 'the same file in demo mode answers without a model', env: {KELTO_DEMO: '1'}, answer: DEMO_ANSWER, calls: false},
  ];
  for (const tc of cases) {
    test(tc.name, async () => {
      const agent = await startAgent({configText: text, env: {KELTO_ANTHROPIC_BASE_URL: fake.url, ...tc.env}});
      try {
        // The file stays as the reader wrote it: the agent reads it and writes nothing back.
        assert.equal(fs.readFileSync(path.join(agent.dataDir, 'config.json'), 'utf8'), text);
        const root = await fetch(agent.url + '/', {redirect: 'manual'});
        assert.equal(root.status, 302);
        assert.equal(root.headers.get('location'), '/ui/');

        const reader = {...agent, user: example.webui_user, password: example.webui_password};
        const before = (fake.log().match(/POST \/v1\/messages/g) || []).length;
        await withChat(browser, reader, freshKey('readme'), async (page) => {
          await page.locator('#composer').fill('hello');
          await page.locator('#composer').press('Enter');
          await page.locator('#messages .msg-assistant .bubble', {hasText: tc.answer}).waitFor({timeout: 20000});
        });
        const calls = (fake.log().match(/POST \/v1\/messages/g) || []).length - before;
        assert.equal(calls > 0, tc.calls, `model calls: ${calls}`);
      } finally {
        await agent.stop();
      }
    });
  }
});
