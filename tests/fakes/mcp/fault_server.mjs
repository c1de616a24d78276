// An MCP server with the faults the SDK never produces, in plain Node. Flags:
//   --banner           non-JSON lines before the first message
//   --paged            tools/list answers one tool and a nextCursor
//   --silent-init      never answers initialize
//   --exit-after-call  exits with status 3 after answering the first tools/call
//   --noisy            10 MB of standard error, answers with unknown ids, odd tool entries
//   --http <port>      streamable HTTP (plain JSON answers) instead of stdio; with --redirect
//                      every request gets a 302, with --expire-after-call the session is
//                      forgotten after the first call (404 from then on); a POST to /forget
//                      forgets it at once
// Tools: "probe" asks the client a ping and an unknown request first and reports the answers;
// "big" answers more than 16 MiB; "echo" echoes its text.
import http from "node:http";
import readline from "node:readline";

const has = (f) => process.argv.includes(f);
const tools = [{ name: "echo", description: "Echo", inputSchema: { type: "object" } }];
if (has("--noisy")) {
  tools.push({ description: "no name", inputSchema: { type: "object" } });
  tools.push({ name: "untyped", description: "schema without type", inputSchema: { properties: { x: {} } } });
  tools.push({ name: "odd", description: "schema that is no object", inputSchema: "text" });
  tools.push({ name: "big", description: "more than 16 MiB", inputSchema: { type: "object" } });
}
tools.push({ name: "probe", description: "ask the client first", inputSchema: { type: "object" } });

let calls = 0;
const waiting = new Map();

function answer(msg, send) {
  if (msg.method === undefined) {
    const w = waiting.get(String(msg.id));
    if (w) w(msg);
    return;
  }
  if (msg.id === undefined) return;
  const reply = (result) => send({ jsonrpc: "2.0", id: msg.id, result });
  switch (msg.method) {
    case "initialize":
      if (has("--silent-init")) return;
      if (has("--noisy")) send({ jsonrpc: "2.0", id: 999, result: { stray: true } });
      return reply({ protocolVersion: "2024-11-05", capabilities: { tools: {} }, serverInfo: { name: "faults", version: "0" } });
    case "tools/list":
      if (has("--paged")) return reply({ tools: tools.slice(0, 1), nextCursor: "page2" });
      return reply({ tools });
    case "tools/call": {
      calls++;
      const name = msg.params?.name;
      const done = (result) => {
        reply(result);
        if (has("--exit-after-call") && calls === 1) setTimeout(() => process.exit(3), 50);
      };
      if (name === "big") return done({ content: [{ type: "text", text: "x".repeat(17 * 1024 * 1024) }] });
      if (name === "probe") {
        const got = [];
        for (const [id, method] of [["s1", "ping"], ["s2", "roots/list"]]) {
          waiting.set(id, (m) => {
            got.push(JSON.stringify(m.result ?? m.error));
            if (got.length === 2) done({ content: [{ type: "text", text: got.join(" ") }] });
          });
          send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "hi" } });
          send({ jsonrpc: "2.0", id, method });
        }
        return;
      }
      return done({ content: [{ type: "text", text: String(msg.params?.arguments?.text ?? "") }] });
    }
    default:
      send({ jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "Method not found" } });
  }
}

const httpAt = process.argv.indexOf("--http");
if (httpAt < 0) {
  const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");
  if (has("--banner")) process.stdout.write("fault server 0.1 starting\nnot json either {\n");
  if (has("--noisy")) {
    const line = "e".repeat(1000) + "\n";
    for (let i = 0; i < 10000; i++) process.stderr.write(line);
    process.stdout.write("\n{broken json\n");
  }
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (l) => {
    let msg;
    try {
      msg = JSON.parse(l);
    } catch {
      return;
    }
    answer(msg, send);
  });
} else {
  let session = "";
  const server = http.createServer(async (req, res) => {
    let body = "";
    for await (const c of req) body += c;
    if (has("--redirect")) {
      res.writeHead(302, { Location: "http://127.0.0.1:1/elsewhere" });
      return res.end();
    }
    if (req.method === "DELETE") {
      res.writeHead(405);
      return res.end();
    }
    if (req.url === "/forget") {
      session = "gone";
      res.writeHead(204);
      return res.end();
    }
    const msg = JSON.parse(body);
    if (msg.method !== "initialize" && req.headers["mcp-session-id"] !== session) {
      res.writeHead(404);
      return res.end();
    }
    if (msg.method === "initialize") session = "s-" + Date.now();
    let out = null;
    answer(msg, (m) => {
      out = m;
    });
    if (!out) {
      res.writeHead(202);
      return res.end();
    }
    res.writeHead(200, { "Content-Type": "application/json", "Mcp-Session-Id": session });
    res.end(JSON.stringify(out));
    if (has("--expire-after-call") && msg.method === "tools/call") session = "gone";
  });
  server.listen(Number(process.argv[httpAt + 1] ?? 0), "127.0.0.1", () => {
    process.stdout.write(`listening ${server.address().port}\n`);
  });
}
