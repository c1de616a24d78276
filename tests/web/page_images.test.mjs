// Images the page draws from the agent's own routes: the pictures of a stored user message and a
// workspace image that an answer shows load as real images, not broken links.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';
import {agentSuite, chatRoute, freshKey, slowAnswer, waitFor, withChat} from './page_util.mjs';

// A 1x1 PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

describe('images served to the page', () => {
  const s = agentSuite(chatRoute([
    slowAnswer(['Here it is:\n\n![shot](/ui/api/wsfile?path=shots/one.png)'], 10),
  ]));

  test('a stored message shows its two pictures and the answer its workspace image', async () => {
    const key = freshKey('images');
    fs.mkdirSync(path.join(s.agent.workspace, 'shots'), {recursive: true});
    fs.writeFileSync(path.join(s.agent.workspace, 'shots/one.png'), Buffer.from(PNG, 'base64'));
    const image = {data: PNG, media_type: 'image/png'};
    const sent = await fetch(s.agent.url + '/chat', {
      method: 'POST',
      headers: {Authorization: 'Bearer T', 'Content-Type': 'application/json'},
      body: JSON.stringify({message: 'two pictures', session_key: key, images: [image, image]}),
    });
    assert.equal(sent.status, 200);
    await sent.text();

    await withChat(s.browser, s.agent, key, async (page) => {
      const pictures = page.locator('#messages .msg-user .msg-images img');
      await waitFor(async () => (await pictures.count()) === 2, {what: 'two user pictures'});
      const shot = page.locator('#messages .msg-assistant img[src*="/ui/api/wsfile"]');
      await shot.waitFor();
      const loaded = async (loc) => loc.evaluateAll((imgs) =>
        imgs.map((img) => ({src: img.getAttribute('src'), ok: img.complete && img.naturalWidth === 1})));
      await waitFor(async () => (await loaded(pictures)).every((i) => i.ok) && (await loaded(shot)).every((i) => i.ok),
        {what: 'the images to load'});
      const srcs = (await loaded(pictures)).map((i) => i.src);
      assert.match(srcs[0], /^\/ui\/api\/image\?id=\d+&index=0$/);
      assert.match(srcs[1], /^\/ui\/api\/image\?id=\d+&index=1$/);
    });
  });
});
