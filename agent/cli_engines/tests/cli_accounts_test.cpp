// Account capture and switching with rollback, the sign-in state, and the keychain protocol
// against an in-memory keychain that checks every security command.
#include "cli_engines/cli_accounts.hpp"

#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_runner.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using kelto::testing::readTestFile;
using kelto::testing::ScopedEnv;
using kelto::testing::writeTestFile;

// The login keychain as the security command shows it: items by service and account, and every
// command it was given.
struct FakeKeychain {
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> stdinLines;
  int readExit = 0;  // forced exit of find-generic-password when not 0

  // Reads a quoted text of the one stdin line: "..." with \" and \\ escapes.
  static std::string unquote(std::string_view& s) {
    std::string out;
    EXPECT_EQ(s.front(), '"');
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') ++i;
      out += s[i];
    }
    s.remove_prefix(i + 1);
    return out;
  }

  CLISecurityRunner runner() {
    return [this](const Context&, const std::vector<std::string>& args, const std::optional<std::string>& in) {
      calls.push_back(args);
      if (args.size() == 6 && args[0] == "find-generic-password" && args[1] == "-s" && args[3] == "-a" &&
          args[5] == "-w") {
        if (readExit != 0) return CLISecurityRun{"", readExit, Error("exit status " + std::to_string(readExit))};
        auto it = items.find({args[2], args[4]});
        if (it == items.end()) return CLISecurityRun{"", 44, Error("exit status 44")};
        return CLISecurityRun{it->second + "\n", 0, std::nullopt};
      }
      if (args.size() == 5 && args[0] == "delete-generic-password") {
        if (items.erase({args[2], args[4]}) == 0) return CLISecurityRun{"", 44, Error("exit status 44")};
        return CLISecurityRun{"", 0, std::nullopt};
      }
      if (args == std::vector<std::string>{"-i"} && in) {
        stdinLines.push_back(*in);
        std::string_view line = *in;
        const std::string_view head = "add-generic-password -U -s ";
        EXPECT_TRUE(line.starts_with(head)) << line;
        line.remove_prefix(head.size());
        std::string service = unquote(line);
        EXPECT_TRUE(line.starts_with(" -a "));
        line.remove_prefix(4);
        std::string account = unquote(line);
        EXPECT_TRUE(line.starts_with(" -w "));
        line.remove_prefix(4);
        std::string secret = unquote(line);
        EXPECT_EQ(line, "\n");
        items[{service, account}] = secret;
        return CLISecurityRun{"", 0, std::nullopt};
      }
      ADD_FAILURE() << "unexpected security command: " << join(args, " ");
      return CLISecurityRun{"", 1, Error("exit status 1")};
    };
  }

  // Capture and apply reach this keychain as if on macOS.
  CLIKeychainOps ops() {
    return {.read = [this](const Context& ctx, const LocalCLISpec& spec) {
              return cliReadKeychainWith(ctx, spec, cliMacKeychainIdentity(spec), runner());
            },
            .write = [this](const Context& ctx, std::string_view bytes, const LocalCLISpec& spec) {
              return cliWriteKeychainWith(ctx, bytes, spec, cliMacKeychainIdentity(spec), runner());
            }};
  }
};

class CLIAccountsTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    home_ = dir_.file("home");
    env_.set("HOME", home_).set("USER", "tester");
    for (const char* v : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "KIMI_CODE_HOME", "OPENAI_API_KEY", "CODEX_API_KEY",
                          "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
                          "CLAUDE_CODE_USE_VERTEX", "KIMI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                          "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_GENAI_USE_VERTEXAI"}) {
      env_.unset(v);
    }
    ASSERT_TRUE(makeDirs(home_, 0700));
    previous_ = setCLIKeychainForTesting(keychain_.ops());
  }
  void TearDown() override {
    setCLIKeychainForTesting(previous_);
    setCLIRunCommandForTesting({});
    AgentDBTest::TearDown();
  }
  const LocalCLISpec& spec(std::string_view id) { return *findLocalCLISpec(id); }
  std::string file(const std::string& rel) { return home_ + "/" + rel; }
  void put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(makeDirs(file(rel).substr(0, file(rel).rfind('/')), 0700));
    writeTestFile(file(rel), content);
  }
  std::pair<std::string, std::string> claudeItem() { return {"Claude Code-credentials", "tester"}; }

  std::string home_;
  ScopedEnv env_;
  FakeKeychain keychain_;
  CLIKeychainOps previous_;
};

TEST(CLIConfigExternalAuthTest, ApiKeysAndHelpersInConfigFiles) {
  const LocalCLISpec& claude = *findLocalCLISpec("claude-code");
  const LocalCLISpec& codex = *findLocalCLISpec("codex-cli");
  struct Case {
    const LocalCLISpec* spec;
    std::string bytes;
    bool want;
  } cases[] = {
      {&claude, R"({"apiKeyHelper":"~/bin/key.sh"})", true},
      {&claude, R"({"apiKeyHelper":""})", false},
      {&claude, R"({"apiKeyHelper":null})", false},
      {&claude, R"({"apiKeyHelper":false})", true},
      {&claude, R"({"env":{"ANTHROPIC_API_KEY":"sk"}})", true},
      {&claude, R"({"env":{"ANTHROPIC_API_KEY":""}})", false},
      {&claude, R"({"env":{"GOOGLE_API_KEY":0}})", true},
      {&claude, R"({"env":{"OTHER":"x"},"theme":"dark"})", false},
      {&codex, R"({"apiKeyHelper":"x"})", false},  // JSON members count only for Claude and Gemini
      {&codex, "model = \"o3\"\napi_key = \"sk-1\"\n", true},
      {&codex, "api_key = \"\"", false},
      {&codex, "api_key = ''", false},
      {&codex, "  api_key=   # set elsewhere", false},
      {&codex, "experimental_bearer_token = tok # comment", true},
      {&codex, "api_key_helper = \"cmd\"", true},
      {&codex, "# api_key = \"x\"", false},
      {&codex, "my_api_key = \"x\"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cliConfigExternalAuth(*c.spec, c.bytes), c.want) << c.spec->ID << ": " << c.bytes;
  }
}

TEST_F(CLIAccountsTest, EnvironmentAndConfiguredCredentialsBlockEverySwitch) {
  put(".codex/auth.json", R"({"tokens":{"a":1}})");
  env_.set("OPENAI_API_KEY", "sk-env");
  const std::string envText =
      "Credentials are supplied by the process environment. Change them in the service environment before "
      "switching accounts here";
  EXPECT_EQ(cliArchiveCurrent(Context::background(), spec("codex-cli"), "x").error().text(), envText);
  EXPECT_EQ(cliSwitchProfile(Context::background(), "", spec("codex-cli")).status.error().text(), envText);
  EXPECT_EQ(cliAuthStatus(Context::background(), "", spec("codex-cli")).auth, "external");
  env_.unset("OPENAI_API_KEY");

  put(".codex/config.toml", "api_key = \"sk-1\"\n");
  EXPECT_EQ(cliCaptureProfile(Context::background(), spec("codex-cli")).error().text(),
            "This CLI uses a configured API key or credential helper. Manage that credential in the CLI "
            "configuration before switching accounts here");
  put(".codex/config.toml", "api_key = \"\"\n");
  EXPECT_TRUE(cliCaptureProfile(Context::background(), spec("codex-cli")));

  env_.set("GEMINI_FORCE_ENCRYPTED_FILE_STORAGE", "true");
  EXPECT_TRUE(cliCaptureProfile(Context::background(), spec("gemini-cli")).error().text().starts_with(
      "Gemini encrypted credential storage"));
  env_.unset("GEMINI_FORCE_ENCRYPTED_FILE_STORAGE");
  EXPECT_EQ(cliArchiveCurrent(Context::background(), spec("gemini-cli"), "x").error().text(),
            "No local profile has been saved for this CLI yet");
  // Nothing was archived by any refusal.
  EXPECT_FALSE(fileExists(dir_.file("cli-profiles/codex-cli")));
}

TEST_F(CLIAccountsTest, ClaudeSignOutKeepsSettingsAndTheRestOfItsAccountFile) {
  put(".claude/.credentials.json", R"({"claudeAiOauth":{"t":"1"}})");
  put(".claude/settings.json", R"({"theme":"dark"})");
  put(".claude.json", R"({"projects":{"/x":{}},"oauthAccount":{"emailAddress":"a@b"},"primaryApiKey":"k","numStartups":3})");
  keychain_.items[claudeItem()] = "kc-secret";

  CLISwitchResult r = cliSwitchProfile(Context::background(), "", spec("claude-code"));
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_FALSE(fileExists(file(".claude/.credentials.json")));
  EXPECT_EQ(readTestFile(file(".claude/settings.json")), R"({"theme":"dark"})");
  auto account = parseJSON(readTestFile(file(".claude.json")));
  ASSERT_TRUE(account);
  EXPECT_EQ(*account, nlohmann::json::parse(R"({"projects":{"/x":{}},"numStartups":3})"));
  EXPECT_FALSE(keychain_.items.contains(claudeItem()));
  EXPECT_FALSE(fileExists(cliPendingPath("claude-code")));
  EXPECT_FALSE(cliAccountGeneration("claude-code").empty());

  // The archive holds the old login, and restoring it brings everything back.
  auto archived = cliReadProfile("claude-code", r.archiveID);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->info.name.starts_with("Before account switch · "));
  EXPECT_EQ(archived->files.at("account"), R"({"oauthAccount":{"emailAddress":"a@b"},"primaryApiKey":"k"})");
  const std::string generation = cliAccountGeneration("claude-code");
  CLISwitchResult back = cliSwitchProfile(Context::background(), r.archiveID, spec("claude-code"));
  ASSERT_TRUE(back.status) << back.status.error().text();
  EXPECT_NE(back.archiveID, r.archiveID);
  EXPECT_NE(cliAccountGeneration("claude-code"), generation);
  EXPECT_EQ(readTestFile(file(".claude/.credentials.json")), R"({"claudeAiOauth":{"t":"1"}})");
  EXPECT_EQ(keychain_.items[claudeItem()], "kc-secret");
  EXPECT_EQ(parseJSON(readTestFile(file(".claude.json"))).value_or(nullptr)["primaryApiKey"], "k");
  EXPECT_EQ(parseJSON(readTestFile(file(".claude.json"))).value_or(nullptr)["numStartups"], 3);
}

TEST_F(CLIAccountsTest, RestoringRemovesFilesTheProfileLacks) {
  put(".kimi-code/credentials/one.json", R"({"a":1})");
  auto saved = cliArchiveCurrent(Context::background(), spec("kimi-cli"), "one");
  ASSERT_TRUE(saved) << saved.error().text();
  put(".kimi-code/credentials/two.json", R"({"b":2})");
  CLISwitchResult r = cliSwitchProfile(Context::background(), *saved, spec("kimi-cli"));
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_FALSE(fileExists(file(".kimi-code/credentials/two.json")));
  EXPECT_EQ(readTestFile(file(".kimi-code/credentials/one.json")), R"({"a":1})");
  EXPECT_EQ(cliReadProfile("kimi-cli", r.archiveID)->files.size(), 2u);
}

TEST_F(CLIAccountsTest, FailedApplyIsRolledBackAndAChangeDuringBackupStopsTheSwitch) {
  put(".codex/auth.json", R"({"who":"first"})");
  keychain_.items[{"Codex Auth", cliMacKeychainIdentity(spec("codex-cli")).account}] = "old";
  // A profile whose keychain secret spans lines cannot be written through security -i.
  CLIProfileData multi;
  multi.files["auth"] = R"({"who":"second"})";
  multi.keychain = "line1\nline2";
  auto target = cliSaveProfile(spec("codex-cli"), "multi", multi);
  ASSERT_TRUE(target);
  CLISwitchResult r = cliSwitchProfile(Context::background(), *target, spec("codex-cli"));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(),
            "Account switch failed; the original profile was restored: Unsupported multiline Keychain credential");
  EXPECT_FALSE(r.archiveID.empty());
  EXPECT_EQ(readTestFile(file(".codex/auth.json")), R"({"who":"first"})");
  EXPECT_FALSE(fileExists(cliPendingPath("codex-cli")));

  // Another process rewrites the login while the first capture is being archived.
  int reads = 0;
  setCLIKeychainForTesting({.read = [&](const Context&, const LocalCLISpec&) -> Result<std::string> {
                              if (++reads == 1) writeTestFile(file(".codex/auth.json"), R"({"who":"other"})");
                              return std::string();
                            },
                            .write = [](const Context&, std::string_view, const LocalCLISpec&) -> Status {
                              return {};
                            }});
  CLISwitchResult changed = cliSwitchProfile(Context::background(), "", spec("codex-cli"));
  EXPECT_EQ(changed.status.error().text(), "The CLI profile changed during backup. Close other CLI processes and retry");
  EXPECT_TRUE(cliReadProfile("codex-cli", changed.archiveID));
  EXPECT_EQ(readTestFile(file(".codex/auth.json")), R"({"who":"other"})");
  EXPECT_FALSE(fileExists(cliPendingPath("codex-cli")));
}

TEST_F(CLIAccountsTest, UnsafeDestinationsAreRefusedBeforeAnythingChanges) {
  put(".codex/auth.json", R"({"a":1})");
  put(".codex/config.toml", "model = \"x\"\n");
  auto saved = cliArchiveCurrent(Context::background(), spec("codex-cli"), "p");
  ASSERT_TRUE(saved);
  ASSERT_EQ(::unlink(file(".codex/config.toml").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", file(".codex/config.toml").c_str()), 0);
  CLIProfileData prev;
  prev.files["auth"] = "{}";
  auto applied = cliApplyProfile(Context::background(), prev, spec("codex-cli"), *cliReadProfile("codex-cli", *saved));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "Unsafe profile destination: " + file(".codex/config.toml"));
  EXPECT_EQ(readTestFile(file(".codex/auth.json")), R"({"a":1})");
}

TEST_F(CLIAccountsTest, SignInStates) {
  struct Case {
    std::string name;
    std::string id;
    std::string output;
    bool failed;
    std::string file;  // a credential file written first, relative to HOME
    std::string want;
    std::string account;
  } cases[] = {
      {"codex confirms", "codex-cli", "Logged in using ChatGPT\n", false, "", "confirmed", ""},
      {"codex fails, file saved", "codex-cli", "Logged in", true, ".codex/auth.json", "saved", ""},
      {"codex signed out", "codex-cli", "Not logged in", true, "", "absent", ""},
      {"claude email", "claude-code", R"({"loggedIn":true,"email":"me@x.test"})", false, "", "confirmed", "me@x.test"},
      {"claude loggedIn false over a file", "claude-code", R"({"loggedIn":false})", false,
       ".claude/.credentials.json", "absent", ""},
      {"claude unclear", "claude-code", "garbage", false, "", "unknown", ""},
      {"kimi saved", "kimi-cli", "", false, ".kimi-code/credentials/k.json", "saved", ""},
      {"kimi absent", "kimi-cli", "", false, "", "absent", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_);
    ASSERT_TRUE(makeDirs(home_, 0700));
    if (!c.file.empty()) put(c.file, R"({"token":"t"})");
    std::vector<std::string> args;
    setCLIRunCommandForTesting([&](const Context&, const std::string&, const std::vector<std::string>& a) {
      args = a;
      return CLICommandResult{c.output, c.failed ? std::optional<Error>(Error("exit status 1")) : std::nullopt};
    });
    CLIAuthState s = cliAuthStatus(Context::background(), "/bin/cli", spec(c.id));
    EXPECT_EQ(s.auth, c.want);
    EXPECT_EQ(s.account, c.account);
    if (c.id == "codex-cli") {
      EXPECT_EQ(args, (std::vector<std::string>{"login", "status"}));
    } else if (c.id == "claude-code") {
      EXPECT_EQ(args, (std::vector<std::string>{"auth", "status"}));
    }
  }
  // An empty JSON object proves no login.
  put(".kimi-code/credentials/k.json", "{}");
  EXPECT_EQ(cliAuthStatus(Context::background(), "", spec("kimi-cli")).auth, "absent");
}

TEST_F(CLIAccountsTest, KeychainProtocol) {
  const LocalCLISpec& claude = spec("claude-code");
  const CLIKeychainIdentity id = cliMacKeychainIdentity(claude);
  EXPECT_EQ(id.service, "Claude Code-credentials");
  EXPECT_EQ(id.account, "tester");
  EXPECT_TRUE(cliKeychainIdentity(claude).empty());  // no login keychain on this build
  EXPECT_TRUE(cliMacKeychainIdentity(spec("gemini-cli")).empty());
  env_.set("USER", "bad user");
  EXPECT_EQ(cliMacKeychainIdentity(claude).account, "claude-code-user");
  env_.set("USER", "tester");
  const CLIKeychainIdentity codex = cliMacKeychainIdentity(spec("codex-cli"));
  EXPECT_EQ(codex.service, "Codex Auth");
  EXPECT_TRUE(codex.account.starts_with("cli|"));
  EXPECT_EQ(codex.account.size(), 4u + 16u);

  const Context bg = Context::background();
  const auto run = keychain_.runner();
  // Exit 44 is no item, not a failure; writing nothing then runs no delete.
  EXPECT_EQ(cliReadKeychainWith(bg, claude, id, run).value_or("?"), "");
  ASSERT_TRUE(cliWriteKeychainWith(bg, "", claude, id, run));
  EXPECT_EQ(keychain_.calls.size(), 2u);
  for (const auto& call : keychain_.calls) {
    EXPECT_EQ(call, (std::vector<std::string>{"find-generic-password", "-s", "Claude Code-credentials", "-a", "tester", "-w"}));
  }

  ASSERT_TRUE(cliWriteKeychainWith(bg, R"(s"e\c)", claude, id, run));
  ASSERT_EQ(keychain_.stdinLines.size(), 1u);
  EXPECT_EQ(keychain_.stdinLines[0],
            "add-generic-password -U -s \"Claude Code-credentials\" -a \"tester\" -w \"s\\\"e\\\\c\"\n");
  for (const auto& call : keychain_.calls) {
    for (const std::string& arg : call) EXPECT_EQ(arg.find("s\"e"), std::string::npos);  // never in argv
  }
  EXPECT_EQ(cliReadKeychainWith(bg, claude, id, run).value_or("?"), R"(s"e\c)");
  ASSERT_TRUE(cliWriteKeychainWith(bg, "", claude, id, run));
  EXPECT_EQ(keychain_.calls[keychain_.calls.size() - 2][0], "delete-generic-password");

  EXPECT_EQ(cliWriteKeychainWith(bg, "a\rb", claude, id, run).error().text(), "Unsupported multiline Keychain credential");
  keychain_.items[{id.service, id.account}] = std::string(32766, 'k');
  EXPECT_TRUE(cliReadKeychainWith(bg, claude, id, run));
  keychain_.items[{id.service, id.account}] = std::string(32767, 'k');
  EXPECT_EQ(cliReadKeychainWith(bg, claude, id, run).error().text(), "Keychain credential exceeds the supported size");
  keychain_.readExit = 51;
  EXPECT_TRUE(cliReadKeychainWith(bg, claude, id, run).error().text().starts_with("Could not read the CLI login from macOS Keychain"));
  keychain_.readExit = 0;

  env_.set("CLAUDE_CONFIG_DIR", dir_.file("cc"));
  EXPECT_TRUE(cliReadKeychainWith(bg, claude, id, run).error().text().starts_with("Claude uses a custom configuration directory"));
  EXPECT_EQ(cliWriteKeychainWith(bg, "x", claude, id, run).error().text(), "Custom Claude Keychain profiles are not supported");
  env_.unset("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(cliWriteKeychainWith(bg, "x", spec("kimi-cli"), {}, run).error().text(),
            "Unexpected keychain credential in this profile");
}

}  // namespace
}  // namespace kelto
