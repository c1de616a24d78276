// The stdio MCP server: one JSON-RPC message per line in, one response per line out.
#include "mcp/mcp.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <unistd.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "mail/mail_services.hpp"
#include "mcp/mcp_services.hpp"

namespace kelto {
namespace {

using ojson = nlohmann::ordered_json;

struct HookState {
  std::mutex mu;
  MCPToolHooks hooks;
};

HookState& hookState() {
  static auto* s = new HookState();
  return *s;
}

constexpr std::array<std::string_view, 47> kExposedTools = {
    "list_models",          "knowledge_search",      "knowledge_get",         "knowledge_save",
    "knowledge_list_projects", "memory_save",        "memory_read",           "memory_search",
    "memory_get",           "memory_write",          "code_search",           "conversation_search",
    "project_repos",        "project_tasks",         "assign_task",           "vault_get",
    "browser",              "image_generate",        "show_image",            "bucket_upload",
    "ssh_deployments",      "schedule_task",         "todo",                  "task_create",
    "notify_admin",         "task_update",           "task_get",              "task_list",
    "work_start",           "work_checkpoint",       "work_status",           "request_user_input",
    "mail_list",            "mail_read",             "mail_labels",           "mail_send",
    "calendar_list_events", "calendar_create_event", "calendar_update_event", "calendar_delete_event",
    "send_message",         "mailboxes_list",        "hub_create_pair",       "hub_create_self_link",
    "hub_list_sessions",    "hub_get_session",       "hub_close_session"};

constexpr std::array<std::string_view, 12> kKBTools = {"kb_catalog", "kb_save",    "kb_search", "kb_get",
                                                       "kb_history", "kb_restore", "kb_link",   "kb_resolve",
                                                       "kb_attach",  "kb_import",  "kb_file",   "kb_open"};

// ---- Raw member scanning of text already validated as JSON ----

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') {
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') ++i;
    }
    return i + 1;
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = valueEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && std::strchr(",}] \t\r\n", s[i]) == nullptr) ++i;
  return i;
}

// Raw values of the top-level members, keys decoded; later duplicates win as they do in decoding.
std::vector<std::pair<std::string, std::string_view>> rawMembers(std::string_view s) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  ++i;
  while (true) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') break;
    const size_t keyEnd = valueEnd(s, i);
    std::string key;
    if (auto k = parseJSON(s.substr(i, keyEnd - i)); k && k->is_string()) key = k->get<std::string>();
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') break;
    i = skipSpace(s, i + 1);
    const size_t end = valueEnd(s, i);
    out.emplace_back(std::move(key), s.substr(i, end - i));
    i = skipSpace(s, end);
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return out;
}

// White space outside strings dropped, as an encoder writes raw JSON again.
std::string compactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < raw.size()) {
        out.push_back(raw[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

bool foldEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return toLowerASCII(x) == toLowerASCII(y); });
}

// A text member: null leaves it as it was; any other kind is an error.
Status readTextMember(std::string_view raw, std::string_view name, std::string& out) {
  auto v = parseJSON(raw);
  if (!v) return fail(v.error());
  if (v->is_null()) return {};
  if (!v->is_string()) return failf("{} must be a string, not {}", name, jsonKind(*v));
  out = v->get<std::string>();
  return {};
}

MCPResponse errorResponse(const MCPRequest& req, int code, std::string message) {
  return MCPResponse{.id = req.id, .error = MCPError{.code = code, .message = std::move(message)}};
}

MCPResponse resultResponse(const MCPRequest& req, ojson result) {
  return MCPResponse{.id = req.id, .result = std::move(result)};
}

bool answerable(std::string_view id) { return !id.empty() && id != "null"; }

std::string sanitized(std::string_view text) {
  const MCPToolHooks& h = mcpToolHooks();
  return h.sanitize ? h.sanitize(text) : std::string(text);
}

bool validEndpoint(std::string_view url) {
  constexpr std::string_view kHead = "http://127.0.0.1:";
  if (!url.starts_with(kHead)) return false;
  std::string_view rest = url.substr(kHead.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 5) return false;
  std::string_view port = rest.substr(0, slash);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int p = std::atoi(std::string(port).c_str());
  return p >= 1 && p <= 65535 && rest.substr(slash) == "/kb";
}

// The token goes into a header: visible ASCII only, so it cannot add or split header lines.
bool validToken(std::string_view token) {
  return !token.empty() &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string envExact(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

Status writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("write: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void writeMCPResponse(int fd, MCPResponse resp) {
  std::string line;
  try {
    line = encodeMCPResponse(resp);
  } catch (const std::exception& e) {
    KLOG("marshal response error: {}", e.what());
    return;
  }
  line.push_back('\n');
  // A client that went away gets nothing more; the read side ends the loop.
  (void)writeAllFd(fd, line);
}

}  // namespace

void setMCPToolHooks(MCPToolHooks hooks) {
  std::lock_guard lk(hookState().mu);
  hookState().hooks = std::move(hooks);
}

const MCPToolHooks& mcpToolHooks() {
  // Installed once at start-up, before any request is served.
  return hookState().hooks;
}

bool mcpExposedTool(std::string_view name) {
  return std::find(kExposedTools.begin(), kExposedTools.end(), name) != kExposedTools.end();
}

bool isCLIKBTool(std::string_view name) {
  return name == "project_sessions" || name == "send_session_message" ||
         std::find(kKBTools.begin(), kKBTools.end(), name) != kKBTools.end();
}

bool mcpRelayMode() { return !envExact("KELTO_CLI_KB_ENDPOINT").empty() || envExact("KELTO_MCP_KB_ONLY") == "1"; }

Result<MCPRequest> decodeMCPRequest(std::string_view line) {
  // Strings must be valid UTF-8: replacing bytes silently would run a different request.
  if (!validUTF8(line)) return fail("invalid UTF-8 in request");
  auto doc = parseJSON(line);
  if (!doc) return fail(doc.error());
  MCPRequest req;
  if (doc->is_null()) return req;
  if (!doc->is_object()) return failf("cannot decode {} as a request object", jsonKind(*doc));
  for (const auto& [key, raw] : rawMembers(line)) {
    if (foldEquals(key, "id")) {
      req.id = compactRaw(raw);
    } else if (foldEquals(key, "params")) {
      req.params = compactRaw(raw);
    } else if (foldEquals(key, "method")) {
      TRY(readTextMember(raw, "method", req.method));
    } else if (foldEquals(key, "jsonrpc")) {
      TRY(readTextMember(raw, "jsonrpc", req.jsonrpc));
    }
  }
  return req;
}

Result<MCPResponse> decodeMCPResponse(std::string_view text) {
  auto doc = parseOrderedJSON(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return failf("cannot decode {} as a response object", doc->type_name());
  MCPResponse resp;
  for (const auto& [key, raw] : rawMembers(text)) {
    if (foldEquals(key, "id")) resp.id = compactRaw(raw);
  }
  for (const auto& [key, value] : doc->items()) {
    if (foldEquals(key, "result")) {
      if (value.is_null()) {
        resp.result.reset();
      } else {
        resp.result = value;
      }
    } else if (foldEquals(key, "error")) {
      if (value.is_null()) {
        resp.error.reset();
        continue;
      }
      if (!value.is_object()) return fail("error must be an object");
      MCPError e;
      for (const auto& [ek, ev] : value.items()) {
        if (foldEquals(ek, "code")) {
          if (!ev.is_number_integer()) return fail("error code must be an integer");
          e.code = ev.get<int>();
        } else if (foldEquals(ek, "message")) {
          if (!ev.is_string()) return fail("error message must be a string");
          e.message = ev.get<std::string>();
        }
      }
      resp.error = std::move(e);
    }
  }
  return resp;
}

std::string encodeMCPResponse(const MCPResponse& resp) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (!resp.id.empty()) out += R"(,"id":)" + resp.id;
  if (resp.result) out += R"(,"result":)" + marshalGoCompact(*resp.result);
  if (resp.error) {
    ojson e = {{"code", resp.error->code}, {"message", resp.error->message}};
    out += R"(,"error":)" + marshalGoCompact(e);
  }
  out += "}";
  return out;
}

std::string encodeMCPRequest(const MCPRequest& req) {
  std::string out = R"({"jsonrpc":)" + marshalGoCompact(nlohmann::json(req.jsonrpc));
  if (!req.id.empty()) out += R"(,"id":)" + req.id;
  out += R"(,"method":)" + marshalGoCompact(nlohmann::json(req.method));
  if (!req.params.empty()) out += R"(,"params":)" + req.params;
  out += "}";
  return out;
}

ojson mcpTextResult(std::string_view text, bool isError) {
  ojson item = {{"type", "text"}};
  if (!text.empty()) item["text"] = std::string(text);
  ojson result = ojson::object();
  if (isError) result["isError"] = true;
  result["content"] = ojson::array({std::move(item)});
  return result;
}

ojson mcpToolEntry(const ToolDefinition& def) {
  ojson schema = def.inputSchema.is_null() ? ojson::object() : ojson(def.inputSchema);
  return {{"name", def.name}, {"description", def.description}, {"inputSchema", std::move(schema)}};
}

MCPResponse handleMCPInitialize(const MCPRequest& req) {
  std::string protocol;
  std::string client = "map[]";
  if (auto p = parseJSON(req.params); p && p->is_object()) {
    (void)readField(*p, "protocolVersion", protocol);  // a client's odd fields do not matter here
    if (auto it = p->find("clientInfo"); it != p->end() && it->is_object()) client = dumpJSON(*it);
  }
  KLOG("initialize: client={} protocol={}", client, protocol);
  ojson result = {{"protocolVersion", "2024-11-05"},
                  {"serverInfo", {{"name", "kelto-agent"}, {"version", config()->version}}},
                  {"capabilities", {{"tools", {{"listChanged", false}}}}}};
  return resultResponse(req, std::move(result));
}

MCPResponse handleMCPToolsList(const MCPRequest& req) {
  if (mcpRelayMode()) return forwardCLIKBMCP(req);
  const MCPToolHooks& h = mcpToolHooks();
  std::vector<ToolDefinition> defs = h.toolDefinitions ? h.toolDefinitions("") : std::vector<ToolDefinition>{};
  ojson tools = ojson::array();
  for (const ToolDefinition& def : defs) {
    if (mcpExposedTool(def.name)) tools.push_back(mcpToolEntry(def));
  }
  KLOG("tools/list: returning {} tools (of {} agent tools)", tools.size(), defs.size());
  return resultResponse(req, {{"tools", std::move(tools)}});
}

MCPResponse handleMCPToolsCall(const MCPRequest& req) {
  try {
    std::string name;
    std::string args;
    {
      auto p = parseJSON(req.params.empty() ? std::string_view("") : std::string_view(req.params));
      if (!p) return errorResponse(req, -32602, "Invalid params: " + p.error().text());
      if (!p->is_null() && !p->is_object())
        return errorResponse(req, -32602, fmt::format("Invalid params: params must be an object, not {}", jsonKind(*p)));
      if (p->is_object()) {
        for (const auto& [key, raw] : rawMembers(req.params)) {
          if (foldEquals(key, "name")) {
            if (Status st = readTextMember(raw, "name", name); !st)
              return errorResponse(req, -32602, "Invalid params: " + st.error().text());
          } else if (foldEquals(key, "arguments")) {
            args = compactRaw(raw);
          }
        }
      }
    }
    if (name.empty()) return errorResponse(req, -32602, "name is required");
    if (mcpRelayMode() || isCLIKBTool(name)) return forwardCLIKBMCP(req);
    if (!mcpExposedTool(name)) return errorResponse(req, -32602, "tool not exposed via MCP: " + name);
    const MCPToolHooks& h = mcpToolHooks();
    if (auto refusal = h.lockRefusal ? h.lockRefusal() : std::nullopt) {
      KLOG("tools/call name={} refused: the agent is locked", name);
      return resultResponse(req, mcpTextResult(*refusal, true));
    }
    if (args.empty() || args == "null") args = "{}";
    KLOG("tools/call name={} args={}", name, truncateRunes(args, 200));
    MCPToolRun run = h.executeTool ? h.executeTool(Context::background(), name, args)
                                   : MCPToolRun{.error = Error("the tool gate is not available")};
    if (run.error) return resultResponse(req, mcpTextResult(sanitized("Error: " + run.error->text()), true));
    return resultResponse(req, mcpTextResult(run.text, false));
  } catch (const std::exception& e) {
    KLOG("tools/call panic: {}", e.what());
    return resultResponse(req, mcpTextResult(fmt::format("Error: tool failed internally: {}", e.what()), true));
  }
}

MCPResponse dispatchMCP(const MCPRequest& req) {
  const std::string& m = req.method;
  if (m == "initialize") return handleMCPInitialize(req);
  if (m == "ping") return resultResponse(req, ojson::object());
  if (m == "tools/list") return handleMCPToolsList(req);
  if (m == "tools/call") return handleMCPToolsCall(req);
  if (m == "prompts/list") return resultResponse(req, {{"prompts", ojson::array()}});
  if (m == "resources/list") return resultResponse(req, {{"resources", ojson::array()}});
  if (m == "notifications/initialized" || m == "shutdown" || m == "exit") return MCPResponse{.id = req.id};
  return errorResponse(req, -32601, "Method not found: " + m);
}

MCPResponse forwardCLIKBMCP(const MCPRequest& req) {
  MCPResponse unavailable = errorResponse(req, -32603, std::string(kKnowledgeUnavailable));
  const std::string endpoint = envExact("KELTO_CLI_KB_ENDPOINT");
  const std::string token = envExact("KELTO_CLI_KB_TOKEN");
  if (!validEndpoint(endpoint) || !validToken(token)) return unavailable;
  std::string body = encodeMCPRequest(req);
  if (body.size() > kCLIBridgeBodyLimit) return unavailable;

  http::ClientRequest r;
  r.method = "POST";
  r.url = endpoint;
  r.headers.set("Authorization", "Bearer " + token);
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(body);
  r.options.timeout = std::chrono::seconds(120);
  r.options.noProxy = true;  // the bearer token goes to the loopback bridge and nowhere else
  r.options.followRedirects = false;
  r.options.checkAddress = [](std::string_view address) -> Status {
    if (address != "127.0.0.1") return fail("bridge address is not loopback");
    return {};
  };
  // A transport of its own: a fresh connection, closed when the exchange ends.
  auto resp = http::fetch(Context::background(), std::move(r), kCLIBridgeBodyLimit, http::newCurlTransport());
  if (!resp || resp->status != 200) return unavailable;
  auto decoded = decodeMCPResponse(resp->body);
  if (!decoded) return unavailable;
  if (decoded->id.empty()) decoded->id = req.id;
  return std::move(*decoded);
}

void MCPLineReader::feed(std::string_view bytes, const std::function<void(Line)>& out) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const bool ends = nl != std::string_view::npos;
    const std::string_view piece = bytes.substr(0, ends ? nl : bytes.size());
    bytes.remove_prefix(ends ? nl + 1 : bytes.size());
    if (dropping_) {
      dropping_ = !ends;
      continue;
    }
    if (pending_.size() + piece.size() > max_) {
      // The same head whatever the reads: at least max_ + 1 bytes are at hand here.
      const size_t keep = std::min(kKeptHead, max_ + 1);
      Line line{.text = pending_.substr(0, keep), .tooLong = true};
      if (line.text.size() < keep) line.text.append(piece.substr(0, keep - line.text.size()));
      std::string().swap(pending_);  // the buffer of a refused line is given back at once
      dropping_ = !ends;
      out(std::move(line));
      continue;
    }
    pending_.append(piece);
    if (ends) out(Line{.text = std::exchange(pending_, std::string()), .tooLong = false});
  }
}

namespace {

void serveMCPLine(int outFd, const MCPLineReader::Line& line) {
  if (line.tooLong) {
    const std::string why = fmt::format("request line longer than {} bytes", kMCPMaxLineBytes);
    KLOG("parse error: {} (line: {})", why, truncateRunes(line.text, 200));
    writeMCPResponse(outFd, MCPResponse{.error = MCPError{.code = -32700, .message = "Parse error: " + why}});
    return;
  }
  std::string_view text = trimSpace(line.text);
  if (text.empty()) return;
  auto req = decodeMCPRequest(text);
  if (!req) {
    KLOG("parse error: {} (line: {})", req.error().text(), truncateRunes(text, 200));
    writeMCPResponse(outFd, MCPResponse{.error = MCPError{.code = -32700, .message = "Parse error: " + req.error().text()}});
    return;
  }
  MCPResponse resp;
  try {
    resp = dispatchMCP(*req);
  } catch (const std::exception& e) {
    KLOG("dispatch failed: {}", e.what());
    resp = errorResponse(*req, -32603, "Internal error");
  }
  if (answerable(req->id)) writeMCPResponse(outFd, std::move(resp));
}

}  // namespace

void serveMCPLines(int inFd, int outFd) {
  MCPLineReader reader;
  std::array<char, 4096> buf{};
  const auto serve = [outFd](MCPLineReader::Line line) { serveMCPLine(outFd, line); };
  while (true) {
    ssize_t n = ::read(inFd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      KLOG("stdin closed, exiting");
      return;
    }
    if (n < 0) {
      KLOG("read error: {}", std::strerror(errno));
      return;
    }
    reader.feed(std::string_view(buf.data(), static_cast<size_t>(n)), serve);
  }
}

void runMCPServer() {
  setLogStyle("[mcp] ", false);
  auto cfg = config();
  if (::chdir(cfg->dataDir.c_str()) != 0) {
    KLOG("chdir to data dir failed ({}); workspace-relative paths may be wrong", std::strerror(errno));
  }
  loadMailboxesJSON();
  KLOG("MCP server starting (pid={}, agent={}, version={}, git={})", ::getpid(), cfg->agentName, cfg->version,
       kBuildGitSha);
  serveMCPLines(STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace kelto
