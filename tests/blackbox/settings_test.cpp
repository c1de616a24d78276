// The settings page's route on the real agent: the masked view, the guard, the all-or-nothing
// patch with its change list and log line, the engine switches, the cloud guard and the web UI's
// own password and certificate.
#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "fakes/catalog_dialect.hpp"
#include "support/eventually.hpp"
#include "support/shell_output.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPlimboDomain = "plimbo.localhost";
const std::string kSettingsAnthropicKey = "sk-ant-" + std::string(29, 'q') + "WXYZ";  // 40 bytes
constexpr std::string_view kTelegramToken = "123456:ABCDE";                   // 12 bytes

class SettingsTest : public WebUIAgentTest {
 protected:
  Json extraConfig() const override {
    return {{"agent_type", "standard"},
            {"anthropic_key", kSettingsAnthropicKey},
            {"telegram_token", kTelegramToken},
            {"max_concurrent_subagents", 40},
            {"reasoning_levels", Json::array({{{"id", "low"}}, {{"id", "high"}, {"default", true}}})},
            {"reasoning_default", "high"}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_PLIMBO_DOMAIN", std::string(kPlimboDomain)}};
  }

  Json view() {
    auto r = uiRequest("GET", "/ui/api/settings");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  http::WholeResponse patch(const Json& body) {
    return uiRequest("POST", "/ui/api/settings", dumpJSON(body));
  }
  Json patched(const Json& body) {
    auto r = patch(body);
    EXPECT_EQ(r.status, 200) << dumpJSON(body) << " -> " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  Json saved() const { return parseJSON(readTestFile(dir.file("config.json"))).value_or(nullptr); }

  // A fresh sign-in with the password; its cookie value, empty when refused.
  std::string signInWith(const std::string& password) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/login");
    req.headers.add("Content-Type", "application/json");
    req.body = dumpJSON(Json{{"user", "u"}, {"password", password}});
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    if (!r || r->status != 200) return "";
    const std::string set = r->headers.get("Set-Cookie");
    return set.substr(5, set.find(';') - 5);
  }
  int meStatus(const std::string& withCookie) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = url("/ui/api/me");
    req.headers.add("Cookie", "zkui=" + withCookie);
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    return r ? r->status : 0;
  }
};

TEST_F(SettingsTest, TheViewShowsSecretsOnlyMasked) {
  auto r = uiRequest("GET", "/ui/api/settings");
  ASSERT_EQ(r.status, 200);
  Json v = Json::parse(r.body);
  EXPECT_EQ(v["engine"]["anthropic_key"], "sk-an…WXYZ");
  EXPECT_EQ(v["engine"]["anthropic_key_set"], true);
  EXPECT_EQ(v["telegram"]["token"], "••••");
  EXPECT_EQ(v["telegram"]["token_set"], true);
  EXPECT_EQ(v["engine"]["openai_key"], "••••");
  EXPECT_EQ(v["engine"]["openai_key_set"], false);
  EXPECT_EQ(v["engine"]["max_concurrent_subagents"], 16);
  EXPECT_EQ(v["engine"]["plimbo_url"], "https://plimbo.localhost/v1");
  EXPECT_EQ(v["webui"]["port"], port);
  for (const std::string& secret :
       {kSettingsAnthropicKey, std::string(kTelegramToken), std::string("pw-correct-1")}) {
    EXPECT_THAT(r.body, Not(HasSubstr(secret)));
  }
}

TEST_F(SettingsTest, OnlyASameOriginJSONPostChangesAndAnEmptyOneWritesNothing) {
  struct stat before {};
  ASSERT_EQ(::stat(dir.file("config.json").c_str(), &before), 0);
  const std::string bytes = readTestFile(dir.file("config.json"));

  Json none = patched(Json::object());
  EXPECT_EQ(none["saved"], false);
  EXPECT_EQ(none["changed"], nullptr);
  EXPECT_EQ(none["restart_required"], false);

  for (const auto& [header, value] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}}) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/settings");
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Content-Type", header == "Content-Type" ? value : "application/json");
    req.headers.add("Origin", header == "Origin" ? value : "http://127.0.0.1:" + std::to_string(port));
    req.body = R"({"updates":{"update_base":"https://evil.example"}})";
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 403) << value;
    EXPECT_EQ(Json::parse(r->body), (Json{{"error", "same-origin JSON request required"}})) << value;
  }
  auto put = uiRequest("PUT", "/ui/api/settings", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(Json::parse(put.body), (Json{{"error", "method not allowed"}}));

  struct stat after {};
  ASSERT_EQ(::stat(dir.file("config.json").c_str(), &after), 0);
  EXPECT_EQ(readTestFile(dir.file("config.json")), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(view()["updates"]["update_base"], "https://api.kelto.ai");
}

TEST_F(SettingsTest, EngineValuesAreCheckedAndClamped) {
  struct Case {
    std::string key;
    int sent;
    int stored;  // -1: refused
  };
  const Case cases[] = {
      {"compact_trigger_percent", 10, 30},
      {"compact_trigger_percent", 95, 85},
      {"compact_trigger_percent", 0, 0},
      {"max_iterations", 3, 10},
      {"max_iterations", 900, 500},
      {"browser_turn_budget", 2, 5},
      {"max_concurrent_subagents", 0, -1},
      {"max_concurrent_subagents", 17, -1},
      {"max_concurrent_subagents", 1, 1},
      {"max_concurrent_subagents", 16, 16},
      {"max_tokens", -1, -1},
  };
  for (const Case& c : cases) {
    auto r = patch({{"engine", {{c.key, c.sent}}}});
    if (c.stored < 0) {
      EXPECT_EQ(r.status, 400) << c.key << " " << c.sent;
      Json body = Json::parse(r.body);
      EXPECT_EQ(body["field"], c.key);
      if (c.key == "max_concurrent_subagents") {
        EXPECT_THAT(body["error"].get<std::string>(), HasSubstr("between 1 and 16"));
      }
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.key << " " << c.sent << ": " << r.body;
    EXPECT_EQ(saved().value(c.key, 0), c.stored) << c.key << " " << c.sent;  // 0 may be left out
  }
}

TEST_F(SettingsTest, ARefusedPatchLeavesNothingForTheNextSave) {
  const int maxTokens = view()["engine"]["max_tokens"];
  auto r = patch({{"engine", {{"max_tokens", 1234}}}, {"dictation", {{"provider", "bogus"}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"], "dictation provider must be elevenlabs, plimbo or empty");
  EXPECT_EQ(view()["engine"]["max_tokens"], maxTokens);

  Json ok = patched({{"agent", {{"name", "A2"}}}});
  EXPECT_EQ(ok["changed"], Json::array({"agent_name"}));
  EXPECT_EQ(saved()["agent_name"], "A2");
  EXPECT_EQ(saved().value("max_tokens", 0), maxTokens);  // an unchanged default is not written
}

TEST_F(SettingsTest, TheChangeListAndTheLogNameKeysNeverValues) {
  TempDir workspace;
  Json ws = patched({{"agent", {{"workspace_dir", workspace.path()}}}});
  EXPECT_EQ(ws["saved"], true);
  EXPECT_EQ(ws["changed"], Json::array({"workspace_dir*"}));
  EXPECT_EQ(ws["restart_required"], true);
  EXPECT_TRUE(agent->waitForLog("[webui] settings changed: workspace_dir* (restart_required=true)", 10s))
      << agent->log();

  const std::string fresh = "sk-ant-" + std::string(29, 'n') + "9876";
  auto r = patch({{"engine", {{"anthropic_key", fresh}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = Json::parse(r.body);
  EXPECT_EQ(body["changed"], Json::array({"anthropic_key"}));
  EXPECT_EQ(body["settings"]["engine"]["anthropic_key"], "sk-an…9876");
  EXPECT_THAT(r.body, Not(HasSubstr(fresh)));
  ASSERT_TRUE(agent->waitForLog("[webui] settings changed: anthropic_key (restart_required=false)", 10s));
  EXPECT_THAT(agent->log(), Not(HasSubstr(fresh)));
  EXPECT_THAT(agent->log(), Not(HasSubstr(kSettingsAnthropicKey)));
  EXPECT_EQ(saved()["anthropic_key"], fresh);
}

TEST_F(SettingsTest, SwitchingToPlimboAndANewModelOnTheCompatibleServer) {
  ASSERT_EQ(view()["engine"]["reasoning_levels"].size(), 2u);
  Json sw = patched({{"engine", {{"provider", "plimbo"}}}});
  EXPECT_EQ(sw["changed"], Json::array({"engine=plimbo"}));
  Json cfg = saved();
  EXPECT_EQ(cfg["openai_compat_url"], "https://plimbo.localhost/v1");
  EXPECT_EQ(cfg.value("openai_compat_insecure_tls", false), false);
  EXPECT_EQ(cfg.value("openai_compat_claude_cache", false), false);
  EXPECT_EQ(sw["settings"]["engine"]["provider"], "plimbo");
  EXPECT_EQ(sw["settings"]["engine"]["reasoning_levels"], nullptr);

  // With the service's key set, its semantic memory is enforced once.
  EXPECT_EQ(patched({{"engine", {{"compat_key", "plimbo-key-0123456789abcd"}}}})["changed"],
            Json::array({"openai_compat_key", "semantic_memory=on", "voyage_key=plimbo", "embed_url=plimbo",
                         "embed_model=kelto-embed"}));
  EXPECT_EQ(patched({{"agent", {{"name", "B"}}}})["changed"], Json::array({"agent_name"}));

  // Back on the fake as a compatible server, a new model's window comes from its catalog.
  catalog::serveCatalog(*fake, Json::array({catalog::modelEntry("m-new", 65536)}));
  fake->clearRequests();
  Json back = patched(
      {{"engine",
        {{"provider", "openai_compat"}, {"compat_url", fake->baseURL() + "/v1/"}, {"model", "m-new"}}}});
  EXPECT_THAT(back["changed"].get<std::vector<std::string>>(),
              ::testing::IsSupersetOf({"openai_compat_url", "model"}));
  EXPECT_FALSE(catalog::catalogRequests(*fake).empty());
  EXPECT_EQ(saved()["openai_compat_url"], fake->baseURL() + "/v1");
  EXPECT_EQ(back["settings"]["engine"]["provider"], "openai_compat");
  EXPECT_TRUE(eventually([&] { return saved().value("catalog_context_length", 0) == 65536; }));
}

TEST_F(SettingsTest, ANewPasswordNeedsTheCurrentOneAndSignsOthersOut) {
  struct Case {
    Json webui;
    std::string field;
  };
  const Case cases[] = {
      {{{"password", "1234567"}, {"confirm", "1234567"}, {"current", "pw-correct-1"}}, "webui_password"},
      {{{"password", "12345678"}, {"confirm", "12345679"}, {"current", "pw-correct-1"}}, "webui_confirm"},
      {{{"password", "12345678"}, {"confirm", "12345678"}}, "webui_current"},
      {{{"password", "12345678"}, {"confirm", "12345678"}, {"current", "wrong-password"}}, "webui_current"},
      {{{"tls_cert", dir.file("cert.pem")}}, "tls_cert"},
  };
  for (const Case& c : cases) {
    auto r = patch({{"webui", c.webui}});
    EXPECT_EQ(r.status, 400) << c.webui.dump();
    EXPECT_EQ(Json::parse(r.body)["field"], c.field) << c.webui.dump();
  }
  EXPECT_EQ(Json::parse(patch({{"webui", {{"tls_cert", dir.file("cert.pem")}}}}).body)["error"],
            "give both a certificate and a key file, or neither (self-signed)");

  const std::string other = signInWith("pw-correct-1");
  ASSERT_FALSE(other.empty());
  ASSERT_EQ(meStatus(other), 200);
  Json changed = patched(
      {{"webui", {{"password", "pw-changed-2"}, {"confirm", "pw-changed-2"}, {"current", "pw-correct-1"}}}});
  EXPECT_EQ(changed["password_changed"], true);
  EXPECT_THAT(dumpJSON(changed), Not(HasSubstr("pw-changed-2")));
  EXPECT_EQ(meStatus(other), 401);
  EXPECT_EQ(meStatus(cookie), 200);
  EXPECT_TRUE(signInWith("pw-correct-1").empty());
  EXPECT_FALSE(signInWith("pw-changed-2").empty());
}

TEST_F(SettingsTest, ACertificatePairIsLoadedBeforeItIsStored) {
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  ShellRun made = runShell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                           key + "' -out '" + cert + "' 2>&1");
  ASSERT_TRUE(made.ok) << made.output;
  writeTestFile(dir.file("notes.txt"), "PRIVATE-NOTES-CONTENT\n");

  for (const std::string& wrong : {dir.file("missing.pem"), dir.file("notes.txt"), key}) {
    auto r = patch({{"webui", {{"tls_cert", wrong}, {"tls_key", key}}}});
    EXPECT_EQ(r.status, 400) << wrong;
    EXPECT_THAT(r.body, HasSubstr("certificate/key not loadable: ")) << wrong;
    EXPECT_THAT(r.body, Not(HasSubstr("PRIVATE-NOTES"))) << wrong;
    EXPECT_THAT(r.body, Not(HasSubstr("BEGIN"))) << wrong;
  }
  Json ok = patched({{"webui", {{"tls_cert", cert}, {"tls_key", key}}}});
  EXPECT_EQ(ok["changed"], Json::array({"webui_tls_cert*", "webui_tls_key*"}));
  EXPECT_EQ(ok["restart_required"], true);
  EXPECT_EQ(saved()["webui_tls_cert"], cert);
}

TEST_F(SettingsTest, PreparedValuesAndKeysOutOfReach) {
  patched({{"updates", {{"update_base", "https://u.example"}}}});
  EXPECT_EQ(patched({{"updates", {{"update_base", "  https://api.kelto.ai/ "}}}})["changed"],
            Json::array({"update_base*"}));
  EXPECT_EQ(saved().value("update_base", ""), "");
  EXPECT_EQ(patched({{"updates", {{"update_base", "https://api.kelto.ai/"}}}})["changed"], nullptr);

  patched({{"dictation", {{"provider", " ElevenLabs "}}}, {"memory", {{"model", "voyage-3.5"}}}});
  Json cfg = saved();
  EXPECT_EQ(cfg["dictation_provider"], "elevenlabs");
  EXPECT_EQ(cfg.value("embed_model", ""), "");

  const std::string before = readTestFile(dir.file("config.json"));
  Json out =
      patched({{"port", 1}, {"standalone", false}, {"manager_token", "x"}, {"webui", {{"enabled", false}}}});
  EXPECT_EQ(out["saved"], false);
  EXPECT_EQ(readTestFile(dir.file("config.json")), before);
}

// Guessing the current password with a signed-in cookie meets the sign-in's own limits.
TEST_F(SettingsTest, WrongCurrentPasswordsMeetTheSignInLimits) {
  const auto change = [&](const std::string& current) {
    return patch({{"webui", {{"password", "12345678"}, {"confirm", "12345678"}, {"current", current}}}});
  };
  std::vector<int> statuses;
  for (int i = 0; i < 30; ++i) statuses.push_back(change("guess-" + std::to_string(i)).status);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 5);
  EXPECT_EQ(statuses.back(), 429);
  auto last = change("pw-correct-1");
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.body, "{\"error\":\"too many attempts — try again in a minute\"}\n");
  EXPECT_EQ(saved()["webui_password"], "pw-correct-1");
}

// A save writes what was set, never the port of the command line or the workspace folder the
// agent chose itself; the file's own port stays in it while the argument serves.
class SettingsPortTest : public SettingsTest {
 protected:
  Json extraConfig() const override {
    Json cfg = SettingsTest::extraConfig();
    cfg["port"] = 1111;
    return cfg;
  }
};

TEST_F(SettingsPortTest, TheArgumentServesAndSavesKeepTheFilesOwnValues) {
  // The fixture started the agent with --port on a free port: it serves there, not on 1111.
  ASSERT_NE(port, 1111);
  EXPECT_EQ(view()["webui"]["port"], port);
  EXPECT_THAT(chat("hello", "s1"), HasSubstr("ok"));
  EXPECT_EQ(patched({{"agent", {{"name", "Renamed"}}}})["changed"], Json::array({"agent_name"}));
  const Json file = saved();
  EXPECT_EQ(file["port"], 1111);
  EXPECT_EQ(file["agent_name"], "Renamed");
  EXPECT_FALSE(file.contains("workspace_dir")) << file.dump();
  EXPECT_FALSE(file.contains("data_dir")) << file.dump();
}

// The agent linked to the cloud, whose engine is the cloud's own /v1 (the fake stands in for the
// manager, so nothing leaves the machine).
class SettingsCloudTest : public SettingsTest {
 protected:
  Json extraConfig() const override {
    Json cfg = SettingsTest::extraConfig();
    cfg["cloud_linked"] = true;
    cfg["manager_host"] = fake->baseURL();
    cfg["gateway_token"] = "gw-token-0123456789abcdef";
    cfg["openai_compat_url"] = fake->baseURL() + "/v1";
    cfg["openai_compat_key"] = "gw-token-0123456789abcdef";
    cfg["catalog_context_length"] = 8192;
    cfg["cloud_prev_engine"] = {
        {"provider", "anthropic"}, {"agent_type", "standard"}, {"model", "claude-own"}};
    return cfg;
  }
};

TEST_F(SettingsCloudTest, LeavingTheCloudsEngineNeedsConsent) {
  ASSERT_EQ(view()["cloud"]["engine_cloud"], true);
  auto refused = patch({{"engine", {{"provider", "openai"}}}});
  EXPECT_EQ(refused.status, 409);
  Json body = Json::parse(refused.body);
  EXPECT_EQ(body["error"], "cloud_linked");
  EXPECT_EQ(body["field"], "provider");
  EXPECT_EQ(body["message"],
            "This agent is linked to Kelto Cloud — its engine is the cloud's /v1. Disconnect from the cloud "
            "to use an "
            "engine of your own.");
  EXPECT_EQ(patched({{"engine", {{"max_tokens", 10}}}})["changed"], Json::array({"max_tokens"}));

  Json left = patched({{"engine", {{"provider", "openai"}}}, {"unlink_cloud", true}});
  EXPECT_THAT(left["changed"].get<std::vector<std::string>>(),
              ElementsAre("cloud=disconnected", "engine=openai"));
  Json cfg = saved();
  EXPECT_EQ(cfg.value("cloud_linked", false), false);  // left out when off
  EXPECT_EQ(cfg["provider"], "openai");
  EXPECT_EQ(cfg["anthropic_model"], "claude-own");
  EXPECT_EQ(cfg.value("gateway_token", ""), "");
  EXPECT_FALSE(cfg.contains("cloud_prev_engine"));
  EXPECT_EQ(left["settings"]["cloud"]["linked"], false);
  EXPECT_TRUE(agent->waitForLog("[cloud] unlinked", 10s));
}

}  // namespace
}  // namespace kelto::testing
