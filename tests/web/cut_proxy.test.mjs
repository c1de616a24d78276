// The cutting proxy the page tests use to break and stall the browser's connections.
import assert from 'node:assert/strict';
import net from 'node:net';
import {after, before, describe, test} from 'node:test';
import {startCutProxy, startFake} from './lib/harness.mjs';

// Resolves with what the socket received before it closed, or with 'open' when it stays open
// and silent for ms milliseconds.
function nextEvent(sock, ms) {
  return new Promise((resolve) => {
    let got = '';
    const timer = setTimeout(() => resolve({state: 'open', got}), ms);
    sock.on('data', (d) => (got += d));
    sock.on('error', () => {});
    sock.on('close', () => {
      clearTimeout(timer);
      resolve({state: 'closed', got});
    });
  });
}

function connect(port, request) {
  const sock = net.connect({host: '127.0.0.1', port});
  sock.write(request);
  return sock;
}

const slowGet = 'GET /slow HTTP/1.1\r\nHost: x\r\n\r\n';

describe('cut proxy', () => {
  let fake, proxy;

  before(async () => {
    // One part of the body at once, the rest long after any test here ends.
    const answer = {status: 200, headers: {'Content-Type': 'text/plain'}, chunks: [{data: 'first-part;'}, {delay_ms: 30000, data: 'rest'}]};
    fake = await startFake({routes: [{method: 'GET', path: '/slow', responses: Array(10).fill(answer)}]});
    proxy = await startCutProxy(fake.port);
  });

  after(async () => {
    await proxy?.stop();
    await fake?.stop();
  });

  test('cut ends a streaming answer mid-body', async () => {
    const sock = connect(proxy.port, slowGet);
    const seen = new Promise((resolve) => sock.on('data', (d) => String(d).includes('first-part;') && resolve()));
    await seen;
    const ended = nextEvent(sock, 5000);
    proxy.cut();
    const r = await ended;
    assert.equal(r.state, 'closed');
    assert.ok(!r.got.includes('rest'));
  });

  test('held, it cuts open connections and keeps new ones silent until released', async () => {
    const before = connect(proxy.port, slowGet);
    await new Promise((resolve) => before.once('data', resolve));
    const beforeEnd = nextEvent(before, 5000);
    proxy.hold();
    assert.equal((await beforeEnd).state, 'closed');

    const parked = connect(proxy.port, slowGet);
    const silent = await nextEvent(parked, 500);
    assert.deepEqual(silent, {state: 'open', got: ''});

    const released = nextEvent(parked, 5000);
    proxy.release();
    assert.deepEqual(await released, {state: 'closed', got: ''});

    // After release the proxy passes traffic again.
    const again = connect(proxy.port, slowGet);
    await new Promise((resolve) => again.on('data', (d) => String(d).includes('first-part;') && resolve()));
    again.destroy();
  });
});
