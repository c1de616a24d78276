// Browser tests' harness: headless Chromium, the fake model server and the real agent, each
// started fresh and ended by its process id.
import {spawn, execFile} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {cacheCompiles} from './compile_cache.mjs';

export {startCutProxy} from './cut_proxy.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const buildDir = path.join(repoRoot, 'build/debug-asan');
// The packages live in the build folder (web.npm_ci installs them), not beside the tests.
const npmDir = process.env.KELTO_WEB_NPM_DIR || path.join(buildDir, 'tests/web-npm');
cacheCompiles(path.join(npmDir, 'node_modules'), path.join(npmDir, 'compile-cache'));
const {chromium} = createRequire(path.join(npmDir, 'package.json'))('playwright-core');
const agentBinary = process.env.KELTO_AGENT || path.join(buildDir, 'agent/app/kelto-agent');
const fakeBinary = process.env.KELTO_FAKE_LLM || path.join(buildDir, 'tests/fake_llm');
const browserBinary = process.env.KELTO_WEB_BROWSER || '/usr/bin/chromium-headless-shell';
const vendorDir = process.env.KELTO_WEBUI_VENDOR || path.join(buildDir, 'agent/webui/vendor');
const pageDir = path.join(repoRoot, 'agent/webui/webui');

const USER = 'u';
const PASSWORD = 'pw-correct-1';
const CHAT_PATH = '/v1/chat/completions';

// Children still running when node goes down (a crashed test) are killed on the way out.
const live = new Set();
process.on('exit', () => {
  for (const pid of live) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {}
  }
});

export function webuiAsset(rel) {
  return rel.startsWith('vendor/') ? path.join(vendorDir, rel.slice('vendor/'.length)) : path.join(pageDir, rel);
}

export async function launchBrowser({args = []} = {}) {
  return chromium.launch({
    executablePath: browserBinary,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...args,
    ],
  });
}

function makeTempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `kelto-web-${tag}-`));
}

// A port that was free on loopback a moment ago, below the ephemeral range: one the kernel hands
// out there could become, before the agent binds it, the local end of another test's connection.
async function freePort() {
  const [ephemeral] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  const high = Math.min(ephemeral, 65536) - 1;
  const low = Math.max(1024, high - 12000);
  for (let i = 0; i < 200; i++) {
    const port = low + Math.floor(Math.random() * (high - low + 1));
    const srv = net.createServer();
    const bound = await new Promise((resolve) => {
      srv.once('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (!bound) continue;
    await new Promise((resolve) => srv.close(resolve));
    return port;
  }
  throw new Error('no free loopback port below the ephemeral range');
}

// Spawns in a process group of its own, so that SIGTERM reaches whatever the child started.
function spawnTracked(file, args, options) {
  const child = spawn(file, args, {...options, detached: true});
  if (child.pid) live.add(child.pid);
  child.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      live.delete(child.pid);
      resolve({code, signal});
    });
    child.once('error', (err) => {
      live.delete(child.pid);
      resolve({code: null, signal: null, error: err});
    });
  });
  return child;
}

// SIGTERM, then SIGKILL when the process has not ended within 5 s.
async function endProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null || !child.pid) {
    await child?.exited;
    return;
  }
  const signal = (sig) => {
    try {
      process.kill(-child.pid, sig);
    } catch {
      try {
        process.kill(child.pid, sig);
      } catch {}
    }
  };
  signal('SIGTERM');
  let timer;
  const killed = new Promise((resolve) => {
    timer = setTimeout(() => {
      signal('SIGKILL');
      resolve();
    }, 5000);
  });
  await Promise.race([child.exited, killed]);
  clearTimeout(timer);
  await child.exited;
}

function tail(file, bytes = 64 * 1024) {
  try {
    const st = fs.statSync(file);
    const fd = fs.openSync(file, 'r');
    try {
      const len = Math.min(bytes, st.size);
      const buf = Buffer.alloc(len);
      fs.readSync(fd, buf, 0, len, st.size - len);
      return buf.toString('utf8');
    } finally {
      fs.closeSync(fd);
    }
  } catch {
    return '';
  }
}

export async function startFake(script) {
  const dir = makeTempDir('fake');
  const scriptFile = path.join(dir, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const logFile = path.join(dir, 'fake.log');
  const logFd = fs.openSync(logFile, 'w');
  const child = spawnTracked(fakeBinary, ['--script', scriptFile, '--port', '0'], {
    stdio: ['ignore', 'pipe', logFd],
  });
  fs.closeSync(logFd);
  const stop = async () => {
    await endProcess(child);
    fs.rmSync(dir, {recursive: true, force: true});
  };
  try {
    const url = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('fake_llm did not start within 30 s')), 30000);
      child.stdout.on('data', (d) => {
        out += d;
        const m = /fake_llm listening on (\S+)/.exec(out);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      child.exited.then(({code, signal, error}) => {
        clearTimeout(timer);
        reject(new Error(`fake_llm ended (${error || code || signal}): ${tail(logFile)}`));
      });
    });
    // Keep draining its standard output so the pipe never fills.
    child.stdout.resume();
    const port = Number(new URL(url).port);
    return {url: url.replace(/\/$/, ''), port, stop, log: () => tail(logFile)};
  } catch (e) {
    await stop();
    throw e;
  }
}

// The tests' PostgreSQL cluster (tests/support/pg_cluster_main.cpp): {host, port, database, user,
// password, stop}, or null with the reason in `why` when it cannot run here. Its folder goes
// when stop() closes the tool's input.
export async function startPgCluster() {
  const tool = process.env.KELTO_PG_CLUSTER_TOOL;
  if (!tool) return {why: 'KELTO_PG_CLUSTER_TOOL is not set'};
  const child = spawnTracked(tool, [], {stdio: ['pipe', 'pipe', 'pipe']});
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const stop = async () => {
    child.stdin.end();
    await child.exited;
  };
  const line = await new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')));
    });
    child.exited.then(() => resolve(null));
  });
  if (!line) return {why: err.trim() || 'the cluster tool ended'};
  child.stdout.resume();
  return {...JSON.parse(line), stop};
}

async function waitServing(url, child, logFile, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null)
      throw new Error(`the agent ended before serving (${child.exitCode ?? child.signalCode}):\n${tail(logFile)}`);
    try {
      const res = await fetch(url + '/health', {signal: AbortSignal.timeout(1000)});
      if (res.status === 200) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`the agent did not serve within ${timeoutMs} ms:\n${tail(logFile)}`);
}

// sqlite3's ascii mode separates fields and rows by control characters, so texts holding
// newlines or the usual separators come back whole.
function runSQL(dbFile, query) {
  return new Promise((resolve, reject) => {
    execFile(
      'sqlite3',
      ['-cmd', '.timeout 10000', '-ascii', dbFile, query],
      {maxBuffer: 256 * 1024 * 1024},
      (err, stdout, stderr) => {
        if (err) return reject(new Error(`sqlite3: ${query}: ${stderr || err.message}`));
        const rows = stdout.split('\x1e');
        if (rows.length && rows[rows.length - 1] === '') rows.pop();
        resolve(rows.map((r) => r.split('\x1f')));
      },
    );
  });
}

// configText, when given, is written as config.json exactly as it is, in place of the test
// configuration.
export async function startAgent({fake, config = {}, env = {}, anthropic = false, configText} = {}) {
  const root = makeTempDir('agent');
  const dataDir = root;
  const home = path.join(root, 'home');
  const workspace = path.join(root, 'workspace');
  for (const d of [workspace, ...['', '.config', '.local/share', '.local/state', '.cache'].map((s) => path.join(home, s))])
    fs.mkdirSync(d, {recursive: true});

  const cfg = {
    manager_token: 'T',
    agent_name: 'Tess',
    agent_role: 'tester',
    workspace_dir: workspace,
    webui_enabled: true,
    webui_user: USER,
    webui_password: PASSWORD,
    // The page asks for the published version; a closed loopback port keeps that off the network.
    update_base: 'http://127.0.0.1:9',
    ...(anthropic
      ? {provider: 'anthropic', anthropic_key: 'test-key', anthropic_model: 'fake-1'}
      : {provider: 'openai_compat', openai_compat_url: fake ? fake.url + CHAT_PATH : '', anthropic_model: 'fake-1'}),
    ...config,
  };
  fs.writeFileSync(path.join(dataDir, 'config.json'), configText ?? JSON.stringify(cfg, null, 2));

  const childEnv = {};
  for (const keep of ['PATH', 'TMPDIR', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS'])
    if (process.env[keep] !== undefined) childEnv[keep] = process.env[keep];
  Object.assign(childEnv, {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    KELTO_DATA_DIR: dataDir,
  });
  if (anthropic && fake) childEnv.KELTO_ANTHROPIC_BASE_URL = fake.url;
  Object.assign(childEnv, env);

  const logFile = path.join(root, 'agent.log');
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  let child = null;

  const launch = async () => {
    const logFd = fs.openSync(logFile, 'a');
    child = spawnTracked(agentBinary, ['--standalone', '--port', String(port)], {
      cwd: root,
      env: childEnv,
      stdio: ['ignore', logFd, logFd],
    });
    fs.closeSync(logFd);
    await waitServing(url, child, logFile);
  };

  const agent = {
    url,
    port,
    dataDir,
    workspace,
    user: USER,
    password: PASSWORD,
    sql: (query) => runSQL(path.join(dataDir, 'agent.db'), query),
    log: () => tail(logFile),
    async restart() {
      await endProcess(child);
      await launch();
    },
    async stop() {
      await endProcess(child);
      fs.rmSync(root, {recursive: true, force: true});
    },
  };
  try {
    await launch();
  } catch (e) {
    await agent.stop();
    throw e;
  }
  return agent;
}

export async function signIn(page, agent) {
  await page.goto(agent.url + '/ui/');
  await page.locator('input[type=text]').first().fill(agent.user);
  const pw = page.locator('input[type=password]').first();
  await pw.fill(agent.password);
  await pw.press('Enter');
  await page.locator('#app').waitFor({state: 'visible'});
}
