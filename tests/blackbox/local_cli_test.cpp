// The local CLI settings route on the real agent: the listing, refusals of bad requests, a managed
// install by the real npm from a fake registry, profile archive, sign-out and restore, environment
// credentials, and the busy state while a conversation runs the CLI.
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "chat_agent.hpp"
#include "fakes/npm_dialect.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kBusy =
    "This CLI is running or another operation is in progress. Finish its conversations before managing it";

class LocalCLITest : public WebUIAgentTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = more_;
    env.emplace_back("KELTO_NPM_REGISTRY_URL", fake->baseURL());
    return env;
  }
  void restartWith(std::vector<std::pair<std::string, std::string>> env) {
    agent.reset();
    more_ = std::move(env);
    cookie.clear();
    startAgent();
  }

  std::string home(const std::string& rel = "") const { return dir.file("home") + (rel.empty() ? "" : "/" + rel); }
  Json listing() {
    auto r = uiRequest("GET", "/ui/api/local-cli");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  Json item(const std::string& id) {
    const Json all = listing();
    for (const Json& it : all["items"]) {
      if (it["id"] == id) return it;
    }
    return nullptr;
  }
  http::WholeResponse post(const Json& body) { return uiRequest("POST", "/ui/api/local-cli", dumpJSON(body)); }
  // Starts a job and waits for its end; the final record.
  Json run(const Json& body) {
    auto started = post(body);
    EXPECT_EQ(started.status, 202) << started.body;
    const std::string id = Json::parse(started.body, nullptr, false).value("id", "");
    Json job;
    EXPECT_TRUE(eventually(
        [&] {
          auto r = uiRequest("GET", "/ui/api/local-cli?job=" + id);
          job = Json::parse(r.body, nullptr, false);
          return r.status == 200 && job.value("status", "") != "running";
        },
        180s));
    return job;
  }
  void servePackage(const std::string& version, const std::string& printed) {
    auto served = npm::servePackage(*fake,
                                    {.name = "@openai/codex",
                                     .version = version,
                                     .binary = "codex",
                                     .versionOutput = printed,
                                     .postinstall = "env > \"$HOME/install-env-" + version + ".txt\""},
                                    dir.file("pkg-" + version));
    ASSERT_TRUE(served) << served.error().text();
  }
  std::string current() const {
    std::error_code ec;
    return std::filesystem::read_symlink(dir.file("cli-tools/codex-cli/current"), ec).string();
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::vector<std::pair<std::string, std::string>> more_;
};

TEST_F(LocalCLITest, ListingAndRefusedRequests) {
  const Json all = listing();
  std::vector<std::string> ids;
  for (const Json& it : all["items"]) {
    ids.push_back(it["id"]);
    EXPECT_EQ(it["supported"], true);
    EXPECT_EQ(it["auth"], "unknown");
    EXPECT_EQ(it["profiles"], Json::array());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"kimi-cli", "codex-cli", "claude-code", "gemini-cli"}));
  EXPECT_EQ(item("gemini-cli")["login_command"], "'gemini'");
  EXPECT_EQ(item("codex-cli")["login_command"], "CODEX_HOME='" + home(".codex") + "' 'codex' login --device-auth");
  EXPECT_TRUE(all["os_user"].is_string());
  EXPECT_TRUE(all["node_available"].is_boolean());
  EXPECT_EQ(all["jobs"], Json::array());

  auto missing = uiRequest("GET", "/ui/api/local-cli?job=nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body)["error"], "Operation not found; refresh the CLI status");
  auto put = uiRequest("PUT", "/ui/api/local-cli", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(Json::parse(put.body)["error"], "Method not allowed");

  for (const auto& [header, value] :
       std::vector<std::pair<std::string, std::string>>{{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/local-cli");
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Content-Type", header == "Content-Type" ? value : "application/json");
    req.headers.add("Origin", header == "Origin" ? value : "http://127.0.0.1:" + std::to_string(port));
    req.body = R"({"engine":"codex-cli","action":"check"})";
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << header;
    // The web UI's own guard refuses these before the route's check, with its own wording.
    EXPECT_THAT(Json::parse(r->body).value("error", ""), HasSubstr("ame-origin JSON")) << r->body;
  }
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json", "Invalid request"},
      {R"({"engine":"codex-cli","action":"check","name":")" + std::string(8200, 'x') + "\"}", "Invalid request"},
      {R"({"engine":7,"action":"check"})", "Invalid request"},
      {R"({"engine":"vim","action":"check"})", "Unknown CLI engine"},
      {R"({"engine":"codex-cli","action":"explode"})", "Unknown action"},
      {R"({"engine":"codex-cli","action":"archive","name":")" + std::string(201, 'n') + "\"}",
       "Enter a profile name (up to 200 bytes)"},
      {R"({"engine":"codex-cli","action":"archive","name":"   "})", "Enter a profile name (up to 200 bytes)"},
      {R"({"engine":"codex-cli","action":"restore","profile_id":"x"})", "Invalid profile ID"},
      {R"({"engine":"codex-cli","action":"delete_profile"})", "Invalid profile ID"},
  };
  for (const Case& c : cases) {
    auto r = uiRequest("POST", "/ui/api/local-cli", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.body.substr(0, 80);
  }
  EXPECT_EQ(listing()["jobs"], Json::array());  // no refusal started a job
}

TEST_F(LocalCLITest, InstallFromTheRegistryWithoutTheAgentsVariables) {
  restartWith({{"OSTRABEL_PROBE", "o"}, {"QUORVANEL_PROBE", "q"}, {"KELTO_PROBE", "k"}});
  servePackage("1.2.3", "codex-cli 1.2.3");
  auto started = post({{"engine", "codex-cli"}, {"action", "install"}});
  ASSERT_EQ(started.status, 202) << started.body;
  const Json job = Json::parse(started.body);
  EXPECT_EQ(job["status"], "running");
  EXPECT_EQ(job["message"], "Working…");
  auto again = post({{"engine", "codex-cli"}, {"action", "check"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Json::parse(again.body)["error"], kBusy);

  Json done;
  ASSERT_TRUE(eventually(
      [&] {
        done = Json::parse(uiRequest("GET", "/ui/api/local-cli?job=" + job["id"].get<std::string>()).body, nullptr, false);
        return done.value("status", "") != "running";
      },
      180s));
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["message"], "Completed");
  const std::string first = current();
  EXPECT_THAT(first, ::testing::MatchesRegex("install-[0-9a-f-]{36}"));
  const Json codex = item("codex-cli");
  EXPECT_EQ(codex["managed"], true);
  EXPECT_EQ(codex["version"], "1.2.3");
  EXPECT_EQ(codex["latest"], "1.2.3");
  EXPECT_EQ(codex["binary"], dir.file("cli-tools/codex-cli/current/bin/codex"));

  // npm ran the package's install script: the agent's own variables never reached it.
  const std::string env = readTestFile(home("install-env-1.2.3.txt"));
  EXPECT_THAT(env, HasSubstr("HOME="));
  for (const char* prefix : {"KELTO_", "OSTRABEL_", "QUORVANEL_"}) {
    EXPECT_THAT(env, ::testing::Not(HasSubstr(std::string("\n") + prefix))) << prefix;
    EXPECT_FALSE(env.starts_with(prefix));
  }

  // A new version whose executable reports another version is not switched in.
  servePackage("1.3.0", "codex-cli 1.2.9");
  const Json failed = run({{"engine", "codex-cli"}, {"action", "update"}});
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["message"],
            "The installed CLI did not pass its version check; the previous installation is still active");
  EXPECT_EQ(current(), first);
  int installs = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("cli-tools/codex-cli"))) {
    installs += e.path().filename().string().starts_with("install-");
  }
  EXPECT_EQ(installs, 1);
}

TEST_F(LocalCLITest, ArchiveSignOutAndRestore) {
  ASSERT_TRUE(makeDirs(home(".codex"), 0700));
  const std::string auth = R"({"tokens":{"id_token":"a.b.c"},"last_refresh":"2026-01-01"})";
  writeTestFile(home(".codex/auth.json"), auth);
  writeTestFile(home(".codex/config.toml"), "model = \"o3\"\n");

  const Json archived = run({{"engine", "codex-cli"}, {"action", "archive"}, {"name", "  Personal  "}});
  ASSERT_EQ(archived["status"], "done") << archived.dump();
  const std::string first = archived["profile_id"];
  EXPECT_EQ(readTestFile(dir.file("cli-profiles/profiles.key")).size(), 32u);
  EXPECT_EQ(modeOf(dir.file("cli-profiles/profiles.key")), 0600u);
  const std::string envelope = dir.file("cli-profiles/codex-cli/" + first + ".credentials.enc");
  EXPECT_EQ(modeOf(envelope), 0600u);
  const Json sealed = Json::parse(readTestFile(envelope));
  EXPECT_EQ(sealed["info"]["name"], "Personal");
  EXPECT_TRUE(sealed["ciphertext"].is_string());
  EXPECT_EQ(readTestFile(envelope).find("id_token"), std::string::npos);
  EXPECT_EQ(item("codex-cli")["profiles"][0]["id"], first);

  const Json reset = run({{"engine", "codex-cli"}, {"action", "reset"}});
  ASSERT_EQ(reset["status"], "done") << reset.dump();
  const std::string backup = reset["profile_id"];
  EXPECT_NE(backup, first);
  EXPECT_FALSE(fileExists(home(".codex/auth.json")));
  EXPECT_EQ(readTestFile(home(".codex/config.toml")), "model = \"o3\"\n");
  const std::string generation = readTestFile(dir.file("cli-profiles/codex-cli/account-generation"));
  EXPECT_EQ(generation.size(), 36u);
  EXPECT_FALSE(fileExists(dir.file("cli-profiles/codex-cli/switch-pending")));

  const Json restored = run({{"engine", "codex-cli"}, {"action", "restore"}, {"profile_id", first}});
  ASSERT_EQ(restored["status"], "done") << restored.dump();
  EXPECT_EQ(readTestFile(home(".codex/auth.json")), auth);
  EXPECT_NE(readTestFile(dir.file("cli-profiles/codex-cli/account-generation")), generation);
  EXPECT_EQ(item("codex-cli")["profiles"].size(), 3u);

  // An edited visible name breaks the seal: nothing of it is applied.
  writeTestFile(envelope, replaceAll(readTestFile(envelope), "\"Personal\"", "\"Work\""));
  const Json tampered = run({{"engine", "codex-cli"}, {"action", "restore"}, {"profile_id", first}});
  EXPECT_EQ(tampered["status"], "failed");
  EXPECT_EQ(tampered["message"], "Profile could not be authenticated; nothing was changed");
  EXPECT_FALSE(tampered.contains("profile_id"));
  EXPECT_EQ(readTestFile(home(".codex/auth.json")), auth);

  const Json deleted = run({{"engine", "codex-cli"}, {"action", "delete_profile"}, {"profile_id", backup}});
  EXPECT_EQ(deleted["status"], "done") << deleted.dump();
  EXPECT_FALSE(fileExists(dir.file("cli-profiles/codex-cli/" + backup + ".credentials.enc")));
}

TEST_F(LocalCLITest, EnvironmentCredentialsAreReportedAndNeverSwitched) {
  restartWith({{"OPENAI_API_KEY", "sk-from-env"}});
  ASSERT_TRUE(makeDirs(home(".codex"), 0700));
  writeTestFile(home(".codex/auth.json"), R"({"tokens":{}})");
  const Json check = run({{"engine", "codex-cli"}, {"action", "check"}});
  EXPECT_EQ(item("codex-cli")["auth"], "external") << check.dump();
  const Json archive = run({{"engine", "codex-cli"}, {"action", "archive"}, {"name", "x"}});
  EXPECT_EQ(archive["status"], "failed");
  EXPECT_EQ(archive["message"],
            "Credentials are supplied by the process environment. Change them in the service environment before "
            "switching accounts here");
  EXPECT_FALSE(fileExists(dir.file("cli-profiles/codex-cli")));
}

// The agent's conversations run on the fake codex, whose turn takes a few seconds.
class LocalCLIBusyTest : public LocalCLITest {
 protected:
  void SetUp() override {
    writeTestFile(dir.file("scenario.json"), R"({"turn":[
      {"notify":"turn/started","params":{"threadId":"thr_1","turn":{"id":"turn_1"}}},
      {"sleep":4},
      {"notify":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"completed"}}}]})");
    more_ = {{"CODEX_CLI_PATH", fakeProgramDir() + "/codex"}, {"FAKE_SCENARIO", dir.file("scenario.json")}};
    LocalCLITest::SetUp();
  }
  Json extraConfig() const override { return {{"anthropic_model", "codex-cli"}}; }
};

TEST_F(LocalCLIBusyTest, AConversationOnTheCLIMakesItBusy) {
  std::thread turn([&] { (void)chat("hello", "webui:busy"); });
  EXPECT_TRUE(eventually([&] { return item("codex-cli").value("busy", false); }, 30s));
  auto refused = post({{"engine", "codex-cli"}, {"action", "check"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Json::parse(refused.body, nullptr, false).value("error", ""), kBusy);
  turn.join();
  EXPECT_TRUE(eventually([&] { return !item("codex-cli").value("busy", true); }, 30s));
  // The fake answers the status checks: its version and no login.
  const Json check = run({{"engine", "codex-cli"}, {"action", "check"}});
  EXPECT_EQ(item("codex-cli")["version"], "0.177.3") << check.dump();
  EXPECT_EQ(item("codex-cli")["auth"], "absent");
}

}  // namespace
}  // namespace kelto::testing
