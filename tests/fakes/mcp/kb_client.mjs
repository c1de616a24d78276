// The official MCP SDK client on the agent's knowledge endpoint over streamable HTTP with a bearer
// key: node kb_client.mjs <endpoint url> <key> <query>. Prints one JSON line with the server's
// name, the tool names, the catalog and the search answer; exits 1 with the error otherwise.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, key, query] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${key}` } },
});
const client = new Client({ name: 'kb-sdk-check', version: '1.0.0' });
try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  const catalog = await client.callTool({ name: 'kb_catalog', arguments: {} });
  const bases = JSON.parse(catalog.content[0].text).knowledge_bases;
  const search = await client.callTool({ name: 'kb_search', arguments: { kb_id: bases[0].id, query } });
  console.log(JSON.stringify({
    server: client.getServerVersion()?.name,
    session: transport.sessionId ?? null,
    tools: tools.map((t) => t.name),
    bases: bases.map((b) => b.id),
    search: search.content[0].text,
    searchError: search.isError ?? false,
  }));
  await client.close();
} catch (err) {
  console.error(String(err?.stack ?? err));
  process.exit(1);
}
