// The coding-CLI sign-in methods: a Claude sign-in on a real pseudo-terminal with the fake CLI
// (window size, output, input, the credentials file, the lifecycle lock, the limits and the
// child's environment), and the Gemini credentials and settings files.
#include "manager/cli_login.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli_engines/cli_table.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class CLILoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path());
    env.set("CLAUDE_CLI_PATH", testing::fakeProgramDir() + "/claude_login");
    env.set("GEMINI_CLI_PATH", testing::fakeProgramDir() + "/gemini");
    env.set("FAKE_LOG", home.file("fake.log"));
    env.set("KELTO_MANAGER_TOKEN_FOR_TEST", "secret-agent-variable");
  }
  void TearDown() override {
    resetClaudeLoginsForTesting();
    (void)setClaudeLoginTimingForTesting(nullptr, {});
    // The reader threads let the lock go once their CLI is reaped.
    EXPECT_TRUE(testing::eventually([] { return !cliLifecycleLock("claude-code").held(); }, 20s));
  }

  static json call(TunnelEnvelope (*handler)(const TunnelEnvelope&), const json& body, int* status = nullptr) {
    TunnelEnvelope out = handler(TunnelEnvelope{.type = "request", .id = "r1", .body = dumpJSON(body)});
    EXPECT_EQ(out.type, "response");
    EXPECT_EQ(out.id, "r1");
    if (status) *status = out.status;
    auto parsed = parseJSON(out.body);
    EXPECT_TRUE(parsed) << out.body;
    return parsed.value_or(json());
  }
  static json claude(const json& body, int* status = nullptr) { return call(handleTunnelClaudeLogin, body, status); }
  static json gemini(const json& body, int* status = nullptr) { return call(handleTunnelGeminiLogin, body, status); }

  // Polls until the output so far contains `text`; returns all of it.
  static std::string pollUntil(const std::string& id, const std::string& text) {
    std::string output;
    EXPECT_TRUE(testing::eventually(
        [&] {
          json r = claude({{"action", "poll"}, {"login_id", id}});
          output += r.value("output", "");
          return output.find(text) != std::string::npos;
        },
        20s))
        << output;
    return output;
  }

  std::vector<json> fakeLog() {
    std::vector<json> lines;
    std::ifstream in(home.file("fake.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  testing::TempDir home;
  testing::ScopedEnv env;
};

TEST_F(CLILoginTest, SignsInOnATerminalAndHoldsTheCLILockMeanwhile) {
  json started = claude({{"action", "start"}, {"cols", 0}, {"rows", 0}});
  const std::string id = started.value("login_id", "");
  ASSERT_THAT(id, MatchesRegex("cl[0-9]+-[0-9]+")) << started;
  EXPECT_THAT(pollUntil(id, "Paste code here:"), HasSubstr("terminal 80x24"));

  int status = 0;
  json second = claude({{"action", "start"}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(second, json({{"error", "Claude is running or being managed; finish its active work first"}}));
  EXPECT_TRUE(cliLifecycleLock("claude-code").held());

  EXPECT_EQ(claude({{"action", "input"}, {"login_id", id}, {"data", "wrong\n"}}), json({{"ok", true}}));
  pollUntil(id, "Invalid code");
  EXPECT_EQ(claude({{"action", "poll"}, {"login_id", id}})["logged_in"], false);
  EXPECT_EQ(claude({{"action", "input"}, {"login_id", id}, {"data", "code-ok\n"}}), json({{"ok", true}}));
  ASSERT_TRUE(testing::eventually([&] { return claudeLoggedIn(); }, 20s));
  json done = claude({{"action", "poll"}, {"login_id", id}});
  EXPECT_EQ(done["logged_in"], true);
  EXPECT_EQ(claude({{"action", "poll"}, {"login_id", id}}), json({{"gone", true}, {"logged_in", true}}));
  EXPECT_TRUE(testing::eventually([] { return !cliLifecycleLock("claude-code").held(); }, 20s));

  // Already signed in: nothing starts.
  EXPECT_EQ(claude({{"action", "start"}}), json({{"logged_in", true}}));

  const auto log = fakeLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["argv"], json({"/login"}));
  EXPECT_EQ(log[0]["tty"], true);
  EXPECT_THAT(log[0]["path"].get<std::string>(), ::testing::StartsWith(testing::fakeProgramDir() + ":"));
  EXPECT_THAT(log[0]["env"], ::testing::Not(::testing::Contains("KELTO_MANAGER_TOKEN_FOR_TEST")));
  EXPECT_THAT(log[0]["env"], ::testing::Contains("HOME"));
}

TEST_F(CLILoginTest, WindowSizesAreDefaultedAndClamped) {
  struct Case {
    int cols, rows;
    std::string want;
  };
  for (const Case& c : {Case{0, 0, "terminal 80x24"}, Case{10, 1000, "terminal 20x400"},
                        Case{500, -3, "terminal 400x24"}, Case{132, 50, "terminal 132x50"}}) {
    SCOPED_TRACE(c.want);
    json started = claude({{"action", "start"}, {"cols", c.cols}, {"rows", c.rows}});
    const std::string id = started.value("login_id", "");
    ASSERT_FALSE(id.empty()) << started;
    pollUntil(id, c.want);
    EXPECT_EQ(claude({{"action", "stop"}, {"login_id", id}}), json({{"ok", true}}));
    ASSERT_TRUE(testing::eventually([] { return !cliLifecycleLock("claude-code").held(); }, 20s));
  }
  json started = claude({{"action", "start"}, {"cols", 100}, {"rows", 30}});
  const std::string id = started.value("login_id", "");
  pollUntil(id, "terminal 100x30");
  EXPECT_EQ(claude({{"action", "resize"}, {"login_id", id}, {"cols", 5}, {"rows", 60}}), json({{"ok", true}}));
  pollUntil(id, "resized 20x60");
}

TEST_F(CLILoginTest, RefusalsAndUnknownSignIns) {
  int status = 0;
  EXPECT_EQ(claude({{"action", "poll"}, {"login_id", "cl9-1"}}), json({{"gone", true}, {"logged_in", false}}));
  EXPECT_EQ(claude({{"action", "input"}, {"login_id", "cl9-1"}, {"data", "x"}}), json({{"gone", true}}));
  EXPECT_EQ(claude({{"action", "resize"}, {"login_id", "cl9-1"}}), json({{"gone", true}}));
  EXPECT_EQ(claude({{"action", "stop"}, {"login_id", "cl9-1"}}), json({{"ok", true}}));
  EXPECT_EQ(claude({{"action", "input"}, {"login_id", "cl9-1"}, {"data", std::string(4097, 'x')}}, &status),
            json({{"error", "input too long"}}));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(claude({{"action", "Start"}}, &status), json({{"error", "unknown action"}}));
  EXPECT_EQ(status, 400);
  // A body that does not decode has no action.
  TunnelEnvelope bad = handleTunnelClaudeLogin(TunnelEnvelope{.type = "request", .id = "r2", .body = "[1]"});
  EXPECT_EQ(bad.status, 400);

  {
    std::unique_lock held(cliLifecycleLock("claude-code"), std::try_to_lock);
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(claude({{"action", "start"}}, &status)["error"],
              "Claude is running or being managed; finish its active work first");
    EXPECT_EQ(status, 409);
  }
  env.set("CLAUDE_CLI_PATH", home.file("no-such-claude"));
  EXPECT_EQ(claude({{"action", "start"}}, &status),
            json({{"error", "Claude CLI not installed (npm i -g @anthropic-ai/claude-code)"}}));
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(cliLifecycleLock("claude-code").held());
}

TEST_F(CLILoginTest, AnIdleSignInIsReapedByTheNextCall) {
  FakeClock clock;
  (void)setClaudeLoginTimingForTesting(&clock, {});
  const std::string id = claude({{"action", "start"}}).value("login_id", "");
  ASSERT_FALSE(id.empty());
  pollUntil(id, "Paste code here:");
  clock.advance(599s);
  EXPECT_FALSE(claude({{"action", "poll"}, {"login_id", id}}).contains("gone"));
  clock.advance(601s);
  // Any call reaps, an unknown id's included.
  (void)claude({{"action", "stop"}, {"login_id", "other"}});
  EXPECT_EQ(claude({{"action", "poll"}, {"login_id", id}}), json({{"gone", true}, {"logged_in", false}}));
  EXPECT_TRUE(testing::eventually([] { return !cliLifecycleLock("claude-code").held(); }, 20s));
  (void)setClaudeLoginTimingForTesting(nullptr, {});
}

TEST_F(CLILoginTest, TheLifetimeLimitClosesASignInThatStaysListed) {
  (void)setClaudeLoginTimingForTesting(nullptr, {.idle = 600s, .lifetime = 1s});
  const std::string id = claude({{"action", "start"}}).value("login_id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(testing::eventually([] { return !cliLifecycleLock("claude-code").held(); }, 20s));
  json after = claude({{"action", "poll"}, {"login_id", id}});
  EXPECT_FALSE(after.contains("gone")) << after;
  EXPECT_EQ(claude({{"action", "input"}, {"login_id", id}, {"data", "code-ok\n"}}), json({{"ok", true}}));
  EXPECT_FALSE(claudeLoggedIn());
}

TEST_F(CLILoginTest, StatusMethodsReportTheFiles) {
  json c = call(handleTunnelClaudeStatus, json::object());
  EXPECT_EQ(c, json({{"logged_in", false}, {"cpu_ok", true}, {"claude_installed", true}}));
  std::filesystem::create_directories(home.file(".claude"));
  ASSERT_TRUE(atomicWriteFile(home.file(".claude/.credentials.json"), "{}", 0600));
  EXPECT_EQ(call(handleTunnelClaudeStatus, json::object())["logged_in"], true);

  EXPECT_EQ(call(handleTunnelGeminiStatus, json::object()), json({{"logged_in", false}, {"gemini_installed", true}}));
}

class GeminiLoginTest : public CLILoginTest {
 protected:
  std::string dir() const { return home.file(".gemini"); }
  std::string creds() const { return home.file(".gemini/oauth_creds.json"); }
  std::string settings() const { return home.file(".gemini/settings.json"); }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
};

TEST_F(GeminiLoginTest, SetCredsWritesTheFileAndPinsTheSignInType) {
  std::filesystem::create_directories(dir());
  ASSERT_TRUE(atomicWriteFile(settings(), R"({"theme":"dark","selectedAuthType":"gemini-api-key","n":1})", 0644));
  const std::string text = R"({"access_token":"x",  "expiry_date": 1})";
  EXPECT_EQ(gemini({{"action", "set-creds"}, {"creds", text}}), json({{"ok", true}, {"logged_in", true}}));
  EXPECT_EQ(readFile(creds()).value_or(""), text);
  EXPECT_EQ(modeOf(creds()), 0600u);
  EXPECT_EQ(modeOf(settings()), 0600u);
  auto pinned = parseOrderedJSON(readFile(settings()).value_or(""));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(dumpJSON(*pinned), R"({"theme":"dark","selectedAuthType":"oauth-personal","n":1})");

  EXPECT_EQ(gemini({{"action", "logout"}}), json({{"ok", true}, {"logged_in", false}}));
  EXPECT_FALSE(std::filesystem::exists(creds()));
}

TEST_F(GeminiLoginTest, AMissingFolderIsMadePrivate) {
  EXPECT_EQ(gemini({{"action", "set-creds"}, {"creds", R"({"refresh_token":"r"})"}})["ok"], true);
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(parseJSON(readFile(settings()).value_or("")).value_or(json()),
            json({{"selectedAuthType", "oauth-personal"}}));
}

TEST_F(GeminiLoginTest, RefusedCredsChangeNothing) {
  std::filesystem::create_directories(dir());
  const std::string broken = "{\"theme\": \"dark\",";
  ASSERT_TRUE(atomicWriteFile(settings(), broken, 0644));
  struct Case {
    std::string creds;
    std::string error;
  };
  for (const Case& c : {
           Case{"not json", "not valid JSON: "},
           Case{"[1]", "not valid JSON: "},
           Case{R"({"refresh_token":null,"token_type":"Bearer"})",
                "this doesn't look like oauth_creds.json (no refresh_token/access_token)"},
           Case{R"({"access_token":"x"})", "settings.json is not valid JSON; left unchanged"},
       }) {
    SCOPED_TRACE(c.creds);
    int status = 0;
    json r = gemini({{"action", "set-creds"}, {"creds", c.creds}}, &status);
    EXPECT_EQ(status, 200);
    EXPECT_THAT(r.value("error", ""), ::testing::StartsWith(c.error));
    EXPECT_FALSE(std::filesystem::exists(creds()));
    EXPECT_EQ(readFile(settings()).value_or(""), broken);
  }
}

TEST_F(GeminiLoginTest, OnlyChangesWaitForAFreeLock) {
  std::unique_lock held(cliLifecycleLock("gemini-cli"), std::try_to_lock);
  ASSERT_TRUE(held.owns_lock());
  int status = 0;
  for (const char* action : {"set-creds", "logout"}) {
    EXPECT_EQ(gemini({{"action", action}, {"creds", R"({"access_token":"x"})"}}, &status),
              json({{"error", "Gemini is running or being managed; finish its active work first"}}));
    EXPECT_EQ(status, 409);
  }
  EXPECT_EQ(gemini(json::object(), &status), json({{"logged_in", false}, {"gemini_installed", true}}));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(gemini({{"action", "status"}})["gemini_installed"], true);
  EXPECT_EQ(gemini({{"action", "wipe"}}, &status), json({{"error", "unknown action"}}));
  EXPECT_EQ(status, 400);
}

}  // namespace
}  // namespace kelto
