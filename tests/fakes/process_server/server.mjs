// A fake project-process job server on loopback, written from the wire contract alone on its own
// crypto stack (tweetnacl, blakejs, node:crypto): it holds a setup bundle, answers pairing, opens
// the agent's envelopes with the pinned keys, answers ping, pull and callback, and misbehaves on
// switches set through its plain-HTTP control port.
//
//   node server.mjs [--tls [--cert leaf.pem --key leaf.key]] [--host 127.0.0.1]
//
// Without --cert it serves HTTPS on a self-signed certificate made with `openssl req`.
// Prints one JSON line when ready: {"event":"listening","url":...,"control":...,"fingerprint":...}.
// Control (JSON): GET /state, POST /bundle {bundle}, POST /switches {...} (null removes one),
// POST /jobs {jobs:[...]}, POST /jobs/clear, POST /reset. A queued job stays until its callback is
// acknowledged.
import {
  createHash, createHmac, createPublicKey, diffieHellman, generateKeyPairSync, randomBytes,
  sign as edSign, verify as edVerify,
} from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import nacl from 'tweetnacl';
import blake from 'blakejs';

const VERSION = 'kelto.process.v1';
const WINDOW = 300;
const args = process.argv.slice(2);
const useTLS = args.includes('--tls');
const option = (name, def) => (args.includes(name) ? args[args.indexOf(name) + 1] : def);
const host = option('--host', '127.0.0.1');
const certFile = option('--cert', '');
const keyFile = option('--key', '');

// ---- canonical JSON ----

function str(s) {
  let out = '"';
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        out += s[i] + s[i + 1];
        i++;
        continue;
      }
    }
    if (c >= 0xd800 && c <= 0xdfff) out += '\\ufffd';
    else if (c === 0x22) out += '\\"';
    else if (c === 0x5c) out += '\\\\';
    else if (c === 0x08) out += '\\b';
    else if (c === 0x0c) out += '\\f';
    else if (c === 0x0a) out += '\\n';
    else if (c === 0x0d) out += '\\r';
    else if (c === 0x09) out += '\\t';
    else if (c < 0x20 || c === 0x3c || c === 0x3e || c === 0x26 || c === 0x2028 || c === 0x2029)
      out += '\\u' + c.toString(16).padStart(4, '0');
    else out += s[i];
  }
  return out + '"';
}

// A compact canonical text of any parsed JSON value, members in their order.
function value(v) {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'string') return str(v);
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  if (Array.isArray(v)) return '[' + v.map(value).join(',') + ']';
  return '{' + Object.keys(v).map((k) => str(k) + ':' + value(v[k])).join(',') + '}';
}

// Members [key, text, omitted?] in table order.
function object(members) {
  return '{' + members.filter((m) => !m[2]).map((m) => str(m[0]) + ':' + m[1]).join(',') + '}';
}
const bytes = (b) => (b === null || b === undefined ? 'null' : str(Buffer.from(b).toString('base64')));
const unb64 = (s) => (s === null || s === undefined ? null : new Uint8Array(Buffer.from(s, 'base64')));
const emptyBytes = (b) => b === null || b === undefined || b.length === 0;

const keysJSON = (k) => object([['signing', bytes(k.signing)], ['encryption', bytes(k.encryption)]]);
const keysOf = (j) => ({ signing: unb64(j && j.signing), encryption: unb64(j && j.encryption) });
const fingerprint = (k) => createHash('sha256').update(keysJSON(k)).digest('hex');
const validKeys = (k) => k && k.signing && k.signing.length === 32 && k.encryption && k.encryption.length === 32;

function envelopeJSON(e, withSignature) {
  return object([
    ['version', str(e.version)],
    ['process_id', str(e.process_id)],
    ['kind', str(e.kind)],
    ['id', str(e.id)],
    ['reply_to', str(e.reply_to || ''), !e.reply_to],
    ['timestamp', String(e.timestamp)],
    ['endpoint', str(e.endpoint)],
    ['payload', bytes(e.payload)],
    ['signature', bytes(e.signature), !withSignature || emptyBytes(e.signature)],
  ]);
}

function pairJSON(m, withProof) {
  return object([
    ['version', str(m.version)],
    ['process_id', str(m.process_id)],
    ['endpoint', str(m.endpoint)],
    ['kind', str(m.kind)],
    ['nonce', str(m.nonce)],
    ['agent', keysJSON(m.agent)],
    ['server', m.server ? keysJSON(m.server) : '', !m.server],
    ['expires', String(m.expires)],
    ['proof', bytes(m.proof), !withProof || emptyBytes(m.proof)],
  ]);
}

function jobJSON(j) {
  const values = j.values === undefined || j.values === null ? 'null'
    : '{' + Object.keys(j.values).sort().map((k) => str(k) + ':' + str(String(j.values[k]))).join(',') + '}';
  return object([
    ['id', str(j.id || '')],
    ['session_key', str(j.session_key || ''), !j.session_key],
    ['message', str(j.message || ''), !j.message],
    ['template_id', str(j.template_id || ''), !j.template_id],
    ['template', value(j.template), j.template === undefined || j.template === null],
    ['values', values],
    ['callback_url', str(j.callback_url || '')],
  ]);
}

const signingBytes = (e) => Buffer.concat([Buffer.from(VERSION + '\n'), Buffer.from(envelopeJSON(e, false))]);
const proofBytes = (m) => Buffer.concat([Buffer.from(VERSION + '.pair\n'), Buffer.from(pairJSON(m, false))]);

function nonceFor(epk, pk) {
  const input = new Uint8Array(64);
  input.set(epk, 0);
  input.set(pk, 32);
  return blake.blake2b(input, undefined, 24);
}

// The curve work runs in node:crypto (tweetnacl's pure-script curves take tens of milliseconds a
// call, which would hide the agent's own cost); tweetnacl keeps the symmetric box.
const b64url = (b) => Buffer.from(b).toString('base64url');
const rawPublic = (key) => new Uint8Array(Buffer.from(key.export({ format: 'jwk' }).x, 'base64url'));
const publicKeyOf = (crv, raw) => createPublicKey({ key: { kty: 'OKP', crv, x: b64url(raw) }, format: 'jwk' });
const SIGMA = new Uint8Array(Buffer.from('expand 32-byte k'));

// crypto_box's shared key: X25519, then HSalsa20 over it with a zero nonce.
function boxKey(privateKey, peerRaw) {
  const shared = diffieHellman({ privateKey, publicKey: publicKeyOf('X25519', peerRaw) });
  const k = new Uint8Array(32);
  nacl.lowlevel.crypto_core_hsalsa20(k, new Uint8Array(16), new Uint8Array(shared), SIGMA);
  return k;
}

function sealBox(message, pk) {
  const eph = generateKeyPairSync('x25519');
  const ephPublic = rawPublic(eph.publicKey);
  const sealed = nacl.secretbox(message, nonceFor(ephPublic, pk), boxKey(eph.privateKey, pk));
  const out = new Uint8Array(32 + sealed.length);
  out.set(ephPublic, 0);
  out.set(sealed, 32);
  return out;
}

function openBox(sealed, pk, sk) {
  if (!sealed || sealed.length < 48) return null;
  const epk = sealed.subarray(0, 32);
  try {
    return nacl.secretbox.open(sealed.subarray(32), nonceFor(epk, pk), boxKey(sk, epk));
  } catch {
    return null;  // not a curve point node accepts
  }
}

function verifySignature(message, signature, publicRaw) {
  try {
    return edVerify(null, message, publicKeyOf('Ed25519', publicRaw), signature);
  } catch {
    return false;
  }
}

// ---- state ----

const signPair = generateKeyPairSync('ed25519');
const boxPair = generateKeyPairSync('x25519');
const sign = { publicKey: rawPublic(signPair.publicKey), secretKey: signPair.privateKey };
const box = { publicKey: rawPublic(boxPair.publicKey), secretKey: boxPair.privateKey };
const serverKeys = { signing: sign.publicKey, encryption: box.publicKey };
let state;
function reset() {
  state = { bundle: null, agent: null, processID: '', seen: new Map(), switches: {}, jobs: [], callbacks: [], requests: [] };
}
reset();

const now = () => Math.floor(Date.now() / 1000);
const sw = (name) => state.switches[name];

function newID() {
  return randomBytes(32).toString('hex');
}

function sealAnswer(request, kind, payloadJSON) {
  const e = {
    version: VERSION,
    process_id: request.process_id,
    kind: sw('wrongKind') ? request.kind : kind,
    id: newID(),
    reply_to: sw('wrongReplyTo') ? newID() : request.id,
    timestamp: now() + (sw('skew') || 0),
    endpoint: sw('wrongEndpoint') ? request.endpoint + 'x' : request.endpoint,
    payload: sealBox(Buffer.from(payloadJSON), state.agent.encryption),
  };
  e.signature = new Uint8Array(edSign(null, signingBytes(e), sign.secretKey));
  return envelopeJSON(e, true);
}

// The agent's envelope opened with the pinned keys, or why not.
function openRequest(j, endpoint) {
  if (!state.agent) return { error: 'not paired' };
  const e = {
    version: j.version, process_id: j.process_id, kind: j.kind, id: j.id, reply_to: j.reply_to || '',
    timestamp: j.timestamp, endpoint: j.endpoint, payload: unb64(j.payload), signature: unb64(j.signature),
  };
  if (e.version !== VERSION || e.process_id !== state.processID || e.endpoint !== endpoint || e.reply_to !== '' ||
      typeof e.id !== 'string' || e.id.length !== 64) return { error: 'envelope mismatch' };
  if (!Number.isInteger(e.timestamp) || Math.abs(e.timestamp - now()) > WINDOW) return { error: 'stale' };
  if (!e.signature || e.signature.length !== 64 ||
      !verifySignature(signingBytes(e), e.signature, state.agent.signing)) return { error: 'bad signature' };
  for (const [id, at] of state.seen) if (now() - at > WINDOW) state.seen.delete(id);
  if (state.seen.has(e.id)) return { error: 'replayed id' };
  const plain = openBox(e.payload, box.publicKey, box.secretKey);
  if (!plain) return { error: 'sealed box' };
  state.seen.set(e.id, now());
  return { envelope: e, payload: JSON.parse(Buffer.from(plain).toString('utf8')) };
}

function pair(j, endpoint) {
  const b = state.bundle;
  if (!b || !b.pairing_secret || b.expires < now()) return null;
  const agent = keysOf(j.agent);
  if (j.kind !== 'pair.request' || j.version !== VERSION || j.process_id !== b.process_id || j.endpoint !== b.endpoint ||
      j.endpoint !== endpoint || j.expires !== b.expires || fingerprint(agent) !== fingerprint(keysOf(b.agent))) return null;
  const secret = Buffer.from(b.pairing_secret, 'base64');
  const req = { version: j.version, process_id: j.process_id, endpoint: j.endpoint, kind: j.kind, nonce: j.nonce,
    agent, expires: j.expires };
  const want = createHmac('sha256', secret).update(proofBytes(req)).digest();
  const got = Buffer.from(j.proof || '', 'base64');
  if (got.length !== want.length || !got.equals(want)) return null;
  const answer = { ...req, kind: 'pair.response', server: serverKeys,
    nonce: sw('pairWrongNonce') ? newID() : req.nonce };
  answer.proof = createHmac('sha256', secret).update(proofBytes(answer)).digest();
  // The secret is good for one pairing only.
  state.bundle = { ...b, pairing_secret: '' };
  state.agent = agent;
  state.processID = b.process_id;
  return pairJSON(answer, true);
}

function jobsAnswer(limit, capabilities) {
  let queued = state.jobs.filter((job) => !job.session_key || capabilities.includes('session_followup'));
  const n = sw('extraJobs') ? limit + sw('extraJobs') : limit;
  queued = queued.slice(0, n);
  if (queued.length === 0) return '{"jobs":null}';
  return '{"jobs":[' + queued.map(jobJSON).join(',') + ']}';
}

function callbackAnswer(cb) {
  if (!state.callbacks.some((c) => c.event_id === cb.event_id)) state.callbacks.push(cb);
  const accepted = !sw('ackRefused');
  // Acknowledged, so the job leaves the queue.
  if (accepted) state.jobs = state.jobs.filter((job) => job.id !== cb.job_id);
  return object([['event_id', str(sw('ackWrongEventID') ? newID() : cb.event_id)], ['accepted', String(accepted)]]);
}

// ---- HTTP ----

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function send(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(body);
}

async function serve(req, res, scheme) {
  // Arrival time in ms on a monotonic clock, for the latency bench.
  const at = Number(process.hrtime.bigint()) / 1e6;
  const text = await readBody(req);
  const endpoint = `${scheme}://${req.headers.host}${req.url}`;
  let j = null;
  try {
    j = JSON.parse(text);
  } catch {
    j = null;
  }
  const kind = j && typeof j.kind === 'string' ? j.kind : '';
  const record = { path: req.url, kind, cf_id: req.headers['cf-access-client-id'] || '',
    cf_secret: req.headers['cf-access-client-secret'] || '', status: 200, error: '', at_ms: at };
  state.requests.push(record);
  const answer = (status, body, headers) => {
    record.status = status;
    send(res, status, body, headers);
  };
  const access = sw('requireAccess');
  if (access && (record.cf_id !== access.client_id || record.cf_secret !== access.client_secret)) return answer(403, '{}');
  if (sw('redirect')) return answer(302, '', { Location: endpoint });
  if (sw('status')) return answer(sw('status'), '{}');
  if (sw('oversize')) return answer(200, ' '.repeat(4194305));
  if (!j) return answer(400, '{}');

  if (kind === 'pair.request') {
    const out = pair(j, endpoint);
    if (!out) {
      record.error = 'pairing refused';
      return answer(401, '{}');
    }
    return answer(200, out);
  }
  const opened = openRequest(j, endpoint);
  if (opened.error) {
    record.error = opened.error;
    return answer(401, '{}');
  }
  const { envelope, payload } = opened;
  if (kind === 'ping') return answer(200, sealAnswer(envelope, 'ping.response', sw('pingNotOK') ? '{"ok":false}' : '{"ok":true}'));
  if (kind === 'pull') {
    const caps = Array.isArray(payload.capabilities) ? payload.capabilities : [];
    record.served = state.jobs.map((job) => job.id);
    return answer(200, sealAnswer(envelope, 'pull.response', jobsAnswer(payload.limit, caps)));
  }
  if (kind === 'callback') {
    record.event = payload.event || '';
    record.job_id = payload.job_id || '';
    if (sw('callbackStatus')) return answer(sw('callbackStatus'), '{}');
    return answer(200, sealAnswer(envelope, 'callback.response', callbackAnswer(payload)));
  }
  return answer(400, '{}');
}

async function control(req, res) {
  const text = await readBody(req);
  let j = {};
  try {
    j = text ? JSON.parse(text) : {};
  } catch {
    return send(res, 400, '{"error":"bad json"}');
  }
  if (req.method === 'GET' && req.url === '/state') {
    return send(res, 200, JSON.stringify({ fingerprint: fingerprint(serverKeys), paired: !!state.agent,
      agent_fingerprint: state.agent ? fingerprint(state.agent) : '', holds_secret: !!(state.bundle && state.bundle.pairing_secret),
      requests: state.requests, callbacks: state.callbacks, jobs: state.jobs, switches: state.switches }));
  }
  if (req.method !== 'POST') return send(res, 405, '{}');
  if (req.url === '/bundle') {
    state.bundle = j.bundle;
    return send(res, 200, '{"ok":true}');
  }
  if (req.url === '/switches') {
    for (const [k, v] of Object.entries(j)) {
      if (v === null) delete state.switches[k];
      else state.switches[k] = v;
    }
    return send(res, 200, '{"ok":true}');
  }
  if (req.url === '/jobs') {
    state.jobs.push(...(j.jobs || []));
    return send(res, 200, '{"ok":true}');
  }
  if (req.url === '/jobs/clear') {
    state.jobs = [];
    return send(res, 200, '{"ok":true}');
  }
  if (req.url === '/reset') {
    reset();
    return send(res, 200, '{"ok":true}');
  }
  send(res, 404, '{}');
}

function certificate() {
  if (certFile && keyFile) return { key: readFileSync(keyFile), cert: readFileSync(certFile) };
  const dir = mkdtempSync(join(tmpdir(), 'process-server-'));
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'), '-days', '1', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { stdio: 'ignore' });
    return { key: readFileSync(join(dir, 'key.pem')), cert: readFileSync(join(dir, 'cert.pem')) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const scheme = useTLS ? 'https' : 'http';
const handler = (req, res) => serve(req, res, scheme).catch((e) => send(res, 500, JSON.stringify({ error: String(e) })));
const server = useTLS ? https.createServer(certificate(), handler) : http.createServer(handler);
const controlServer = http.createServer((req, res) => control(req, res).catch((e) => send(res, 500, String(e))));
server.listen(0, host, () => {
  controlServer.listen(0, host, () => {
    process.stdout.write(JSON.stringify({ event: 'listening', url: `${scheme}://${host}:${server.address().port}`,
      control: `http://${host}:${controlServer.address().port}`, fingerprint: fingerprint(serverKeys) }) + '\n');
  });
});
