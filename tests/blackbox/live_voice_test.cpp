// Black-box: live voice through the model service's proxy at the provider fake (wss under a
// throwaway CA): the settings route with its sealed key, the socket's admission, the setup frame,
// audio and transcripts relayed both ways, tool calls through the gate and the audit, the end
// note, and the connection test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/ws_client.hpp"
#include "blackbox/chat_agent.hpp"
#include "fakes/live_provider_dialect.hpp"
#include "support/eventually.hpp"
#include "support/test_ca.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPlimboKey = "ck-plimbo-live-key-5151";

class LiveVoiceAgentTest : public WebUIAgentTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.ready()) << ca.error();
    auto made = FakeModelServer::create({.tls = ca.serverConfig()});
    ASSERT_TRUE(made) << made.error().text();
    providerServer = std::move(*made);
    provider = std::make_unique<live::LiveProviderFake>(*providerServer);
    WebUIAgentTest::SetUp();
  }
  Json extraConfig() const override { return {{"openai_compat_key", kPlimboKey}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_PLIMBO_DOMAIN", "127.0.0.1:" + std::to_string(fake->port())},
            {"KELTO_LIVE_CONNECT_TO", "127.0.0.1:" + std::to_string(providerServer->port())},
            {"SSL_CERT_FILE", ca.caFile()}};
  }

  void enable(Json extra = Json::object()) {
    Json body = {{"enabled", true},
                 {"provider", "plimbo"},
                 {"model", "gemini-3.8-live-extended-thinking"},
                 {"voice", "Puck"},
                 {"thinking", "low"}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    auto saved = uiRequest("POST", "/ui/api/gemini-live/settings", dumpJSON(body));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  // The page's socket; withOrigin false leaves the Origin field out.
  Result<std::unique_ptr<ws::Conn>> openLive(const std::string& session, bool withOrigin = true) {
    if (cookie.empty()) signIn();
    ws::DialOptions o;
    o.headers.add("Cookie", "zkui=" + cookie);
    if (withOrigin) o.headers.add("Origin", "http://127.0.0.1:" + std::to_string(port));
    o.handshakeTimeout = 20s;
    return ws::Conn::dial(Context::background(),
                          "ws://127.0.0.1:" + std::to_string(port) +
                              "/ui/api/gemini-live/ws?session_key=" + queryEscape(session),
                          std::move(o));
  }
  static std::pair<int, Json> refusal(const Result<std::unique_ptr<ws::Conn>>& dialed) {
    if (dialed) return {101, Json()};
    const auto* r = errorAs<ws::HandshakeRefusal>(dialed.error());
    return {r ? r->status : 0, r ? Json::parse(r->body, nullptr, false) : Json(dialed.error().text())};
  }

  // Events up to and with the first of that type; none when the socket ends first.
  static std::optional<Json> until(ws::Conn& c, const std::string& type, std::vector<Json>* seen = nullptr) {
    auto ctx = withTimeout(Context::background(), 30s);
    for (;;) {
      auto m = c.read(ctx.ctx);
      if (!m) return std::nullopt;
      Json e = Json::parse(*m, nullptr, false);
      if (seen) seen->push_back(e);
      if (e.value("type", "") == type) return e;
    }
  }
  static void send(ws::Conn& c, const Json& frame) { ASSERT_TRUE(c.writeText(dumpJSON(frame), 5s)); }

  // The declared name of a catalogue tool in the setup the provider got.
  std::string declared(const std::string& tool) const {
    auto setup = provider->waitReceived("setup", 0, 10s);
    if (!setup) return "";
    for (const Json& t : (*setup)["setup"]["tools"]) {
      for (const Json& d : t.value("functionDeclarations", Json::array())) {
        if (d["description"].get<std::string>().starts_with(tool + ": ")) return d["name"];
      }
    }
    return "";
  }

  TestCA ca;
  std::unique_ptr<FakeModelServer> providerServer;
  std::unique_ptr<live::LiveProviderFake> provider;
};

TEST_F(LiveVoiceAgentTest, SettingsSealTheKeyAndNeverShowIt) {
  auto view = uiRequest("GET", "/ui/api/gemini-live/settings");
  ASSERT_EQ(view.status, 200) << view.body;
  const Json v = Json::parse(view.body);
  EXPECT_EQ(v["enabled"], false);
  EXPECT_EQ(v["provider"], "plimbo");
  EXPECT_EQ(v["key_source"], "plimbo");
  EXPECT_EQ(v["key_set"], true);
  EXPECT_EQ(v["models"], (Json{"gemini-3.8-live-extended-thinking", "gemini-3.8-live"}));
  EXPECT_EQ(v["max_minutes"], 15);
  EXPECT_EQ(v["languages"].size(), 17u);

  const Json google = {
      {"enabled", true},
      {"provider", "google"},
      {"endpoint", "wss://generativelanguage.googleapis.com" + std::string(live::kDirectPath)},
      {"model", "gemini-3.8-live"},
      {"voice", "Kore"},
      {"thinking", "low"}};
  Json ported = google;
  ported["endpoint"] = "wss://generativelanguage.googleapis.com:444" + std::string(live::kDirectPath);
  auto refused = uiRequest("POST", "/ui/api/gemini-live/settings", dumpJSON(ported));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body),
            (Json{{"error", "use a wss endpoint without credentials, query parameters or a custom port"}}));
  auto keyless = uiRequest("POST", "/ui/api/gemini-live/settings", dumpJSON(google));
  EXPECT_EQ(keyless.status, 400);
  EXPECT_EQ(Json::parse(keyless.body), (Json{{"error", "set a Google Gemini API key first"}}));
  EXPECT_FALSE(fileExists(dir.file("gemini-live.json")));

  Json keyed = google;
  keyed["api_key"] = "  AIza-live-direct-key-2718  ";
  auto saved = uiRequest("POST", "/ui/api/gemini-live/settings", dumpJSON(keyed));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Json::parse(saved.body)["key_source"], "separate");
  const auto stored = Json::parse(*readFile(dir.file("gemini-live.json")));
  EXPECT_FALSE(stored.value("key_cipher", "").empty());
  for (const char* name : {"gemini-live.json", "gemini-live.key"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(readFile(dir.file("gemini-live.key"))->size(), 32u);
  const std::string shown = uiRequest("GET", "/ui/api/gemini-live/settings").body;
  EXPECT_EQ(Json::parse(shown)["key_set"], true);
  EXPECT_EQ(shown.find("AIza-live-direct-key-2718"), std::string::npos);
  EXPECT_EQ(shown.find(stored["key_cipher"].get<std::string>()), std::string::npos);
  EXPECT_EQ(agent->log().find("AIza-live-direct-key-2718"), std::string::npos);
}

TEST_F(LiveVoiceAgentTest, AdmissionRefusesBeforeTheUpgrade) {
  EXPECT_EQ(refusal(openLive("webui:v1")),
            (std::pair<int, Json>{400, {{"error", "enable and configure Gemini Live in Settings first"}}}));
  enable();
  EXPECT_EQ(refusal(openLive("webui:v1", false)),
            (std::pair<int, Json>{403, {{"error", "same-origin WebSocket required"}}}));
  EXPECT_EQ(refusal(openLive("webui:a b")),
            (std::pair<int, Json>{400, {{"error", "valid web chat session required"}}}));
  sql(R"(INSERT INTO session_template_locks(session_key, policy) VALUES('webui:tpl', '{"locks":{"model":true}}'))");
  EXPECT_EQ(
      refusal(openLive("webui:tpl")),
      (std::pair<int, Json>{
          403,
          {{"error",
            "Gemini Live uses separate model and thinking settings; this template locks those settings"}}}));

  // A chat turn held open by a model that has not answered yet.
  fake->route("POST", std::string(openai::kChatPath),
              {ScriptedResponse{.headers = {{"Content-Type", "text/event-stream"}}, .holdHead = true}});
  Stream turn = open("Hello", "webui:busy");
  ASSERT_TRUE(fake->waitForRequests("POST", std::string(openai::kChatPath), 1, 20s));
  EXPECT_EQ(refusal(openLive("webui:busy")),
            (std::pair<int, Json>{409, {{"error", "a chat or Live session is already active"}}}));
  EXPECT_EQ(provider->peer().connections(), 0u);
}

TEST_F(LiveVoiceAgentTest, ASessionRelaysAudioTranscriptsAndTools) {
  enable();
  auto browser = openLive("webui:v1");
  ASSERT_TRUE(browser) << browser.error().text();
  ASSERT_TRUE(until(**browser, "state").has_value());

  const auto setup = provider->waitReceived("setup", 0, 10s);
  ASSERT_TRUE(setup);
  EXPECT_EQ((*setup)["setup"]["model"], "models/gemini-3.8-live-extended-thinking");
  EXPECT_EQ((*setup)["setup"]["generationConfig"]["thinkingConfig"], (Json{{"thinkingLevel", "LOW"}}));
  const auto upgrade = providerServer->requests("GET", std::string(live::kProxyPath));
  ASSERT_EQ(upgrade.size(), 1u);
  EXPECT_EQ(upgrade[0].header("Authorization"), "Bearer " + std::string(kPlimboKey));

  const std::string pcm(3200, '\x11');
  send(**browser, {{"type", "audio"}, {"data", base64Encode(pcm)}});
  const auto audio = provider->waitReceived("realtimeInput", 0, 10s);
  ASSERT_TRUE(audio);
  EXPECT_EQ((*audio)["realtimeInput"]["audio"]["mimeType"], "audio/pcm;rate=16000");
  EXPECT_EQ(base64Decode((*audio)["realtimeInput"]["audio"]["data"].get<std::string>()), pcm);

  ASSERT_TRUE(provider->serverContent({{"inputTranscription", {{"text", "List the files"}}}}));
  ASSERT_TRUE(provider->audio(std::string(4800, '\x22')));
  const auto played = until(**browser, "audio");
  ASSERT_TRUE(played);
  EXPECT_EQ((*played)["mime_type"], "audio/pcm;rate=24000");

  const std::string shell = declared("shell");
  ASSERT_FALSE(shell.empty());
  ASSERT_TRUE(provider->toolCall("call-1", shell, {{"command", "echo live-tool-ran"}}));
  std::vector<Json> events;
  ASSERT_TRUE(until(**browser, "tool", &events));
  EXPECT_EQ(events.back()["status"], "running");
  EXPECT_EQ(events.back()["name"], "shell");
  const auto finished = until(**browser, "tool");
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["status"], "succeeded");
  const auto response = provider->waitReceived("toolResponse", 0, 20s);
  ASSERT_TRUE(response);
  const Json r = (*response)["toolResponse"]["functionResponses"][0];
  EXPECT_EQ(r["id"], "call-1");
  EXPECT_EQ(r["name"], shell);
  EXPECT_EQ(r["response"]["status"], "succeeded");
  EXPECT_NE(r["response"]["output"].get<std::string>().find("live-tool-ran"), std::string::npos);
  EXPECT_EQ(sql("SELECT substr(turn_id,1,5) || '|' || tool_name || '|' || status FROM tool_execution_audit"),
            "live-|shell|succeeded\n");

  ASSERT_TRUE(provider->toolCall("call-1", shell, {{"command", "echo again"}}));
  const auto duplicate = provider->waitReceived("toolResponse", 1, 10s);
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(
      (*duplicate)["toolResponse"]["functionResponses"][0]["response"],
      (Json{{"output", "Duplicate or missing call ID. No operation was executed."}, {"status", "blocked"}}));

  ASSERT_TRUE(provider->serverContent(
      {{"outputTranscription", {{"text", "Here they are."}}}, {"turnComplete", true}}));
  ASSERT_TRUE(until(**browser, "utterance_end"));
  EXPECT_EQ(sql("SELECT role || ':' || content FROM conversations WHERE session_key='webui:v1' ORDER BY id"),
            "user:List the files\nassistant:Here they are.\n");

  // A chunk one byte over the limit ends the session and never reaches the provider.
  send(**browser, {{"type", "audio"}, {"data", base64Encode(std::string(32002, '\x01'))}});
  ASSERT_TRUE(provider->peer().waitClosed(1, 20s));
  EXPECT_EQ(provider->received("realtimeInput").size(), 1u);
  EXPECT_TRUE(eventually([&] { return sql("SELECT count(*) FROM chat_message_queue") == "0\n"; }, 5s));
  EXPECT_EQ(agent->log().find(kPlimboKey), std::string::npos);
}

TEST_F(LiveVoiceAgentTest, EndingDuringACallWritesTheEndNote) {
  enable();
  auto browser = openLive("webui:v2");
  ASSERT_TRUE(browser) << browser.error().text();
  ASSERT_TRUE(until(**browser, "state"));
  const std::string shell = declared("shell");
  ASSERT_TRUE(provider->toolCall("slow-1", shell, {{"command", "sleep 30"}}));
  ASSERT_TRUE(until(**browser, "tool"));
  send(**browser, {{"type", "end"}});
  ASSERT_TRUE(provider->peer().waitClosed(1, 20s));
  ASSERT_TRUE(eventually(
      [&] { return sql("SELECT status FROM tool_execution_audit WHERE tool_id='slow-1'") == "canceled\n"; },
      20s));
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE session_key='webui:v2' ORDER BY id"),
            "[Live voice request; transcription pending]\n"
            "[Gemini Live ended before task completion was confirmed. Pending tools were canceled; started "
            "actions may have partial effects. Inspect state before retrying. No automatic reconnect or tool "
            "replay.]\n");
  EXPECT_TRUE(provider->received("toolResponse").empty());
}

TEST_F(LiveVoiceAgentTest, ADroppedProviderEndsTheCallAsCanceled) {
  enable();
  auto browser = openLive("webui:v3");
  ASSERT_TRUE(browser) << browser.error().text();
  ASSERT_TRUE(until(**browser, "state"));
  ASSERT_TRUE(provider->toolCall("slow-2", declared("shell"), {{"command", "sleep 30"}}));
  ASSERT_TRUE(until(**browser, "tool"));
  provider->peer().drop();
  const auto ended = until(**browser, "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["message"], "Live connection closed. No automatic reconnect or tool replay.");
  ASSERT_TRUE(eventually(
      [&] { return sql("SELECT status FROM tool_execution_audit WHERE tool_id='slow-2'") == "canceled\n"; },
      20s));
  EXPECT_NE(sql("SELECT content FROM conversations WHERE session_key='webui:v3' ORDER BY id DESC LIMIT 1")
                .find("[Gemini Live ended before task completion was confirmed."),
            std::string::npos);
  // The conversation is free again: the registry entry went with the handler.
  EXPECT_TRUE(eventually(
      [&] {
        return post(R"({"session_key":"webui:v3"})", "POST", "/stop").body.find("nothing to stop") !=
               std::string::npos;
      },
      10s));
}

TEST_F(LiveVoiceAgentTest, OversizedOrUndecodableFramesEndTheSession) {
  enable();
  const std::pair<std::string, std::string> frames[] = {
      {"over 64 KiB", dumpJSON(Json{{"type", "text"}, {"text", std::string(70000, 't')}})},
      {"not JSON", "{\"type\":\"text\",\"text\":\"hi\""},
  };
  size_t n = 0;
  for (const auto& [why, frame] : frames) {
    auto browser = openLive("webui:bad" + std::to_string(n));
    ASSERT_TRUE(browser) << why << ": " << browser.error().text();
    ASSERT_TRUE(until(**browser, "state")) << why;
    ASSERT_TRUE((*browser)->writeText(frame, 5s)) << why;
    ASSERT_TRUE(provider->peer().waitClosed(++n, 20s)) << why;
  }
  EXPECT_TRUE(provider->received("clientContent").empty());
  EXPECT_TRUE(provider->received("realtimeInput").empty());
}

// The session limit, shortened for the test.
class LiveVoiceLimitTest : public LiveVoiceAgentTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = LiveVoiceAgentTest::extraEnv();
    env.emplace_back("KELTO_LIVE_TIME_SCALE", "0.003");
    return env;
  }
};

TEST_F(LiveVoiceLimitTest, TheLimitEndsTheSessionWithItsMessage) {
  enable();
  auto browser = openLive("webui:v4");
  ASSERT_TRUE(browser) << browser.error().text();
  const auto ended = until(**browser, "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(
      (*ended)["message"],
      "15-minute Live session limit reached. Tools were canceled without replay; start a new session to "
      "continue.");
}

TEST_F(LiveVoiceAgentTest, TheConnectionTestCountsDeclarations) {
  enable();
  auto tested = uiRequest("POST", "/ui/api/gemini-live/test", R"({"session_key":"webui:t1"})");
  ASSERT_EQ(tested.status, 200) << tested.body;
  const auto setup = provider->waitReceived("setup", 0, 5s);
  ASSERT_TRUE(setup);
  const size_t n = (*setup)["setup"]["tools"][0]["functionDeclarations"].size();
  EXPECT_GT(n, 0u);
  EXPECT_EQ(
      Json::parse(tested.body),
      (Json{{"ok", true},
            {"message", "Connected; provider accepted this model, voice, thinking and " + std::to_string(n) +
                            " tool declarations. Microphone, audio playback and tool execution were not "
                            "tested."}}));
  EXPECT_EQ((*setup)["setup"]["systemInstruction"]["parts"][0]["text"],
            "Connection test. Wait for user input.");

  provider->setSetup(live::LiveProviderFake::Setup::kError, "model not found " + std::string(kPlimboKey));
  auto rejected = uiRequest("POST", "/ui/api/gemini-live/test", "{}");
  EXPECT_EQ(rejected.status, 400);
  EXPECT_EQ(Json::parse(rejected.body), (Json{{"error", "Live setup rejected: model not found [REDACTED]"}}));
  EXPECT_EQ(uiRequest("POST", "/ui/api/gemini-live/test", R"({"session_key":"nope"})").status, 400);
}

}  // namespace
}  // namespace kelto::testing
