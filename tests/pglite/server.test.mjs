// The knowledge tests' PostgreSQL peer (server.mjs in KELTO_PGLITE_DIR) under concurrent
// connections: what one connection sends as a sequence or a transaction runs without another's
// messages in between, and a connection that goes away frees the backend.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const dir = process.env.KELTO_PGLITE_DIR;
let server;
let port;

// A server on a free port, once it accepts connections.
async function startServer(extra = []) {
  const proc = spawn(process.execPath, [path.join(dir, 'server.mjs'), '--port=0', '-m', '16', ...extra], {
    cwd: dir,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: proc.stdout });
  const at = await new Promise((resolve, reject) => {
    proc.on('exit', (code) => reject(new Error(`server.mjs exited with ${code}`)));
    lines.on('line', (line) => {
      const m = /^listening on .*:(\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
    });
  });
  return { proc, port: at };
}

async function stopServer(proc) {
  const ended = new Promise((resolve) => proc.once('exit', resolve));
  proc.kill();
  await ended;
}

before(async () => {
  assert.ok(dir, 'KELTO_PGLITE_DIR names the installed peer');
  ({ proc: server, port } = await startServer());
});

after(() => {
  if (server?.exitCode === null) server.kill();
});

function message(type, ...parts) {
  const body = Buffer.concat(parts);
  const head = Buffer.alloc(5);
  head.write(type, 0);
  head.writeInt32BE(body.length + 4, 1);
  return Buffer.concat([head, body]);
}
const cstr = (s) => Buffer.from(`${s}\0`);
const i16 = (n) => Buffer.from([n >> 8, n & 0xff]);
const i32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeInt32BE(n);
  return b;
};
const parse = (sql) => message('P', cstr(''), cstr(sql), i16(0));
const bind = (...values) =>
  message('B', cstr(''), cstr(''), i16(0), i16(values.length),
          ...values.flatMap((v) => [i32(Buffer.byteLength(v)), Buffer.from(v)]), i16(0));
const execute = () => message('E', cstr(''), i32(0));
const sync = () => message('S');
const query = (sql) => message('Q', cstr(sql));

// A raw protocol connection: each backend message as {type, body, text}, text with NULs as '|'.
async function connect(to = port) {
  const socket = net.connect(to, '127.0.0.1');
  const conn = { socket, buffer: Buffer.alloc(0), received: [], wake: () => {} };
  socket.on('data', (data) => {
    conn.buffer = Buffer.concat([conn.buffer, data]);
    while (conn.buffer.length >= 5 && conn.buffer.length >= 1 + conn.buffer.readInt32BE(1)) {
      const end = 1 + conn.buffer.readInt32BE(1);
      const body = conn.buffer.subarray(5, end);
      conn.received.push({ type: String.fromCharCode(conn.buffer[0]), body, text: body.toString().replaceAll('\0', '|') });
      conn.buffer = conn.buffer.subarray(end);
    }
    conn.wake();
  });
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  const startup = Buffer.concat([cstr('user'), cstr('postgres'), cstr('database'), cstr('postgres'), cstr('')]);
  socket.write(Buffer.concat([i32(startup.length + 8), i32(196608), startup]));
  await receive(conn, 'Z');
  return conn;
}

// The messages up to and including the next one of this type; null once ms have passed.
function receive(conn, type, ms = 60000) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      conn.wake = () => {};
      resolve(null);
    }, ms);
    conn.wake = () => {
      const i = conn.received.findIndex((m) => m.type === type);
      if (i < 0) return;
      clearTimeout(timer);
      conn.wake = () => {};
      resolve(conn.received.splice(0, i + 1));
    };
    conn.wake();
  });
}

// The first column of each DataRow.
const rows = (messages) =>
  messages.filter((m) => m.type === 'D').map((m) => m.body.subarray(6, 6 + m.body.readInt32BE(2)).toString());
const errors = (messages) => messages.filter((m) => m.type === 'E').map((m) => m.text);

test("another connection's statement waits for this one's Sync", async () => {
  const a = await connect();
  const b = await connect();
  a.socket.write(parse('SELECT $1::int + 1'));
  await receive(a, '1');
  b.socket.write(Buffer.concat([parse('SELECT 7'), bind(), execute(), sync()]));
  // Long enough for the backend to have run it, had it not waited.
  const early = await receive(b, 'Z', 300);
  a.socket.write(Buffer.concat([bind('41'), execute(), sync()]));
  const mine = await receive(a, 'Z');
  assert.deepEqual(errors(mine), []);
  assert.deepEqual(rows(mine), ['42']);
  assert.deepEqual(rows(early ?? (await receive(b, 'Z'))), ['7']);
  a.socket.destroy();
  b.socket.destroy();
});

test("an open transaction keeps the backend: another's failure does not abort it", async () => {
  const a = await connect();
  const b = await connect();
  a.socket.write(query('BEGIN; CREATE TABLE kept (x int)'));
  await receive(a, 'Z');
  b.socket.write(query('SELECT 1/0'));
  const early = await receive(b, 'Z', 300);
  a.socket.write(query('INSERT INTO kept VALUES (1); COMMIT'));
  const committed = await receive(a, 'Z');
  assert.deepEqual(errors(committed), []);
  assert.ok(committed.some((m) => m.type === 'C' && m.text === 'COMMIT|'), JSON.stringify(committed));
  assert.match(errors(early ?? (await receive(b, 'Z')))[0], /division by zero/);
  a.socket.destroy();
  b.socket.destroy();
});

for (const [name, sent] of [
  ['mid-sequence', parse('SELECT $1::int')],
  ['mid-transaction', query('BEGIN; CREATE TABLE dropped (x int)')],
  ['mid-transaction after a failed statement', query('BEGIN; CREATE TABLE dropped (x int); SELECT 1/0')],
]) {
  test(`a connection that goes away ${name} frees the backend and rolls back`, async () => {
    const a = await connect();
    a.socket.write(sent);
    await receive(a, sent[0] === 0x50 ? '1' : 'Z');
    a.socket.destroy();
    const b = await connect();
    b.socket.write(query("SELECT to_regclass('dropped') IS NULL"));
    const answer = await receive(b, 'Z');
    assert.deepEqual(errors(answer), []);
    assert.deepEqual(rows(answer), ['t']);
    b.socket.destroy();
  });
}

test('many connections, each sequence sent in two writes, all get their own answers', async () => {
  const conns = await Promise.all(Array.from({ length: 8 }, connect));
  await Promise.all(conns.map(async (conn, c) => {
    for (let i = 0; i < 40; i++) {
      const value = String(c * 1000 + i);
      conn.socket.write(Buffer.concat([parse(`SELECT $1::int AS v${c}`), bind(value)]));
      await new Promise(setImmediate);
      conn.socket.write(Buffer.concat([execute(), sync()]));
      const answer = await receive(conn, 'Z');
      assert.deepEqual(errors(answer), []);
      assert.deepEqual(rows(answer), [value]);
    }
    conn.socket.destroy();
  }));
});

test('a cluster copy made at the first start is loaded by the next, without what the first stored', async () => {
  const cache = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-pglite-cache-'));
  const ask = async (to, sql) => {
    const conn = await connect(to);
    conn.socket.write(query(sql));
    const got = await receive(conn, 'Z');
    conn.socket.destroy();
    return got;
  };
  try {
    const first = await startServer([`--cluster-cache=${cache}`]);
    const copies = fs.readdirSync(cache);
    assert.equal(copies.length, 1, `copies: ${copies}`);
    assert.match(copies[0], /^cluster-[0-9.]+-none\.tar$/);
    const copy = path.join(cache, copies[0]);
    assert.deepEqual(errors(await ask(first.port, 'CREATE TABLE kept_by_first (x int)')), []);
    await stopServer(first.proc);
    const made = fs.statSync(copy).mtimeMs;

    const second = await startServer([`--cluster-cache=${cache}`]);
    assert.deepEqual(rows(await ask(second.port, "SELECT count(*) FROM pg_class WHERE relname = 'kept_by_first'")), ['0']);
    await stopServer(second.proc);
    assert.equal(fs.statSync(copy).mtimeMs, made, 'the copy was made again');

    // A copy that cannot be loaded gives way to a new cluster and a good copy.
    fs.writeFileSync(copy, 'not a cluster');
    const third = await startServer([`--cluster-cache=${cache}`]);
    assert.deepEqual(rows(await ask(third.port, 'SELECT 1')), ['1']);
    await stopServer(third.proc);
    assert.ok(fs.statSync(copy).size > 1 << 20, 'no new copy');
    assert.deepEqual(fs.readdirSync(cache), copies);
  } finally {
    fs.rmSync(cache, { recursive: true, force: true });
  }
});

test('the server ends when its input closes, as when the program that started it is killed', async () => {
  let timer;
  const ended = new Promise((resolve) => {
    timer = setTimeout(resolve, 60000, false);
    server.once('exit', () => resolve(true));
  });
  server.stdin.end();
  assert.ok(await ended, 'server.mjs still runs with its input closed');
  clearTimeout(timer);
});
