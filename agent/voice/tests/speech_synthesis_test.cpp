// Speech requests: every outcome with its user text and its one log line, against the speech
// fake on the provider's own base.
#include "voice/speech_synthesis.hpp"

#include <gtest/gtest.h>

#include "core/tests/agent_db_fixture.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/speech_dialect.hpp"
#include "models/plimbo_meta.hpp"
#include "voice/speech_provider.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kProviderKey = "xi-provider-key-31337";

class SpeechSynthesisTest : public AgentDBTest {
 protected:
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so the tests use fake_ without
  // a null check.
  void SetUp() override {
    AgentDBTest::SetUp();
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    fake_ = std::move(*made);
  }
  std::unique_ptr<FakeModelServer> fake_;
};

TEST_F(SpeechSynthesisTest, EveryOutcomeHasItsTextAndLogLine) {
  // The target is on the same fake, so a client that followed the redirect would show up as a
  // second recorded request.
  ScriptedResponse redirect{.status = 302};
  redirect.header("Location", fake_->baseURL() + "/elsewhere");
  // No response head arrives, so the call ends at the context's deadline and the log has status=0.
  ScriptedResponse stalled{.holdHead = true};
  struct Case {
    std::string name;
    std::string method;
    ScriptedResponse answer;
    std::string error;  // "" when the answer is accepted
    std::string logTail;
  };
  // The same JSON answer appears twice because the method decides: a POST must bring back audio,
  // while a GET accepts JSON. The oversized body is one byte past kVoiceAnswerLimit, the smallest
  // size that has to be refused.
  const Case cases[] = {
      {"audio", "POST", speech::audioAnswer("ID3 audio"), "", R"(stage=complete status=200 failure="")"},
      {"JSON to a POST", "POST", jsonAnswer(200, {{"voices", nlohmann::json::array()}}),
       "Voice service did not return audio", R"(stage=body status=200 failure="content_type")"},
      {"JSON to a GET", "GET", jsonAnswer(200, {{"voices", nlohmann::json::array()}}), "",
       R"(stage=complete status=200 failure="")"},
      {"empty", "POST", speech::audioAnswer(""), "Invalid or oversized voice response",
       R"(stage=body status=200 failure="invalid_size")"},
      {"oversized", "POST", speech::audioAnswer(std::string(kVoiceAnswerLimit + 1, 'x')),
       "Invalid or oversized voice response", R"(stage=body status=200 failure="invalid_size")"},
      {"refused key", "POST", jsonAnswer(401, {{"detail", "invalid key"}}),
       "ElevenLabs rejected the configured key. Check voice permissions in Settings",
       R"(stage=headers status=401 failure="authentication")"},
      {"busy", "POST", jsonAnswer(429, {{"detail", "slow down"}}), "Voice service returned HTTP 429",
       R"(stage=headers status=429 failure="http_status")"},
      {"redirect", "POST", redirect, "Voice service returned HTTP 302",
       R"(stage=headers status=302 failure="http_status")"},
      {"time-out", "POST", stalled, "The voice service timed out. Try again.",
       R"(stage=headers status=0 failure="timeout" )"},
  };
  for (const Case& c : cases) {
    fake_->route("*", "/v1/*", {c.answer});
    fake_->clearRequests();
    clearLogs();
    // Made anew for each case, so the stalled one cannot use up another's 1500 ms. The workflow
    // value stored in the context comes back as workflow="read-aloud" in the log line.
    CancelableContext ctx =
        withTimeout(withValue(Context::background(), plimboWorkflowKey, std::string("read-aloud")), 1500ms);
    auto got = elevenVoiceHTTP(ctx.ctx, c.method, fake_->baseURL(), speechTTSPath("v1"), kProviderKey, "{}");
    EXPECT_EQ(got ? "" : got.error().text(), c.error) << c.name;
    const auto lines = logsContaining("[voice-http]");
    // Fatal, because lines[0] is read below and must exist.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(R"(workflow="read-aloud" host="127.0.0.1" method=)" + c.method +
                            R"( path="/v1/text-to-speech/v1" )" + c.logTail),
              std::string::npos)
        << c.name << ": " << lines[0];
    // A refused answer logs no bytes even if a body came: the oversized case received more than
    // the limit and still logs bytes=0.
    if (!c.error.empty()) {
      EXPECT_NE(lines[0].find(" bytes=0 "), std::string::npos) << lines[0];
    }
    EXPECT_EQ(lines[0].find(kProviderKey), std::string::npos);
    EXPECT_EQ(fake_->requests("*", "/*").size(), 1u) << c.name;  // redirects are not followed
  }
}

TEST_F(SpeechSynthesisTest, TextToSpeechSendsTheVoiceSettings) {
  fake_->route("POST", speech::ttsPattern(), speech::speakRequestedText());
  struct Case {
    std::string style;
    double speed;
    std::string settings;
  };
  // Style sets stability (natural 0.5, steady 1, expressive 0), and the speeds include both ends
  // of the allowed range, 0.7 and 1.2.
  const Case cases[] = {
      {"natural", 1, R"({"stability":0.5,"speed":1})"},
      {"steady", 0.7, R"({"stability":1,"speed":0.7})"},
      {"expressive", 1.2, R"({"stability":0,"speed":1.2})"},
  };
  for (const Case& c : cases) {
    fake_->clearRequests();
    auto mp3 = synthesizeElevenVoice(Context::background(), fake_->baseURL(), kProviderKey,
                                     "JBFqnCBsd6RMkjVDRZzb", c.style, "Hello there.", c.speed);
    ASSERT_TRUE(mp3) << mp3.error().text();
    const auto sent = fake_->requests();
    ASSERT_EQ(sent.size(), 1u);
    // Compared as text, so key order and number format count too: a speed of 1 must be written as
    // 1, not 1.0.
    EXPECT_EQ(sent[0].body,
              R"({"text":"Hello there.","model_id":"eleven_v3","voice_settings":)" + c.settings + "}");
    EXPECT_EQ(sent[0].header("xi-api-key"), kProviderKey);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    auto info = speech::soxiInfo(*mp3);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->type, "mp3");
  }
  // Settings are checked before anything is sent.
  fake_->clearRequests();
  // The dot makes this voice ID invalid; style and speed are good, so only the ID can cause the
  // error.
  EXPECT_EQ(
      synthesizeElevenVoice(Context::background(), fake_->baseURL(), kProviderKey, "a.b", "natural", "x", 1)
          .error()
          .text(),
      "Choose a valid ElevenLabs voice ID");
  // The one-letter ID passes, which leaves the speed, just over 1.2, as the reason for refusal.
  EXPECT_EQ(
      synthesizeElevenVoice(Context::background(), fake_->baseURL(), kProviderKey, "v", "natural", "x", 1.21)
          .error()
          .text(),
      "Voice speed must be between 0.7 and 1.2");
  EXPECT_EQ(fake_->requestCount(), 0u);
}

TEST_F(SpeechSynthesisTest, TransportFailuresAreSortedByCause) {
  // Nobody listens on the port of a stopped fake.
  const std::string gone = fake_->baseURL();
  // The address was copied before the stop, so the call below aims at a port that was in use a
  // moment ago and now refuses connections.
  fake_->stop();
  auto refused =
      elevenVoiceHTTP(Context::background(), "GET", gone, "/v2/voices?page_size=100", kProviderKey, "");
  EXPECT_EQ(refused.error().text(),
            "Could not connect to the voice service. Check the connection and try again.");
  // The background context is neither cancelled nor expired, so the kind has to come from the
  // error passed in.
  EXPECT_EQ(voiceTransportFailure(Context::background(), errCanceled()).kind, "canceled");
  EXPECT_EQ(voiceTransportFailure(Context::background(), errDeadlineExceeded()).kind, "timeout");
}

}  // namespace
}  // namespace kelto::testing
