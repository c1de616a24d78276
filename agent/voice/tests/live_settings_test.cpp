// Live voice settings: the rules in their order, the saves the route refuses or makes, the key
// file's faults, the public error text and the provider's setup answers.
#include "voice/live_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/ws_client.hpp"
#include "core/config.hpp"
#include "fakes/live_provider_dialect.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"
#include "voice/live_sessions.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kDirect = "wss://generativelanguage.googleapis.com/ws" + std::string(kGeminiLivePathEnd);

class LiveSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.dataDir = dir_.path();
    c.provider = "openai_compat";
    c.openaiCompatURL = "https://plimbo.ai/v1";
    c.openaiCompatKey = "plimbo-main-key-9191";
    publishConfig(c);
  }
  void TearDown() override { publishConfig(saved_); }

  std::pair<int, json> call(const std::string& method, const json& body = nullptr) {
    RecordingWriter w;
    http::Request r =
        makeRequest(method, "/ui/api/gemini-live/settings", body.is_null() ? "" : dumpJSON(body),
                    {{"Content-Type", "application/json"}, {"Origin", "http://agent.test"}});
    r.host = "agent.test";
    uiHandleGeminiLiveSettings(w, r);
    return {w.statusOr200(), json::parse(w.body(), nullptr, false)};
  }
  static json google(json extra = json::object()) {
    json b = {{"enabled", true}, {"provider", "google"}, {"endpoint", kDirect}, {"model", "gemini-3.8-live"},
              {"voice", "Kore"}, {"thinking", "low"}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string settingsFile() const { return readFile(file("gemini-live.json")).value_or(""); }

  TempDir dir_;
  Config saved_;
};

TEST(LiveSettingsRules, TheFirstBrokenRuleIsReported) {
  const GeminiLiveSettings good = {.provider = "google",
                                   .endpoint = kDirect,
                                   .model = "gemini-3.8-live-extended-thinking",
                                   .voice = "Puck",
                                   .thinking = "high"};
  struct Case {
    std::string name;
    std::function<void(GeminiLiveSettings&)> change;
    std::string error;  // empty: valid
  };
  const std::string badEndpoint = "use a wss endpoint without credentials, query parameters or a custom port";
  const Case cases[] = {
      {"valid", [](GeminiLiveSettings&) {}, ""},
      {"host in capitals",
       [](auto& s) {
         s.endpoint = replaceAll(s.endpoint, "wss://generativelanguage.googleapis",
                                 "wss://GenerativeLanguage.GoogleAPIs");
       },
       ""},
      {"port", [](auto& s) { s.endpoint = replaceAll(s.endpoint, ".com/", ".com:443/"); }, badEndpoint},
      {"query", [](auto& s) { s.endpoint += "?key=x"; }, badEndpoint},
      {"user info", [](auto& s) { s.endpoint = replaceAll(s.endpoint, "wss://", "wss://me:pw@"); },
       badEndpoint},
      {"ws scheme", [](auto& s) { s.endpoint = replaceAll(s.endpoint, "wss://", "ws://"); }, badEndpoint},
      {"provider", [](auto& s) { s.provider = "openai"; }, "select Plimbo or Google"},
      {"plimbo elsewhere", [](auto& s) { s.provider = "plimbo"; }, "Plimbo Live uses the built-in endpoint"},
      {"other host",
       [](auto& s) {
         s.endpoint = replaceAll(s.endpoint, "generativelanguage.googleapis.com", "live.example");
       },
       "direct Google endpoint must use generativelanguage.googleapis.com"},
      {"path", [](auto& s) { s.endpoint = replaceAll(s.endpoint, "v1alpha", "v1beta"); },
       "use the v1alpha BidiGenerateContent endpoint"},
      {"model", [](auto& s) { s.model = "gemini-3.8-live-latest"; },
       "select an exact supported Gemini Live model"},
      {"thinking", [](auto& s) { s.thinking = "max"; }, "thinking must be low, medium or high"},
      {"voice", [](auto& s) { s.voice = "puck"; }, "select Puck or Kore"},
      {"language", [](auto& s) { s.language = "pt"; }, "select a supported spoken language"},
      {"listed language", [](auto& s) { s.language = "zh-Hans"; }, ""},
  };
  for (const Case& c : cases) {
    GeminiLiveSettings s = good;
    c.change(s);
    const Status st = validateGeminiLiveSettings(s);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << c.name;
  }
}

TEST_F(LiveSettingsTest, RefusedSavesLeaveBothFilesAsTheyWere) {
  auto [status, saved] = call("POST", google({{"api_key", "google-key-one"}}));
  ASSERT_EQ(status, 200) << saved;
  const std::string before = settingsFile();
  const std::string key = *readFile(file("gemini-live.key"));
  EXPECT_EQ(call("POST", google({{"voice", "Nova"}, {"api_key", "google-key-two"}})),
            (std::pair<int, json>{400, {{"error", "select Puck or Kore"}}}));
  EXPECT_EQ(call("POST", google({{"api_key", std::string(4097, 'k')}})),
            (std::pair<int, json>{400, {{"error", "API key is too long"}}}));
  EXPECT_EQ(call("POST", {{"provider", "plimbo"},
                          {"model", "gemini-3.8-live"},
                          {"voice", "Puck"},
                          {"thinking", "low"},
                          {"clear_key", true}}),
            (std::pair<int, json>{400,
                                  {{"error",
                                    "Plimbo Live uses the main key from Engine settings; a separate Live key "
                                    "cannot be set or removed here"}}}));
  EXPECT_EQ(settingsFile(), before);
  EXPECT_EQ(*readFile(file("gemini-live.key")), key);
  auto stored = loadGeminiLiveSettings();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*openGeminiLiveKey(*stored), "google-key-one");
}

TEST_F(LiveSettingsTest, SwitchingProviderOrClearingDropsTheKey) {
  ASSERT_EQ(call("POST", google({{"api_key", "google-key-one"}})).first, 200);
  auto [status, plimbo] = call("POST", {{"enabled", true},
                                        {"provider", "plimbo"},
                                        {"model", "gemini-3.8-live"},
                                        {"voice", "Puck"},
                                        {"thinking", "low"}});
  ASSERT_EQ(status, 200) << plimbo;
  EXPECT_EQ(plimbo["key_source"], "plimbo");
  EXPECT_EQ(plimbo["endpoint"], geminiLivePlimboEndpoint());
  // Back to the direct provider: the page asks for a key again.
  auto back = call("POST", google());
  EXPECT_EQ(back, (std::pair<int, json>{400, {{"error", "set a Google Gemini API key first"}}}));
  ASSERT_EQ(call("POST", google({{"enabled", false}})).second["key_set"], false);

  ASSERT_EQ(call("POST", google({{"api_key", "google-key-two"}})).first, 200);
  bool stopped = false;
  ASSERT_TRUE(registerGeminiLive("webui:running", [&] { stopped = true; }));
  auto [cleared, view] = call("POST", google({{"clear_key", true}}));
  unregisterGeminiLive("webui:running");
  EXPECT_EQ(cleared, 200);
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["key_set"], false);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(settingsFile().find("key_cipher"), std::string::npos);
}

TEST_F(LiveSettingsTest, AnUnsafeOrShortKeyFileIsRefused) {
  ASSERT_EQ(call("POST", google({{"api_key", "google-key-one"}})).first, 200);
  const std::string keyPath = file("gemini-live.key");
  const std::string unavailable = "Gemini Live credential key unavailable; restore the key file";

  // Readable by others: the settings themselves are refused, the key is not opened.
  ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0);
  EXPECT_EQ(call("GET"), (std::pair<int, json>{500, {{"error", "cannot read Gemini Live settings"}}}));
  GeminiLiveSettings sealed = {.provider = "google", .keyCipher = "AAAA"};
  EXPECT_EQ(openGeminiLiveKey(sealed).error().text(), unavailable);
  ASSERT_EQ(::chmod(keyPath.c_str(), 0600), 0);

  // A link to a key elsewhere is never followed.
  const std::string real = *readFile(keyPath);
  ASSERT_TRUE(writeFileExclusive(file("elsewhere.key"), real, 0600));
  ASSERT_EQ(::unlink(keyPath.c_str()), 0);
  ASSERT_EQ(::symlink(file("elsewhere.key").c_str(), keyPath.c_str()), 0);
  EXPECT_EQ(call("GET").second, (json{{"error", "cannot read Gemini Live settings"}}));
  EXPECT_EQ(sealGeminiLiveKey("x").error().text(), unavailable);
  ASSERT_EQ(::unlink(keyPath.c_str()), 0);

  // 31 bytes: neither a new seal nor a session can use it.
  ASSERT_TRUE(writeFileExclusive(keyPath, std::string(31, 'k'), 0600));
  EXPECT_EQ(call("POST", google({{"api_key", "google-key-two"}})),
            (std::pair<int, json>{500, {{"error", unavailable}}}));
  auto stored = loadGeminiLiveSettings();
  ASSERT_TRUE(stored);
  auto dialed = dialGeminiLive(Context::background(), *stored);
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().text(), unavailable);

  // The settings file as a link.
  ASSERT_EQ(::rename(file("gemini-live.json").c_str(), file("moved.json").c_str()), 0);
  ASSERT_EQ(::symlink(file("moved.json").c_str(), file("gemini-live.json").c_str()), 0);
  EXPECT_EQ(loadGeminiLiveSettings().error().text(), "cannot read Gemini Live settings");
}

TEST_F(LiveSettingsTest, PublicErrorsHideTheKeyAndStayShort) {
  ASSERT_EQ(call("POST", google({{"api_key", "google-key-one"}})).first, 200);
  const GeminiLiveSettings s = *loadGeminiLiveSettings();
  EXPECT_EQ(geminiLivePublicError(s, Error("bad key google-key-one\n\n  for   this\taccount ")),
            "bad key [REDACTED] for this account");
  const std::string shown = geminiLivePublicError(s, Error(std::string(1300, 'x')));
  EXPECT_EQ(shown, std::string(1200, 'x') + "…");
}

class LiveSetupWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    server_ = std::move(*made);
    provider_ = std::make_unique<live::LiveProviderFake>(*server_);
  }
  std::string wait(live::LiveProviderFake::Setup mode, std::string text = {}) {
    provider_->setSetup(mode, std::move(text));
    auto conn = ws::Conn::dial(Context::background(),
                               "ws" + server_->baseURL().substr(4) + std::string(live::kDirectPath), {});
    if (!conn) return "dial: " + conn.error().text();
    Status st = waitGeminiLiveSetup(Context::background(), **conn, R"({"setup":{}})");
    (*conn)->close(1s);
    return st ? "ok" : st.error().text();
  }
  std::unique_ptr<FakeModelServer> server_;
  std::unique_ptr<live::LiveProviderFake> provider_;
};

TEST_F(LiveSetupWaitTest, EachAnswerHasItsText) {
  using S = live::LiveProviderFake::Setup;
  EXPECT_EQ(wait(S::kComplete), "ok");
  EXPECT_EQ(wait(S::kError, "quota exhausted"), "Live setup rejected: quota exhausted");
  EXPECT_EQ(wait(S::kError, ""),
            "provider rejected Live setup; check model, key permissions and account quota");
  EXPECT_EQ(wait(S::kSilent), "provider did not acknowledge Live setup");
  EXPECT_EQ(wait(S::kCloseReason, "unknown model"), "Live setup rejected (code 1008): unknown model");
}

}  // namespace
}  // namespace kelto::testing
