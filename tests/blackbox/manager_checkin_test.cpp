// A managed agent and the fake manager: the check-in with its retry, what the answer changes, the
// pushes to /sync and their refusals, the standalone agent that never calls, and no credential in
// the log at any point.
#include <filesystem>
#include <memory>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/sqlite_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_files.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Long enough to be masked wherever they appear.
const std::string kGatewayToken = "gw-test-token-0123456789";
const std::string kManagerToken = "m1-manager-token-0001";
const std::string kProviderKey = "k1-provider-key-0001";

class ManagedAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake = std::move(*made);
    fs::create_directories(dir.file("ws"));
    fs::create_directories(dir.file("outside"));
    fs::create_directory_symlink(dir.file("outside"), dir.file("ws/out"));
  }

  void start(const Json& extra = Json::object(), bool standalone = false) {
    Json cfg = {{"manager_host", fake->baseURL() + "/"},
                {"gateway_token", kGatewayToken},
                {"workspace_dir", dir.file("ws")},
                {"agent_type", "standard"},
                {"anthropic_model", "fake-1"}};
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    writeTestFile(dir.file("config.json"), dumpJSON(cfg));
    port = freePort();
    std::vector<std::string> args = {"--port", std::to_string(port)};
    if (standalone) args.insert(args.begin(), "--standalone");
    auto env = extraEnv;
    env.emplace_back("KELTO_DATA_DIR", dir.path());
    agent.emplace(AgentOptions{args, env, dir.path(), dir.file("agent.log")});
    ASSERT_TRUE(agent->waitServing(port, 60s)) << agent->log();
  }

  http::WholeResponse request(const std::string& method, const std::string& path, const std::string& body = "",
                              std::optional<std::string> bearer = kManagerToken) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    if (bearer) req.headers.add("Authorization", "Bearer " + *bearer);
    if (!body.empty()) req.headers.add("Content-Type", "application/json");
    req.body = body;
    req.options.noProxy = true;
    req.options.timeout = 30s;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }
  http::WholeResponse sync(const Json& payload) { return request("POST", "/sync", dumpJSON(payload)); }

  Json savedConfig() const {
    auto text = readFile(dir.file("config.json"));
    EXPECT_TRUE(text);
    return Json::parse(text ? *text : "{}", nullptr, false);
  }
  std::string sql(const std::string& statement) { return sqliteShell(dir.file("agent.db"), statement); }
  void expectNoSecretInLog() {
    const std::string log = agent->log();
    for (const std::string& secret : {kGatewayToken, kManagerToken, kProviderKey}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    }
  }
  // The answer of acceptance: identity, settings, permissions and workspace files.
  static Json fullAnswer() {
    return {{"agent_id", 42},
            {"config",
             {{"anthropic_key", kProviderKey},
              {"manager_token", kManagerToken},
              {"web_search_provider", ""},
              {"agent_name", "Pushed"},
              {"manager_host", "ftp://x"}}},
            {"permissions", {{"shell", true}, {"web_fetch", false}}},
            {"workspace", {{"a/b.txt", "x"}, {"../evil.txt", "y"}, {"out/z.txt", "z"}}}};
  }

  TempDir dir;
  std::unique_ptr<FakeModelServer> fake;
  std::vector<std::pair<std::string, std::string>> extraEnv;
  int port = 0;
  std::optional<AgentProcess> agent;
};

TEST_F(ManagedAgentTest, ChecksInAgainAfterAFailureAndAdoptsTheAnswer) {
  fake->route("POST", std::string(manager::kCheckinPath),
              [first = manager::echoAuthorization(500)](const RecordedRequest& req) {
                return req.call == 0 ? first(req) : manager::checkinAnswer(fullAnswer());
              });
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(agent->waitForLog("[checkin] attempt 1 failed: manager 500: ", 30s)) << agent->log();
  EXPECT_TRUE(agent->waitForLog("— retrying in 30s", 5s));
  ASSERT_TRUE(agent->waitForLog("[checkin] handshake OK — keys loaded in memory", 60s)) << agent->log();

  // The requests.
  const auto checkins = fake->requests("POST", manager::kCheckinPath);
  ASSERT_EQ(checkins.size(), 2u);
  const auto version = Json::parse(request("GET", "/version").body, nullptr, false);
  auto machineID = readFile("/etc/machine-id");
  for (const auto& req : checkins) {
    EXPECT_EQ(req.header("Authorization"), "Bearer " + kGatewayToken);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    const Json body = req.json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("gateway_token", "agent_username", "hostname", "version",
                                                      "machine_id", "agent_port", "os", "arch"));
    EXPECT_EQ(body["agent_port"], port);
    EXPECT_EQ(body["version"], version["version"]);
    EXPECT_EQ(body["machine_id"], machineID ? std::string(trimSpace(*machineID)) : "");
    EXPECT_EQ(body["os"], "linux");
  }

  // What the answer changed.
  const Json saved = savedConfig();
  EXPECT_EQ(saved["agent_id"], 42);
  EXPECT_EQ(saved["agent_name"], "Pushed");
  EXPECT_EQ(saved["web_search_provider"], "auto");
  EXPECT_EQ(saved.value("anthropic_key", ""), "");
  EXPECT_EQ(saved["manager_host"], fake->baseURL() + "/");
  EXPECT_THAT(agent->log(), HasSubstr(R"([checkin] ignoring malformed manager_host "ftp://x")"));
  EXPECT_EQ(sql("SELECT tool_name || '=' || allowed FROM permissions WHERE tool_name IN ('shell','web_fetch') "
                "ORDER BY tool_name"),
            "shell=1\nweb_fetch=0\n");
  EXPECT_EQ(readFile(dir.file("ws/a/b.txt")).value_or(""), "x");
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("ws/a/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(dir.file("evil.txt")));
  EXPECT_TRUE(fs::is_empty(dir.file("outside")));

  // Pushes with the pushed manager token.
  auto perms = sync({{"permissions", {{"shell", false}}}});
  EXPECT_EQ(perms.status, 200);
  EXPECT_EQ(Json::parse(perms.body, nullptr, false), Json({{"status", "ok"}}));
  EXPECT_TRUE(agent->waitForLog("[sync] Permissions updated: 1 tools", 5s));
  EXPECT_EQ(sql("SELECT allowed FROM permissions WHERE tool_name = 'shell'"), "0\n");

  EXPECT_EQ(sync({{"config", {{"tunnel_host", "http://127.0.0.1:9"}}}}).status, 200);
  EXPECT_TRUE(agent->waitForLog("[sync] Config updated", 5s));
  EXPECT_THAT(agent->log(), HasSubstr(R"([tunnel] host set via sync: "" -> "http://127.0.0.1:9")"));

  // The managed cloud engine, then an agent type with an engine of its own.
  EXPECT_EQ(sync({{"config", {{"cloud_engine", true}}}}).status, 200);
  EXPECT_THAT(agent->log(), HasSubstr("[cloud-engine] on — models run through " + fake->baseURL() + "/v1, model "));
  EXPECT_EQ(savedConfig()["provider"], "openai_compat");
  EXPECT_EQ(sync({{"config", {{"agent_type", "claude-code"}, {"cloud_engine", true}}}}).status, 200);
  EXPECT_TRUE(agent->waitForLog(R"([cloud-engine] ignored: agent_type "claude-code" runs its own engine)", 5s));

  // Refusals.
  struct Case {
    std::string name, method, body;
    std::optional<std::string> bearer;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"other method", "GET", "", kManagerToken, 405, "method not allowed"},
      {"not a payload", "POST", R"({"permissions": {"shell": "no"}})", kManagerToken, 400, "invalid JSON"},
      {"not JSON", "POST", "{", kManagerToken, 400, "invalid JSON"},
      {"no bearer", "POST", "{}", std::nullopt, 401, "authorization required"},
      {"wrong bearer", "POST", "{}", "wrong-token", 401, "invalid token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.method, "/sync", c.body, c.bearer);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), c.error);
  }
  EXPECT_EQ(sql("SELECT allowed FROM permissions WHERE tool_name = 'shell'"), "0\n");
  expectNoSecretInLog();
}

// A manager that answers every check-in with a 20 MB error page: the log grows by one excerpt and
// a few counts, not by the page each time. The check-in's waits run a hundred times faster here,
// so ten attempts stand for five minutes.
TEST_F(ManagedAgentTest, AnErrorPageAtEveryCheckinCostsTheLogLittle) {
  // The route owns its page: the agent may still check in while the test ends.
  auto page = std::make_shared<const std::string>("<html>" + std::string(20u << 20, 'e'));
  fake->route("POST", std::string(manager::kCheckinPath),
              [page](const RecordedRequest&) { return ScriptedResponse{.status = 500, .body = *page}; });
  extraEnv = {{"KELTO_TUNNEL_TIME_SCALE", "0.01"}};
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return fake->requests("POST", manager::kCheckinPath).size() >= 10; }, 60s))
      << agent->log();
  EXPECT_LT(fs::file_size(dir.file("agent.log")), 64u << 10);
  const std::string log = agent->log();
  EXPECT_THAT(log, HasSubstr("[checkin] attempt 1 failed: manager 500: <html>eee"));
  EXPECT_THAT(log, HasSubstr("… (20971526 bytes) — retrying in 300ms"));
  EXPECT_THAT(log, HasSubstr("[checkin] attempt 9 failed: the same error again (9 in a row)"));
}

TEST_F(ManagedAgentTest, APushThatCannotBeSavedAnswers500) {
  fake->route("POST", std::string(manager::kCheckinPath),
              {manager::checkinAnswer({{"config", {{"manager_token", kManagerToken}}}})});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(agent->waitForLog("[checkin] handshake OK", 30s)) << agent->log();
  std::string why;
  auto locked = UnwritableFiles::make({dir.path()}, &why);
  if (!locked) GTEST_SKIP() << "cannot make the data folder unwritable here: " << why;
  auto r = sync({{"config", {{"gateway_token", "rotated-gateway-token-01"}, {"agent_name", "Kept"}}}});
  locked->restore();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"error", "could not save configuration"}}));
  EXPECT_TRUE(agent->waitForLog("[sync] could not save configuration: ", 5s));
  // The push finished in memory: the next save stores it.
  EXPECT_EQ(sync({{"permissions", {{"shell", true}}}}).status, 200);
  EXPECT_EQ(sync({{"config", {{"agent_role", "after"}}}}).status, 200);
  EXPECT_EQ(savedConfig()["agent_name"], "Kept");
  EXPECT_EQ(savedConfig()["gateway_token"], "rotated-gateway-token-01");
  expectNoSecretInLog();
}

TEST_F(ManagedAgentTest, AStandaloneAgentNeverCallsTheManager) {
  fake->route("POST", std::string(manager::kCheckinPath), {manager::checkinAnswer({})});
  ASSERT_NO_FATAL_FAILURE(start({{"manager_token", kManagerToken}}, true));
  EXPECT_TRUE(agent->waitForLog("[kelto] standalone mode — skipping manager checkin loop", 10s));
  auto r = sync({{"permissions", {{"shell", false}}}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""),
            "standalone mode: manager-driven endpoint disabled");
  EXPECT_EQ(fake->requestCount(), 0u);
}

// The history the manager keeps: pulled into a new agent at its first check-in, not again in a
// later process, and restored on the manager's request with the rows it lists.
class ManagedHistoryTest : public ManagedAgentTest {
 protected:
  void SetUp() override {
    ManagedAgentTest::SetUp();
    fake->route("POST", std::string(manager::kCheckinPath), {manager::checkinAnswer({})});
    history = std::make_unique<manager::FakeHistory>(*fake, kGatewayToken);
  }
  void startManaged() { ASSERT_NO_FATAL_FAILURE(start({{"manager_token", kManagerToken}})); }
  std::unique_ptr<manager::FakeHistory> history;
};

TEST_F(ManagedHistoryTest, AFirstCheckInPullsTheHistoryOnce) {
  for (int i = 1; i <= 5; ++i) {
    history->add({.id = i * 10,
                  .sessionKey = "webui:old",
                  .role = i % 2 ? "user" : "assistant",
                  .content = fmt::format("message {}", i),
                  .createdAt = fmt::format("2026-05-0{}T23:30:00-02:00", i)});
  }
  ASSERT_NO_FATAL_FAILURE(startManaged());
  ASSERT_TRUE(agent->waitForLog("[history-bootstrap] done: 5 rows across 1 session(s) in ", 30s)) << agent->log();
  EXPECT_EQ(sql("SELECT manager_id, role, created_at FROM conversations WHERE session_key='webui:old' ORDER BY id"),
            "10|user|2026-05-02 01:30:00\n20|assistant|2026-05-03 01:30:00\n30|user|2026-05-04 01:30:00\n"
            "40|assistant|2026-05-05 01:30:00\n50|user|2026-05-06 01:30:00\n");

  // A later process finds everything there: only the summary is asked for.
  agent.reset();
  history->add({.id = 60, .sessionKey = "webui:old", .content = "one more"});
  ASSERT_NO_FATAL_FAILURE(startManaged());
  ASSERT_TRUE(agent->waitForLog("[history-bootstrap] done: 0 rows across 1 session(s) in ", 30s)) << agent->log();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='webui:old'"), "5\n");
  size_t pages = 0;
  for (const auto& r : history->requests()) pages += r.rawQuery != "summary=1";
  EXPECT_EQ(pages, 1u);
  expectNoSecretInLog();
}

TEST_F(ManagedHistoryTest, ARestoreKeepsTheListedRowsAndLocalConversations) {
  history->add({.id = 1, .sessionKey = "webui:a", .content = "one"});
  history->add({.id = 2, .sessionKey = "webui:a", .content = "two"});
  history->add({.id = 3, .sessionKey = "webui:a", .content = "three"});
  ASSERT_NO_FATAL_FAILURE(startManaged());
  ASSERT_TRUE(agent->waitForLog("[history-bootstrap] done: 3 rows across 1 session(s)", 30s)) << agent->log();
  sql("INSERT INTO conversations (session_key, role, content) VALUES ('webui:local', 'user', 'mine')");

  auto r = request("POST", "/restore-history", R"({"restored_ids":[1,3]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body, nullptr, false),
            Json({{"ok", true}, {"dropped", 3}, {"restored", 2}, {"errors", 0}}));
  EXPECT_EQ(sql("SELECT session_key, content, manager_id FROM conversations ORDER BY id"),
            "webui:local|mine|\nwebui:a|one|1\nwebui:a|three|3\n");
  EXPECT_EQ(sql("SELECT COUNT(*), MIN(reason), MAX(reason) FROM conversations_deleted"), "3|restore|restore\n");

  // A page that fails leaves everything as it was.
  history->failPagesFrom(0);
  r = request("POST", "/restore-history", R"({"restored_ids":[2]})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(Json::parse(r.body, nullptr, false).value("ok", true), false);
  EXPECT_EQ(sql("SELECT content FROM conversations ORDER BY id"), "mine\none\nthree\n");

  r = request("POST", "/restore-history", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"error", "restored_ids required"}}));
  EXPECT_EQ(request("POST", "/restore-history", R"({"restored_ids":[1]})", std::nullopt).status, 401);
  expectNoSecretInLog();
}

TEST_F(ManagedHistoryTest, TheManagerReadsAndSetsSessionPreferences) {
  ASSERT_NO_FATAL_FAILURE(startManaged());
  auto r = request("POST", "/session-prefs", R"({"session_key":"","auto_compact":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json out = Json::parse(r.body, nullptr, false);
  EXPECT_EQ(out["session_key"], "agent:main:main");
  EXPECT_EQ(out["prefs"]["auto_compact"], false);
  EXPECT_TRUE(out["levels"].is_array()) << out;
  EXPECT_TRUE(out["models"].is_array()) << out;
  EXPECT_EQ(out["effective"]["model"], "fake-1");
  EXPECT_EQ(Json::parse(request("POST", "/session-prefs", R"({"session_key":"agent:main:main"})").body, nullptr,
                        false)["prefs"]["auto_compact"],
            false);
  r = request("GET", "/session-prefs");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"error", "POST only"}}));
  r = request("POST", "/session-prefs", R"({"session_key":"k","permission":"sometimes"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"error", "permission must be ask, bypass or empty"}}));
}

TEST_F(ManagedAgentTest, AStandaloneAgentRefusesARestore) {
  ASSERT_NO_FATAL_FAILURE(start({{"manager_token", kManagerToken}}, true));
  auto r = request("POST", "/restore-history", R"({"restored_ids":[1]})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""),
            "standalone mode: manager-driven endpoint disabled");
}

}  // namespace
}  // namespace kelto::testing
