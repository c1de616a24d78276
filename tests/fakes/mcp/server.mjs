// MCP fixture server on the official SDK: stdio by default, streamable HTTP with --http <port>
// (0 picks a free port, printed as "listening <port>" on standard output).
// FIXTURE_ENV_OUT names a file that gets the server's pid and environment at start.
import { randomUUID } from "node:crypto";
import { writeFileSync } from "node:fs";
import http from "node:http";

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const PNG =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const GIF = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

const draft7 = "http://json-schema.org/draft-07/schema#";
const tools = [
  {
    name: "echo",
    description: "Echo the text",
    inputSchema: {
      $schema: draft7,
      type: "object",
      properties: { text: { type: "string" } },
      required: ["text"],
      additionalProperties: false,
    },
  },
  {
    name: "add",
    description: "Add two numbers",
    inputSchema: {
      type: "object",
      properties: { a: { type: "number" }, b: { type: "number" } },
      required: ["a", "b"],
    },
  },
  { name: "two_images", description: "The same PNG twice", inputSchema: { type: "object", properties: {} } },
  { name: "gif_as_png", description: "A GIF declared as PNG", inputSchema: { type: "object", properties: {} } },
  { name: "list_projects", description: "List the upstream projects", inputSchema: { type: "object" } },
  {
    name: "slow",
    description: "Answer after ms milliseconds",
    inputSchema: { type: "object", properties: { ms: { type: "number" } } },
  },
];

function text(t) {
  return { content: [{ type: "text", text: String(t) }] };
}

async function call(name, args) {
  switch (name) {
    case "echo":
      return text(args.text ?? "");
    case "add":
      return text(Number(args.a) + Number(args.b));
    case "two_images":
      return {
        content: [
          { type: "image", data: PNG, mimeType: "image/png" },
          { type: "image", data: PNG, mimeType: "image/png" },
        ],
      };
    case "gif_as_png":
      return { content: [{ type: "image", data: GIF, mimeType: "image/png" }] };
    case "list_projects":
      return text(JSON.stringify([{ id: "P", name: "Pea" }, { id: "Q", name: "Queue" }, { id: 7 }]));
    case "slow":
      await new Promise((r) => setTimeout(r, Number(args.ms ?? 1000)));
      return text("done");
    default:
      return { isError: true, content: [{ type: "text", text: `Tool ${name} not found` }] };
  }
}

function newServer() {
  const server = new Server({ name: "fixture", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (req) =>
    call(req.params.name, req.params.arguments ?? {}),
  );
  return server;
}

if (process.env.FIXTURE_ENV_OUT) {
  writeFileSync(process.env.FIXTURE_ENV_OUT, JSON.stringify({ pid: process.pid, env: process.env }));
}

const httpAt = process.argv.indexOf("--http");
if (httpAt < 0) {
  await newServer().connect(new StdioServerTransport());
} else {
  const sessions = new Map();
  const listener = http.createServer(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    const parsed = body ? JSON.parse(body) : undefined;
    const id = req.headers["mcp-session-id"];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
      if (id || !parsed || parsed.method !== "initialize") {
        res.writeHead(id ? 404 : 400, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32000, message: "no session" }, id: null }));
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      transport.onclose = () => transport.sessionId && sessions.delete(transport.sessionId);
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, parsed);
  });
  listener.listen(Number(process.argv[httpAt + 1] ?? 0), "127.0.0.1", () => {
    process.stdout.write(`listening ${listener.address().port}\n`);
  });
}
