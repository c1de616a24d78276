// The page's files on the wire: every file the shell links comes back gzipped to a client that
// accepts gzip and whole to one that does not, both the exact bytes of the source tree.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import zlib from 'node:zlib';
import {after, before, describe, test} from 'node:test';
import {startAgent, webuiAsset} from './lib/harness.mjs';

// Raw bytes and headers, with nothing decoded on the way (fetch would gunzip).
function rawGet(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http
      .get(url, {headers}, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks)}));
      })
      .on('error', reject);
  });
}

describe('page files', () => {
  let agent;
  before(async () => {
    agent = await startAgent();
  });
  after(async () => {
    await agent?.stop();
  });

  test('each linked file goes out gzipped or whole by Accept-Encoding, the same bytes either way', async () => {
    const shell = await rawGet(agent.url + '/ui/', {'Accept-Encoding': 'gzip'});
    assert.equal(shell.status, 200);
    const links = [...shell.body.toString('utf8').matchAll(/(?:src|href)="([^"?]+)\?v=([^"]+)"/g)];
    assert.ok(links.length >= 10, `links in the shell: ${links.length}`);
    for (const [, rel, version] of links) {
      const source = fs.readFileSync(webuiAsset(rel));
      const url = `${agent.url}/ui/${rel}?v=${version}`;

      const packed = await rawGet(url, {'Accept-Encoding': 'gzip, deflate, br'});
      assert.equal(packed.status, 200, rel);
      assert.equal(packed.headers['content-encoding'], 'gzip', rel);
      assert.equal(packed.headers.vary, 'Accept-Encoding', rel);
      assert.equal(packed.headers['cache-control'], 'public, max-age=31536000, immutable', rel);
      assert.equal(Number(packed.headers['content-length']), packed.body.length, rel);
      assert.ok(packed.body.length < source.length, `${rel}: ${packed.body.length} of ${source.length} bytes`);
      assert.ok(zlib.gunzipSync(packed.body).equals(source), `${rel}: gunzipped bytes differ from the source`);

      const whole = await rawGet(url, {'Accept-Encoding': 'identity'});
      assert.equal(whole.status, 200, rel);
      assert.equal(whole.headers['content-encoding'], undefined, rel);
      assert.equal(whole.headers.vary, 'Accept-Encoding', rel);
      assert.ok(whole.body.equals(source), `${rel}: bytes differ from the source`);
    }
  });
});
