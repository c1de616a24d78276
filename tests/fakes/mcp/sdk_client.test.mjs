// The official MCP SDK client starting kelto-agent --mcp over stdio: in-process, and relaying to a
// bridge stand-in on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const agent = process.env.KELTO_AGENT;
const exposed = new Set([
  'list_models', 'knowledge_search', 'knowledge_get', 'knowledge_save', 'knowledge_list_projects', 'memory_save',
  'memory_read', 'memory_search', 'memory_get', 'memory_write', 'code_search', 'conversation_search',
  'project_repos', 'project_tasks', 'assign_task', 'vault_get', 'browser', 'image_generate', 'show_image',
  'bucket_upload', 'ssh_deployments', 'schedule_task', 'todo', 'task_create', 'notify_admin', 'task_update',
  'task_get', 'task_list', 'work_start', 'work_checkpoint', 'work_status', 'request_user_input', 'mail_list',
  'mail_read', 'mail_labels', 'mail_send', 'calendar_list_events', 'calendar_create_event',
  'calendar_update_event', 'calendar_delete_event', 'send_message', 'mailboxes_list', 'hub_create_pair',
  'hub_create_self_link', 'hub_list_sessions', 'hub_get_session', 'hub_close_session',
]);

async function connect(t, env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-sdk-'));
  const pass = {};
  for (const name of ['PATH', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) pass[name] = process.env[name];
  }
  const transport = new StdioClientTransport({
    command: agent,
    args: ['--mcp'],
    cwd: dir,
    env: { ...pass, HOME: dir, KELTO_DATA_DIR: dir, KELTO_WORKSPACE_DIR: path.join(dir, 'workspace'), ...env },
    stderr: 'pipe',
  });
  let log = '';
  transport.stderr?.on('data', (chunk) => { log += chunk; });
  const client = new Client({ name: 'sdk-check', version: '1.0.0' });
  await client.connect(transport);
  t.after(async () => {
    await client.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { client, log: () => log };
}

test('in-process: exposed tools only, memory_read runs, kb_ tools need a turn', async (t) => {
  assert.ok(agent, 'KELTO_AGENT names the binary');
  const { client } = await connect(t);
  assert.equal(client.getServerVersion()?.name, 'kelto-agent');
  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  assert.ok(names.includes('memory_read'), names.join(','));
  for (const name of names) assert.ok(exposed.has(name), `${name} is not in the exposed set`);

  const read = await client.callTool({ name: 'memory_read', arguments: {} });
  assert.equal(read.content[0].type, 'text');
  // The gate ran it: its answer, or its own failure as an isError result.
  if (read.isError) assert.match(read.content[0].text, /^Error: /);

  await assert.rejects(client.callTool({ name: 'kb_search', arguments: { query: 'x' } }), (err) => {
    assert.equal(err.code, -32603);
    assert.match(err.message, /Knowledge connection is unavailable\. Start a new turn in the project's conversation; do not repeat a write without checking its result\./);
    return true;
  });
});

test('relay: list and call go to the bridge with its token', async (t) => {
  const seen = [];
  const bridge = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization, body: JSON.parse(body) });
      const msg = JSON.parse(body);
      const result = msg.method === 'tools/list'
        ? { tools: [{ name: 'kb_search', description: 'Search', inputSchema: { type: 'object', properties: {} } }] }
        : { content: [{ type: 'text', text: `found ${msg.params.arguments.query}` }] };
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result }) + '\n');
    });
  });
  await new Promise((resolve) => bridge.listen(0, '127.0.0.1', resolve));
  t.after(() => bridge.close());
  const endpoint = `http://127.0.0.1:${bridge.address().port}/kb`;
  const { client } = await connect(t, { KELTO_MCP_KB_ONLY: '1', KELTO_CLI_KB_ENDPOINT: endpoint, KELTO_CLI_KB_TOKEN: 'tok' });

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), ['kb_search']);
  const found = await client.callTool({ name: 'kb_search', arguments: { query: 'q' } });
  assert.deepEqual(found.content, [{ type: 'text', text: 'found q' }]);
  await client.ping();
  assert.deepEqual(seen.map((s) => [s.method, s.url, s.auth, s.body.method]), [
    ['POST', '/kb', 'Bearer tok', 'tools/list'],
    ['POST', '/kb', 'Bearer tok', 'tools/call'],
  ]);
});
