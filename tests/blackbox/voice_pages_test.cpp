// Black-box: the web UI's voice routes and AI search on the real agent: a dictation session and
// a batch upload of spoken WAV to the provider's fake, read-aloud parts served from their cache,
// voice cards with one autoplay and one reply, the catalogue's pages, and AI search with Vault
// values kept from the helper.
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "blackbox/chat_agent.hpp"
#include "fakes/speech_dialect.hpp"
#include "support/eventually.hpp"
#include "support/shell_output.hpp"
#include "support/test_ca.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// The two keys differ so that a test can tell which account a request used: this one is for the
// main service, the other for the separate dictation provider.
constexpr std::string_view kMainKey = "ck-plimbo-main-key-5151";
constexpr std::string_view kDictationKey = "xi-dictation-key-7070";
// Part of the prompt that turns a search into terms; the search test uses it to confirm which
// request came first.
constexpr std::string_view kTermsAsk = "Translate the user's conversation-search request";

// Two servers play the speech services: a TLS one for read-aloud, voice cards and the catalogue,
// and a plain one for dictation. Rows are often inserted by SQL, so a test can begin at the state
// it needs without running a model turn first.
class VoicePagesAgentTest : public WebUIAgentTest {
 protected:
  // Both servers and their speech scripts are ready before the base SetUp, because extraConfig and
  // extraEnv read their URL and port.
  void SetUp() override {
    ASSERT_TRUE(ca.ready()) << ca.error();
    auto relay = FakeModelServer::create({.tls = ca.serverConfig()});
    ASSERT_TRUE(relay) << relay.error().text();
    plimbo = std::move(*relay);
    auto own = FakeModelServer::create();
    ASSERT_TRUE(own) << own.error().text();
    provider = std::move(*own);
    std::vector<std::pair<std::string, std::string>> voices;
    // 105 voices, so that a page of 100 leaves a second page of 5.
    for (int i = 0; i < 105; ++i) voices.emplace_back("voice" + std::to_string(i), "Voice " + std::to_string(i));
    plimboSpeech = std::make_unique<speech::FakeSpeech>(
        *plimbo, speech::SpeechScript{.basePath = "/elevenlabs", .key = std::string(kMainKey), .voices = voices});
    // The fake reports the language as "HEB", while the dictation test expects "he" in the page's
    // reply, so the agent has to convert the code.
    providerSpeech = std::make_unique<speech::FakeSpeech>(
        *provider, speech::SpeechScript{.key = std::string(kDictationKey),
                                        .token = "T",
                                        .transcript = "the fake heard you",
                                        .languageCode = "HEB"});
    WebUIAgentTest::SetUp();
  }
  Json extraConfig() const override {
    return {{"openai_compat_key", kMainKey},
            {"disable_plimbo_suggestions", true},
            {"dictation_provider", "elevenlabs"},
            {"dictation_key", kDictationKey},
            {"dictation_base_url", provider->baseURL()}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_PLIMBO_DOMAIN", "127.0.0.1:" + std::to_string(plimbo->port())}, {"SSL_CERT_FILE", ca.caFile()}};
  }

  // A signed-in page's request with any body and headers (uiRequest sends JSON only).
  http::WholeResponse page(const std::string& method, const std::string& path, std::string body,
                           std::vector<std::pair<std::string, std::string>> headers) {
    // Signs in on first use, so a test may call this before any other request. The cookie and
    // origin are set here; the content type is left to the caller.
    if (cookie.empty()) signIn();
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    req.body = std::move(body);
    return send(std::move(req));
  }
  // A null body is sent as an empty one. The status is added to object replies as "http_status",
  // so comparing a whole reply must include that member; a reply that is not an object comes back
  // without it.
  Json uiJSON(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = uiRequest(method, path, body.is_null() ? "" : dumpJSON(body));
    Json j = Json::parse(r.body, nullptr, false);
    if (j.is_object()) j["http_status"] = r.status;
    return j;
  }
  // The newest row of the whole table, whatever its session, so call it right after the insert it
  // is meant to find.
  std::int64_t lastRow() { return std::stoll(sql("SELECT MAX(id) FROM conversations")); }

  TestCA ca;
  // Declared before the FakeSpeech objects built on them. Members are destroyed in reverse order,
  // so the servers outlive their scripts.
  std::unique_ptr<FakeModelServer> plimbo, provider;
  std::unique_ptr<speech::FakeSpeech> plimboSpeech, providerSpeech;
};

TEST_F(VoicePagesAgentTest, DictationSessionAndBatchUpload) {
  const Json session = uiJSON("POST", "/ui/api/dictation/session", {{"language", "he"}});
  EXPECT_EQ(session["mode"], "realtime");
  EXPECT_EQ(session["sampleRate"], 16000);
  // The exact match covers the parameters' order and shows that the URL carries the fake's token
  // "T" and not the dictation key.
  EXPECT_EQ(session["url"], "ws://127.0.0.1:" + std::to_string(provider->port()) +
                                "/v1/speech-to-text/realtime?audio_format=pcm_16000&commit_strategy=vad&"
                                "include_timestamps=false&language_code=he&model_id=scribe_v2_realtime&"
                                "sample_rate=16000&secondary_languages=en&token=T&vad_silence_threshold_secs=1.2");
  EXPECT_EQ(uiJSON("GET", "/ui/api/me")["dictation"],
            (Json{{"enabled", true}, {"provider", "elevenlabs"}, {"batch_only", false}}));

  TempDir wav;
  // The upload is real speech made by espeak-ng, which must be installed where the tests run. The
  // size check stops the test early if the file is nearly empty.
  const ShellRun spoken = runShell("espeak-ng -w " + wav.file("say.wav") + " 'the fake heard you'");
  ASSERT_TRUE(spoken.ok) << spoken.output;
  auto audio = readFile(wav.file("say.wav"));
  ASSERT_TRUE(audio && audio->size() > 1000);
  // The form is assembled by hand with boundary "B". The same letter has to appear in the
  // Content-Type header and in the closing line, or the parts cannot be told apart.
  std::string form;
  http::appendFormFile(form, "B", "file", "say.wav", *audio);
  http::appendFormField(form, "B", "language", "HE");
  form += "--B--\r\n";
  const auto done = page("POST", "/ui/api/dictation", form, {{"Content-Type", "multipart/form-data; boundary=B"}});
  ASSERT_EQ(done.status, 200) << done.body;
  const Json text = Json::parse(done.body);
  EXPECT_EQ(text["text"], "the fake heard you");
  EXPECT_EQ(text["language"], "he");
  const auto relayed = provider->requests("POST", "/v1/speech-to-text");
  ASSERT_EQ(relayed.size(), 1u);
  // The recording must reach the provider byte for byte. The language is rewritten on the way: the
  // page sent "HE" and the provider receives "he".
  EXPECT_NE(relayed[0].body.find(*audio), std::string::npos);
  EXPECT_NE(relayed[0].body.find("name=\"language_code\"\r\n\r\nhe\r\n"), std::string::npos);
  EXPECT_EQ(agent->log().find(kDictationKey), std::string::npos);
}

TEST_F(VoicePagesAgentTest, ReadAloudPartsComeFromTheCache) {
  std::string text;
  // 80 sentences are enough to need more than one part, which the check on "parts" and the later
  // request for part 1 depend on. The text is pasted into an SQL literal, so it must hold no
  // single quote.
  for (int i = 0; i < 80; ++i) text += "The sentence number " + std::to_string(i) + " is read. ";
  sql("INSERT INTO conversations(session_key, role, content) VALUES('webui:r', 'assistant', '" + text + "')");
  const std::int64_t id = lastRow();
  const Json first = uiJSON("POST", "/ui/api/read-aloud", {{"session_key", "webui:r"}, {"message_id", id}, {"part", 0}});
  ASSERT_EQ(first["http_status"], 200) << first;
  const std::string key = first["cache_key"];
  EXPECT_EQ(key.size(), 64u);
  EXPECT_GT(first["parts"].get<int>(), 1);
  // The colon in the session key is percent-encoded, and the URL carries the cache key of the
  // version it belongs to.
  EXPECT_EQ(first["audio_url"], "/ui/api/read-aloud/audio?session_key=webui%3Ar&message_id=" + std::to_string(id) +
                                    "&part=0&key=" + key);
  const auto mp3 = uiRequest("GET", first["audio_url"]);
  EXPECT_EQ(mp3.status, 200);
  EXPECT_EQ(mp3.headers.get("Content-Type"), "audio/mpeg");
  auto info = speech::soxiInfo(mp3.body);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_GT(info->seconds, 2.0);
  // Both ends of a byte range are included, so 0-9 is 10 bytes, compared with the start of the
  // full file.
  const auto range = page("GET", first["audio_url"], "", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, mp3.body.substr(0, 10));

  ASSERT_EQ(uiJSON("POST", "/ui/api/read-aloud", {{"session_key", "webui:r"}, {"message_id", id}, {"part", 0}, {"cache_key", key}})["http_status"],
            200);
  // Part 0 was asked for twice and its audio fetched twice, yet the provider spoke once; the rest
  // came from the cache.
  EXPECT_EQ(plimbo->requests("POST", speech::ttsPattern("/elevenlabs")).size(), 1u);
  EXPECT_TRUE(agent->waitForLog(R"([voice-http] workflow="read-aloud")", 10s)) << agent->log();

  // A new speed makes the earlier cache key stale. The request for part 1 still sends that key and
  // gets a 409, which keeps one reading from continuing in a changed voice.
  const auto saved = uiRequest("POST", "/ui/api/settings",
                               dumpJSON(Json{{"short_voice", {{"voice_id", ""}, {"speed", 1.1}, {"style", "natural"}}}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json changed =
      uiJSON("POST", "/ui/api/read-aloud", {{"session_key", "webui:r"}, {"message_id", id}, {"part", 1}, {"cache_key", key}});
  EXPECT_EQ(changed["http_status"], 409);
  EXPECT_EQ(changed["error"], "Voice settings or message changed. Start read-aloud again.");
}

TEST_F(VoicePagesAgentTest, CardsAutoplayOnceAndReplyOnce) {
  // A conversation with no stored mode reports "off". The expected object includes the status that
  // uiJSON adds.
  EXPECT_EQ(uiJSON("GET", "/ui/api/short-voice?session_key=webui:v1"),
            (Json{{"mode", "off"}, {"available", true}, {"read_aloud_available", true}, {"messages", Json::array()},
                  {"http_status", 200}}));
  ASSERT_EQ(uiJSON("POST", "/ui/api/short-voice", {{"session_key", "webui:v1"}, {"action", "mode"}, {"mode", "autoplay"}})["mode"],
            "autoplay");
  auto mp3 = speech::spokenMP3("Done.");
  ASSERT_TRUE(mp3) << mp3.error().text();
  sql("INSERT INTO conversations(session_key, role, content) VALUES('webui:v1', 'user', 'Deploy?')");
  // The card is inserted as already "ready", with its MP3 as an SQL hex blob, so no helper or
  // speech request is needed to test playing and replying.
  sql("INSERT INTO conversations(session_key, role, content, voice_status, voice_payload, voice_audio) VALUES("
      "'webui:v1', 'assistant', 'Deployed.', 'ready', '{\"spoken_text\":\"Done.\",\"choices\":[\"Thanks\",\"Show logs\"]}', "
      "X'" + hexEncode(*mp3) + "')");
  const std::int64_t id = lastRow();
  const Json claim{{"session_key", "webui:v1"}, {"action", "autoplay"}, {"message_id", id}};
  // The first claim wins and the identical second one gets false, so two open pages cannot both
  // start the same message by themselves.
  EXPECT_EQ(uiJSON("POST", "/ui/api/short-voice", claim)["play"], true);
  EXPECT_EQ(uiJSON("POST", "/ui/api/short-voice", claim)["play"], false);

  const std::string audioURL = "/ui/api/short-voice/audio?session_key=webui%3Av1&message_id=" + std::to_string(id);
  // HEAD must give the length of the stored audio and no body.
  const auto head = uiRequest("HEAD", audioURL);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(mp3->size()));

  // The choice is an index counted from 0, so 1 picks "Show logs", the text the conversation
  // should receive at the end.
  const Json pick{{"session_key", "webui:v1"}, {"action", "choice"}, {"message_id", id}, {"choice", 1}};
  ASSERT_EQ(uiJSON("POST", "/ui/api/short-voice", pick)["http_status"], 200);
  // Sending the same pick again succeeds but queues nothing new. The queue id is built from the
  // message id, so a message has one possible row, and a different choice is then refused.
  ASSERT_EQ(uiJSON("POST", "/ui/api/short-voice", pick)["http_status"], 200);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_message_queue WHERE session_key='webui:v1'"), "1\n");
  EXPECT_EQ(sql("SELECT id FROM chat_message_queue"), "voice-choice:" + std::to_string(id) + "\n");
  const Json other = uiJSON("POST", "/ui/api/short-voice", {{"session_key", "webui:v1"}, {"action", "choice"}, {"message_id", id}, {"choice", 0}});
  EXPECT_EQ(other["http_status"], 400);
  EXPECT_EQ(other["error"], "A reply was already sent");
  // The queue delivers the reply as the conversation's next message.
  EXPECT_TRUE(eventually([&] {
    // Delivery runs in the background, so the test waits for the reply to appear as a user message
    // of the conversation.
    return sql("SELECT COUNT(*) FROM conversations WHERE session_key='webui:v1' AND role='user' AND content='Show logs'") ==
           "1\n";
  }, 60s)) << agent->log();
}

TEST_F(VoicePagesAgentTest, CatalogueAndVoiceTest) {
  const Json first = uiJSON("GET", "/ui/api/short-voice/voices");
  ASSERT_EQ(first["http_status"], 200) << first;
  // The first page holds 100 of the 105 voices and a token for the rest. The second holds 5, so
  // its index 4 is the last one, "Voice 104".
  ASSERT_EQ(first["voices"].size(), 100u);
  EXPECT_EQ(first["voices"][0], (Json{{"voice_id", "voice0"}, {"name", "Voice 0"}}));
  EXPECT_EQ(first["has_more"], true);
  const Json second = uiJSON("GET", "/ui/api/short-voice/voices?next_page_token=" + first["next_page_token"].get<std::string>());
  ASSERT_EQ(second["voices"].size(), 5u);
  EXPECT_EQ(second["has_more"], false);
  EXPECT_EQ(second["voices"][4]["name"], "Voice 104");

  // Two spaces count as no text and are refused, although the field is present.
  const Json blank = uiJSON("POST", "/ui/api/short-voice/test",
                            {{"voice_id", "voice3"}, {"speed", 1}, {"style", "natural"}, {"text", "  "}});
  EXPECT_EQ(blank["http_status"], 400);
  EXPECT_EQ(blank["error"], "Enter 1–450 characters for the voice sample");
  // Here the text is left out altogether and only a language is given, which is accepted.
  const auto sample = uiRequest("POST", "/ui/api/short-voice/test",
                                dumpJSON(Json{{"voice_id", "voice3"}, {"speed", 0.9}, {"style", "steady"}, {"language", "en"}}));
  ASSERT_EQ(sample.status, 200) << sample.body;
  EXPECT_EQ(sample.headers.get("Content-Type"), "audio/mpeg");
  // back() takes the latest speech request, the one this sample caused. The style "steady" arrives
  // as stability 1, and the speed is passed on unchanged.
  const Json tts = plimbo->requests("POST", speech::ttsPattern("/elevenlabs")).back().json();
  EXPECT_EQ(tts["voice_settings"], (Json{{"stability", 1}, {"speed", 0.9}}));
}

TEST_F(VoicePagesAgentTest, AISearchKeepsVaultValuesFromTheHelper) {
  // Stored before the search so that the agent knows the value to mask; the row inserted next
  // contains the same string.
  ASSERT_EQ(uiRequest("POST", "/ui/api/vault", dumpJSON(Json{{"action", "save"}, {"name", "hub_token"}, {"value", "hub-7788-secret"}})).status,
            200);
  sql("INSERT INTO conversations(session_key, role, content) VALUES('webui:home', 'assistant', "
      "'The smart home hub uses hub-7788-secret and runs at 100% load.')");
  // The decoy lacks "smart home hub", so only the term "100%" could bring it in. As an SQL LIKE
  // wildcard the percent sign would match "1000"; taken literally it does not.
  sql("INSERT INTO conversations(session_key, role, content) VALUES('webui:decoy', 'user', 'The hub runs at 1000 load.')");
  // The request with the candidates gets the match, any other request gets the search terms. The
  // scripted reason repeats the stored value on purpose, to show that the helper's own words are
  // masked too.
  fake->route("POST", std::string(openai::kChatPath),
              openai::chooseByRequest(
                  {{.lastUserHolds = "\"candidates\"",
                    .answer = sequence({openai::completionResponse(
                        {.content = R"({"matches":[{"id":1,"reason":"Its hub is hub-7788-secret"}]})"})})}},
                  sequence({openai::completionResponse({.content = R"({"terms":["smart home hub","100%"]})"})})));

  // One character is below the minimum of 2. The count of model requests further down also shows
  // that this refusal never reached the helper.
  const Json refused = uiJSON("POST", "/ui/api/search/smart", {{"q", "x"}, {"scope", "all"}});
  EXPECT_EQ(refused["http_status"], 400);
  EXPECT_EQ(refused["error"], "Search must contain 2–600 characters");

  const Json found = uiJSON("POST", "/ui/api/search/smart", {{"q", "my smart home hub"}, {"scope", "all"}});
  ASSERT_EQ(found["http_status"], 200) << found;
  EXPECT_EQ(found["terms"], (Json{"smart home hub", "100%"}));
  EXPECT_EQ(found["limited"], false);
  ASSERT_EQ(found["results"].size(), 1u);
  const Json& hit = found["results"][0];
  EXPECT_EQ(hit["session"], "webui:home");
  // The value is masked in both texts the page shows: the helper's reason and the message itself.
  EXPECT_EQ(hit["match_reason"], "Its hub is [REDACTED]");
  EXPECT_NE(hit["text"].get<std::string>().find("uses [REDACTED] and"), std::string::npos) << hit;
  const auto asked = fake->requests("POST", std::string(openai::kChatPath));
  // Two requests for the one accepted search: the first asks for terms, the second sends the
  // candidates with the value already replaced.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[1].body.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(asked[1].body.find("1000 load"), std::string::npos);  // % matched only itself
  for (const auto& a : asked) EXPECT_EQ(a.body.find("hub-7788-secret"), std::string::npos);
  EXPECT_EQ(std::string(asked[0].header("Authorization")), "Bearer " + std::string(kMainKey));
  EXPECT_NE(asked[0].body.find(kTermsAsk), std::string::npos);
  EXPECT_TRUE(agent->waitForLog("[smart-search] request_id=", 10s)) << agent->log();
}

}  // namespace
}  // namespace kelto::testing
