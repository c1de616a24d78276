// A managed agent in tunnel mode and the fake manager's end of the tunnel: the dial and its
// credentials, the method table through the tunnel, the two-factor gate, a chat turn beside other
// requests with its usage report and live thinking, broken and silent connections, failed dials,
// TLS, and the close at SIGTERM. The tunnel's waits run at a tenth of their length.
#include <csignal>
#include <filesystem>
#include <functional>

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
#include "fakes/openai_dialect.hpp"
#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/sqlite_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
namespace mgr = manager;
namespace wsp = websocket;
using Steady = std::chrono::steady_clock;

const std::string kTunnelGatewayToken = "gw-tunnel-token-0123456789";
const std::string kTunnelManagerToken = "mt-tunnel-token-0123456789";

class TunnelAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeManager({}));
    auto m = FakeModelServer::create();
    ASSERT_TRUE(m.has_value()) << m.error().text();
    model = std::move(*m);
    model->route("POST", std::string(openai::kChatPath), {answer("ok")});
    std::filesystem::create_directories(dir.file("ws"));
  }

  void makeManager(FakeServerOptions options) {
    agent.reset();
    tunnel.reset();
    manager.reset();
    auto made = FakeModelServer::create(std::move(options));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    manager = std::move(*made);
    tunnel = std::make_unique<mgr::TunnelFake>(*manager);
    manager->route("POST", std::string(mgr::kCheckinPath), {mgr::checkinAnswer({})});
    mgr::serveReports(*manager);
  }

  static ScriptedResponse answer(const std::string& text) {
    return openai::StreamBuilder("fake-1")
        .content({text})
        .finish("stop")
        .usage({.promptTokens = 10, .completionTokens = 5})
        .done()
        .response();
  }

  void start(const Json& extra = Json::object(), std::vector<std::pair<std::string, std::string>> env = {}) {
    Json cfg = {{"manager_host", manager->baseURL()},
                {"gateway_token", kTunnelGatewayToken},
                {"manager_token", kTunnelManagerToken},
                {"tunnel_mode", true},
                {"workspace_dir", dir.file("ws")},
                {"agent_type", "standard"},
                {"provider", "openai_compat"},
                {"openai_compat_url", model->baseURL() + std::string(openai::kChatPath)},
                {"anthropic_model", "fake-1"}};
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    writeTestFile(dir.file("config.json"), dumpJSON(cfg));
    port = port ? port : freePort();
    env.emplace_back("KELTO_DATA_DIR", dir.path());
    env.emplace_back("KELTO_TUNNEL_TIME_SCALE", "0.1");
    agent.reset();
    agent.emplace(AgentOptions{{"--port", std::to_string(port)}, env, dir.path(), dir.file("agent.log")});
    ASSERT_TRUE(agent->waitServing(port, 60s)) << agent->log();
  }
  void startConnected(const Json& extra = Json::object()) {
    ASSERT_NO_FATAL_FAILURE(start(extra));
    ASSERT_TRUE(tunnel->peer().waitConnections(1, 20s)) << agent->log();
    // The fake counts the upgrade before the agent has read its 101.
    ASSERT_TRUE(agent->waitForLog("[tunnel] ✅ connected to", 10s)) << agent->log();
  }

  std::string tunnelURL() const { return fmt::format("ws://127.0.0.1:{}/api/agent-tunnel", manager->port()); }

  // The response to a request sent now.
  Json call(const std::string& id, const std::string& method, std::optional<Json> body = std::nullopt) {
    EXPECT_TRUE(tunnel->request(id, method, body ? std::optional(dumpJSON(*body)) : std::nullopt));
    auto r = tunnel->response(id, 30s);
    EXPECT_TRUE(r) << "no response to " << id << "\n" << agent->log();
    return r.value_or(Json());
  }

  http::WholeResponse get(const std::string& path) {
    http::ClientRequest req;
    req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    req.options.noProxy = true;
    req.options.timeout = 10s;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    return r ? *r : http::WholeResponse{};
  }
  int health() { return get("/health").status; }

  std::string sql(const std::string& statement) { return sqliteShell(dir.file("agent.db"), statement); }

  void expectNoSecretInLog() {
    const std::string log = agent->log();
    for (const std::string& secret : {kTunnelGatewayToken, kTunnelManagerToken}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    }
  }

  // Declared in the order they go away in reverse: the agent first, then the fakes.
  TempDir dir;
  std::unique_ptr<FakeModelServer> model;
  std::unique_ptr<FakeModelServer> manager;
  std::unique_ptr<mgr::TunnelFake> tunnel;
  int port = 0;
  std::optional<AgentProcess> agent;
};

TEST_F(TunnelAgentTest, DialsWithItsCredentialsAndServesTheMethodTable) {
  ASSERT_NO_FATAL_FAILURE(startConnected({{"manager_host", manager->baseURL() + "/x//"}}));
  EXPECT_TRUE(agent->waitForLog(
      "[tunnel] enabled (manager=" + manager->baseURL() + "/x//) — outbound WS client started", 5s));
  EXPECT_TRUE(agent->waitForLog("[tunnel] dialing " + tunnelURL(), 5s));
  EXPECT_TRUE(agent->waitForLog("[tunnel] ✅ connected to " + tunnelURL(), 5s));
  const auto upgrades = manager->requests("GET", mgr::kTunnelPath);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].header("Authorization"), "Bearer " + kTunnelGatewayToken);
  const Json version = Json::parse(get("/version").body, nullptr, false);
  EXPECT_EQ(upgrades[0].header("User-Agent"), "kelto-agent/" + version.value("version", "?"));

  EXPECT_EQ(call("r1", "ping"), Json::parse(R"({"type":"response","id":"r1","status":200,"body":{"pong":true}})"));
  ASSERT_TRUE(tunnel->ping("x1"));
  EXPECT_EQ(tunnel->pong("x1", 10s).value_or(Json()), Json({{"type", "pong"}, {"id", "x1"}}));
  EXPECT_EQ(call("r2", "Version"),
            Json({{"type", "response"},
                  {"id", "r2"},
                  {"status", 501},
                  {"error", "method \"Version\" not supported by tunnel dispatcher"}}));
  const Json v = call("r3", "version");
  EXPECT_EQ(v["status"], 200);
  EXPECT_EQ(v["body"]["version"], version["version"]);
  EXPECT_EQ(v["body"]["md5"], version["md5"]);
  EXPECT_EQ(call("r4", "sync", Json{{"permissions", {{"shell", false}}}}),
            Json({{"type", "response"}, {"id", "r4"}, {"status", 200}, {"body", {{"status", "ok"}}}}));
  EXPECT_EQ(sql("SELECT allowed FROM permissions WHERE tool_name = 'shell'"), "0\n");
  // The handler's own refusal travels back.
  const Json refused = call("r5", "sync", Json{{"permissions", {{"shell", "no"}}}});
  EXPECT_EQ(refused["status"], 400);
  EXPECT_EQ(refused["body"], Json({{"error", "invalid JSON"}}));

  // A request without id, and a frame of another type: answered and logged, the connection stays.
  ASSERT_TRUE(tunnel->peer().sendText(R"({"type":"request","method":"ping"})"));
  EXPECT_EQ(tunnel->response("", 10s).value_or(Json()).value("status", 0), 200);
  ASSERT_TRUE(tunnel->peer().sendText(R"({"type":"zzz","id":"q"})"));
  EXPECT_TRUE(agent->waitForLog(R"([tunnel] unknown msg type="zzz" id=q)", 5s));
  EXPECT_EQ(call("r6", "ping")["status"], 200);
  EXPECT_EQ(tunnel->peer().connections(), 1u);

  // The agent's own JSON pings, a tenth of 25 s apart.
  ASSERT_TRUE(eventually([&] { return tunnel->agentPings().size() >= 2; }, 15s));
  const auto pings = tunnel->agentPings();
  EXPECT_NEAR(std::chrono::duration<double>(pings[1].at - pings[0].at).count(), 2.5, 0.8);
  for (const auto& p : pings) {
    const std::string id = p.json().value("id", "");
    ASSERT_TRUE(id.starts_with("p")) << id;
    const auto unix = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    EXPECT_NEAR(static_cast<double>(std::stoll(id.substr(1))), static_cast<double>(unix), 30.0);
  }
  expectNoSecretInLog();
}

TEST_F(TunnelAgentTest, WithTwoFactorOnOnlyPingAndVersionAnswer) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  sql("UPDATE agent_mfa SET enabled = 1 WHERE id = 1");
  ASSERT_TRUE(tunnel->request("s1", "stop", R"({"session_key":"webui:t1"})"));
  auto stop = tunnel->peer().waitFrame([](const wsp::Frame& f) { return f.json().value("id", "") == "s1"; }, 30s);
  ASSERT_TRUE(stop);
  EXPECT_THAT(stop->payload,
              HasSubstr(R"("body":{"error":"2FA required: use the authenticated agent UI or /2fa API","code":"mfa_required"})"));
  EXPECT_EQ(stop->json()["status"], 403);
  EXPECT_EQ(sql("SELECT count(*) FROM chat_queue_state WHERE paused = 1"), "0\n");
  EXPECT_EQ(call("p1", "ping")["status"], 200);
  EXPECT_EQ(call("v1", "version")["status"], 200);
  EXPECT_EQ(call("c1", "clear", Json{{"session_key", "webui:t1"}})["status"], 403);
}

TEST_F(TunnelAgentTest, AChatAnswersWhenItsTurnEndsAndReportsTheTurn) {
  ScriptedResponse held = openai::StreamBuilder("fake-1")
                              .reasoningContent({"thinking about hi"})
                              .content({"hello there"})
                              .finish("stop")
                              .usage({.promptTokens = 10, .completionTokens = 5})
                              .done()
                              .response();
  held.headDelay = 3s;
  model->route("POST", std::string(openai::kChatPath), {held});
  ASSERT_NO_FATAL_FAILURE(startConnected());

  ASSERT_TRUE(tunnel->request("c1", "chat", R"({"message":"hi","session_key":"webui:t1","verbose":true})"));
  ASSERT_TRUE(model->waitForRequests(1, 20s));
  EXPECT_EQ(call("p1", "ping")["status"], 200);
  EXPECT_FALSE(tunnel->response("c1", 0ms)) << "the chat answered before the ping";
  const Json chat = tunnel->response("c1", 60s).value_or(Json());
  EXPECT_EQ(chat.value("status", 0), 200);
  EXPECT_FALSE(chat.contains("body"));
  const std::string events = chat.value("body_raw", "");
  EXPECT_THAT(events, HasSubstr("hello there"));
  const auto last = events.rfind("data: ");
  ASSERT_NE(last, std::string::npos) << events;
  EXPECT_EQ(Json::parse(events.substr(last + 6), nullptr, false).value("type", ""), "done") << events;

  ASSERT_TRUE(manager->waitForRequests("POST", mgr::kUsagePath, 1, 15s)) << agent->log();
  const auto usage = manager->requests("POST", mgr::kUsagePath).at(0);
  EXPECT_EQ(usage.header("Authorization"), "Bearer " + kTunnelManagerToken);
  const Json report = usage.json();
  EXPECT_EQ(report["session_id"], "webui:t1");
  EXPECT_EQ(report["channel"], "webchat");
  EXPECT_EQ(report["cost_source"], "api");
  EXPECT_EQ(report["model"], "fake-1");
  EXPECT_EQ(report["input_tokens"], 10);
  EXPECT_EQ(report["output_tokens"], 5);
  EXPECT_EQ(report["user_content"], "hi");
  EXPECT_THAT(report.value("assistant_content", ""), HasSubstr("hello there"));
  EXPECT_EQ(report["thinking"], "thinking about hi");
  EXPECT_TRUE(report.value("ended_at", "").ends_with("Z")) << report;

  ASSERT_TRUE(manager->waitForRequests("POST", mgr::kChatEventPath, 1, 15s)) << agent->log();
  const auto event = manager->requests("POST", mgr::kChatEventPath).at(0);
  EXPECT_EQ(event.header("Authorization"), "Bearer " + kTunnelGatewayToken);
  EXPECT_EQ(event.json(), Json({{"session_id", "webui:t1"}, {"content", "thinking about hi"}}));
  expectNoSecretInLog();
}

TEST_F(TunnelAgentTest, WithoutAManagerTokenNoReportAndOnlyWebConversationsStreamThinking) {
  ScriptedResponse reasoned = openai::StreamBuilder("fake-1")
                                  .reasoningContent({"pondering"})
                                  .content({"fine"})
                                  .finish("stop")
                                  .usage({.promptTokens = 4, .completionTokens = 2})
                                  .done()
                                  .response();
  model->route("POST", std::string(openai::kChatPath), {reasoned});
  ASSERT_NO_FATAL_FAILURE(startConnected({{"manager_token", ""}}));
  EXPECT_EQ(call("c1", "chat", Json{{"message", "hi"}, {"session_key", "telegram:42"}, {"verbose", true}})["status"],
            200);
  EXPECT_EQ(call("c2", "chat", Json{{"message", "hi"}, {"session_key", "webui:t2"}, {"verbose", true}})["status"],
            200);
  ASSERT_TRUE(manager->waitForRequests("POST", mgr::kChatEventPath, 1, 15s)) << agent->log();
  EXPECT_FALSE(manager->waitForRequests("POST", mgr::kUsagePath, 1, 2s));
  const auto events = manager->requests("POST", mgr::kChatEventPath);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json().value("session_id", ""), "webui:t2");
}

TEST_F(TunnelAgentTest, BrokenFramesEndTheConnectionAndANewOneFollows) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  struct Case {
    const char* name;
    std::string bytes;  // empty: a plain drop
    std::string logged;
  };
  const Case cases[] = {
      {"not JSON", wsp::frame(wsp::kText, "nope"), "invalid character 'o' in literal null"},
      {"a member of the wrong type", wsp::frame(wsp::kText, R"({"type":"request","id":5,"method":"ping"})"),
       "json: cannot unmarshal number into field \"id\" of type string"},
      {"not an object", wsp::frame(wsp::kText, "[1]"), "json: cannot unmarshal array"},
      {"a reserved bit", wsp::frame(wsp::kText, "{}", {.rsv = 4}), "websocket: "},
      {"64 MiB announced", wsp::frameHeader(wsp::kBinary, 64u << 20), "websocket: read limit exceeded"},
      {"a close frame", wsp::frame(wsp::kClose, wsp::closePayload(1000)), "websocket: close 1000"},
      {"a plain drop", "", "unexpected EOF"},
  };
  size_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) {
      tunnel->peer().drop(n);
    } else {
      ASSERT_TRUE(tunnel->peer().sendRaw(c.bytes, n));
    }
    ASSERT_TRUE(tunnel->peer().waitClosed(n, 5s));
    const auto closed = Steady::now();
    ASSERT_TRUE(tunnel->peer().waitConnections(n + 1, 3s)) << agent->log();
    EXPECT_LT(Steady::now() - closed, 3s);
    EXPECT_TRUE(agent->waitForLog(c.logged, 5s)) << agent->log();
    EXPECT_EQ(health(), 200);
    ++n;
    EXPECT_EQ(call(fmt::format("after-{}", n), "ping")["status"], 200);
  }
  const std::string log = agent->log();
  EXPECT_THAT(log, HasSubstr("[tunnel] disconnected (host=" + manager->baseURL() + "): "));
  EXPECT_THAT(log, HasSubstr(" — reconnecting in 1s"));
  expectNoSecretInLog();
}

TEST_F(TunnelAgentTest, ASilentManagerIsDroppedAfterTheSilenceLimit) {
  tunnel->setAnswerPings(false);
  ASSERT_NO_FATAL_FAILURE(startConnected());
  ASSERT_TRUE(tunnel->peer().waitConnections(2, 25s)) << agent->log();
  const auto upgrades = manager->requests("GET", mgr::kTunnelPath);
  ASSERT_GE(upgrades.size(), 2u);
  // Nine seconds of silence, then the second's wait.
  EXPECT_NEAR(std::chrono::duration<double>(upgrades[1].at - upgrades[0].at).count(), 10.0, 1.5);
  EXPECT_TRUE(agent->waitForLog("read: i/o timeout — reconnecting in 1s", 5s));
}

TEST_F(TunnelAgentTest, FailedDialsAlternateBetweenTheHostsAndBackOff) {
  const int closed = freePort();
  tunnel->peer().setMode(wsp::Peer::Mode::kRefuse, 401, R"({"error":"unknown token )" + kTunnelGatewayToken + "\"}");
  ASSERT_NO_FATAL_FAILURE(start({{"tunnel_host", fmt::format("http://127.0.0.1:{}", closed)}}));
  ASSERT_TRUE(agent->waitForLog("reconnecting in 8s", 20s)) << agent->log();
  std::vector<std::string> lines;
  for (const std::string& line : split(agent->log(), "\n")) {
    if (line.find("[tunnel] disconnected") != std::string::npos) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 4u);
  const std::string tunnelHost = fmt::format("(host=http://127.0.0.1:{}): dial: ", closed);
  const std::string managerHost = "(host=" + manager->baseURL() + "): dial: websocket: bad handshake (status=401 "
                                  "body={\"error\":\"unknown token [REDACTED]\"})";
  EXPECT_THAT(lines[0], HasSubstr(tunnelHost));
  EXPECT_THAT(lines[0], HasSubstr("— reconnecting in 1s"));
  EXPECT_THAT(lines[1], HasSubstr(managerHost + " — reconnecting in 2s"));
  EXPECT_THAT(lines[2], HasSubstr(tunnelHost));
  EXPECT_THAT(lines[2], HasSubstr("— reconnecting in 4s"));
  EXPECT_THAT(lines[3], HasSubstr(managerHost + " — reconnecting in 8s"));
  EXPECT_EQ(manager->requests("GET", mgr::kTunnelPath).size(), 2u);
  expectNoSecretInLog();
}

TEST_F(TunnelAgentTest, AStalledUpgradeFailsAtTheHandshakeLimit) {
  tunnel->peer().setMode(wsp::Peer::Mode::kStall);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(manager->waitForRequests("GET", mgr::kTunnelPath, 1, 20s));
  const auto asked = Steady::now();
  ASSERT_TRUE(agent->waitForLog("dial: websocket: handshake not done within 2s — reconnecting in 1s", 10s))
      << agent->log();
  EXPECT_GT(Steady::now() - asked, 1500ms);
}

TEST_F(TunnelAgentTest, AnHTTPSManagerIsDialledOverTLSTrustedOnlyThroughTheStore) {
  TestCA ca("IP:127.0.0.1");
  ASSERT_TRUE(ca.ready()) << ca.error();
  ASSERT_NO_FATAL_FAILURE(makeManager({.tls = ca.serverConfig()}));
  const std::string url = fmt::format("wss://127.0.0.1:{}/api/agent-tunnel", manager->port());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(agent->waitForLog("[tunnel] dialing " + url, 10s)) << agent->log();
  ASSERT_TRUE(agent->waitForLog("certificate verify failed", 10s)) << agent->log();
  EXPECT_EQ(tunnel->peer().connections(), 0u);

  ASSERT_NO_FATAL_FAILURE(start(Json::object(), {{"SSL_CERT_FILE", ca.caFile()}}));
  ASSERT_TRUE(tunnel->peer().waitConnections(1, 20s)) << agent->log();
  EXPECT_TRUE(agent->waitForLog("[tunnel] ✅ connected to " + url, 5s));
  EXPECT_EQ(call("t1", "ping")["status"], 200);
}

TEST_F(TunnelAgentTest, SigtermClosesTheTunnelWithACloseFrameAndExits) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  ASSERT_GT(agent->pid(), 0);  // never kill(-1, ...)
  const auto asked = Steady::now();
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  auto closing = tunnel->peer().waitFrame([](const wsp::Frame& f) { return f.opcode == wsp::kClose; }, 5s);
  ASSERT_TRUE(closing) << agent->log();
  EXPECT_EQ(closing->closeCode(), 1000);
  auto exit = agent->waitExit(5s);
  ASSERT_TRUE(exit) << agent->log();
  EXPECT_TRUE(exit->success()) << exit->exitCode();
  EXPECT_LT(Steady::now() - asked, 5s);
  EXPECT_EQ(tunnel->peer().connections(), 1u);
}

TEST_F(TunnelAgentTest, TheManagerSignsClaudeInOnATerminal) {
  ASSERT_NO_FATAL_FAILURE(start(Json::object(), {{"CLAUDE_CLI_PATH", fakeProgramDir() + "/claude_login"},
                                                 {"FAKE_LOG", dir.file("claude.log")}}));
  ASSERT_TRUE(tunnel->peer().waitConnections(1, 20s)) << agent->log();
  ASSERT_TRUE(agent->waitForLog("[tunnel] ✅ connected to", 10s)) << agent->log();
  const auto body = [](const Json& response) { return response.value("body", Json()); };

  EXPECT_EQ(body(call("s0", "claude-status")),
            Json({{"logged_in", false}, {"cpu_ok", true}, {"claude_installed", true}}));
  const Json started = call("s1", "claude-login", Json{{"action", "start"}, {"cols", 0}, {"rows", 0}});
  ASSERT_EQ(started.value("status", 0), 200) << started;
  const std::string id = body(started).value("login_id", "");
  EXPECT_THAT(id, ::testing::MatchesRegex("cl1-[0-9]+"));
  const Json busy = call("s2", "claude-login", Json{{"action", "start"}});
  EXPECT_EQ(busy.value("status", 0), 409);
  EXPECT_EQ(body(busy), Json({{"error", "Claude is running or being managed; finish its active work first"}}));

  std::string screen;
  int n = 0;
  const auto pollUntil = [&](const std::function<bool(const Json&)>& done) {
    return eventually(
        [&] {
          const Json r = body(call(fmt::format("p{}", ++n), "claude-login", Json{{"action", "poll"}, {"login_id", id}}));
          screen += r.value("output", "");
          return done(r);
        },
        30s);
  };
  ASSERT_TRUE(pollUntil([&](const Json& r) {
    EXPECT_EQ(r.value("logged_in", true), false);
    return screen.find("Paste code here:") != std::string::npos;
  })) << screen;
  EXPECT_THAT(screen, HasSubstr("terminal 80x24"));
  EXPECT_EQ(body(call("i1", "claude-login", Json{{"action", "input"}, {"login_id", id}, {"data", "code-ok\r"}})),
            Json({{"ok", true}}));
  ASSERT_TRUE(pollUntil([](const Json& r) { return r.value("logged_in", false); })) << screen;
  EXPECT_EQ(body(call("p-last", "claude-login", Json{{"action", "poll"}, {"login_id", id}})),
            Json({{"gone", true}, {"logged_in", true}}));
  EXPECT_TRUE(fileExists(dir.file("home/.claude/.credentials.json")));
  EXPECT_EQ(body(call("s3", "claude-status"))["logged_in"], true);
  // What the terminal showed went to the manager only.
  EXPECT_EQ(agent->log().find("Paste code here"), std::string::npos);
  const std::string cliLog = readFile(dir.file("claude.log")).value_or("");
  EXPECT_EQ(cliLog.find("KELTO_DATA_DIR"), std::string::npos) << cliLog;
  expectNoSecretInLog();
}

TEST_F(TunnelAgentTest, TheManagerHandsGeminiItsCredentials) {
  const std::string gemini = dir.file("home/.gemini");
  std::filesystem::create_directories(gemini);
  writeTestFile(gemini + "/settings.json", R"({"theme": "Dracula", "selectedAuthType": "gemini-api-key"})");
  ASSERT_NO_FATAL_FAILURE(startConnected());

  Json r = call("g1", "gemini-login", Json{{"action", "set-creds"}, {"creds", R"({"access_token":"x"})"}});
  EXPECT_EQ(r.value("status", 0), 200);
  EXPECT_EQ(r["body"], Json({{"ok", true}, {"logged_in", true}}));
  struct stat st {};
  ASSERT_EQ(::stat((gemini + "/oauth_creds.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(gemini + "/oauth_creds.json").value_or(""), R"({"access_token":"x"})");
  EXPECT_EQ(Json::parse(readFile(gemini + "/settings.json").value_or(""), nullptr, false),
            Json({{"theme", "Dracula"}, {"selectedAuthType", "oauth-personal"}}));
  EXPECT_EQ(call("g2", "gemini-status")["body"]["logged_in"], true);

  const std::string broken = "{\"theme\": ";
  writeTestFile(gemini + "/settings.json", broken);
  r = call("g3", "gemini-login", Json{{"action", "set-creds"}, {"creds", R"({"refresh_token":"new"})"}});
  EXPECT_EQ(r["body"], Json({{"error", "settings.json is not valid JSON; left unchanged"}}));
  EXPECT_EQ(readFile(gemini + "/settings.json").value_or(""), broken);
  EXPECT_EQ(readFile(gemini + "/oauth_creds.json").value_or(""), R"({"access_token":"x"})");
  r = call("g4", "gemini-login", Json{{"action", "set-creds"}, {"creds", "oauth please"}});
  EXPECT_THAT(r["body"].value("error", ""), ::testing::StartsWith("not valid JSON: "));
}

TEST_F(TunnelAgentTest, PreferencesAndRestoreAnswerThroughTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  Json r = call("sp1", "session-prefs", Json{{"session_key", ""}, {"auto_compact", false}});
  EXPECT_EQ(r.value("status", 0), 200) << r;
  EXPECT_EQ(r["body"]["session_key"], "agent:main:main");
  EXPECT_EQ(r["body"]["prefs"]["auto_compact"], false);
  r = call("rh1", "restore-history", Json::object());
  EXPECT_EQ(r.value("status", 0), 400);
  EXPECT_EQ(r["body"], Json({{"error", "restored_ids required"}}));
}

}  // namespace
}  // namespace kelto::testing
