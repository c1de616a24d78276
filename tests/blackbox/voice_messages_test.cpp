// Black-box: a short voice message for an answer, spoken by the speech fake through the Plimbo
// speech relay, named by the turn's done event, and pushed once to a device registered through
// /ui/api/push at the HTTPS relay fake.
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "blackbox/chat_agent.hpp"
#include "fakes/speech_dialect.hpp"
#include "support/eventually.hpp"
#include "support/test_ca.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// Marks the request that asks the model for the spoken version. It shares the chat path with the
// turn itself, so script() tells the two apart by this phrase.
constexpr std::string_view kHelperAsk = "Context data; the last messages entry";
constexpr std::string_view kKey = "ck-plimbo-main-key-4242";

// Two TLS fakes stand beside the chat model: one speaks text, the other takes pushes. The turn's
// answer leads to a helper request, the helper's text goes to the speech fake, and the result ends
// as a push at the relay.
class VoiceMessagesAgentTest : public WebUIAgentTest {
 protected:
  // The fakes must exist before the base SetUp runs: extraConfig and extraEnv dereference them for
  // the relay's URL and the speech port. Both use certificates of the test CA, whose file the
  // agent receives through SSL_CERT_FILE.
  void SetUp() override {
    ASSERT_TRUE(ca.ready()) << ca.error();
    for (auto* slot : {&speech, &relay}) {
      auto made = FakeModelServer::create({.tls = ca.serverConfig()});
      ASSERT_TRUE(made) << made.error().text();
      *slot = std::move(*made);
    }
    relay->route("POST", "/api/push/send", {jsonAnswer(200, {{"ok", true}})});
    speech->route("POST", speech::ttsPattern("/elevenlabs"), speech::speakRequestedText());
    WebUIAgentTest::SetUp();
  }
  Json extraConfig() const override {
    return {
        {"openai_compat_key", kKey}, {"disable_plimbo_suggestions", true}, {"cloud_url", relay->baseURL()}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_PLIMBO_DOMAIN", "127.0.0.1:" + std::to_string(speech->port())},
            {"SSL_CERT_FILE", ca.caFile()}};
  }

  void script(const std::string& turnAnswer, ScriptedResponse helper) {
    // Answers are picked by content, not by arrival: a last user message holding the phrase gets
    // the helper's reply, anything else the turn's answer.
    fake->route(
        "POST", std::string(openai::kChatPath),
        openai::chooseByRequest({{.lastUserHolds = std::string(kHelperAsk), .answer = sequence({helper})}},
                                sequence({answer(turnAnswer)})));
  }

  // Two base64url parts without padding, joined by a dot. The first is the JSON payload with the
  // device's hex token; the second is random text, not a signature over the first.
  static std::string relayToken(const std::string& deviceHex) {
    const Json payload = {{"v", 1}, {"t", deviceHex}, {"b", "com.example.app"}};
    return base64Encode(dumpJSON(payload), Base64::kRawURL) + "." +
           base64Encode(randomHex(24), Base64::kRawURL);
  }

  TestCA ca;
  std::unique_ptr<FakeModelServer> speech, relay;
};

TEST_F(VoiceMessagesAgentTest, AnAnswerIsSpokenAndPushedOnce) {
  auto registered = uiRequest("POST", "/ui/api/push",
                              dumpJSON(Json{{"action", "register"},
                                            {"token", relayToken(std::string(64, 'a'))},
                                            {"platform", "ios"},
                                            {"bundle", "com.example.app"}}));
  ASSERT_EQ(registered.status, 200) << registered.body;
  EXPECT_EQ(Json::parse(registered.body), (Json{{"ok", true}, {"relay", relay->baseURL()}}));
  auto refused = uiRequest("POST", "/ui/api/push", R"({"action":"register","token":"nope"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body), (Json{{"error", "a relay token from Kelto Cloud is required"}}));

  // The mode is set before the chat, so it already applies when the answer is finished. The same
  // row is what the second chat, in another session, lacks.
  sql("INSERT INTO session_meta(session_key) VALUES('webui:v1')");
  sql("UPDATE session_meta SET short_voice_mode='prepare' WHERE session_key='webui:v1'");
  script("The backup finished and all files were copied.",
         openai::completionResponse(
             {.content = R"({"spoken_text":"The backup is done.","choices":["Check it"]})"}));
  const auto done = ofType(frames(chat("Run the backup", "webui:v1")), "done");
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].contains("voice_message_id")) << done[0];
  const std::string id = std::to_string(done[0]["voice_message_id"].get<std::int64_t>());
  // The id in the done event is that of the newest conversation row, so it can be used as the key
  // in the queries below.
  EXPECT_EQ(sql("SELECT MAX(id) FROM conversations WHERE session_key='webui:v1'"), id + "\n");

  // The done event can arrive while the speech is still being made. Waiting for any status other
  // than pending, and checking for "ready" afterwards, lets a failed message show its status and
  // error instead of just timing out.
  ASSERT_TRUE(eventually(
      [&] { return sql("SELECT voice_status FROM conversations WHERE id=" + id) != "pending\n"; }, 30s));
  EXPECT_EQ(sql("SELECT voice_status || '|' || voice_error FROM conversations WHERE id=" + id), "ready|\n");
  EXPECT_TRUE(agent->waitForLog(
      R"([voice-http] workflow="short-voice" host="127.0.0.1" method=POST )"
      R"(path="/elevenlabs/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb" stage=complete status=200 )"
      R"(failure="")",
      10s))
      << agent->log();
  ASSERT_TRUE(relay->waitForRequests("POST", "/api/push/send", 1, 10s));
  const Json sent = relay->requests("POST", "/api/push/send")[0].json();
  EXPECT_EQ(sent["thread"], "webui:v1");
  // The push shows the helper's short spoken text and not the full answer.
  EXPECT_EQ(sent["body"], "The backup is done.");
  EXPECT_EQ(agent->log().find(kKey), std::string::npos);

  // An answer in a conversation whose mode is off carries no voice message.
  script("Nothing to say.", openai::completionResponse({.content = "{}"}));
  const auto quiet = ofType(frames(chat("Hello", "webui:quiet")), "done");
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_FALSE(quiet[0].contains("voice_message_id")) << quiet[0];
  // Still the one push from the first conversation, so neither a repeat nor the quiet answer added
  // another.
  EXPECT_EQ(relay->requests("POST", "/api/push/send").size(), 1u);
}

}  // namespace
}  // namespace kelto::testing
