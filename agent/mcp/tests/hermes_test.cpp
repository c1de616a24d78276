// The Hermes writers (the .env block, the YAML merge), ports, pid files, the API key, the gateway's
// SSE answers, the command line's output and the per-conversation session cache.
#include <cstring>
#include <filesystem>
#include <span>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "mcp/hermes_engine.hpp"
#include "mcp/hermes_install.hpp"
#include "mcp/hermes_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::readTestFile;
using testing::TempDir;
using testing::writeTestFile;

const std::string kBegin(kHermesEnvBegin);
const std::string kEnd(kHermesEnvEnd);

TEST(HermesEnvBlock, StripManagedBlock) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"A=1\nB=2\n", "A=1\nB=2\n"},
      {"A=1\n" + kBegin + "\nX=1\n" + kEnd + "\nB=2\n", "A=1\n\nB=2\n"},
      {"A=1\n" + kBegin + "\nX=1\n", "A=1\n"},  // no end marker: the rest goes
      {kBegin + "\n" + kEnd, ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripManagedBlock(c.in, kBegin, kEnd), c.want) << c.in;
}

TEST(HermesEnvBlock, UserLinesStayFirstAndTheBlockIsStable) {
  Config cfg;
  cfg.anthropicKey = "ak";
  cfg.telegramToken = "tg";
  const std::string once = hermesEnvContent("MY_VAR=1\n\n", cfg, "k64");
  EXPECT_EQ(once, "MY_VAR=1\n" + kBegin +
                      "\nANTHROPIC_API_KEY=ak\nHERMES_TELEGRAM_BOT_TOKEN=tg\nAPI_SERVER_KEY=k64\n" + kEnd +
                      "\n");
  EXPECT_EQ(hermesEnvContent(once, cfg, "k64"), once);
  // An empty file becomes an empty first line; nothing configured leaves the two markers alone.
  EXPECT_EQ(hermesEnvContent("", Config{}, ""), "\n" + kBegin + "\n" + kEnd + "\n");
  // A begin marker without its end loses what follows it.
  EXPECT_EQ(hermesEnvContent("A=1\n" + kBegin + "\nOLD=1\n", Config{}, ""),
            "A=1\n" + kBegin + "\n" + kEnd + "\n");
}

TEST(HermesEnvBlock, ValuesWithLineBreaksAreLeftOut) {
  for (std::string bad : {std::string("x\nEVIL=1"), std::string("x\rEVIL=1"), std::string("x\0EVIL=1", 8)}) {
    LogCapture log;
    Config cfg;
    cfg.telegramToken = bad;
    cfg.hermesMCPToken = "fine";
    const std::string out = hermesEnvContent("", cfg, "");
    EXPECT_THAT(out, ::testing::Not(HasSubstr("EVIL")));
    EXPECT_THAT(out, HasSubstr("\nMCP_QUORVANEL_API_KEY=fine\n"));
    ASSERT_EQ(log.containing("[hermes] .env: HERMES_TELEGRAM_BOT_TOKEN holds a line break; left out").size(),
              1u);
    EXPECT_TRUE(log.containing("EVIL").empty());
  }
}

TEST(HermesYAML, IncomingObject) {
  Config cfg;
  cfg.anthropicModel = "anthropic/claude-x";
  cfg.hermesMCPToken = "t";
  const struct {
    std::string host, url;
  } hosts[] = {{"mgr.example", "https://mgr.example/mcp/v1"},
               {"http://10.0.0.1:80//", "http://10.0.0.1:80/mcp/v1"},
               {"https://m.example/", "https://m.example/mcp/v1"}};
  for (const auto& h : hosts) {
    cfg.managerHost = h.host;
    const auto in = hermesYAMLIncoming(cfg, 7580);
    EXPECT_EQ(in["mcp_servers"]["quorvanel"]["url"], h.url) << h.host;
  }
  const auto in = hermesYAMLIncoming(cfg, 7580);
  EXPECT_EQ(in["model"]["default"], "claude-x");
  EXPECT_TRUE(in["model"]["base_url"].is_null());
  EXPECT_EQ(in["mcp_servers"]["quorvanel"]["headers"]["Authorization"], "Bearer ${MCP_QUORVANEL_API_KEY}");
  EXPECT_EQ(in["platforms"]["api_server"].dump(),
            R"({"enabled":true,"host":"127.0.0.1","key":"${API_SERVER_KEY}","port":7580})");
  // Without a model, a manager or allowed users, only the gateway's keys are written.
  EXPECT_EQ(hermesYAMLIncoming(Config{}, 1).size(), 1u);
}

class HermesYAMLMerge : public ::testing::Test {
 protected:
  Status merge(const nlohmann::json& incoming) {
    return runHermesYAMLMerge(Context::background(), "python3", path, incoming);
  }
  TempDir dir;
  std::string path = dir.file("config.yaml");
};

TEST_F(HermesYAMLMerge, NullsRemoveNestedMergesAndOrderAndOneHeaderStay) {
  writeTestFile(
      path,
      "# old header\nzeta: 1\nmodel:\n  base_url: http://x\n  default: old\n  extra: keep\nalpha: [1, 2]\n");
  const nlohmann::json in = {
      {"model", {{"base_url", nullptr}, {"default", "new"}, {"provider", "anthropic"}}},
      {"platforms", {{"api_server", {{"port", 7580}}}}}};
  ASSERT_TRUE(merge(in));
  ASSERT_TRUE(merge(in));
  const std::string text = readTestFile(path);
  const std::string header = "# \u2500\u2500 Quorvanel-managed config \u2500\u2500\n";
  EXPECT_TRUE(text.starts_with(header)) << text;
  EXPECT_EQ(text.find(header, 1), std::string::npos) << text;
  EXPECT_THAT(text, HasSubstr("# Edit these in the Kelto UI. All other keys are preserved.\n# " + [] {
                std::string s;
                for (int i = 0; i < 32; ++i) s += "\u2500";
                return s;
              }() + "\n"));
  EXPECT_EQ(text.find("old header"), std::string::npos);
  const std::string body = text.substr(text.find("\nzeta"));
  EXPECT_EQ(body,
            "\nzeta: 1\nmodel:\n  default: new\n  extra: keep\n  provider: anthropic\nalpha:\n- 1\n- 2\n"
            "platforms:\n  api_server:\n    port: 7580\n");
}

TEST_F(HermesYAMLMerge, MissingOrEmptyFileStartsEmptyAndANonMappingFails) {
  ASSERT_TRUE(merge({{"a", 1}}));
  EXPECT_THAT(readTestFile(path), HasSubstr("\na: 1\n"));
  writeTestFile(path, "");
  ASSERT_TRUE(merge({{"b", 2}}));
  EXPECT_THAT(readTestFile(path), HasSubstr("\nb: 2\n"));
  writeTestFile(path, "- one\n- two\n");
  EXPECT_FALSE(merge({{"a", 1}}));
  EXPECT_EQ(readTestFile(path), "- one\n- two\n");
}

TEST_F(HermesYAMLMerge, ASyncStopsAtAFailedMergeBeforeThePersona) {
  const HermesPaths paths = hermesPathsForHome(dir.path());
  const std::string venv = dir.file(".hermes/hermes-agent/venv/bin");
  ASSERT_TRUE(makeDirs(venv, 0755));
  writeTestFile(paths.binary, "#!/bin/sh\n");
  ::chmod(paths.binary.c_str(), 0755);
  auto python = lookPath("python3");
  ASSERT_TRUE(python);
  std::filesystem::create_symlink(*python, venv + "/python3");
  writeTestFile(paths.configYAML, "- not\n- a mapping\n");
  const Config saved = *config();
  Config c = saved;
  c.systemPrompt = "persona";
  publishConfig(c);
  EXPECT_FALSE(syncHermesConfigAt(paths));
  publishConfig(saved);
  EXPECT_TRUE(fileExists(paths.envFile));
  EXPECT_FALSE(fileExists(paths.soulFile));
}

TEST(HermesProcesses, PortsComeFromTheAgentPort) {
  EXPECT_EQ(hermesGatewayPortFor(8080), 7580);
  EXPECT_EQ(hermesWebUIPortFor(8080), 7579);
  EXPECT_EQ(hermesDashboardPortFor(8080), 7578);
  EXPECT_TRUE(hermesPortsValidFor(1525));
  auto low = hermesPortsValidFor(1524);
  ASSERT_FALSE(low);
  EXPECT_EQ(
      low.error().text(),
      "agent port 1524 is too low — derived hermes ports (gateway=1024, webui=1023) would be privileged; set "
      "agent_port >= 1525");
}

TEST(HermesProcesses, PidFilesNameOnlyRealProcessIDs) {
  TempDir dir;
  const struct {
    std::string text;
    pid_t want;
  } cases[] = {{"0\n", 0}, {"1\n", 0}, {"-5\n", 0}, {"abc\n", 0}, {"", 0}, {"12x", 0}, {" 4321 \n", 4321}};
  for (const auto& c : cases) {
    writeTestFile(dir.file("x.pid"), c.text);
    EXPECT_EQ(readHermesPIDFile(dir.file("x.pid")), c.want) << c.text;
  }
  EXPECT_EQ(readHermesPIDFile(dir.file("missing.pid")), 0);
  EXPECT_FALSE(hermesGatewayProcessAlive(0));
  EXPECT_FALSE(hermesGatewayProcessAlive(1));
}

TEST(HermesProcesses, OnlyThisInstallationsBinaryCountsAsOurs) {
  TempDir dir;
  const HermesPaths paths = hermesPathsForHome(dir.path());
  ASSERT_TRUE(makeDirs(std::filesystem::path(paths.binary).parent_path().string(), 0755));
  writeTestFile(paths.binary, "#!/bin/sh\nsleep 30\ntrue\n");
  ::chmod(paths.binary.c_str(), 0755);
  // Same words, another program: what a broad pattern match would have ended.
  ProcessOptions other;
  other.argv = {"bash", "-c", "exec -a 'hermes gateway run' sleep 30"};
  auto stranger = Process::spawn(other);
  ASSERT_TRUE(stranger);
  ProcessOptions ours;
  ours.argv = {"sh", paths.binary, "gateway", "run"};
  auto mine = Process::spawn(ours);
  ASSERT_TRUE(mine);
  const std::string strangerCmdline = "/proc/" + std::to_string(stranger->pid()) + "/cmdline";
  ASSERT_TRUE(
      testing::eventually([&] { return readTestFile(strangerCmdline).starts_with("hermes gateway run"); }));
  ASSERT_TRUE(testing::eventually([&] { return hermesProcessIsOurs(mine->pid(), paths, "gateway"); }));
  EXPECT_FALSE(hermesProcessIsOurs(stranger->pid(), paths, "gateway"));
  EXPECT_FALSE(hermesProcessIsOurs(mine->pid(), paths, "dashboard"));
}

TEST(HermesProcesses, APIKeyIsMadeOnceAndAgainWhenRemoved) {
  TempDir dir;
  const HermesPaths paths = hermesPathsForHome(dir.path());
  auto first = loadOrCreateHermesAPIKey(paths);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readTestFile(hermesAPIKeyPath(paths)), *first + "\n");
  EXPECT_EQ(*fileMode(hermesAPIKeyPath(paths)), 0600u);
  EXPECT_EQ(*loadOrCreateHermesAPIKey(paths), *first);
  EXPECT_EQ(loadHermesAPIKey(paths), *first);
  ASSERT_TRUE(removeFile(hermesAPIKeyPath(paths)));
  EXPECT_EQ(loadHermesAPIKey(paths), "");
  EXPECT_NE(*loadOrCreateHermesAPIKey(paths), *first);
}

TEST(HermesProcesses, DashboardProxyTakesOffItsPrefix) {
  auto made = testing::FakeModelServer::create();
  ASSERT_TRUE(made);
  auto& dash = **made;
  dash.fallback([](const testing::RecordedRequest& r) {
    return testing::ScriptedResponse{.status = 404,
                                     .headers = {{"X-Seen", r.target}, {"X-Host", r.header("Host")}},
                                     .body = "body of " + r.method};
  });
  const int dashPort = std::stoi(dash.baseURL().substr(dash.baseURL().rfind(':') + 1));
  const Config saved = *config();
  Config c = saved;
  c.port = dashPort + 502;
  publishConfig(c);
  const struct {
    std::string target, seen;
  } cases[] = {{"/hermes/dashboard/", "/"}, {"/hermes/dashboard/api/x?a=1", "/api/x?a=1"}};
  for (const auto& k : cases) {
    testing::RecordingWriter w;
    auto r = testing::makeRequest("POST", k.target, "payload");
    hermesDashboardProxy()(w, r);
    EXPECT_EQ(w.status(), 404) << k.target;
    EXPECT_EQ(w.headers().get("X-Seen"), k.seen);
    EXPECT_EQ(w.headers().get("X-Host"), "127.0.0.1:" + std::to_string(dashPort));
    EXPECT_EQ(w.body(), "body of POST");
  }
  EXPECT_EQ(dash.requests().size(), 2u);
  EXPECT_TRUE(hermesDashboardHealthy());  // a 404 still answers
  made->reset();
  testing::RecordingWriter w;
  auto r = testing::makeRequest("GET", "/hermes/dashboard/");
  hermesDashboardProxy()(w, r);
  EXPECT_EQ(w.status(), 502);
  EXPECT_THAT(w.body(), HasSubstr("hermes dashboard not reachable at 127.0.0.1:" + std::to_string(dashPort)));
  publishConfig(saved);
}

// A response body read from a text.
class TextBody : public http::ResponseBody {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  Result<size_t> read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), text_.size() - at_);
    std::memcpy(buf.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }
  void close() override { at_ = text_.size(); }

 private:
  std::string text_;
  size_t at_ = 0;
};

std::string frame(const nlohmann::json& contents) {
  nlohmann::json choices = nlohmann::json::array();
  for (const auto& c : contents) choices.push_back({{"delta", {{"content", c}}}, {"finish_reason", nullptr}});
  return "data: " + nlohmann::json{{"choices", choices}}.dump() + "\n\n";
}

TEST(HermesSSE, Replies) {
  const struct {
    std::string name, body, want;
  } cases[] = {
      {"frames joined and trimmed", frame({" hel"}) + frame({"lo "}), "hello"},
      {"two choices in order", frame({"a", "b"}), "ab"},
      {"[DONE] ends reading", frame({"x"}) + "data: [DONE]\n\n" + frame({"y"}), "x"},
      {"no blank after the colon", "data:" + frame({"z"}).substr(6) + frame({"q"}), "q"},
      {"undecodable frames skipped", "data: {nope\n\ndata: [1]\n\n" + frame({"ok"}), "ok"},
      {"no data lines", ": comment\n\nevent: x\n\n", ""},
  };
  for (const auto& c : cases) {
    TextBody body(c.body);
    auto got = readHermesSSE(body);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  TextBody huge("data: " + std::string(5u << 20, 'x') + "\n\n");
  auto tooLong = readHermesSSE(huge);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().text().starts_with("read SSE: ")) << tooLong.error().text();
}

TEST(HermesCLI, OutputGivesReplyAndSession) {
  auto mid = parseHermesCLIOutput("first\nsession_id:  abc-1 \nsecond\n");
  EXPECT_EQ(mid.reply, "first\nsecond");
  EXPECT_EQ(mid.sessionID, "abc-1");
  auto none = parseHermesCLIOutput("  just text\n");
  EXPECT_EQ(none.reply, "just text");
  EXPECT_EQ(none.sessionID, "");
  // Only a whole line of that form counts.
  EXPECT_EQ(parseHermesCLIOutput("xsession_id: a\nsession_id: a b\n").sessionID, "");
}

TEST(HermesLabels, ModelAndLabel) {
  const struct {
    std::string setting, sent, label;
  } cases[] = {{"", "claude-sonnet-4-6", "hermes/"},
               {"anthropic/claude-x", "claude-x", "hermes/anthropic/claude-x"},
               {"fake-1", "fake-1", "hermes/fake-1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(hermesModelName(c.setting), c.sent);
    EXPECT_EQ(hermesModelLabel(c.setting), c.label);
  }
}

TEST(HermesSessionCache, OneFilePerConversationKey) {
  TempDir dir;
  const HermesPaths paths = hermesPathsForHome(dir.path());
  EXPECT_EQ(hermesSessionCachePath(paths, "agent:main:main"),
            paths.stateDir + "/session-" + sha256Hex("agent:main:main") + ".id");
  // Keys that a character replacement would fold together keep apart.
  saveCachedHermesSessionID(paths, "a:b", "one");
  saveCachedHermesSessionID(paths, "a/b", "two");
  saveCachedHermesSessionID(paths, "a_b", "");
  EXPECT_EQ(loadCachedHermesSessionID(paths, "a:b"), "one");
  EXPECT_EQ(loadCachedHermesSessionID(paths, "a/b"), "two");
  EXPECT_EQ(loadCachedHermesSessionID(paths, "a_b"), "");
  EXPECT_EQ(*fileMode(hermesSessionCachePath(paths, "a:b")), 0644u);
  // A file of the old naming is never read.
  writeTestFile(paths.stateDir + "/session-a_b.id", "stale");
  EXPECT_EQ(loadCachedHermesSessionID(paths, "a_b"), "");
}

}  // namespace
}  // namespace kelto
