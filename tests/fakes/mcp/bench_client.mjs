// The SDK's own client calling echo on the fixture server, for the MCP client benchmark:
//   node bench_client.mjs stdio <calls>        (starts server.mjs beside this file)
//   node bench_client.mjs http <url> <calls>
// Prints the median microseconds of one call.
import { fileURLToPath } from "node:url";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, a, b] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const transport =
  mode === "http"
    ? new StreamableHTTPClientTransport(new URL(a))
    : new StdioClientTransport({ command: "node", args: [path.join(here, "server.mjs")] });
const calls = Number(mode === "http" ? b : a);
const client = new Client({ name: "bench", version: "0" });
await client.connect(transport);
for (let i = 0; i < 20; i++) await client.callTool({ name: "echo", arguments: { text: "hi" } });
const us = [];
for (let i = 0; i < calls; i++) {
  const t = process.hrtime.bigint();
  await client.callTool({ name: "echo", arguments: { text: "hi" } });
  us.push(Number(process.hrtime.bigint() - t) / 1000);
}
us.sort((x, y) => x - y);
console.log(us[Math.floor(us.length / 2)].toFixed(1));
await client.close();
