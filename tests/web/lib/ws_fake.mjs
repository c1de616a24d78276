// A small WebSocket server for the page tests, in Node's own modules: text frames only, which
// is all the speech fake needs. Listens on loopback; `onMessage(text, socket)` sees each frame.
import crypto from 'node:crypto';
import http from 'node:http';
import https from 'node:https';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(opcode, payload) {
  const len = payload.length;
  const head = len < 126 ? Buffer.from([0x80 | opcode, len])
    : len < 65536 ? Buffer.from([0x80 | opcode, 126, len >> 8, len & 255])
    : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(len)); return b; })()]);
  return Buffer.concat([head, payload]);
}

// With `tls` ({key, cert}) it serves wss.
export async function startWebSocketFake(onMessage, {tls} = {}) {
  const sockets = new Set();
  const refuse = (req, res) => res.writeHead(426).end();
  const server = tls ? https.createServer(tls, refuse) : http.createServer(refuse);
  server.on('upgrade', (req, sock) => {
    const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + GUID).digest('base64');
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const peer = {
      closed: false,
      send: (text) => { if (!peer.closed) sock.write(frame(1, Buffer.from(text))); },
      close: () => { if (!peer.closed) { peer.closed = true; sock.end(frame(8, Buffer.alloc(0))); } },
    };
    sockets.add(peer);
    let buf = Buffer.alloc(0);
    let parts = [];
    sock.on('data', (data) => {
      buf = Buffer.concat([buf, data]);
      for (;;) {
        if (buf.length < 2) return;
        const fin = buf[0] & 0x80;
        const opcode = buf[0] & 15;
        let len = buf[1] & 127;
        let at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
        const masked = buf[1] & 0x80;
        const need = at + (masked ? 4 : 0) + len;
        if (buf.length < need) return;
        const mask = masked ? buf.subarray(at, at + 4) : null;
        const payload = Buffer.from(buf.subarray(need - len, need));
        if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
        buf = buf.subarray(need);
        if (opcode === 8) { peer.close(); return; }
        if (opcode === 9) { sock.write(frame(10, payload)); continue; }
        if (opcode === 1 || opcode === 0) {
          parts.push(payload);
          if (fin) { const text = Buffer.concat(parts).toString('utf8'); parts = []; onMessage(text, peer); }
        }
      }
    });
    sock.on('close', () => { peer.closed = true; sockets.delete(peer); });
    sock.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `${tls ? 'wss' : 'ws'}://127.0.0.1:${server.address().port}/`,
    port: server.address().port,
    sockets,
    stop: () => new Promise((resolve) => {
      for (const p of sockets) p.close();
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}
