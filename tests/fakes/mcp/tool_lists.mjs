// MCP server on the official SDK (stdio) with the tool lists real servers can send:
//   --count N   tools t0 .. t<N-1>
//   --odd       names with spaces, dots, slashes, quotes, a line break, 300 characters, and one
//               that two of them map onto
// Every call answers "called <its own name> with <arguments>".
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const schema = { type: "object", properties: { x: { type: "string" } } };
const tools = [];
const countAt = process.argv.indexOf("--count");
if (countAt >= 0) {
  const n = Number(process.argv[countAt + 1]);
  for (let i = 0; i < n; i++) tools.push({ name: `t${i}`, description: `Tool ${i}`, inputSchema: schema });
}
if (process.argv.includes("--odd")) {
  for (const name of ["plain", "read file", "fs.read", "fs_read", "a/b", 'say "hi"', "line\nbreak", "n".repeat(300)])
    tools.push({ name, description: `odd ${JSON.stringify(name)}`, inputSchema: schema });
}

const server = new Server({ name: "tool-lists", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (req) => ({
  content: [{ type: "text", text: `called ${req.params.name} with ${JSON.stringify(req.params.arguments ?? {})}` }],
}));
await server.connect(new StdioServerTransport());
