// The settings page's live checks on the real agent: connection tests against fakes, the MCP
// card with the agent's own stdio server and a streamable-HTTP server that forgets its session,
// and the composer's input history over compacted messages.
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "chat_agent.hpp"
#include "fakes/telegram_dialect.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kSavedCompatKey = "sk-stored-4f9a2c71";
constexpr std::string_view kProbe = "What is the capital of France?";

std::string mcpFixtures() {
  const char* dir = std::getenv("KELTO_MCP_FIXTURE_DIR");
  return dir != nullptr ? dir : "tests/fakes/mcp";
}

class SettingsConnectionsTest : public WebUIAgentTest {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    other = std::move(*made);
    other->route("POST", std::string(openai::kChatPath), {openai::completionResponse({.content = "Paris"})});
    other->route("GET", telegram::methodPath("T1", "getMe"), {telegram::getMeAnswer("kelto_test_bot")});
    WebUIAgentTest::SetUp();
  }
  Json extraConfig() const override { return {{"openai_compat_key", kSavedCompatKey}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_TELEGRAM_BASE_URL", other->baseURL()}, {"KELTO_OPENAI_BASE_URL", other->baseURL()}};
  }

  Json call(const std::string& method, const std::string& path, const Json& body, int want = 200) {
    auto r = uiRequest(method, path, body.is_null() ? "" : dumpJSON(body));
    EXPECT_EQ(r.status, want) << method << " " << path << " " << dumpJSON(body) << " -> " << r.body;
    return parseJSON(r.body).value_or(nullptr);
  }
  Json test(const Json& body) { return call("POST", "/ui/api/test", body); }
  Json saved() const { return parseJSON(readTestFile(dir.file("config.json"))).value_or(nullptr); }

  std::unique_ptr<FakeModelServer> other;
};

TEST_F(SettingsConnectionsTest, TestsEachKindAndKeepsTheStoredKeyAtItsAddress) {
  EXPECT_EQ(test({{"kind", "Anthropic"}}), (Json{{"ok", false}, {"error", "unknown kind"}}));
  EXPECT_EQ(test({{"kind", "openai"}}), (Json{{"ok", false}, {"error", "no key set"}}));
  EXPECT_EQ(call("GET", "/ui/api/test", nullptr, 405), (Json{{"error", "POST required"}}));

  Json out = test({{"kind", "openai_compat"}, {"url", other->baseURL() + "/v1"}, {"model", "m"}});
  EXPECT_EQ(out["ok"], true) << out;
  EXPECT_NE(out.value("models_note", ""), "");
  EXPECT_EQ(out["answer"], "Paris");
  EXPECT_FALSE(out.contains("model_found"));
  ASSERT_FALSE(other->requests().empty());
  for (const auto& req : other->requests()) EXPECT_EQ(req.header("Authorization"), "") << req.path;

  // The stored address: the stored key goes with the probes.
  (void)test(
      {{"kind", "openai_compat"}, {"url", fake->baseURL() + std::string(openai::kChatPath)}, {"model", "m"}});
  std::vector<std::string> auth;
  for (const auto& req : fake->requests()) {
    if (req.path.ends_with("/models") || req.body.find(kProbe) != std::string::npos)
      auth.push_back(req.header("Authorization"));
  }
  ASSERT_FALSE(auth.empty());
  for (const auto& a : auth) EXPECT_EQ(a, "Bearer " + std::string(kSavedCompatKey));

  EXPECT_EQ(test({{"kind", "telegram"}, {"token", "T1"}}),
            (Json{{"ok", true}, {"username", "kelto_test_bot"}}));
  EXPECT_THAT(agent->log(), ::testing::Not(HasSubstr(kSavedCompatKey)));
}

TEST_F(SettingsConnectionsTest, TheAgentItselfAsAnMCPServer) {
  // The child gets a data folder of its own, so it writes nothing beside the binary.
  const std::string childDir = dir.file("mcp-child");
  std::filesystem::create_directories(childDir);
  const Json self = {{"name", "self"},
                     {"transport", "stdio"},
                     {"command", agentBinary()},
                     {"args", {"--mcp"}},
                     {"env", {{"K", "v-secret"}, {"KELTO_DATA_DIR", childDir}}},
                     {"enabled", true}};
  Json out = call("POST", "/ui/api/mcp", self);
  ASSERT_EQ(out["server"]["healthy"], true) << out;
  const int tools = out["server"]["tool_count"];
  EXPECT_GT(tools, 0);
  EXPECT_EQ(out["servers"].size(), 1u);

  Json listed = call("GET", "/ui/api/mcp", nullptr)["servers"][0];
  EXPECT_EQ(listed["env"]["K"], "••••");
  EXPECT_EQ(listed["healthy"], true);
  EXPECT_THAT(dumpJSON(listed), ::testing::Not(HasSubstr("v-secret")));

  Json again = self;
  again["env"]["K"] = listed["env"]["K"];
  again["timeout_seconds"] = 60;
  (void)call("POST", "/ui/api/mcp", again);
  EXPECT_EQ(saved()["mcp_servers"][0]["env"]["K"], "v-secret") << "the masked value keeps the stored one";

  // Two refreshes at once: one lists, the other is refused rather than queued.
  std::set<int> seen;
  for (int round = 0; round < 20 && !seen.contains(409); ++round) {
    auto a = std::async(std::launch::async,
                        [&] { return uiRequest("POST", "/ui/api/mcp/refresh", R"({"name":"self"})"); });
    auto b = std::async(std::launch::async,
                        [&] { return uiRequest("POST", "/ui/api/mcp/refresh", R"({"name":"self"})"); });
    for (auto* f : {&a, &b}) {
      auto r = f->get();
      seen.insert(r.status);
      if (r.status == 200) {
        EXPECT_EQ(parseJSON(r.body).value_or(nullptr)["tool_count"], tools);
      } else {
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(parseJSON(r.body).value_or(nullptr)["error"],
                  "MCP connection or tool refresh is already in progress");
      }
    }
  }
  EXPECT_TRUE(seen.contains(200));
  EXPECT_TRUE(seen.contains(409)) << "no two refreshes overlapped in 20 rounds";
  EXPECT_EQ(call("POST", "/ui/api/mcp/refresh", {{"name", "nope"}}, 404),
            (Json{{"error", "MCP server not found"}}));
  EXPECT_THAT(agent->log(), HasSubstr("[mcp] self: tools refreshed, " + std::to_string(tools) + " exposed"));

  out = call("DELETE", "/ui/api/mcp?name=self", nullptr);
  EXPECT_EQ(out, (Json{{"ok", true}, {"servers", Json::array()}}));
}

TEST_F(SettingsConnectionsTest, ARefreshReconnectsAServerThatForgotTheSession) {
  ProcessOptions o;
  o.argv = {"node", mcpFixtures() + "/fault_server.mjs", "--http", "0"};
  o.stdoutMode = StdioMode::kPipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().text();
  std::optional<Process> proc(std::move(*p));
  auto ready = withTimeout(Context::background(), 30s);
  auto line = proc->readLine(ready.ctx, kelto::Stream::kStdout, 256);
  ASSERT_TRUE(line && *line && (*line)->starts_with("listening "));
  const std::string base = "http://127.0.0.1:" + (*line)->substr(10);

  Json out = call("POST", "/ui/api/mcp",
                  {{"name", "faults"}, {"transport", "http"}, {"url", base + "/mcp"}, {"enabled", true}});
  ASSERT_EQ(out["server"]["healthy"], true) << out;
  http::ClientRequest forget{
      .method = "POST", .url = base + "/forget", .headers = {}, .body = "", .options = {}};
  forget.options.noProxy = true;
  auto f = http::fetch(Context::background(), std::move(forget), 1024);
  ASSERT_TRUE(f && f->status == 204);

  out = call("POST", "/ui/api/mcp/refresh", {{"name", "faults"}});
  EXPECT_EQ(out["ok"], true) << out;
  EXPECT_EQ(out["tool_count"], out["servers"][0]["tool_count"]);
  EXPECT_EQ(out["servers"][0]["healthy"], true);
  (void)proc->stop(2s);  // our own child
}

TEST_F(SettingsConnectionsTest, InputHistoryRecallsCompactedMessages) {
  // Forty messages; the first twenty live only in a checkpoint, as after a compaction.
  Json snapshot = Json::array();
  for (int i = 1; i <= 40; ++i) {
    const std::string text = "message " + std::to_string(i);
    if (i <= 20) {
      snapshot.push_back(
          {{"id", i}, {"role", "user"}, {"text", text}, {"created_at", "2026-03-01T10:00:00Z"}});
    } else {
      sql("INSERT INTO conversations(id,session_key,role,content) VALUES(" + std::to_string(i) +
          ",'web:h','user','" + text + "')");
    }
  }
  sql("INSERT INTO conversations(id,session_key,role,content,image_path) "
      "VALUES(41,'web:h','user','','/x.png')");
  sql("INSERT INTO "
      "conversation_compactions(session_key,created_at,title,summary,compacted,message_count,snapshot) "
      "VALUES('web:h','2026-03-01T10:00:00Z','t','s',20,20,'" +
      dumpJSON(snapshot) + "')");

  Json page = call("GET", "/ui/api/input-history?session=web:h", nullptr);
  EXPECT_EQ(page["total"], 40);
  ASSERT_EQ(page["entries"].size(), 30u);
  EXPECT_EQ(page["entries"][0]["text"], "message 40");
  EXPECT_EQ(page["before"], 40);
  Json older = call("GET", "/ui/api/input-history?session=web:h&offset=30&before=40", nullptr);
  ASSERT_EQ(older["entries"].size(), 10u);
  EXPECT_EQ(older["entries"][0]["text"], "message 10");
  EXPECT_EQ(older["entries"][9]["text"], "message 1");
  EXPECT_EQ(call("GET", "/ui/api/input-history?session=web:h&offset=-1", nullptr, 400)["error"],
            "session and valid history position are required");
}

}  // namespace
}  // namespace kelto::testing
