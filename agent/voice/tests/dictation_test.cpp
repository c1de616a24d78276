// Dictation against the speech fake: the real-time address, the token mint and its refusals, the
// settings test that never sends the stored key elsewhere, the session answers and the batch
// relay with its bounds.
#include "voice/dictation.hpp"

#include <gtest/gtest.h>

#include "core/tests/agent_db_fixture.hpp"
#include "fakes/speech_dialect.hpp"
#include "voice/tests/short_voice_fixture.hpp"
#include "voice/voice_settings.hpp"

namespace kelto::testing {
namespace {

constexpr std::string_view kDictationKey = "xi-dictation-key-0001";

// speech_ plays the configured provider, with FakeSpeech answering on it for one key. other_ is a
// bare server whose routes the tests script themselves; it serves as a foreign address and as a
// source of error answers.
class DictationTest : public AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    for (auto* slot : {&speech_, &other_}) {
      auto made = FakeModelServer::create();
      ASSERT_TRUE(made) << made.error().text();
      *slot = std::move(*made);
    }
    // The language code is upper-case and three letters long on purpose: BatchRelay expects "he"
    // back, so the answer has to pass through the code mapping.
    fake_ = std::make_unique<speech::FakeSpeech>(
        *speech_, speech::SpeechScript{.key = std::string(kDictationKey), .token = "T", .languageCode = "HEB"});
    configureDictation([](Config&) {});
  }

  // Sets the dictation fields to a working state before it applies the edit, so a call also undoes
  // what an earlier call changed in them. A test can break the key in one step and the provider in
  // the next without the two adding up.
  void configureDictation(const std::function<void(Config&)>& edit) {
    Config c = *config();
    c.dictationProvider = "elevenlabs";
    c.dictationKey = std::string(kDictationKey);
    // The extra slash checks the trimming: the tests expect addresses built from baseURL() without
    // it.
    c.dictationBaseURL = speech_->baseURL() + "/";
    c.dictationBatchOnly = false;
    edit(c);
    publishConfig(c);
  }

  // Builds a complete multipart body with the file first and the language after it. The boundary
  // must be the one named in the Content-Type, or the parts cannot be found.
  static std::string form(const std::string& boundary, const std::string& fileName, const std::string& audio,
                          const std::string& language = "he") {
    std::string body;
    http::appendFormFile(body, boundary, "file", fileName, audio);
    http::appendFormField(body, boundary, "language", language);
    return body + "--" + boundary + "--\r\n";
  }
  RouteAnswer upload(std::string body, const std::string& boundary = "b0undary") {
    return callRoute(uiHandleDictation, "POST", "/ui/api/dictation", std::move(body),
                     {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }

  // Members are destroyed in reverse order, so fake_ goes before the server it was built on.
  std::unique_ptr<FakeModelServer> speech_, other_;
  std::unique_ptr<speech::FakeSpeech> fake_;
};

TEST(DictationAddress, SchemeQueryOrderAndLanguages) {
  // " HE " is trimmed and lower-cased, https becomes wss, and the query keys stand in alphabetical
  // order, which makes a comparison of the whole string possible.
  EXPECT_EQ(dictationWSURL("https://api.example.test", "T", " HE "),
            "wss://api.example.test/v1/speech-to-text/realtime?audio_format=pcm_16000&commit_strategy=vad&"
            "include_timestamps=false&language_code=he&model_id=scribe_v2_realtime&sample_rate=16000&"
            "secondary_languages=en&token=T&vad_silence_threshold_secs=1.2");
  // http becomes ws and the token is query-encoded, "a b&c" to "a+b%26c". Without a language both
  // language_code and secondary_languages are left out.
  EXPECT_EQ(dictationWSURL("http://127.0.0.1:9", "a b&c", ""),
            "ws://127.0.0.1:9/v1/speech-to-text/realtime?audio_format=pcm_16000&commit_strategy=vad&"
            "include_timestamps=false&model_id=scribe_v2_realtime&sample_rate=16000&token=a+b%26c&"
            "vad_silence_threshold_secs=1.2");
  // The secondary language depends on the first: Hebrew gets English above, and English gets
  // Hebrew here.
  EXPECT_NE(dictationWSURL("https://x", "T", "en").find("&secondary_languages=he&"), std::string::npos);

  // Three-letter codes are matched in any case, while an unknown code such as "Xyz" comes back
  // unchanged, capitals included.
  const std::pair<std::string, std::string> codes[] = {
      {"heb", "he"}, {"HEB", "he"}, {"zho", "zh"}, {"kor", "ko"}, {"he", "he"}, {"Xyz", "Xyz"}, {"", ""}};
  for (const auto& [given, expected] : codes) EXPECT_EQ(dictationLanguageCode(given), expected) << given;
}

TEST_F(DictationTest, TokenMintAndItsRefusals) {
  auto token = mintDictationToken(speech_->baseURL(), kDictationKey);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, "T");
  const auto sent = speech_->requests("POST", "/v1/single-use-token/realtime_scribe");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("xi-api-key"), kDictationKey);
  // The mint is a POST without a body, and it must still state a length of zero.
  EXPECT_EQ(sent[0].header("Content-Length"), "0");

  const std::string path = "/v1/single-use-token/realtime_scribe";
  // A missing token and an empty one count as the same failure although the status is 200. For the
  // 500 the text is taken from error.message in the answer.
  const struct {
    ScriptedResponse answer;
    std::string error;
  } cases[] = {
      {jsonAnswer(403, {{"detail", "nope"}}), "rejected (HTTP 403) — wrong or revoked key"},
      {jsonAnswer(401, {{"detail", "nope"}}), "rejected (HTTP 401) — wrong or revoked key"},
      {jsonAnswer(200, {{"tok", "x"}}), "no token in the answer"},
      {jsonAnswer(200, {{"token", ""}}), "no token in the answer"},
      {jsonAnswer(500, {{"error", {{"message", "backend down"}}}}), "HTTP 500 — backend down"},
  };
  for (const auto& c : cases) {
    other_->route("POST", path, {c.answer});
    auto got = mintDictationToken(other_->baseURL(), "k");
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// The stored key goes only to the stored address: a typed address needs a typed key.
TEST_F(DictationTest, SettingsTestKeepsTheStoredKeyAtHome) {
  other_->route("POST", "/v1/single-use-token/realtime_scribe", {jsonAnswer(200, {{"token", "O"}})});
  auto elsewhere = testDictation("elevenlabs", "", other_->baseURL());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "enter the key to test another address");
  // A count of zero shows that the refusal comes before any request, so the stored key never left
  // for the other address.
  EXPECT_EQ(other_->requestCount(), 0u);

  // The provider name has capitals and a trailing space and the address a trailing slash; all are
  // normalised, and the result is the trimmed address that was tested.
  auto typed = testDictation("ElevenLabs ", "typed-key", other_->baseURL() + "/");
  ASSERT_TRUE(typed) << typed.error().text();
  EXPECT_EQ(*typed, other_->baseURL());
  ASSERT_EQ(other_->requestCount(), 1u);
  EXPECT_EQ(other_->requests()[0].header("xi-api-key"), "typed-key");

  // The stored base, typed again or left empty, takes the stored key.
  for (const std::string& base : {std::string(), speech_->baseURL() + "/"}) {
    // The second address differs from baseURL() by its slash, so the comparison with the stored
    // address has to be made after trimming.
    auto stored = testDictation("elevenlabs", "", base);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, speech_->baseURL());
  }
  // A typed key wins over the stored one even at the stored address; had the stored key been used,
  // this test would have passed the provider.
  auto wrong = testDictation("elevenlabs", "wrong-key", "");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "rejected (HTTP 401) — wrong or revoked key");

  // The provider is checked first: a key is given here, and the answer is still about the
  // provider.
  EXPECT_EQ(testDictation("", "k", "").error().text(), "pick a provider first");
  configureDictation([](Config& c) { c.dictationKey = ""; });
  EXPECT_EQ(testDictation("elevenlabs", "", "").error().text(), "no key");
  // Plimbo's relay takes only the main key, which this agent does not have.
  EXPECT_EQ(testDictation("plimbo", "typed-key", "").error().text(), "no key");
}

TEST_F(DictationTest, SessionAnswers) {
  auto session = [&](const std::string& body) {
    return callRoute(uiHandleDictationSession, "POST", "/ui/api/dictation/session", body);
  };
  const RouteAnswer live = session(R"({"language":"he"})");
  ASSERT_EQ(live.status, 200) << live.body;
  const nlohmann::json j = live.json();
  EXPECT_EQ(j["mode"], "realtime");
  EXPECT_EQ(j["provider"], "elevenlabs");
  EXPECT_EQ(j["sampleRate"], 16000);
  // The token "T" minted from the fake has to end up in the address handed to the page.
  EXPECT_EQ(j["url"], dictationWSURL(speech_->baseURL(), "T", "he"));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The expiry lies 14 minutes ahead, 840000 ms. The tolerance of 60000 ms absorbs the time
  // between the answer and this clock reading, so 13 to 15 minutes pass.
  EXPECT_NEAR(j["expiresAt"].get<double>(), static_cast<double>(now + 14 * 60 * 1000), 60'000);
  // A body that does not decode still gets a session, without a language.
  const RouteAnswer plain = session("not json");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.json()["url"], dictationWSURL(speech_->baseURL(), "T", ""));
  EXPECT_EQ(callRoute(uiHandleDictationSession, "GET", "/ui/api/dictation/session").status, 405);

  configureDictation([](Config& c) { c.dictationBatchOnly = true; });
  // The whole object is compared, so a batch session must carry no address, token expiry or sample
  // rate.
  EXPECT_EQ(session("{}").json(), (nlohmann::json{{"mode", "batch"}, {"provider", "elevenlabs"}}));
  // This call also sets dictationBatchOnly back to false; otherwise the session would answer
  // "batch" without minting and the refused key would not show.
  configureDictation([](Config& c) { c.dictationKey = "revoked"; });
  const RouteAnswer refused = session("{}");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.json(), (nlohmann::json{{"error", "dictation token: rejected (HTTP 401) — wrong or revoked key"}}));
  // Plimbo without the main Plimbo connection is not configured.
  configureDictation([](Config& c) { c.dictationProvider = "plimbo"; });
  EXPECT_EQ(session("{}").json(), (nlohmann::json{{"mode", "off"}}));
  EXPECT_FALSE(dictationEnabled());
}

TEST_F(DictationTest, BatchRelay) {
  const std::string audio = "RIFF....WAVEfmt fake audio bytes";
  // The file name holds quotes and a line break. Copied raw into the part's header it would end
  // that line early and start a new "X-Evil" header, so the relay has to escape it again when it
  // builds its own form.
  const RouteAnswer done = upload(form("b0undary", "take \"1\"\r\nX-Evil: 1.wav", audio));
  ASSERT_EQ(done.status, 200) << done.body;
  const nlohmann::json j = done.json();
  EXPECT_EQ(j["text"], "hello from the fake");
  EXPECT_EQ(j["language"], "he");
  EXPECT_EQ(j["provider"], "elevenlabs");
  EXPECT_EQ(j["model"], "scribe_v2");
  EXPECT_TRUE(j["ms"].is_number_integer());

  const auto sent = speech_->requests("POST", "/v1/speech-to-text");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("xi-api-key"), kDictationKey);
  const std::string& body = sent[0].body;
  // The fields come first in their order, then the file under its name, escaped.
  const auto at = [&](std::string_view s) { return body.find(s); };
  // find returns an offset, so the comparisons below prove order: a smaller offset stands earlier
  // in the body. This check comes first and prints the whole body if the model field is missing.
  ASSERT_NE(at("name=\"model_id\"\r\n\r\nscribe_v2\r\n"), std::string::npos) << body;
  EXPECT_LT(at("name=\"model_id\""), at("name=\"language_code\"\r\n\r\nhe\r\n"));
  EXPECT_LT(at("name=\"language_code\""), at("name=\"tag_audio_events\"\r\n\r\nfalse\r\n"));
  EXPECT_LT(at("name=\"tag_audio_events\""), at("name=\"diarize\"\r\n\r\nfalse\r\n"));
  EXPECT_LT(at("name=\"diarize\""), at("filename=\"take \\\"1\\\"%0D%0AX-Evil: 1.wav\"\r\n"));
  // The line break must survive only as %0D%0A inside the quoted name, never as a real one before
  // "X-Evil".
  EXPECT_EQ(at("\r\nX-Evil"), std::string::npos);
  EXPECT_NE(at(audio), std::string::npos);

  // The large upload carries 16777216 bytes of audio, one MiB over the bound of 15. The first
  // three cases share one text because the form cannot be read in any of them; the last form is
  // well made but has only a language field.
  const struct {
    std::string name;
    std::string body;
    std::string contentType;
    int status;
    std::string error;
  } refusals[] = {
      {"over 15 MiB", form("b", "a.wav", std::string(16u << 20, 'a')), "multipart/form-data; boundary=b", 400,
       "upload too large or malformed"},
      {"no closing boundary", "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nxx",
       "multipart/form-data; boundary=b", 400, "upload too large or malformed"},
      {"no boundary", form("b", "a.wav", audio), "multipart/form-data", 400, "upload too large or malformed"},
      {"no file", [] {
         std::string b;
         http::appendFormField(b, "b", "language", "en");
         return b + "--b--\r\n";
       }(),
       "multipart/form-data; boundary=b", 400, "file is required"},
  };
  for (const auto& c : refusals) {
    const RouteAnswer got = callRoute(uiHandleDictation, "POST", "/ui/api/dictation", c.body,
                                      {{"Content-Type", c.contentType}});
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.json(), (nlohmann::json{{"error", c.error}})) << c.name;
  }
  // The single request is the successful upload from the start of the test, so none of the refused
  // ones reached the provider.
  EXPECT_EQ(speech_->requests("POST", "/v1/speech-to-text").size(), 1u);

  // A provider refusal is not passed on under its own status: the 422 reaches the page as a 502,
  // with the code and the provider's message in the text.
  speech_->route("POST", "/v1/speech-to-text", {jsonAnswer(422, {{"error", {{"message", "bad audio"}}}})});
  const RouteAnswer failed = upload(form("b0undary", "a.wav", audio));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.json(), (nlohmann::json{{"error", "speech-to-text HTTP 422 — bad audio"}}));

  configureDictation([](Config& c) { c.dictationProvider = ""; });
  EXPECT_EQ(upload(form("b0undary", "a.wav", audio)).json(),
            (nlohmann::json{{"error", "dictation is not configured"}}));
}

// The key is masked like every secret of the settings view: a short one shows nothing.
TEST_F(DictationTest, ViewMasksTheKey) {
  // Keys of 9 and 12 characters are hidden whole, while the one of 26 shows its first five and
  // last four. An empty key shows the same dots, so only key_set tells whether one is stored.
  const std::pair<std::string, std::string> keys[] = {
      {"", "••••"}, {"123456789", "••••"}, {"abcdefghijkl", "••••"}, {"abcde-0123456789-wxyz-1234", "abcde…1234"}};
  for (const auto& [key, shown] : keys) {
    configureDictation([&](Config& c) { c.dictationKey = key; });
    const nlohmann::json view = dictationView();
    EXPECT_EQ(view["key"], shown) << key;
    EXPECT_EQ(view["key_set"], !key.empty()) << key;
  }
}

}  // namespace
}  // namespace kelto::testing
