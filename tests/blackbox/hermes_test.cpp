// A hermes agent against the fake Hermes of tests/fakes/hermes: the verified update, the files it
// writes, the gateway it keeps, turns through the gateway and the command line.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "chat_agent.hpp"
#include "fakes/manager_dialect.hpp"
#include "support/eventually.hpp"
#include "support/proc_entries.hpp"
#include "support/tar_gz.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kHermesBegin =
    "# \u2500\u2500 managed by Quorvanel Agent \u2014 do not edit between sentinels \u2500\u2500";
const std::string kHermesEnd = "# \u2500\u2500 end Quorvanel-managed block \u2500\u2500";

// The agent runs in a user and mount namespace whose /etc/passwd gives the test's home, since the
// user database's home wins over HOME.
class HermesAgentTest : public ChatAgentTest {
 protected:
  void SetUp() override {
    ProcessOptions probe;
    probe.argv = {"unshare", "-rm", "true"};
    auto p = Process::spawn(probe);
    auto st = p ? p->wait(Context::background()) : Result<ExitStatus>(fail("no unshare"));
    if (!st || !st->success()) GTEST_SKIP() << "user and mount namespaces are not available here";
    home = dir.file("home");
    std::filesystem::create_directories(home);
    writeTestFile(dir.file("passwd"), "root:x:0:0:root:" + home + ":/bin/bash\n");

    auto installerMade = FakeModelServer::create();
    ASSERT_TRUE(installerMade.has_value()) << installerMade.error().text();
    installerServer = std::move(*installerMade);
    installer = readTestFile(fakeHermesDir() + "/install.sh");
    installerServer->route("GET", "/install.sh", [this](const RecordedRequest&) {
      return ScriptedResponse{.status = 200, .body = installer};
    });
    digest = sha256Hex(installer);
    // The same server plays the manager of a managed agent.
    installerServer->route("POST", std::string(manager::kCheckinPath), [](const RecordedRequest&) {
      return manager::checkinAnswer({{"config", {{"agent_type", "hermes"}}}});
    });

    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake = std::move(*made);
    Json cfg = baseConfig();
    const Json extra = extraConfig();
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    writeTestFile(dir.file("config.json"), dumpJSON(cfg));
    port = freePort({-500, -501, -502});  // the gateway's, web UI's and dashboard's
    restartAgent();
  }

  void TearDown() override {
    agent.reset();
    // The gateways outlive the agent by design: end each one this test started, by its id.
    for (const Json& e : fakeLog()) {
      if (e.value("cmd", "") == "gateway-run" || e.value("cmd", "") == "dashboard") {
        const pid_t pid = e.value("pid", 0);
        if (pid > 1 && ::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
      }
    }
    // One the agent started just before it stopped may not have logged itself yet (a loaded
    // machine starts the fake's interpreter slowly); the agent's pid files name it.
    for (const char* file : {"state-quorvanel/gateway.pid", "state-quorvanel/dashboard.pid"}) {
      const pid_t pid = static_cast<pid_t>(std::atoi(readTestFile(hermes(file)).c_str()));
      if (pid <= 1 || ::getpgid(pid) != pid) continue;
      const std::vector<std::string> args = procEntries(pid, "cmdline");
      if (std::ranges::none_of(args, [&](const std::string& a) { return a.starts_with(home + "/"); }))
        continue;
      ::kill(-pid, SIGKILL);
    }
  }

  Json extraConfig() const override {
    Json c = {{"agent_type", "hermes"},
              {"anthropic_model", "fake-1"},
              {"system_prompt", "Be brief.\n\n"},
              {"telegram_token", "x\nEVIL=1"}};
    if (!standaloneAgent) {
      c["manager_host"] = installerServer->baseURL();
      c["gateway_token"] = "gw-hermes-test-token";
    }
    return c;
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"HOME", home}, {"FAKE_HERMES_SRC", fakeHermesDir()}};
  }

  // Restarts the agent (same folder and port) inside the namespace.
  void restartAgent() {
    agent.reset();
    // The installer settings as the test now wants them, beside what the agent saved.
    Json cfg = Json::parse(readTestFile(dir.file("config.json")));
    cfg["hermes_installer_url"] = installerServer->baseURL() + "/install.sh";
    if (digestSetting.empty()) {
      cfg.erase("hermes_installer_sha256");
    } else {
      cfg["hermes_installer_sha256"] = digestSetting;
    }
    writeTestFile(dir.file("config.json"), dumpJSON(cfg));
    auto env = extraEnv();
    env.emplace_back("KELTO_DATA_DIR", dir.path());
    std::vector<std::string> args = {"--port", std::to_string(port)};
    if (standaloneAgent) args.insert(args.begin(), "--standalone");
    AgentOptions o{args, env, dir.path(), dir.file("agent.log")};
    o.launcher = {
        "unshare", "-rm", "sh", "-c", "mount --bind '" + dir.file("passwd") + "' /etc/passwd && exec \"$@\"",
        "sh"};
    agent.emplace(std::move(o));
    ASSERT_TRUE(agent->waitServing(port, 60s)) << agent->log();
  }

  std::string hermes(const std::string& rel) const { return home + "/.hermes/" + rel; }
  std::vector<Json> fakeLog() const {
    std::vector<Json> out;
    std::ifstream in(hermes("fake.log"));
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  std::vector<Json> fakeLogOf(const std::string& cmd) const {
    std::vector<Json> out;
    for (const Json& e : fakeLog()) {
      if (e.value("cmd", "") == cmd) out.push_back(e);
    }
    return out;
  }
  void control(const Json& c) { writeTestFile(hermes("fake-control.json"), c.dump()); }
  bool gatewayHealthy() const {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port - 500) + "/health";
    req.options.noProxy = true;
    req.options.timeout = 2s;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 16);
    return r && r->status == 200;
  }
  http::WholeResponse update(const std::string& method = "POST", bool bearer = true) {
    http::ClientRequest req;
    req.method = method;
    req.url = url("/hermes/update");
    if (bearer) req.headers.add("Authorization", "Bearer T");
    return send(std::move(req));
  }
  std::vector<std::string> sessionFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(hermes("state-quorvanel"))) {
      const std::string name = e.path().filename();
      if (name.starts_with("session-")) out.push_back(name);
    }
    return out;
  }
  std::vector<Json> turn(const std::string& message) { return frames(chat(message, "agent:main:main")); }
  http::WholeResponse call(const std::string& method, const std::string& path,
                           const std::string& bearer = "T") {
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    if (!bearer.empty()) req.headers.add("Authorization", "Bearer " + bearer);
    req.options.timeout = 120s;
    return send(std::move(req));
  }
  Json callJSON(const std::string& method, const std::string& path, int want = 200) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  std::string home;
  std::unique_ptr<FakeModelServer> installerServer;
  std::string installer, digest;
  std::string digestSetting = "00" + std::string(62, 'f');
  bool standaloneAgent = true;
};

TEST_F(HermesAgentTest, UpdateInstallsOnlyAVerifiedInstallerAndWritesTheOwnedFiles) {
  auto wrong = update();
  EXPECT_EQ(wrong.status, 500);
  EXPECT_THAT(Json::parse(wrong.body).value("error", ""), HasSubstr("digest mismatch")) << wrong.body;
  EXPECT_FALSE(std::filesystem::exists(home + "/installer-ran"));
  EXPECT_EQ(update("GET").status, 405);
  EXPECT_EQ(update("GET").body, "{\"error\":\"method not allowed\"}\n");
  EXPECT_EQ(update("POST", false).status, 401);

  std::filesystem::create_directories(hermes(""));
  writeTestFile(hermes(".env"), "MY_VAR=1\n");
  digestSetting = digest;
  restartAgent();
  auto ok = update();
  ASSERT_EQ(ok.status, 200) << ok.body << agent->log();
  EXPECT_EQ(ok.body, "{\"updated\":true,\"path\":\"~/.hermes/hermes-agent\"}\n");
  EXPECT_TRUE(std::filesystem::exists(hermes("hermes-agent/venv/bin/hermes")));

  const std::string env = readTestFile(hermes(".env"));
  const std::string key = readTestFile(hermes("state-quorvanel/api-key"));
  ASSERT_EQ(key.size(), 65u);
  EXPECT_EQ(*fileMode(hermes("state-quorvanel/api-key")), 0600u);
  EXPECT_EQ(env, "MY_VAR=1\n" + kHermesBegin + "\nAPI_SERVER_KEY=" + key + kHermesEnd + "\n");
  EXPECT_THAT(agent->log(),
              HasSubstr("[hermes] .env: HERMES_TELEGRAM_BOT_TOKEN holds a line break; left out"));
  const std::string yaml = readTestFile(hermes("config.yaml"));
  EXPECT_TRUE(yaml.starts_with("# \u2500\u2500 Quorvanel-managed config \u2500\u2500\n")) << yaml;
  EXPECT_THAT(yaml, HasSubstr("    port: " + std::to_string(port - 500) + "\n"));
  EXPECT_THAT(yaml, HasSubstr("  default: fake-1\n"));
  EXPECT_EQ(
      readTestFile(hermes("SOUL.md")),
      "# Persona \u2014 managed by Kelto Agent\n# Edit the agent's System Prompt in the Kelto UI to change "
      "this.\n\nBe brief.\n");
  EXPECT_THAT(readTestFile(hermes("state-quorvanel/gateway.log")), HasSubstr("===== gateway start at"));
  EXPECT_EQ(fakeLogOf("gateway-restart").size(), 1u);

  // A healthy gateway is left as it is by the next sync.
  ASSERT_TRUE(eventually([&] { return gatewayHealthy(); }, 20s));
  ASSERT_EQ(update().status, 200);
  EXPECT_EQ(readTestFile(hermes(".env")), env);
  EXPECT_EQ(fakeLogOf("gateway-run").size(), 1u);
}

TEST_F(HermesAgentTest, RoutesInstallRestartAndInspectHermes) {
  Json st = callJSON("GET", "/hermes/status");
  EXPECT_EQ(st["installed"], false);
  EXPECT_EQ(st["binary"], hermes("hermes-agent/venv/bin/hermes"));
  EXPECT_EQ(st["config_yaml"], hermes("config.yaml"));
  EXPECT_FALSE(st.contains("version"));
  EXPECT_FALSE(st.contains("dashboard_reachable"));
  const std::string log = hermes("state-quorvanel/gateway.log");
  Json noLog = callJSON("GET", "/hermes/log", 404);
  EXPECT_TRUE(noLog.value("error", "").starts_with("log not found: open " + log + ": ")) << noLog.dump();
  EXPECT_EQ(noLog["path"], log);
  EXPECT_EQ(callJSON("POST", "/hermes/restart", 400), Json({{"error", "hermes not installed"}}));
  for (const std::string path : {"/hermes/install", "/hermes/restart"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, "{\"error\":\"method not allowed\"}\n") << path;
  }

  digestSetting = digest;
  restartAgent();
  Json installed = callJSON("POST", "/hermes/install");
  EXPECT_EQ(installed, Json({{"installed", true},
                             {"path", "~/.hermes/hermes-agent"},
                             {"gateway_ready", true},
                             {"gateway_log", log}}))
      << agent->log();

  // The dashboard, started by hand here (a standalone agent leaves it to the check-in).
  ProcessOptions po;
  po.argv = {hermes("hermes-agent/venv/bin/hermes"),
             "dashboard",
             "--host",
             "127.0.0.1",
             "--port",
             std::to_string(port - 502),
             "--no-open"};
  po.env = editEnvironment(currentEnvironment(), {"HERMES_HOME=" + hermes("")});
  auto dashboard = Process::spawn(po);
  ASSERT_TRUE(dashboard);
  ASSERT_TRUE(
      eventually([&] { return callJSON("GET", "/hermes/status").value("dashboard_reachable", false); }));
  st = callJSON("GET", "/hermes/status");
  EXPECT_EQ(st["installed"], true);
  EXPECT_EQ(st["version"], "Hermes Agent v0.0.0 (fake)");
  Json seen = callJSON("GET", "/hermes/dashboard/x?y=1");
  EXPECT_EQ(seen["path"], "/x?y=1");
  EXPECT_EQ(seen["host"], "127.0.0.1:" + std::to_string(port - 502));

  // "linger is not enabled" with a clean exit still takes the direct way.
  const auto runsBefore = fakeLogOf("gateway-run").size();
  control({{"restart_output", "Warning: linger is not enabled for this user"}});
  Json direct = callJSON("POST", "/hermes/restart");
  EXPECT_EQ(direct["ok"], true);
  EXPECT_EQ(direct["method"], "direct");
  EXPECT_EQ(direct["cli_output"], "Warning: linger is not enabled for this user\n");
  EXPECT_TRUE(eventually([&] { return fakeLogOf("gateway-run").size() == runsBefore + 1; }, 20s));
  EXPECT_TRUE(eventually([&] { return gatewayHealthy(); }, 20s));
  control(Json::object());
  EXPECT_EQ(callJSON("POST", "/hermes/restart"),
            Json({{"ok", true}, {"method", "cli"}, {"output", "gateway restarted\n"}}));

  std::string big;
  for (int i = 0; big.size() < 100 * 1024; ++i) big += fmt::format("line {}\n", i);
  writeTestFile(log, big);
  auto tail = call("GET", "/hermes/log");
  EXPECT_EQ(tail.status, 200);
  EXPECT_EQ(tail.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(tail.body, big.substr(big.size() - 30720));

  // The clean-up ends what the pid files name: the gateway the agent started and, here, the
  // dashboard started by hand.
  const std::string gatewayPid(trimSpace(readTestFile(hermes("state-quorvanel/gateway.pid"))));
  writeTestFile(hermes("state-quorvanel/dashboard.pid"), std::to_string(dashboard->pid()) + "\n");
  Json cleaned = callJSON("POST", "/hermes/cleanup");
  EXPECT_EQ(cleaned["ok"], true);
  EXPECT_EQ(cleaned["gateway_kill"], Json({{"pid", std::stoi(gatewayPid)}, {"ok", true}}));
  EXPECT_EQ(cleaned["dashboard_kill"], Json({{"pid", dashboard->pid()}, {"ok", true}}));
  EXPECT_FALSE(cleaned.contains("webui_stop"));
  EXPECT_TRUE(eventually([&] { return dashboard->poll().has_value(); }));
  EXPECT_TRUE(eventually([&] { return !gatewayHealthy(); }));
  EXPECT_FALSE(std::filesystem::exists(hermes("state-quorvanel/gateway.pid")));
  const Json status = Json::parse(readTestFile(hermes("webui-status.json")));
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["cleaned"], true);
}

TEST_F(HermesAgentTest, WithoutAManagerTokenEveryHermesRouteRefuses) {
  Json cfg = Json::parse(readTestFile(dir.file("config.json")));
  cfg["manager_token"] = "";
  writeTestFile(dir.file("config.json"), dumpJSON(cfg));
  digestSetting = digest;
  restartAgent();
  for (const std::string path :
       {"/hermes/install", "/hermes/restart", "/hermes/update", "/hermes/status", "/hermes/history",
        "/hermes/log", "/hermes/dashboard/x", "/webui-status", "/webui/x", "/hermes/cleanup"}) {
    for (const std::string bearer : {"", "T"}) {
      auto r = call("POST", path, bearer);
      EXPECT_EQ(r.status, 401) << path << " " << bearer << ": " << r.body;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/installer-ran"));
  EXPECT_FALSE(std::filesystem::exists(hermes("webui-status.json")));
}

// The manager's check-in installs Hermes in the background, then syncs and starts the gateway.
class HermesCheckinTest : public HermesAgentTest {
 protected:
  void SetUp() override {
    standaloneAgent = false;
    digestSetting.clear();
    HermesAgentTest::SetUp();
  }
};

TEST_F(HermesCheckinTest, CheckinInstallsAndSyncs) {
  // The digest is known only once SetUp read the installer: the agent starts again with it.
  digestSetting = digest;
  restartAgent();
  ASSERT_TRUE(eventually([&] { return gatewayHealthy(); }, 60s)) << agent->log();
  EXPECT_TRUE(std::filesystem::exists(home + "/installer-ran"));
  EXPECT_THAT(readTestFile(hermes(".env")), HasSubstr("API_SERVER_KEY="));
  EXPECT_THAT(agent->log(), HasSubstr("[hermes] install complete"));
  EXPECT_THAT(agent->log(), ::testing::Not(HasSubstr("the Hermes integration is not available")));
  EXPECT_TRUE(eventually([&] { return !fakeLogOf("dashboard").empty(); }));
}

// A managed Hermes agent gets the web UI package from the manager with a signed request.
class HermesWebUICheckinTest : public HermesAgentTest {
 protected:
  void SetUp() override {
    standaloneAgent = false;
    digestSetting.clear();
    HermesAgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(home + "/.ssh");
    ProcessOptions keygen;
    keygen.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "t", "-f", home + "/.ssh/id_ed25519"};
    auto made = Process::spawn(keygen);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->wait(Context::background())->success());
    auto key = manager::ed25519PublicKeyFromOpenSSH(readTestFile(home + "/.ssh/id_ed25519.pub"));
    ASSERT_TRUE(key);
    package = makeTarGz(fakeHermesWebUIEntries());
    installerServer->route("POST", std::string(manager::kHermesWebUITarballPath),
                           manager::hermesWebUITarball(*key, [this] {
                             return manager::hermesWebUIPackage(package, digestHeader.value_or(sha256Hex(package)));
                           }));
    restartAgent();
  }
  void TearDown() override {
    for (const auto& e : std::filesystem::recursive_directory_iterator(home + "/apps")) {
      if (e.path().filename() != "server.pid") continue;
      const pid_t pid = static_cast<pid_t>(std::atoi(readTestFile(e.path().string()).c_str()));
      if (pid > 1 && ::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    }
    HermesAgentTest::TearDown();
  }
  // The agent's log and the web UI server's own, for a failure.
  std::string logs() const {
    const std::string server = home + "/apps/hermes-webui/server.log";
    return agent->log() + "\n--- server.log\n" +
           (std::filesystem::exists(server) ? readTestFile(server) : "");
  }
  std::string package;
  std::optional<std::string> digestHeader;  // the package's own digest when unset
};

TEST_F(HermesWebUICheckinTest, CheckinInstallsThePackageAndTheAgentPassesItThrough) {
  const std::string statusPath = hermes("webui-status.json");
  ASSERT_TRUE(eventually(
      [&] {
        return std::filesystem::exists(statusPath) &&
               Json::parse(readTestFile(statusPath), nullptr, false).value("installed", false);
      },
      90s))
      << logs();
  const Json status = Json::parse(readTestFile(statusPath));
  EXPECT_EQ(status["sha"], sha256Hex(package));
  const std::string env = readTestFile(home + "/apps/hermes-webui/.env");
  EXPECT_TRUE(
      env.ends_with("# === Quorvanel Agent managed ===\nHERMES_WEBUI_HOST=127.0.0.1\nHERMES_WEBUI_PORT=" +
                    std::to_string(port - 501) + "\n"))
      << env;
  auto health = call("GET", "/webui/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}");
  Json webuiStatus = callJSON("GET", "/webui-status");
  EXPECT_EQ(webuiStatus["installed"], true);
  EXPECT_EQ(webuiStatus["healthy"], true);
  EXPECT_EQ(webuiStatus["port"], port - 501);
  EXPECT_EQ(webuiStatus["last_install"], status);

  Json cleaned = callJSON("POST", "/hermes/cleanup");
  EXPECT_EQ(cleaned["ok"], true);
  EXPECT_EQ(cleaned["webui_stop"]["ok"], true) << cleaned.dump();
  EXPECT_EQ(call("GET", "/webui/health").status, 503);
  EXPECT_EQ(Json::parse(readTestFile(statusPath))["cleaned"], true);
}

TEST_F(HermesWebUICheckinTest, RefusedPackagesAreLoggedAndWriteNothingOutsideTheirFolder) {
  const std::string statusPath = hermes("webui-status.json");
  ASSERT_TRUE(eventually(
      [&] {
        return std::filesystem::exists(statusPath) &&
               Json::parse(readTestFile(statusPath), nullptr, false).value("installed", false);
      },
      90s))
      << logs();
  // A web UI that runs is not installed again: it stops first.
  EXPECT_EQ(callJSON("POST", "/hermes/cleanup")["ok"], true);

  using T = TarEntry::Type;
  package = makeTarGz({{T::kFile, "scripts/install.sh", "echo pwned > \"$HOME/pwned\"\n", 0755},
                       {T::kLink, "a", "."},
                       {T::kDir, "a/b"},
                       {T::kLink, "a/b/c", "../../x"},
                       {T::kFile, "a/b/c/f", "x"}});
  restartAgent();
  EXPECT_TRUE(agent->waitForLog("[hermes-webui] install: extract: bad path in tar: ", 90s)) << logs();

  package = makeTarGz(fakeHermesWebUIEntries());
  digestHeader = std::string(64, '0');
  restartAgent();
  EXPECT_TRUE(agent->waitForLog("[hermes-webui] install: package digest mismatch (header " +
                                    std::string(64, '0') + ", got " + sha256Hex(package) + ")",
                                90s))
      << logs();

  EXPECT_TRUE(std::filesystem::exists(home + "/apps/hermes-webui/scripts/install.sh"));
  EXPECT_FALSE(std::filesystem::exists(home + "/pwned"));
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    const std::string rel = std::filesystem::relative(e.path(), home).string();
    EXPECT_FALSE(rel == "x" || rel.ends_with("/x") || rel == "f") << rel;
    EXPECT_FALSE(rel.starts_with("apps/") && !rel.starts_with("apps/hermes-webui")) << rel;
  }
}

class HermesTurnTest : public HermesAgentTest {
 protected:
  void SetUp() override {
    digestSetting.clear();  // set below, once the installer's digest is known
    HermesAgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    digestSetting = digest;
    restartAgent();
    ASSERT_EQ(update().status, 200) << agent->log();
    ASSERT_TRUE(eventually([&] { return gatewayHealthy(); }, 20s)) << agent->log();
    apiKey = std::string(trimSpace(readTestFile(hermes("state-quorvanel/api-key"))));
  }
  std::string apiKey;
};

TEST_F(HermesTurnTest, TurnsGoThroughTheGatewayWithOneSessionPerConversation) {
  const auto f = turn("hello hermes");
  std::vector<std::string> types;
  for (const Json& e : f) {
    if (e.value("type", "") != "live") types.push_back(e.value("type", ""));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"start", "thinking", "chunk", "done"}));
  ASSERT_EQ(ofType(f, "thinking").size(), 1u);
  EXPECT_EQ(ofType(f, "thinking")[0]["content"], "[hermes] running\u2026");
  ASSERT_EQ(ofType(f, "chunk").size(), 1u);
  EXPECT_EQ(ofType(f, "chunk")[0]["content"], "hermes says: hello hermes");
  ASSERT_EQ(ofType(f, "done").size(), 1u);
  EXPECT_EQ(ofType(f, "done")[0]["model"], "hermes/fake-1");
  EXPECT_TRUE(ofType(f, "error").empty());

  auto requests = fakeLogOf("gateway-request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["authorization"], "Bearer " + apiKey);
  EXPECT_EQ(requests[0]["session"], "");
  EXPECT_EQ(requests[0]["body"]["model"], "fake-1");
  EXPECT_EQ(requests[0]["body"]["messages"], Json::parse(R"([{"role":"user","content":"hello hermes"}])"));
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE session_key='agent:main:main' AND role='assistant'"),
            "hermes says: hello hermes\n");
  ASSERT_EQ(sessionFiles().size(), 1u);
  const std::string file = sessionFiles()[0];
  EXPECT_EQ(file, "session-" + sha256Hex("agent:main:main") + ".id");
  const std::string sid = readTestFile(hermes("state-quorvanel/" + file));
  EXPECT_TRUE(sid.starts_with("hs-")) << sid;

  turn("again");
  requests = fakeLogOf("gateway-request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["session"], sid);
  EXPECT_TRUE(fakeLogOf("chat").empty());
}

TEST_F(HermesTurnTest, AnUnhealthyGatewayFallsBackToTheCommandLineAndOnlyOurGatewayIsRestarted) {
  turn("first");
  const std::string sid = readTestFile(hermes("state-quorvanel/" + sessionFiles()[0]));
  // Another gateway with the same words on its command line, not named by our pid file.
  ProcessOptions po;
  po.argv = {"bash", "-c", "exec -a 'hermes gateway run' sleep 120"};
  auto stranger = Process::spawn(po);
  ASSERT_TRUE(stranger);
  const pid_t before = static_cast<pid_t>(std::stoi(readTestFile(hermes("state-quorvanel/gateway.pid"))));

  control({{"health", 503}});
  const std::string secret = "words-nobody-logs-4711";
  const auto f = turn(secret);
  ASSERT_EQ(ofType(f, "chunk").size(), 1u) << Json(f).dump();
  EXPECT_EQ(ofType(f, "chunk")[0]["content"], "cli says: " + secret + "\ndone");
  EXPECT_THAT(agent->log(), HasSubstr("[hermes] HTTP path failed, falling back to CLI:"));
  EXPECT_THAT(agent->log(), ::testing::Not(HasSubstr(secret)));
  auto chats = fakeLogOf("chat");
  ASSERT_EQ(chats.size(), 1u);
  const std::vector<std::string> args = chats[0]["args"];
  const std::vector<std::string> want = {"-q",     secret,     "-Q",        "--max-turns", "30",
                                         "--yolo", "--source", "quorvanel", "--resume",    sid};
  EXPECT_EQ(args, want);
  // The unhealthy gateway was replaced; the stranger lives on.
  EXPECT_TRUE(eventually(
      [&] { return ::kill(before, 0) != 0 || !std::filesystem::exists("/proc/" + std::to_string(before)); }));
  EXPECT_FALSE(stranger->poll().has_value());
}

TEST_F(HermesTurnTest, AfterTheGatewayAnsweredAFailureIsTheTurnsAndTheCommandLineIsNotRun) {
  const struct {
    std::string mode, error;
  } cases[] = {{"drop", "read SSE: "},
               {"401", "hermes /v1/chat/completions HTTP 401: {\"error\": \"unauthorized\"}"},
               {"500", "hermes /v1/chat/completions HTTP 500: " + std::string(4096, 'E')}};
  for (const auto& c : cases) {
    control({{"chat", c.mode}});
    const auto f = turn("no second try " + c.mode);
    ASSERT_EQ(ofType(f, "error").size(), 1u) << Json(f).dump();
    const std::string e = ofType(f, "error")[0].value("content", "");
    if (c.mode == "drop") {
      EXPECT_TRUE(e.starts_with(c.error)) << e;
    } else {
      EXPECT_EQ(e, c.error);
    }
  }
  EXPECT_TRUE(fakeLogOf("chat").empty());

  // The command line's failure is stored as the answer; the cached session stays.
  control({{"chat", "nodata"}});
  auto f = turn("empty");
  ASSERT_EQ(ofType(f, "chunk").size(), 1u);
  EXPECT_EQ(ofType(f, "chunk")[0].value("content", ""), "");
  const std::string sid = readTestFile(hermes("state-quorvanel/" + sessionFiles()[0]));
  control({{"health", 503}, {"cli_exit", 3}, {"cli_stderr", "boom"}});
  f = turn("fails");
  ASSERT_EQ(ofType(f, "done").size(), 1u);
  EXPECT_EQ(ofType(f, "done")[0]["content"], "(error from hermes runtime: hermes exit 3: boom)");
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE role='assistant' ORDER BY id DESC LIMIT 1"),
            "(error: hermes exit 3: boom)\n");
  EXPECT_EQ(readTestFile(hermes("state-quorvanel/" + sessionFiles()[0])), sid);
}

}  // namespace
}  // namespace kelto::testing
