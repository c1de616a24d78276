// The setup wizard run as `kelto-agent config` with piped answers, against the fake model server
// (which also speaks the Bot API, Parlowick, the manager's standalone route and embeddings), a
// fake pm2 on PATH and a real agent for the restart offer.
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "fakes/openai_dialect.hpp"
#include "fakes/parlowick_dialect.hpp"
#include "fakes/telegram_dialect.hpp"
#include "support/agent_process.hpp"
#include "support/shell_output.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kAnthropicKey = "sk-ant-aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kProbeLine =
    "   asking claude-sonnet-4-6 «What is the capital of France? Answer with the city name only.» … ✓ «Paris» (";

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class ConfigWizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake = std::move(*made);
    agentPort = freePort();  // nothing listens there unless a test starts an agent
  }

  // A standalone configuration on the fake, with `extra` on top.
  void writeConfig(const Json& extra = Json::object()) {
    Json cfg = {{"standalone", true}, {"port", agentPort}};
    cfg.update(extra);
    writeTestFile(dir.file("config.json"), dumpJSON(cfg));
  }
  Json savedConfig() {
    auto j = parseJSON(readTestFile(dir.file("config.json")));
    return j ? *j : Json();
  }

  CommandRun wizard(std::vector<std::string> args, const std::string& input,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    auto byDefault = [&](const std::string& name, const std::string& value) {
      for (const auto& [k, v] : env) {
        if (k == name) return;
      }
      env.emplace_back(name, value);
    };
    byDefault("KELTO_DATA_DIR", dir.path());
    byDefault("KELTO_ANTHROPIC_BASE_URL", fake->baseURL());
    byDefault("KELTO_OPENAI_BASE_URL", fake->baseURL());
    byDefault("KELTO_TELEGRAM_BASE_URL", fake->baseURL());
    byDefault("ANTHROPIC_API_KEY", "");
    byDefault("PATH", "/usr/bin:/bin");  // no pm2, no coding CLIs
    args.insert(args.begin(), "config");
    return runAgentCommand(args, env, dir.path(), input);
  }

  std::unique_ptr<FakeModelServer> fake;
  TempDir dir;
  int agentPort = 0;
};

TEST_F(ConfigWizardTest, AnthropicSetupTestsTheKeyAndModelThenSaves) {
  writeConfig();
  fake->route("GET", "/v1/models",
              {jsonAnswer(200, {{"data", Json::array({{{"id", "claude-haiku-4"}},
                                                      {{"id", "claude-sonnet-4-6"}},
                                                      {{"id", "claude-opus-4"}}})}})});
  fake->route("POST", "/v1/messages", {anthropic::messageResponse(anthropic::messageJSON("Paris"))});
  auto r = wizard({}, "2\n2\n" + std::string(kAnthropicKey) + "\nclaude-sonnet-4-6\nb\ns\n");
  EXPECT_EQ(r.status.code, 0) << r.err;
  for (std::string_view line :
       {std::string_view("✓ valid — 3 models available\n"), std::string_view("   claude-haiku-4  claude-sonnet-4-6  claude-opus-4\n"),
        kProbeLine, std::string_view("s)\n"), std::string_view("   ✓ engine: anthropic API · claude-sonnet-4-6\n"),
        std::string_view("Start / restart the agent to apply the changes:\n")}) {
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
  }
  EXPECT_TRUE(has(r.out, "✓ saved " + dir.file("config.json") + "\n")) << r.out;
  EXPECT_FALSE(has(r.out, "⚠"));  // the model is in the list

  auto models = fake->requests("GET", "/v1/models");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].rawQuery, "limit=100");
  EXPECT_EQ(models[0].header("x-api-key"), kAnthropicKey);
  EXPECT_EQ(models[0].header("anthropic-version"), "2023-06-01");
  auto chats = fake->requests("POST", "/v1/messages");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].json()["max_tokens"], 32);

  Json saved = savedConfig();
  EXPECT_EQ(saved["anthropic_key"], kAnthropicKey);
  EXPECT_EQ(saved["provider"], "anthropic");
  EXPECT_EQ(saved["anthropic_model"], "claude-sonnet-4-6");
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigWizardTest, ShowPrintsNoSecretWhole) {
  writeConfig({{"anthropic_key", kAnthropicKey},
               {"telegram_token", "123456:ABCDE"},  // 12 bytes
               {"webui_enabled", true},
               {"webui_user", "admin"},
               {"webui_password", "Passw0rd-Passw0rd"},
               {"allowed_peers", Json::array({{{"id", 1}, {"name", "p"}, {"token", "peer-token-000000000000000"}}})}});
  auto r = wizard({"show"}, "");
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\"anthropic_key\": \"sk-an…aaaa\"")) << r.out;
  EXPECT_TRUE(has(r.out, "\"telegram_token\": \"••••\""));
  EXPECT_TRUE(has(r.out, "\"webui_password\": \"••••\""));
  EXPECT_TRUE(has(r.out, "\"token\": \"peer-…0000\""));
  for (std::string_view secret : {kAnthropicKey, std::string_view("123456:ABCDE"), std::string_view("Passw0rd"),
                                  std::string_view("peer-token-000000000000000")}) {
    EXPECT_FALSE(has(r.out, secret)) << secret;
  }
  EXPECT_TRUE(parseJSON(r.out).has_value()) << r.out;  // the file's form, as JSON
}

TEST_F(ConfigWizardTest, StandaloneNotifiesTheManagerOnceAndOpensTheWebUI) {
  writeConfig({{"standalone", false}, {"manager_host", fake->baseURL()}, {"gateway_token", "gw-secret"}});
  fake->route("POST", std::string(manager::kStandalonePath), {manager::standaloneAnswer()});
  auto r = wizard({"standalone"}, "");
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "   notifying " + fake->baseURL() + " … ✓ manager acknowledged\n")) << r.out;
  EXPECT_TRUE(has(r.out, "   ✓ mode: standalone (takes effect after restart)\n"));
  EXPECT_TRUE(has(r.out, "   ✓ web UI enabled — your Kelto chat + settings page on this machine:\n"));
  EXPECT_TRUE(has(r.out, "     http://127.0.0.1:" + std::to_string(agentPort) + "/ui/\n"));
  EXPECT_TRUE(has(r.out, "     user:     admin\n"));
  size_t pw = r.out.find("     password: ");
  ASSERT_NE(pw, std::string::npos);
  std::string password = r.out.substr(pw + 15, r.out.find('\n', pw) - pw - 15);
  EXPECT_EQ(password.size(), 16u) << password;
  EXPECT_TRUE(has(r.out, "   ⚠ no working engine yet"));

  auto notices = fake->requests("POST", manager::kStandalonePath);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].header("Authorization"), "Bearer gw-secret");
  EXPECT_EQ(notices[0].json()["reason"], "kelto-agent config");
  EXPECT_EQ(notices[0].json()["os"], "linux");
  Json saved = savedConfig();
  EXPECT_EQ(saved["standalone"], true);
  EXPECT_EQ(saved["webui_enabled"], true);
  EXPECT_EQ(saved["webui_password"], password);
  EXPECT_FALSE(saved.value("standalone_since", "").empty());

  auto again = wizard({"standalone"}, "");
  EXPECT_EQ(again.status.code, 0) << again.err;
  EXPECT_EQ(again.out, "   already standalone\nnothing changed\n");
  EXPECT_EQ(fake->requests("POST", manager::kStandalonePath).size(), 1u);
}

TEST_F(ConfigWizardTest, TestFormProbesTheBots) {
  writeConfig({{"telegram_token", "42:bot-token"}, {"parlowick_url", fake->baseURL() + "/"}, {"parlowick_bot_token", "pw"}});
  fake->route("GET", telegram::methodPath("42:bot-token", "getMe"), {telegram::getMeAnswer("kelto_bot")});
  fake->route("GET", std::string(parlowick::kUsersMePath), {parlowick::errorAnswer(401, "Invalid or expired session")});
  auto r = wizard({"test"}, "");
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Engine: Anthropic API · claude-sonnet-4-20250514 · key ✗ missing\n")) << r.out;
  EXPECT_TRUE(has(r.out, "   ✗ Anthropic key: no key set\n")) << r.out;
  EXPECT_TRUE(has(r.out, "   ✓ Telegram: connected as @kelto_bot\n")) << r.out;
  EXPECT_TRUE(has(r.out, "   ✗ Parlowick: rejected (HTTP 401) — wrong or revoked key\n")) << r.out;
  EXPECT_EQ(fake->requests("GET", parlowick::kUsersMePath)[0].header("Authorization"), "Bearer pw");

  // A Bot API that cannot be reached: the error shows, the token in its address does not.
  auto down = wizard({"test"}, "", {{"KELTO_TELEGRAM_BASE_URL", "http://127.0.0.1:" + std::to_string(freePort())}});
  EXPECT_TRUE(has(down.out, "   ✗ Telegram: dial tcp 127.0.0.1:")) << down.out;
  EXPECT_FALSE(has(down.out, "bot-token"));
}

TEST_F(ConfigWizardTest, UsageEndOfInputAndAnUnwritableFolder) {
  writeConfig();
  auto bogus = wizard({"bogus"}, "");
  EXPECT_EQ(bogus.status.code, 2);
  EXPECT_EQ(bogus.err, "usage: kelto-agent config [show | standalone | reconnect | test | webui]\n");
  EXPECT_EQ(bogus.out, "");

  auto closed = wizard({}, "5\nNewName\n");
  EXPECT_EQ(closed.status.code, 0) << closed.err;
  EXPECT_TRUE(has(closed.out, "   ✓ agent_name\n"));
  EXPECT_TRUE(has(closed.out, "(stdin closed — saving pending changes)\n✓ saved ")) << closed.out;
  EXPECT_EQ(savedConfig()["agent_name"], "NewName");

  // The folder refuses new files: the save fails and the old file stays as it was.
  const std::string before = readTestFile(dir.file("config.json"));
  const bool root = ::geteuid() == 0;
  const std::string lock = root ? "chattr +i '" + dir.path() + "'" : "chmod 0500 '" + dir.path() + "'";
  const std::string unlock = root ? "chattr -i '" + dir.path() + "'" : "chmod 0700 '" + dir.path() + "'";
  if (!runShell(lock).ok) GTEST_SKIP() << "cannot make the data folder unwritable here: " << lock;
  auto failed = wizard({}, "5\nOther\n");
  ASSERT_TRUE(runShell(unlock).ok);
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_TRUE(failed.err.starts_with("✗ failed to write " + dir.file("config.json") + ": ")) << failed.err;
  EXPECT_EQ(readTestFile(dir.file("config.json")), before);
}

TEST_F(ConfigWizardTest, CompatibleServerWithoutToolsAndThinkingOnlyAnswers) {
  writeConfig();
  openai::serveModels(*fake, Json::array({{{"id", "qwen-a"}}, {{"id", "qwen-b"}}}));
  fake->route("POST", std::string(openai::kChatPath), [](const RecordedRequest& req) {
    if (req.json().contains("tools")) return jsonAnswer(400, {{"error", {{"message", "tools are not supported"}}}});
    return openai::completionResponse({.content = "", .reasoningContent = "The user asks about France"});
  });
  const std::string given = fake->baseURL() + "/v1/chat/completions/";
  auto r = wizard({}, "2\n6\n" + given + "\n\nqwen-b\ny\n\nb\ns\n");
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "   listing " + fake->baseURL() + "/v1/chat/completions/models … ✓ 2 models\n")) << r.out;
  EXPECT_TRUE(has(r.out, "✓ «(thinking only — the model spent its token budget reasoning; raise max output tokens)» ("));
  EXPECT_TRUE(has(r.out, "✗ HTTP 400 — tools are not supported\n"
                         "   This server cannot run the agent's tools (shell/files/web). It can still chat.\n"
                         "   Run in chat-only mode (never send tools)? [y/N] "))
      << r.out;
  auto lists = fake->requests("GET", openai::kModelsPath);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].path, "/v1/models");
  Json saved = savedConfig();
  EXPECT_EQ(saved["provider"], "openai_compat");
  EXPECT_EQ(saved["openai_compat_no_tools"], true);
  EXPECT_EQ(saved["anthropic_model"], "qwen-b");
  EXPECT_EQ(saved.value("agent_type", ""), "");
}

TEST_F(ConfigWizardTest, PlimboSetupMovesMemoryToTheService) {
  const std::string plimbo = "http://plimbo.localhost:" + std::to_string(fake->port()) + "/v1";
  writeConfig({{"provider", "openai_compat"}, {"openai_compat_url", plimbo + "/"}, {"openai_compat_key", "pl-key-1"},
               {"agent_type", "hermes"}});
  openai::serveModels(*fake, Json::array({{{"id", "embed-small"}}, {{"id", "claude-opus"}}, {{"id", "default-security"}}}));
  fake->route("POST", std::string(openai::kChatPath), {openai::completionResponse({.content = "Paris"})});
  const std::vector<std::pair<std::string, std::string>> env = {{"KELTO_PLIMBO_DOMAIN", "plimbo.localhost"}};
  auto r = wizard({}, "2\n1\n\n\nb\n10\ns\n", env);
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "   server: " + plimbo + "   (fixed — no URL to type)\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Model id [default-security]: "));
  EXPECT_TRUE(has(r.out, "   checking tool calling (function calling) … ✓ supported\n"));
  EXPECT_TRUE(has(r.out, "   ✓ conversation memory → plimbo (semantic_memory=on, voyage_key=plimbo, "
                         "embed_url=plimbo, embed_model=kelto-embed)\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "   ✓ engine: Plimbo · default-security · key ✓ ••••\n"));
  EXPECT_TRUE(has(r.out, "   Locked to Plimbo: kelto-embed, using the engine API key."));
  for (const RecordedRequest& req : fake->requests()) {
    EXPECT_EQ(req.header("X-Plimbo-Meta-App"), "kelto") << req.path;
  }
  Json saved = savedConfig();
  EXPECT_EQ(saved["openai_compat_url"], plimbo);
  EXPECT_EQ(saved["agent_type"], "standard");
  EXPECT_EQ(saved["voyage_key"], "pl-key-1");
  EXPECT_EQ(saved["embed_url"], "https://plimbo.localhost/v1/embeddings");
  EXPECT_EQ(saved["embed_model"], "kelto-embed");
}

TEST_F(ConfigWizardTest, MemoryMenuTestsTheVoyageKey) {
  writeConfig({{"embed_url", fake->baseURL() + "/v1/"}});
  fake->route("POST", std::string(embeddings::kEmbeddingsPath), embeddings::embeddingsAnswer(5));
  auto r = wizard({}, "10\ny\npa-voyage-key\n\n");
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "   testing Voyage … ✓ voyage-3.5 — 5 dimensions\n   ✓ semantic memory on\n")) << r.out;
  EXPECT_EQ(fake->requests("POST", embeddings::kEmbeddingsPath)[0].header("Authorization"), "Bearer pa-voyage-key");
  Json saved = savedConfig();
  EXPECT_EQ(saved["semantic_memory"], true);
  EXPECT_EQ(saved["voyage_key"], "pa-voyage-key");
  EXPECT_EQ(saved.value("embed_model", ""), "");  // the default model is stored as empty
}

TEST_F(ConfigWizardTest, ASupervisorRestartsTheAgent) {
  writeConfig();
  TempDir bin;
  const std::string self = std::filesystem::canonical(agentBinary()).string();
  writeTestFile(bin.file("pm2"), "#!/bin/sh\necho \"$@\" >> '" + bin.file("args") +
                                     "'\n[ \"$1\" = jlist ] && echo '[{\"name\":\"kelto\",\"pm2_env\":{\"pm_exec_path\":\"" +
                                     self + "\"}}]'\nexit 0\n");
  ASSERT_EQ(::chmod(bin.file("pm2").c_str(), 0755), 0);
  auto r = wizard({}, "5\nRenamed\n\n\n\n\ns\ny\n", {{"PATH", bin.path() + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Restart the agent now via pm2 (kelto) to apply? [y/N] ✓ restarted via pm2 (kelto)\n"))
      << r.out;
  EXPECT_EQ(readTestFile(bin.file("args")), "jlist\nrestart kelto\n");
}

// The running agent is found over HTTPS through its own certificate, and asked with its token.
TEST_F(ConfigWizardTest, ARunningAgentIsFoundThroughItsOwnCertificate) {
  writeConfig({{"webui_tls", true}, {"manager_token", "mgr-token"}});
  AgentProcess agent(AgentOptions{{"--standalone"}, {{"KELTO_DATA_DIR", dir.path()}}, dir.path(), dir.file("agent.log")});
  ASSERT_TRUE(agent.waitForLog("plain http on the same port redirects", 60s)) << agent.log();
  ASSERT_TRUE(std::filesystem::exists(dir.file("tls/cert.pem")));
  auto r = wizard({}, "5\nRenamed\n\n\n\n\ns\ny\n");
  EXPECT_EQ(r.status.code, 0) << r.err;
  // The agent takes the restart request with its token over its own certificate.
  EXPECT_TRUE(has(r.out, "Agent is running — restart it now to apply? [y/N] ✓ restart requested\n")) << r.out;
}

// A key that only the environment holds stays out of the file a wizard save writes.
TEST_F(ConfigWizardTest, AnEnvironmentKeyIsNotWrittenByAnUnrelatedSave) {
  writeConfig();
  auto r = wizard({}, "5\nRenamed\n", {{"ANTHROPIC_API_KEY", std::string(kAnthropicKey)}});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "key ✓ sk-an…aaaa")) << r.out;  // the wizard uses it
  Json saved = savedConfig();
  EXPECT_EQ(saved["agent_name"], "Renamed");
  EXPECT_EQ(saved.value("anthropic_key", ""), "");
  EXPECT_FALSE(has(readTestFile(dir.file("config.json")), kAnthropicKey));
}

// A first run from another folder, Enter on every prompt of the agent and behaviour menus but
// the listen question: only what was typed is saved, never the port of the environment nor a
// workspace below the folder the command ran in.
TEST_F(ConfigWizardTest, EnterKeepsEveryValueAndWritesNothingButWhatWasTyped) {
  const std::string data = dir.file("data");
  std::filesystem::create_directories(data);
  const std::string enters5 = "\n\n\n\n\n", enters7 = "\n\n\n\n\n\n\n";
  auto r = wizard({}, "5\n" + enters5 + "6\n" + enters7 + "1\ns\n",
                  {{"KELTO_DATA_DIR", data}, {"KELTO_PORT", "19999"}});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Workspace dir [" + data + "/workspace]")) << r.out;
  EXPECT_TRUE(has(r.out, "HTTP port [19999]")) << r.out;
  auto saved = parseJSON(readTestFile(data + "/config.json"));
  ASSERT_TRUE(saved) << r.out;
  EXPECT_EQ(*saved, (Json{{"bind_addr", "127.0.0.1"}})) << saved->dump();
  EXPECT_FALSE(std::filesystem::exists(dir.file("workspace")));

  // Every interface, with the warning; Enter alone changes nothing.
  r = wizard({}, "6\n" + enters7 + "2\ns\n", {{"KELTO_DATA_DIR", data}, {"KELTO_PORT", "19999"}});
  EXPECT_TRUE(has(r.out, "other computers on the network can reach this agent")) << r.out;
  // The empty address, every interface, is the default: the file no longer names one.
  EXPECT_EQ(*parseJSON(readTestFile(data + "/config.json")), Json::object());
  r = wizard({}, "6\n" + enters7 + "\ns\n", {{"KELTO_DATA_DIR", data}, {"KELTO_PORT", "19999"}});
  EXPECT_TRUE(has(r.out, "nothing changed")) << r.out;
}

}  // namespace
}  // namespace kelto::testing
