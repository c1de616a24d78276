// The knowledge tests' PostgreSQL peer: one PGlite backend behind pglite-socket's connection
// handlers, with a queue that serves each connection's extended-protocol sequence whole.
//
//   node server.mjs [--db=memory://] [--port=N] [--host=127.0.0.1] [-m N] [-e package:export,...]
//                   [--cluster-cache=DIR] [--debug]
//
// It prints "listening on <host>:<port>" once it accepts connections (--port=0 picks a free port).
//
// Every connection shares the one backend session. The package's own queue runs message by
// message, so another connection's Parse could replace the unnamed statement between a Parse and
// its Bind. Here a connection that starts a sequence holds the backend until the backend is ready
// for a query again outside a transaction (its ReadyForQuery reports idle); the others wait.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { parseArgs } from 'node:util';
import v8 from 'node:v8';
import { PGlite } from '@electric-sql/pglite';
import { PGLiteSocketHandler } from '@electric-sql/pglite-socket';

const { values: args } = parseArgs({
  options: {
    db: { type: 'string', short: 'd', default: 'memory://' },
    port: { type: 'string', short: 'p', default: '5432' },
    host: { type: 'string', short: 'h', default: '127.0.0.1' },
    'max-connections': { type: 'string', short: 'm', default: '1' },
    'cluster-cache': { type: 'string' },
    extensions: { type: 'string', short: 'e' },
    debug: { type: 'boolean', default: false },
  },
});
// The tests' statements are small and few: compiling the WASM backend's hot code a second time
// with the optimising tier costs far more CPU than it ever saves here. Set before the backend's
// module is compiled, at its first PGlite below.
v8.setFlagsFromString('--liftoff-only');
const log = args.debug ? (...a) => console.log('[queue]', ...a) : () => {};

function frontendMessage(type, body = Buffer.alloc(0)) {
  const head = Buffer.alloc(5);
  head.write(type, 0);
  head.writeInt32BE(body.length + 4, 1);
  return Buffer.concat([head, body]);
}
const kSync = frontendMessage('S');
const kRollback = frontendMessage('Q', Buffer.from('ROLLBACK\0'));

// The transaction status of the ReadyForQuery the output ends with ('I', 'T' or 'E'), or null when
// it ends with anything else: the connection is mid-sequence (or in COPY) and keeps the backend.
function readyStatus(tail) {
  if (tail.length !== 6 || tail[0] !== 0x5a || tail.readInt32BE(1) !== 5) return null;
  return String.fromCharCode(tail[5]);
}

// The queue PGLiteSocketHandler takes as its queryQueue: the same methods as the package's.
class WholeSequenceQueue {
  #db;
  #waiting = [];
  #holder = null;
  #running = false;

  constructor(db) {
    this.#db = db;
  }

  enqueue(handlerId, message, onData) {
    return new Promise((resolve, reject) => {
      this.#waiting.push({ handlerId, message, onData, resolve, reject });
      this.#run();
    });
  }

  getQueueLength() {
    return this.#waiting.length;
  }

  clearQueueForHandler(handlerId) {
    this.#waiting = this.#waiting.filter((q) => {
      if (q.handlerId !== handlerId || q.release) return true;
      q.reject(new Error('Handler disconnected'));
      return false;
    });
  }

  // A connection gone mid-sequence or mid-transaction must not keep the backend or leave its
  // transaction open. It runs in turn, as the connection may be starting a hold right now.
  clearTransactionIfNeeded(handlerId) {
    return new Promise((resolve) => {
      this.#waiting.push({ handlerId, release: true, resolve });
      this.#run();
    });
  }

  async #exec(message, onData) {
    let tail = Buffer.alloc(0);
    let bytes = 0;
    await this.#db.runExclusive(() =>
      this.#db.execProtocolRawStream(message, {
        onRawData: (data) => {
          bytes += data.length;
          tail = Buffer.concat([tail, data]).subarray(-6);
          onData(data);
        },
      }),
    );
    return { bytes, status: readyStatus(tail) };
  }

  async #release(handlerId) {
    if (this.#holder !== handlerId) return;
    const { status } = await this.#exec(kSync, () => {});
    if (status !== 'I') await this.#exec(kRollback, () => {});
    this.#holder = null;
    log(`#${handlerId} gone, the backend is free${status !== 'I' ? ' (its transaction rolled back)' : ''}`);
  }

  async #run() {
    if (this.#running) return;
    this.#running = true;
    for (;;) {
      const i = this.#holder === null ? 0 : this.#waiting.findIndex((q) => q.handlerId === this.#holder);
      if (i < 0 || this.#waiting.length === 0) break;
      const [q] = this.#waiting.splice(i, 1);
      try {
        if (q.release) {
          await this.#release(q.handlerId);
          q.resolve();
          continue;
        }
        const { bytes, status } = await this.#exec(q.message, q.onData);
        const held = status !== 'I';
        if (held !== (this.#holder !== null)) log(`#${q.handlerId} ${held ? 'holds' : 'frees'} the backend`);
        this.#holder = held ? q.handlerId : null;
        q.resolve(bytes);
      } catch (err) {
        // The backend's state is unknown after a failure: let the others on rather than wait forever.
        log(`#${q.handlerId} failed:`, err);
        this.#holder = null;
        if (q.release) q.resolve();
        else q.reject(err);
      }
    }
    this.#running = false;
  }
}

async function loadExtensions(list) {
  const extensions = {};
  for (const name of (list ?? '').split(',').map((e) => e.trim()).filter(Boolean)) {
    const [pkg, exported] = name.split(':');
    if (!pkg || !exported) throw new Error(`extension ${name}: expected package:export`);
    const ext = (await import(pkg))[exported];
    if (!ext) throw new Error(`extension ${name}: ${pkg} exports no ${exported}`);
    extensions[exported] = ext;
  }
  return extensions;
}

// A new cluster in memory costs seconds of initdb on every start. With --cluster-cache, the first
// start of a PGlite version and extension list keeps a copy of the cluster as initdb left it, and
// later starts load that copy instead.
function clusterCacheFile() {
  if (!args['cluster-cache'] || args.db !== 'memory://') return null;
  const pkg = new URL('./node_modules/@electric-sql/pglite/package.json', import.meta.url);
  const { version } = JSON.parse(fs.readFileSync(pkg, 'utf8'));
  const extensions = (args.extensions ?? '').replace(/[^A-Za-z0-9.-]+/g, '_') || 'none';
  return path.join(args['cluster-cache'], `cluster-${version}-${extensions}.tar`);
}

async function openDatabase(extensions, cacheFile) {
  if (cacheFile && fs.existsSync(cacheFile)) {
    try {
      const db = new PGlite(args.db, { extensions, loadDataDir: new Blob([fs.readFileSync(cacheFile)]) });
      await db.waitReady;
      return db;
    } catch (e) {
      console.error(`cluster copy ${cacheFile} not usable (${e.message}): making a new cluster`);
      fs.rmSync(cacheFile, { force: true });
    }
  }
  const db = new PGlite(args.db, { extensions });
  await db.waitReady;
  if (cacheFile) {
    // Before any connection, so the copy holds nothing of a test. Written whole, then renamed:
    // servers starting at the same time never read half a copy.
    const copy = Buffer.from(await (await db.dumpDataDir('none')).arrayBuffer());
    fs.mkdirSync(path.dirname(cacheFile), { recursive: true });
    const partial = `${cacheFile}.${process.pid}.partial`;
    fs.writeFileSync(partial, copy);
    fs.renameSync(partial, cacheFile);
  }
  return db;
}

const db = await openDatabase(await loadExtensions(args.extensions), clusterCacheFile());
const queue = new WholeSequenceQueue(db);
const maxConnections = Number.parseInt(args['max-connections'], 10);
const handlers = new Set();

const server = net.createServer((socket) => {
  if (handlers.size >= maxConnections) {
    socket.end('Too many connections\n');
    return;
  }
  const handler = new PGLiteSocketHandler({ queryQueue: queue, closeOnDetach: true });
  handlers.add(handler);
  // A handler that fails detaches itself without a close event.
  handler.addEventListener('error', () => handlers.delete(handler));
  handler.addEventListener('close', () => handlers.delete(handler));
  handler.attach(socket).catch(() => {
    handlers.delete(handler);
    socket.destroy();
  });
});
server.listen(Number.parseInt(args.port, 10), args.host, () => {
  const { address, port } = server.address();
  console.log(`listening on ${address}:${port}`);
});
// The tests' database is in memory: nothing to save on the way out.
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
// Started with a pipe for its input, it ends with whoever holds the other end: a test program
// that is killed leaves no server behind.
const input = fs.fstatSync(0);
if (input.isFIFO() || input.isSocket()) process.stdin.on('end', () => process.exit(0)).resume();
