// The CLI tool bridge against real HTTP and the built binary in relay mode, and the configuration
// files that point a coding CLI at it.
#include "mcp/mcp_cli_kb.hpp"

#include <dirent.h>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "core/program_path.hpp"
#include "core/request_context.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/tests/kb_fixture.hpp"
#include "knowledge/tool_knowledge_base.hpp"
#include "projects/tests/project_db_fixture.hpp"
#include "session/session_prefs.hpp"
#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "turns/cli_approval.hpp"
#include "turns/cli_steering.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_schema.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

int entries(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

ToolDefinition def(std::string name) {
  return ToolDefinition{.name = std::move(name), .description = "d", .inputSchema = {{"type", "object"}}};
}

std::vector<std::string> names(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const ToolDefinition& d : defs) out.push_back(d.name);
  return out;
}

// One request to a bridge as the relay sends it (its own token unless another is given).
http::WholeResponse post(const CLIToolBridge& b, std::string body, std::string token = "", std::string method = "POST",
                         std::string path = "/kb") {
  http::ClientRequest r;
  r.method = std::move(method);
  r.url = b.endpoint.substr(0, b.endpoint.size() - 3) + path;
  r.headers.set("Authorization", "Bearer " + (token.empty() ? b.token : token));
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(body);
  r.options.noProxy = true;
  auto resp = http::fetch(Context::background(), std::move(r), 64 << 20);
  EXPECT_TRUE(resp) << resp.error().text();
  return resp ? *resp : http::WholeResponse{};
}

json call(const CLIToolBridge& b, const std::string& method, json params = json::object()) {
  auto resp = post(b, json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump());
  EXPECT_EQ(resp.status, 200) << resp.body;
  auto doc = parseJSON(resp.body);
  return doc ? *doc : json();
}

std::vector<std::string> offered(const CLIToolBridge& b) {
  std::vector<std::string> names;
  const json list = call(b, "tools/list");
  for (const json& t : list["result"]["tools"]) names.push_back(t["name"]);
  return names;
}

json callTool(const CLIToolBridge& b, const std::string& name, json args = nullptr) {
  return call(b, "tools/call", {{"name", name}, {"arguments", args}})["result"];
}

class CLIBridgeTest : public testing::ProjectDBTest {
 protected:
  void SetUp() override {
    ProjectDBTest::SetUp();
    MCPToolHooks hooks;
    hooks.toolDefinitions = [](const std::string&) {
      std::vector<ToolDefinition> out;
      for (const char* n : {"memory_read", "shell", "vault_save", "spawn_subagent", "mail_send", "calendar_list_events",
                            "mcp_servers", "mcp_fx_echo", "mcp_fx_wipe", "context_usage", "email_send",
                            "google_calendar_event_create"})
        out.push_back(def(n));
      return out;
    };
    hooks.filterForSession = [](std::string_view, std::span<const ToolDefinition> tools) {
      return std::vector<ToolDefinition>(tools.begin(), tools.end());
    };
    hooks.executeTool = [this](const Context& ctx, std::string_view tool, std::string_view input) {
      std::lock_guard lk(mu_);
      calls_.push_back(sessionKeyFromCtx(ctx) + " " + std::string(tool) + " " + std::string(input));
      if (tool == "email_send") return MCPToolRun{.text = "", .error = Error("smtp said no to sk-ant-secret")};
      return MCPToolRun{.text = "ran " + std::string(tool)};
    };
    hooks.sanitize = [](std::string_view text) {
      std::string s(text);
      if (auto at = s.find("sk-ant-"); at != std::string::npos) s = s.substr(0, at) + "[REDACTED]";
      return s;
    };
    setMCPToolHooks(std::move(hooks));
    Config c = *config();
    c.mcpDenyPatterns = {"mcp_fx_w*"};
    publishConfig(c);
    ctx_ = withSessionKeyValue(turn_.ctx, key_);
  }
  void TearDown() override {
    setMCPToolHooks({});
    turn_.cancel();
    ProjectDBTest::TearDown();
  }

  CLIToolBridge start() {
    auto b = startCLIToolBridge(ctx_);
    EXPECT_TRUE(b) << b.error().text();
    return b ? *b : CLIToolBridge{};
  }

  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

  void setStandalone(bool on) {
    Config c = *config();
    c.standalone = on;
    publishConfig(c);
  }

  std::string key_ = "webui:bridge";
  CancelableContext turn_ = withCancel(Context::background());
  Context ctx_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(CLIBridgeTest, RefusesBeforeAnyToolRuns) {
  CLIToolBridge b = start();
  ASSERT_THAT(b.endpoint, ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(b.token.size(), 64u);
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    std::string name, body, token, method, path;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"wrong token", list, std::string(64, 'a'), "POST", "/kb", 401, "Unauthorized\n"},
      {"wrong token elsewhere", list, "x", "GET", "/other", 401, "Unauthorized\n"},
      {"GET", list, "", "GET", "/kb", 404, ""},
      {"subtree", list, "", "POST", "/kb/", 404, ""},
      {"two values", list + list, "", "POST", "/kb", 400, "Invalid request\n"},
      {"not JSON", "{", "", "POST", "/kb", 400, "Invalid request\n"},
      {"over 8 MiB", std::string(8 * 1024 * 1024 + 1, ' '), "", "POST", "/kb", 400, "Invalid request\n"},
  };
  for (const Case& c : cases) {
    http::WholeResponse r = post(b, c.body, c.token, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.name;
    }
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << c.name;
  }
  // Only tools/list and tools/call are the bridge's; the relay answers the rest itself.
  http::WholeResponse init = post(b, R"({"jsonrpc":"2.0","id":"i","method":"initialize"})");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(init.body, R"({"jsonrpc":"2.0","id":"i","error":{"code":-32601,"message":"Method not available"}})"
                       "\n");
  EXPECT_TRUE(calls().empty());
  b.stop();
}

TEST_F(CLIBridgeTest, OffersWhatTheModeAndProjectAllow) {
  CLIToolBridge b = start();
  EXPECT_THAT(offered(b), ElementsAre("memory_read", "mail_send", "calendar_list_events", "mcp_fx_echo",
                                      "context_usage", "email_send", "google_calendar_event_create"));
  setStandalone(true);
  EXPECT_THAT(offered(b), ElementsAre("memory_read", "vault_save", "spawn_subagent", "mcp_fx_echo", "context_usage",
                                      "email_send", "google_calendar_event_create"));
  setStandalone(false);

  // The project's policy is read on every request.
  assign(key_, saveNamed("Locked", ToolPolicy{.chatOnly = false, .blockMCP = {}, .blockTools = {"memory_read"}}));
  EXPECT_THAT(offered(b), ::testing::Not(::testing::Contains("memory_read")));
  for (const char* refused : {"memory_read", "shell", "mcp_servers", "mcp_fx_wipe", "nope"}) {
    json r = callTool(b, refused);
    EXPECT_EQ(r["isError"], true) << refused;
    EXPECT_EQ(r["content"][0]["text"], "Scoped tool is unavailable in this conversation") << refused;
  }
  EXPECT_TRUE(calls().empty());
  b.stop();
}

TEST_F(CLIBridgeTest, CallsRunInTheConversationOrWaitForApproval) {
  CLIToolBridge b = start();
  json ok = callTool(b, "mail_send");
  EXPECT_EQ(ok, json::parse(R"({"content":[{"type":"text","text":"ran mail_send"}]})"));
  json failed = callTool(b, "email_send", {{"to", "a"}});
  EXPECT_EQ(failed, json::parse(R"({"isError":true,"content":[{"type":"text","text":"smtp said no to [REDACTED]"}]})"));
  // Without the permission gate an outside server's tool runs.
  EXPECT_EQ(callTool(b, "mcp_fx_echo", {{"text", "hi"}})["content"][0]["text"], "ran mcp_fx_echo");
  EXPECT_THAT(calls(), ElementsAre("webui:bridge mail_send {}", R"(webui:bridge email_send {"to":"a"})",
                                   R"(webui:bridge mcp_fx_echo {"text":"hi"})"));

  // With the gate asking it waits for approval; without an approval record in the turn the hold
  // says so and nothing runs. A call the turn machinery classifies is held as well.
  SessionPrefsChange ask;
  ask.permission = "ask";
  ASSERT_TRUE(setSessionPrefsWithOptions(key_, ask));
  json held = callTool(b, "mcp_fx_echo", {{"text", "hi"}});
  EXPECT_EQ(held["isError"], true);
  EXPECT_EQ(held["content"][0]["text"], kCLIApprovalUnavailable);
  json gated = callTool(b, "google_calendar_event_create", {{"account_id", "a"}, {"calendar_id", "c"}});
  EXPECT_EQ(gated["isError"], true);
  EXPECT_THAT(gated["content"][0]["text"].get<std::string>(), ::testing::StartsWith("PENDING_APPROVAL\n"));
  EXPECT_EQ(calls().size(), 3u);
  b.stop();
}

TEST_F(CLIBridgeTest, AWaitingSteerMessageRidesOnAToolResultAndIsConfirmedOnceWritten) {
  ASSERT_TRUE(ensureMessageQueue(*agentDB()));
  CLISteeringScope steer = withCLISteering(turn_.ctx, key_, {});
  ctx_ = withSessionKeyValue(steer.ctx, key_);
  ASSERT_TRUE(enqueueMessage(key_, "s1", "also check the logs", {}, "steer", "webui"));
  CLIToolBridge b = start();
  json r = callTool(b, "mail_send");
  ASSERT_EQ(r["content"].size(), 2u) << r.dump();
  EXPECT_EQ(r["content"][0]["text"], "ran mail_send");
  EXPECT_THAT(r["content"][1]["text"].get<std::string>(), HasSubstr("\nalso check the logs\n"));
  // Confirmed after the answer left: the row is delivered and the next result carries nothing.
  EXPECT_TRUE(testing::eventually(
      [&] { return rows("SELECT state FROM chat_message_queue WHERE id='s1'") == std::vector<std::string>{"delivered"}; }));
  EXPECT_EQ(callTool(b, "mail_send")["content"].size(), 1u);
  b.stop();
  steer.steering->close();
}

TEST_F(CLIBridgeTest, RelayReachesTheBridgeUntilTheTurnEnds) {
  TempDir home;
  CLIToolBridge b = start();
  auto relay = [&](const std::string& line) {
    return testing::runAgentCommand({"--mcp"},
                                    {{"KELTO_DATA_DIR", home.path()},
                                     {"KELTO_MCP_KB_ONLY", "1"},
                                     {"KELTO_CLI_KB_ENDPOINT", b.endpoint},
                                     {"KELTO_CLI_KB_TOKEN", b.token}},
                                    home.path(), line + "\n");
  };
  testing::CommandRun listed = relay(R"({"jsonrpc":"2.0","id":"L","method":"tools/list"})");
  ASSERT_EQ(listed.status.exitCode(), 0) << listed.err;
  json answer = json::parse(listed.out);
  EXPECT_EQ(answer["id"], "L");
  EXPECT_EQ(answer["result"]["tools"][0]["name"], "memory_read");
  testing::CommandRun called =
      relay(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_read","arguments":{}}})");
  EXPECT_EQ(called.out, R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"ran memory_read"}]}})"
                        "\n");

  // The turn ends: the bridge closes its port by itself and the relay answers unavailable.
  turn_.cancel();
  ASSERT_TRUE(testing::eventually([&] { return testing::connectLoopback(std::stoi(b.endpoint.substr(17))) < 0; }));
  testing::CommandRun after = relay(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_THAT(after.out, HasSubstr(R"("id":3,"error":{"code":-32603,"message":"Knowledge connection is unavailable.)"));
  b.stop();  // a stop after the watcher's is harmless
}

TEST_F(CLIBridgeTest, ClaudeCodeFileIsOwnerOnlyAndGoesWithTheBridge) {
  TempDir dir;
  auto none = writeMCPConfigForClaudeCode(Context::background(), dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "agent tools require a conversation context");

  auto file = writeMCPConfigForClaudeCode(ctx_, dir.path());
  ASSERT_TRUE(file) << file.error().text();
  const std::string name = file->path.substr(dir.path().size() + 1);
  EXPECT_TRUE(name.starts_with("kelto-mcp-config-") && name.ends_with(".json")) << name;
  EXPECT_EQ(*fileMode(file->path), 0600u);
  auto doc = parseJSON(*readFile(file->path));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 1u);
  const json& entry = (*doc)["mcpServers"]["kelto"];
  EXPECT_EQ(entry["command"], startedExecutablePath());
  EXPECT_EQ(entry["args"], json::array({"--mcp"}));
  EXPECT_EQ(entry["env"].size(), 8u);
  EXPECT_EQ(entry["env"]["KELTO_MCP_KB_ONLY"], "1");
  for (const char* p : {"KELTO_PARENT_PID", "OSTRABEL_PARENT_PID", "QUORVANEL_PARENT_PID"}) EXPECT_EQ(entry["env"][p], "0");
  // The entry names a live bridge.
  CLIToolBridge named{.endpoint = entry["env"]["KELTO_CLI_KB_ENDPOINT"], .token = entry["env"]["KELTO_CLI_KB_TOKEN"],
                      .stop = {}};
  EXPECT_THAT(offered(named), ::testing::Contains("memory_read"));

  file->cleanup();
  EXPECT_EQ(entries(dir.path()), 0);
  EXPECT_LT(testing::connectLoopback(std::stoi(named.endpoint.substr(17))), 0);
  // A folder that cannot take the file: an error and nothing left.
  EXPECT_FALSE(writeMCPConfigForClaudeCode(ctx_, dir.file("missing")));
}

// Open descriptors: a bridge left running would hold its listener.
int openFds() { return entries("/proc/self/fd"); }

TEST_F(CLIBridgeTest, GeminiDefaultsAreExtendedInACopy) {
  TempDir dir;
  const std::string defaults = dir.file("system-defaults.json");
  testing::ScopedEnv env;
  env.set("GEMINI_CLI_SYSTEM_DEFAULTS_PATH", defaults);
  const std::string out = dir.file("out");
  ASSERT_TRUE(makeDirs(out, 0700));

  // No defaults file: only the agent's entry.
  auto bare = writeGeminiKBConfig(ctx_, out);
  ASSERT_TRUE(bare) << bare.error().text();
  json doc = json::parse(*readFile(bare->path));
  ASSERT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc["mcpServers"].size(), 1u);
  const std::string key = doc["mcpServers"].begin().key();
  const json& entry = doc["mcpServers"][key];
  EXPECT_EQ(key, "kelto-kb-" + entry["env"]["KELTO_CLI_KB_TOKEN"].get<std::string>().substr(0, 12));
  EXPECT_EQ(entry["timeout"], 120000);
  EXPECT_EQ(entry["env"]["KELTO_MCP_KB_ONLY"], "1");
  EXPECT_EQ(*fileMode(bare->path), 0600u);
  // The CLI ignores a defaults file in a folder others may write to: it gets one of its own.
  EXPECT_EQ(*fileMode(bare->path.substr(0, bare->path.rfind('/'))), 0700u);
  bare->cleanup();

  const std::string two = R"({"theme":"x","mcpServers":{"a":{"command":"a"},"b":{"url":"http://b"}}})";
  testing::writeTestFile(defaults, two);
  auto merged = writeGeminiKBConfig(ctx_, out);
  ASSERT_TRUE(merged) << merged.error().text();
  doc = json::parse(*readFile(merged->path));
  EXPECT_EQ(doc["theme"], "x");
  EXPECT_EQ(doc["mcpServers"].size(), 3u);
  EXPECT_EQ(doc["mcpServers"]["b"], json::parse(R"({"url":"http://b"})"));
  EXPECT_EQ(sha256Hex(*readFile(defaults)), sha256Hex(two));
  merged->cleanup();
  EXPECT_EQ(entries(out), 0);

  const int fds = openFds();
  struct Bad {
    std::string text, message;
  };
  for (const Bad& bad : std::vector<Bad>{
           {"[1]", "Gemini system defaults must be a JSON object; original settings were not changed"},
           {"null", "Gemini system defaults must be a JSON object; original settings were not changed"},
           {R"({"mcpServers":"x"})", "Gemini mcpServers must be an object"}}) {
    testing::writeTestFile(defaults, bad.text);
    auto r = writeGeminiKBConfig(ctx_, out);
    ASSERT_FALSE(r) << bad.text;
    EXPECT_EQ(r.error().text(), bad.message);
  }
  EXPECT_EQ(entries(out), 0);
  EXPECT_TRUE(testing::eventually([&] { return openFds() == fds; }));
}

// The bridge of a turn in a project whose knowledge base is on (the PGlite peer).
class KBBridgeTest : public testing::KBFixture {
 protected:
  void SetUp() override {
    KBFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    addProject("P", "s1");
    ASSERT_TRUE(kbOperation(Context::background(), "s1", "status", KBCaller::kUser, {}, {}, {}).has_value());
    sql("UPDATE kb_projects SET enabled = true");
    // The agent's tables that the bridge's offer reads beside the knowledge store's.
    sql("CREATE TABLE permissions (tool_name text PRIMARY KEY, allowed boolean DEFAULT true);"
        "CREATE TABLE session_template_locks (session_key text PRIMARY KEY, policy text NOT NULL)");
    MCPToolHooks hooks;
    hooks.toolDefinitions = [](const std::string&) { return std::vector<ToolDefinition>{def("memory_read")}; };
    hooks.executeTool = [](const Context& ctx, std::string_view tool, std::string_view input) {
      auto r = executeKBTool(ctx, tool, input);
      return r ? MCPToolRun{.text = *r} : MCPToolRun{.text = r.error().text(), .error = r.error()};
    };
    setMCPToolHooks(std::move(hooks));
  }
  void TearDown() override {
    setMCPToolHooks({});
    turn_.cancel();
    KBFixture::TearDown();
  }
  CancelableContext turn_ = withCancel(Context::background());
};

TEST_F(KBBridgeTest, OffersTheKnowledgeToolsFirstInTheScopePinnedAtStart) {
  auto b = startCLIToolBridge(withSessionKeyValue(turn_.ctx, "s1"));
  ASSERT_TRUE(b) << b.error().text();
  std::vector<std::string> want = names(kbBaseToolDefinitions());
  want.push_back("memory_read");
  EXPECT_EQ(offered(*b), want);
  json catalog = callTool(*b, "kb_catalog", json::object());
  EXPECT_FALSE(catalog.contains("isError")) << catalog.dump();
  EXPECT_THAT(catalog["content"][0]["text"].get<std::string>(), HasSubstr(R"("default_kb":"P")"));

  // The assignments change during the run: its calls fail instead of following them.
  sql("UPDATE kb_projects SET binding_version = binding_version + 1");
  json changed = callTool(*b, "kb_catalog", json::object());
  EXPECT_EQ(changed["isError"], true);
  EXPECT_EQ(changed["content"][0]["text"], errKBAssociationChanged().text());
  b->stop();

  // The next run pins what holds now.
  auto next = startCLIToolBridge(withSessionKeyValue(turn_.ctx, "s1"));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_FALSE(callTool(*next, "kb_catalog", json::object()).contains("isError"));
  next->stop();
}

TEST(GeminiDefaultsPath, FollowsTheTwoVariables) {
  testing::ScopedEnv env;
  env.unset("GEMINI_CLI_SYSTEM_DEFAULTS_PATH");
  env.unset("GEMINI_CLI_SYSTEM_SETTINGS_PATH");
  EXPECT_EQ(geminiSystemDefaultsPath(), "/etc/gemini-cli/system-defaults.json");
  env.set("GEMINI_CLI_SYSTEM_SETTINGS_PATH", "/opt/g/settings.json");
  EXPECT_EQ(geminiSystemDefaultsPath(), "/opt/g/system-defaults.json");
  env.set("GEMINI_CLI_SYSTEM_DEFAULTS_PATH", "/x/d.json");
  EXPECT_EQ(geminiSystemDefaultsPath(), "/x/d.json");
}

}  // namespace
}  // namespace kelto
