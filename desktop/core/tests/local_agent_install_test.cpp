// Installing this computer's agent: config.json as written and merged, files kept aside, the
// executable copy, versions, ports, passwords and the child's environment.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "app_paths.hpp"
#include "base/crypto.hpp"
#include "base/process.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/local_agent/agent_config.hpp"
#include "desktop/core/tests/local_agent_env.hpp"
#include "desktop/core/window_logic.hpp"

namespace keltomac {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs installation against a temporary home and small shell scripts that stand in for the bundled
// program. Most tests seed or leave out config.json, call install or upgradeIfNewer, and then
// compare the file, the program and the app log with what is expected. The plain tests further
// down feed tables to the functions behind this: version order, passwords, free ports, config
// readers and the child's environment. The last test goes through the command-line program
// instead. The pattern here allows 24 characters and leaves out l, o, I, O, 0 and 1.
constexpr const char* kPasswordPattern = "[a-kmnp-zA-HJ-NP-Z2-9]{24}";

// Collects the full paths of the files set aside, in whatever order the folder gives them. The
// folder must exist, since the iterator throws otherwise; callers check the count before they take
// the first element.
std::vector<std::string> asideFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("config.json.unreadable-")) out.push_back(e.path());
  }
  return out;
}

// A listener on 127.0.0.1 at port; -1 when the port is taken.
int listenOn(int port, bool listening = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without listening, the second half is skipped and the port is merely bound. On success the
  // caller owns the descriptor and must close it to free the port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A file-size limit for this process, so writing a copy fails part way.
class ScopedFileSizeLimit {
 public:
  // Child processes started while this object lives inherit both the limit and the ignored signal.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process at the first write past the limit. Ignored, it lets that
    // write fail with an error the installer can report.
    old_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit l = saved_;
    // Only the soft limit goes down. The hard limit stays as it was, so the destructor can raise
    // the soft one again without privileges.
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  // The limit is lifted before the signal gets its old handler back; the other order would leave a
  // moment in which a large write could end the test run.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_;
};

class InstallTest : public testing::LocalAgentTest {
 protected:
  // A stand-in for the app's copy that reports a version.
  std::string bundle(const std::string& version = "3.2.1") {
    // The version is printed only for the argument "version"; the closing exit 0 hides the failed
    // comparison for other arguments.
    return script("bundle/kelto-agent", "[ \"$1\" = version ] && echo " + version + "\nexit 0");
  }
  // The agent object is made before the seed is written, so install has to work from the file as
  // it is at the call. Without a seed, a config.json already in the folder is left for install to
  // find.
  json installWith(const LocalAgent::Engine& engine, const std::optional<json>& seed = std::nullopt) {
    auto agent = make(bundle());
    if (seed) writeConfig(*seed);
    auto st = agent->install(engine);
    // EXPECT is used because ASSERT cannot return from a function with a result. The error is read
    // only when the status failed.
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return readConfigFile();
  }
  void SetUp() override {
    LocalAgentTest::SetUp();
    fs::create_directories(dir_.file("bundle"));
  }
};

// Starts from an empty home and checks everything an install leaves behind: configuration,
// workspace folder, program, permissions, log line and list entry.
TEST_F(InstallTest, FirstInstallWritesTheAgentAndItsConfiguration) {
  auto agent = make(bundle());
  EXPECT_EQ(agent->state().kind, LocalAgent::State::Kind::kNotInstalled);
  ASSERT_TRUE(agent->install({"plimbo", "K1", "", "", ""}));

  json c = readConfigFile();
  std::set<std::string> keys;
  for (const auto& [k, v] : c.items()) keys.insert(k);
  // The whole key set is compared, so an unexpected extra key fails as surely as a missing one.
  EXPECT_EQ(keys, (std::set<std::string>{"agent_name", "bind_addr", "embed_model", "embed_url",
                                         "openai_compat_insecure_tls", "openai_compat_key", "openai_compat_url",
                                         "port", "provider", "semantic_memory", "standalone", "voyage_key",
                                         "webui_enabled", "webui_password", "webui_user", "workspace_dir"}));
  // The engine "plimbo" is stored as the general compatible provider plus fixed addresses, and its
  // single key K1 goes both to the chat engine and to voyage_key.
  EXPECT_EQ(c["provider"], "openai_compat");
  EXPECT_EQ(c["openai_compat_url"], "https://plimbo.ai/v1");
  EXPECT_EQ(c["embed_url"], "https://plimbo.ai/v1/embeddings");
  EXPECT_EQ(c["openai_compat_key"], "K1");
  EXPECT_EQ(c["voyage_key"], "K1");
  EXPECT_EQ(c["openai_compat_insecure_tls"], false);
  EXPECT_EQ(c["semantic_memory"], true);
  EXPECT_EQ(c["embed_model"], "embed-general");
  EXPECT_EQ(c["webui_user"], "admin");
  EXPECT_TRUE(RE2::FullMatch(c["webui_password"].get<std::string>(), kPasswordPattern)) << c["webui_password"];
  EXPECT_EQ(c["standalone"], true);
  EXPECT_EQ(c["webui_enabled"], true);
  EXPECT_EQ(c["bind_addr"], "127.0.0.1");
  EXPECT_EQ(c["agent_name"], "Kelto");
  EXPECT_EQ(c["workspace_dir"], dir_.file("Kelto Agent"));
  EXPECT_TRUE(fs::is_directory(dir_.file("Kelto Agent")));
  int port = c["port"];
  // The exact port depends on what is free on the machine, so only the range of fifty is checked.
  EXPECT_GE(port, kFirstAgentPort);
  EXPECT_LT(port, kFirstAgentPort + 50);

  // Sorted keys, two-space indentation, and only its owner may read it.
  std::string text = kelto::testing::readTestFile(configPath());
  EXPECT_TRUE(text.starts_with("{\n  \"agent_name\": \"Kelto\",\n  \"bind_addr\"")) << text;
  // The mask covers the set-user, set-group and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(fs::status(configPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string bin = agentDir() + "/kelto-agent";
  EXPECT_EQ(static_cast<int>(fs::status(bin).permissions() & fs::perms::all), 0755);
  EXPECT_EQ(kelto::testing::readTestFile(bin), kelto::testing::readTestFile(dir_.file("bundle/kelto-agent")));
  EXPECT_TRUE(agent->isInstalled());

  // Installing does not start anything: the state moves from not installed to stopped.
  EXPECT_EQ(agent->state().kind, LocalAgent::State::Kind::kStopped);
  EXPECT_NE(appLog().find(fmt::format("[local-agent] installed 3.2.1 into {} (port {}, engine plimbo)\n", agentDir(),
                                      port)),
            std::string::npos)
      << appLog();
  EXPECT_EQ(agent->apiBase(), fmt::format("http://127.0.0.1:{}", port));
  EXPECT_EQ(agent->entry(), (AgentEntry{"Local agent (this Mac)", agent->apiBase() + "/ui/", std::nullopt}));
  // No temporary file of the copy or the write is left behind.
  for (const auto& e : fs::directory_iterator(agentDir())) {
    EXPECT_TRUE(e.path().filename() == "config.json" || e.path().filename() == "kelto-agent") << e.path();
  }
}

// Each case installs over the same seeded file. Port, web credentials and keys the installer does
// not know must survive, while the engine's own keys are replaced or removed.
TEST_F(InstallTest, ReinstallingMergesTheEngineIntoWhatIsThere) {
  const json seeded = {{"port", 20000},       {"webui_user", "me"},      {"webui_password", "pw"},
                       {"provider", "anthropic"}, {"anthropic_model", "m"}, {"cloud_linked", true},
                       {"gateway_token", "g"}, {"manager_host", "h"},     {"agent_id", 3},
                       {"cloud_prev_engine", json::object()},           {"mine", "kept"}};
  // These keys belong to a cloud link. In the table they survive only when no provider is given;
  // choosing one drops them, even when it is the provider already there.
  const std::vector<std::string> cloudKeys = {"cloud_linked", "gateway_token", "manager_host", "agent_id",
                                              "cloud_prev_engine"};
  // The engine's fields are, in order, provider, key, model, server address and agent name; an
  // empty string means not given.
  struct Case {
    const char* name;
    LocalAgent::Engine engine;
    json want;                       // keys with their values
    std::vector<std::string> gone;  // keys that must be absent
    bool cloudKept;
  };
  // The model is stored under anthropic_model whatever the provider. Going from anthropic to
  // openai without a model therefore removes the old "m", openai with "gpt-x" writes the new name
  // to that same key, and anthropic again without a model keeps "m".
  const std::vector<Case> cases = {
      {"other provider", {"openai", "K2", "", "", ""}, {{"provider", "openai"}, {"openai_key", "K2"}},
       {"anthropic_model", "anthropic_key"}, false},
      {"no provider", {"", "", "", "", ""}, json::object(),
       {"provider", "anthropic_model", "openai_key", "anthropic_key", "openai_compat_key"}, true},
      {"same provider keeps the model", {"anthropic", "A1", "", "", "Mine"},
       {{"provider", "anthropic"}, {"anthropic_key", "A1"}, {"anthropic_model", "m"}, {"agent_name", "Mine"}}, {},
       false},
      {"a model replaces it", {"openai", "K2", "gpt-x", "", ""}, {{"anthropic_model", "gpt-x"}}, {}, false},
      {"compatible server", {"openai_compat", "K3", "", "http://10.0.0.1:8000/v1", ""},
       {{"provider", "openai_compat"}, {"openai_compat_url", "http://10.0.0.1:8000/v1"}, {"openai_compat_key", "K3"}},
       {"anthropic_model", "semantic_memory"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The seed is written anew for each case, so no case sees the keys of the one before.
    json c = installWith(tc.engine, seeded);
    EXPECT_EQ(c["port"], 20000);
    EXPECT_EQ(c["webui_user"], "me");
    EXPECT_EQ(c["webui_password"], "pw");
    EXPECT_EQ(c["mine"], "kept");
    // value() with a null default turns a missing key into a failed comparison; no want entry is
    // null, so absence cannot pass as a match.
    for (const auto& [k, v] : tc.want.items()) EXPECT_EQ(c.value(k, json()), v) << k;
    for (const auto& k : tc.gone) EXPECT_FALSE(c.contains(k)) << k;
    for (const auto& k : cloudKeys) EXPECT_EQ(c.contains(k), tc.cloudKept) << k;
  }
}

// A file that does not give a usable object is renamed, not overwritten, so its owner can still
// recover what was in it.
TEST_F(InstallTest, UnusableFilesAreKeptAsideBeforeAFreshOne) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"syntax error", R"({"port": 1,)"},
      {"array", "[1]"},
      {"null", "null"},
      {"10000 levels", std::string(10000, '[') + std::string(10000, ']')},
      {"too deep an object", [] {
         std::string s;
         // 10001 opened objects around the number 1 make valid JSON, so this case is refused for
         // its depth and not for its syntax.
         for (int i = 0; i < 10001; ++i) s += "{\"a\":";
         return s + "1" + std::string(10001, '}');
       }()},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Clearing the folder makes the count of one below belong to this case alone.
    fs::remove_all(agentDir());
    fs::create_directories(agentDir());
    kelto::testing::writeTestFile(configPath(), text);
    // No seed is passed, because a seed would overwrite the raw text just written.
    json c = installWith({"openai", "K", "", "", ""});
    EXPECT_EQ(c["provider"], "openai");
    EXPECT_EQ(c["webui_user"], "admin");
    auto aside = asideFiles(agentDir());
    ASSERT_EQ(aside.size(), 1u);
    // The kept file must hold the original text byte for byte.
    EXPECT_EQ(kelto::testing::readTestFile(aside[0]), text);
    EXPECT_NE(appLog().find("config.json could not be read; kept it as " + aside[0]), std::string::npos);
  }
}

// The counterpart of the unreadable files: here the JSON is a proper object and only single values
// are unusable. Those are replaced in place.
TEST_F(InstallTest, PortsAndCredentialsThatCannotServeAreReplaced) {
  // A usable port is a whole number within the range of ports. Null, a string of digits, 0, 70000,
  // -1, 1.5 and an array each fail that in a different way.
  const std::vector<json> badPorts = {nullptr, "18669", 0, 70000, -1, 1.5, json::array({1})};
  for (const auto& port : badPorts) {
    SCOPED_TRACE(port.dump());
    json c = installWith({"openai", "K", "", "", ""},
                         json{{"port", port}, {"webui_user", 5}, {"webui_password", ""}});
    // Asserted first, because reading a value that is not a number as int would throw.
    ASSERT_TRUE(c["port"].is_number_integer());
    EXPECT_GE(c["port"].get<int>(), kFirstAgentPort);
    EXPECT_EQ(c["webui_user"], "admin");
    EXPECT_TRUE(RE2::FullMatch(c["webui_password"].get<std::string>(), kPasswordPattern));
    // Since the file could be parsed, no copy is set aside.
    EXPECT_TRUE(asideFiles(agentDir()).empty());
  }
}

TEST_F(InstallTest, FailuresLeaveTheInstalledAgent) {
  // With no program to copy, install has to refuse before it creates anything, as the missing
  // agent folder shows.
  auto none = make(dir_.file("bundle/missing"));
  auto st = none->install({"plimbo", "K", "", "", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "This build of the app has no agent binary inside it (build it with `make app`).");
  EXPECT_FALSE(fs::exists(agentDir()));

  // A copy that fails part way keeps the agent that was there.
  std::string big = script("bundle/kelto-agent", "echo 9.9.9\n#" + std::string(64 << 10, 'x'));
  installProgram(script("old", "echo 0.0.1"));
  writeConfig({{"port", 20000}});
  auto agent = make(big);
  {
    // All scripts and the configuration are written before this point, and the block ends the
    // limit before the checks run.
    ScopedFileSizeLimit limit(4096);
    EXPECT_FALSE(agent->install({"plimbo", "K", "", "", ""}));
    agent->upgradeIfNewer();
  }
  EXPECT_EQ(kelto::testing::readTestFile(agentDir() + "/kelto-agent"),
            kelto::testing::readTestFile(dir_.file("old")));
  // The seed is still the whole file, so a failed copy leaves no half-merged configuration behind.
  EXPECT_EQ(readConfigFile(), json({{"port", 20000}}));
  EXPECT_NE(appLog().find("[local-agent] upgrade failed: "), std::string::npos) << appLog();
  for (const auto& e : fs::directory_iterator(agentDir())) {
    // A name with a leading dot would be a partial copy that was not removed.
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

// Replacement needs a version from both programs and an installed one that is strictly older:
// 0.0.1 gives way to 0.1.0, while 0.2 and an equal 0.1.0 stay.
TEST_F(InstallTest, UpgradeReplacesOnlyAnOlderAgentThatReportsItsVersion) {
  struct Case {
    const char* installed;  // script body
    const char* bundled;
    bool upgraded;
  };
  const std::vector<Case> cases = {
      {"echo 0.0.1", "echo 0.1.0", true},
      {"echo 0.2", "echo 0.1.0", false},
      {"echo 0.1.0", "echo 0.1.0", false},
      {"exit 0", "echo 0.1.0", false},  // an agent without a version is never replaced
      {"echo 0.0.1", "exit 0", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.installed) + " / " + tc.bundled);
    // The log is removed for each case, otherwise the upgrade line of the first would be found in
    // all the later ones.
    fs::remove(logURL());
    std::string bundled = script("bundle/kelto-agent", tc.bundled);
    std::string installed = script("installed", tc.installed);
    installProgram(installed);
    writeConfig({{"port", 20000}});
    make(bundled)->upgradeIfNewer();
    EXPECT_EQ(kelto::testing::readTestFile(agentDir() + "/kelto-agent"),
              kelto::testing::readTestFile(tc.upgraded ? bundled : installed));
    // Finding the line must agree with the expected result, so an upgrade without a log line and a
    // log line without an upgrade both fail.
    EXPECT_EQ(appLog().find("[local-agent] upgraded agent 0.0.1 → 0.1.0 from the app bundle") != std::string::npos,
              tc.upgraded)
        << appLog();
    // An upgrade touches the program alone; the one-key configuration shows that nothing was
    // merged in.
    EXPECT_EQ(readConfigFile(), json({{"port", 20000}}));
  }
}

// The version is what the program prints, with surrounding white space removed. Error output and a
// failing exit status do not matter, while silence, a megabyte of digits or no end within the time
// limit give none.
TEST_F(InstallTest, VersionsOfProgramsThatMisbehaveAreNone) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"echo '  3.2.1 '", "3.2.1"},
      {"printf '1.0\\n\\n'; echo oops >&2", "1.0"},
      {"exit 0", std::nullopt},
      {"head -c 1048576 /dev/zero | tr '\\0' 1", std::nullopt},
      {"exec sleep 30", std::nullopt},
      {"echo 1.0; exit 3", "1.0"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agentVersion(script("v", body), std::chrono::milliseconds(800)), want);
    // The 5 seconds leave room above the 800 ms limit but stay well below the 30-second sleep, so
    // waiting for the child to finish by itself would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // A path with no program behind it yields none as well, not an error the caller must handle.
  EXPECT_EQ(agentVersion(dir_.file("nothing-here"), std::chrono::milliseconds(800)), std::nullopt);
}

// Parts are compared as numbers, which puts 3.2.9 before 3.2.10, and missing parts count as 0,
// which makes 1.2 equal to 1.2.0.
TEST(VersionLess, ComparesDottedNumbers) {
  struct Case {
    const char *a, *b;
    bool less;
  };
  // Empty parts are dropped, so 1..2 equals 1.2. A part that is not wholly a number counts as 0,
  // so 1.2-beta acts as 1.0: not less than 1.0, but less than 1.0.1. A sign is accepted, which
  // puts -1 below 0 and makes +3 equal to 3.
  const std::vector<Case> cases = {
      {"3.2.9", "3.2.10", true},   {"3.2.32", "3.10.0", true},   {"3.2.32", "3.2.32", false},
      {"1.2", "1.2.0", false},     {"1.2.0", "1.2", false},      {"", "0", false},
      {"", "0.0.1", true},         {"1..2", "1.2", false},       {"1..2", "1.3", true},
      {"+3", "3", false},          {"+3", "4", true},            {"-1", "0", true},
      {"1.2-beta", "1.0", false},  {"1.2-beta", "1.0.1", true}, {"1.2-beta", "1.1", true},
      {"9999999999999999999999", "1", true},  // a part beyond 64 bits counts as 0
      {"9223372036854775807", "9223372036854775806", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(versionLess(tc.a, tc.b), tc.less) << tc.a << " < " << tc.b;
}

TEST(RandomPassword, UsesTheWholeAlphabetAndNothingElse) {
  std::set<char> seen;
  std::set<std::string> passwords;
  // 400 passwords of 24 characters are 9600 draws, about 171 for each of the 56 characters, so a
  // character that is missing at the end points to the generator and not to chance.
  for (int i = 0; i < 400; ++i) {
    std::string p = randomPassword();
    ASSERT_TRUE(RE2::FullMatch(p, kPasswordPattern)) << p;
    seen.insert(p.begin(), p.end());
    passwords.insert(p);
  }
  // 24 small letters, 24 capitals and 8 digits make 56.
  EXPECT_EQ(seen.size(), 56u);
  EXPECT_EQ(passwords.size(), 400u);
}

// Takes fifty ports in a row and releases them step by step, so each answer of freePort is known
// beforehand.
TEST(FreePort, SkipsPortsInUse) {
  // Fifty ports of our own below the ephemeral range, all held.
  std::vector<int> fds;
  int base = 0;
  for (int attempt = 0; attempt < 40 && fds.empty(); ++attempt) {
    // The start lies between 21000 and 29999, so the highest port tried is 30048. Choosing it at
    // random makes a clash with other programs or parallel runs unlikely.
    base = 21000 + static_cast<int>(kelto::randomUint64() % 9000);
    for (int p = base; p < base + 50; ++p) {
      int fd = listenOn(p);
      // One taken port spoils the run; the ports gathered so far are released below and another
      // start is tried.
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (fds.size() < 50) {
      for (int fd : fds) ::close(fd);
      // The emptied list keeps the outer loop going, and after forty failed attempts it is also
      // what makes the test skip.
      fds.clear();
    }
  }
  if (fds.empty()) GTEST_SKIP() << "no fifty free ports in a row";
  EXPECT_EQ(freePort(base), base);  // all taken: the first anyway

  // Held: the first by a listener, the second bound without listening (it refuses connections,
  // yet cannot be bound).
  for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
  // Only the listener on the first port remains, and the closed descriptors must not be used
  // again.
  fds.resize(1);
  int bound = listenOn(base + 1, false);
  ASSERT_GE(bound, 0);
  // base has a listener and base + 1 is bound, so base + 2 is the first port that can be used.
  EXPECT_EQ(freePort(base), base + 2);
  ::close(bound);
  // Releasing the bound socket moves the answer back by one, which shows that each call looks at
  // the ports afresh.
  EXPECT_EQ(freePort(base), base + 1);
  ::close(fds[0]);
  EXPECT_EQ(freePort(base), base);
}

// Reads ports, addresses, certificate paths and cloud state out of configurations that may hold
// wrong types. A wrong type has to act like a missing value and must not throw.
TEST(ConfigReaders, AnswerFromWhatTheFileHolds) {
  struct Case {
    json config;
    int port;
    std::string apiBase;
    std::string cert;  // below the agent folder "/a"
    bool linked, cloudEngine;
  };
  // This one satisfies every condition of a cloud engine, and the later cases take away or change
  // parts of it. The closing slashes on both addresses must not prevent the match.
  const json cloud = {{"cloud_linked", true},
                      {"provider", "openai_compat"},
                      {"manager_host", "https://m.example/"},
                      {"openai_compat_url", "https://m.example/v1/"},
                      {"openai_compat_key", "tok"},
                      {"gateway_token", "tok"}};
  // The base is taken by value, so cloud itself stays unchanged; a null value removes the key.
  auto with = [&](json base, const char* key, json value) {
    if (value.is_null()) {
      base.erase(key);
    } else {
      base[key] = value;
    }
    return base;
  };
  // An unusable port reads as 0 and still gives an address. TLS needs a real boolean, not "true".
  // An own certificate counts only together with its key, a relative path is taken from the agent
  // folder, and the path is answered even with TLS off. The link depends on cloud_linked alone,
  // whereas the cloud engine also needs the matching provider, host and token.
  const std::vector<Case> cases = {
      {json::object(), 0, "http://127.0.0.1:0", "/a/tls/cert.pem", false, false},
      {{{"port", 18670}}, 18670, "http://127.0.0.1:18670", "/a/tls/cert.pem", false, false},
      {{{"port", "18670"}}, 0, "http://127.0.0.1:0", "/a/tls/cert.pem", false, false},
      {{{"port", 70000}}, 0, "http://127.0.0.1:0", "/a/tls/cert.pem", false, false},
      {{{"port", 1}, {"webui_tls", true}}, 1, "https://127.0.0.1:1", "/a/tls/cert.pem", false, false},
      {{{"port", 1}, {"webui_tls", "true"}}, 1, "http://127.0.0.1:1", "/a/tls/cert.pem", false, false},
      {{{"webui_tls", true}, {"webui_tls_cert", "mine.pem"}, {"webui_tls_key", "mine.key"}}, 0,
       "https://127.0.0.1:0", "/a/mine.pem", false, false},
      {{{"webui_tls_cert", "/etc/x.pem"}, {"webui_tls_key", "/etc/x.key"}}, 0, "http://127.0.0.1:0", "/etc/x.pem",
       false, false},
      {{{"webui_tls_cert", "/etc/x.pem"}}, 0, "http://127.0.0.1:0", "/a/tls/cert.pem", false, false},
      {cloud, 0, "http://127.0.0.1:0", "/a/tls/cert.pem", true, true},
      {with(cloud, "manager_host", nullptr), 0, "http://127.0.0.1:0", "/a/tls/cert.pem", true, false},
      {with(with(with(cloud, "manager_host", nullptr), "openai_compat_key", nullptr), "gateway_token", nullptr), 0,
       "http://127.0.0.1:0", "/a/tls/cert.pem", true, false},
      {with(cloud, "openai_compat_key", "other"), 0, "http://127.0.0.1:0", "/a/tls/cert.pem", true, false},
      {with(cloud, "provider", "openai"), 0, "http://127.0.0.1:0", "/a/tls/cert.pem", true, false},
      {with(cloud, "cloud_linked", "true"), 0, "http://127.0.0.1:0", "/a/tls/cert.pem", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config.dump());
    EXPECT_EQ(configPort(tc.config), tc.port);
    EXPECT_EQ(configAPIBase(tc.config), tc.apiBase);
    EXPECT_EQ(configCertificatePath(tc.config, "/a"), tc.cert);
    EXPECT_EQ(configCloudLinked(tc.config), tc.linked);
    EXPECT_EQ(configCloudEngine(tc.config), tc.cloudEngine);
  }
}

// Variables that would override config.json are dropped, while the ones ending in _BASE_URL pass
// through.
TEST(AgentEnvironment, KeepsTheAppsShellFromOverridingTheConfiguration) {
  const std::vector<std::string> app = {
      "PATH=/usr/bin",           "HOME=/h",
      "ANTHROPIC_API_KEY=sk-x",  "ANTHROPIC_MODEL=m",
      "BROWSER_SERVICE_URL=u",   "TELEGRAM_TOKEN=t",
      "PARLOWICK_URL=p",         "KELTO_DEMO=1",
      "OSTRABEL_MANAGER_TOKEN=z", "QUORVANEL_DATA_DIR=/elsewhere",
      "KELTO_DATA_DIR=/old",     "KELTO_ANTHROPIC_BASE_URL=http://127.0.0.1:9",
      "OSTRABEL_TELEGRAM_BASE_URL=http://127.0.0.1:8", "ANTHROPIC_BASE_URL=kept",
  };
  // The comparison includes the order: the kept variables stay in their sequence and the four set
  // for the child follow. The old KELTO_DATA_DIR has to go, because with two entries of one name
  // the agent could find /old first.
  auto env = agentEnvironment(app, {"/agent dir", 4242, "Box"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin", "HOME=/h", "KELTO_ANTHROPIC_BASE_URL=http://127.0.0.1:9",
                                           "OSTRABEL_TELEGRAM_BASE_URL=http://127.0.0.1:8",
                                           "ANTHROPIC_BASE_URL=kept", "KELTO_DATA_DIR=/agent dir",
                                           "KELTO_MODE=standalone", "KELTO_PARENT_PID=4242", "KELTO_HOST_NAME=Box"}));
}

TEST_F(InstallTest, TheAgentListKnowsTheInstalledAgent) {
  auto agent = make(bundle());
  // The probe shares ownership of the agent and is global, so it is cleared at the end of the
  // test; otherwise it would reach into later tests.
  setLocalAgentProbe([agent] { return LocalAgentFacts{agent->isInstalled(), agent->apiBase()}; });
  const AgentEntry remote{"lab", "https://lab.example/ui/", std::nullopt};
  Settings::setAgents({remote, {"Local agent (this Mac)", "http://127.0.0.1:18600/ui/", std::nullopt}});
  ensureLocalEntry(agent->entry(), remote.url);
  EXPECT_EQ(Settings::agents().size(), 2u);  // nothing installed: left alone

  // Install keeps a usable port, so seeding 18650 makes the entry's address known in advance.
  writeConfig({{"port", 18650}});
  ASSERT_TRUE(agent->install({"openai", "K", "", "", ""}));
  defaults().set("localAgentAlias", "Desk");
  EXPECT_EQ(agent->entry(), (AgentEntry{"Desk", "http://127.0.0.1:18650/ui/", std::nullopt}));
  // Without the alias the entry has its default name again, which the comparisons below rely on.
  defaults().remove("localAgentAlias");

  // With only a remote window open, the control port has no window to serve.
  EXPECT_EQ(loopbackWorkspace({remote}), std::nullopt);
  // The answer is the position in the list given, here the second.
  EXPECT_EQ(loopbackWorkspace({remote, agent->entry()}), 1u);

  // The entry of an earlier port goes, the new one comes first, the remote one stays active.
  ensureLocalEntry(agent->entry(), remote.url);
  // The local entry for port 18600 is replaced by the one for 18650 at the front. That moves the
  // remote agent to position 1, and the active index follows it.
  EXPECT_EQ(Settings::agents(), (std::vector<AgentEntry>{agent->entry(), remote}));
  EXPECT_EQ(Settings::activeAgent(), 1);
  // The order is already right, so the visible effect is that the local agent becomes the active
  // one.
  putLocalEntryFirst(agent->entry());
  EXPECT_EQ(Settings::agents(), (std::vector<AgentEntry>{agent->entry(), remote}));
  EXPECT_EQ(Settings::activeAgent(), 0);
  setLocalAgentProbe(nullptr);
}

// keltomac-dev, as a person at a terminal runs it, from an app folder of the test's own (the
// real copy of the agent is half a gigabyte; the GUI scenario installs that one).
TEST_F(InstallTest, DevCommandInstallsAndSignsIn) {
  fs::create_directories(dir_.file("KeltoMac.app"));
  std::string dev = dir_.file("KeltoMac.app/keltomac-dev");
  const std::string built = keltomac::testing::devBinary();
  // A hard link fails across file systems, and then the program is copied.
  if (::link(built.c_str(), dev.c_str()) != 0) fs::copy_file(built, dev);
  std::string carried = script("KeltoMac.app/kelto-agent", "[ \"$1\" = version ] && echo " KELTOMAC_VERSION);
  auto run = [&](std::vector<std::string> args) {
    // The program's own path has to come first in the argument list.
    args.insert(args.begin(), dev);
    return runInSession(std::move(args));
  };
  auto r = run({"install", "--provider", "plimbo", "--key", "K1"});
  ASSERT_EQ(r.status.exitCode(), 0) << r.stderrText;
  json c = readConfigFile();
  EXPECT_EQ(c["openai_compat_key"], "K1");
  EXPECT_TRUE(RE2::FullMatch(c["webui_password"].get<std::string>(), kPasswordPattern));
  std::string bin = agentDir() + "/kelto-agent";
  EXPECT_EQ(static_cast<int>(fs::status(bin).permissions() & fs::perms::all), 0755);
  EXPECT_EQ(kelto::testing::readTestFile(bin), kelto::testing::readTestFile(carried));
  std::string log = appLog();
  std::string want = fmt::format("[local-agent] installed {} into {} (port {}, engine plimbo)\n", KELTOMAC_VERSION,
                                 agentDir(), c["port"].get<int>());
  EXPECT_NE(log.find(want), std::string::npos) << log;
  // The command ran as a process of its own, so the settings are opened again before this one
  // reads what it wrote.
  reopen();
  EXPECT_EQ(Settings::agents(), (std::vector<AgentEntry>{{"Local agent (this Mac)",
                                                          fmt::format("http://127.0.0.1:{}/ui/", c["port"].get<int>()),
                                                          std::nullopt}}));
  EXPECT_EQ(Settings::activeAgent(), 0);
  EXPECT_EQ(defaults().boolean("localAgentAutostart"), true);

  r = run({"install", "--provider", "plimbo", "--model"});
  // An option without its value is a usage error with status 2, distinct from a failed install.
  EXPECT_EQ(r.status.exitCode(), 2);

  // The agent is not running: the sign-in fails without an answer.
  r = run({"login"});
  EXPECT_EQ(r.stdoutText, "\nfalse\n");
  // The closing anchor requires the failure to be the last line of the log. HTTP 0 stands for no
  // response at all.
  EXPECT_TRUE(RE2::PartialMatch(appLog(), R"(\[local-agent\] sign-in failed: HTTP 0 Could not connect[^\n]+ \n$)"))
      << appLog();

  // The result is printed as a word, so the output is compared and not the exit status.
  EXPECT_EQ(run({"version-less", "3.2.9", "3.2.10"}).stdoutText, "true\n");
  EXPECT_EQ(run({"version-less", "1.2", "1.2.0"}).stdoutText, "false\n");
}

}  // namespace
}  // namespace keltomac
