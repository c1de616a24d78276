// Read-aloud: the speakable text and the parts as tables, then the two routes against the speech
// fake behind the Plimbo relay: one synthesis per cached part, ranges, the stale-key and changed
// settings answers, one preparation per message at a time, and an edit during synthesis.
#include "voice/read_aloud.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "projects/project_schema.hpp"
#include "voice/tests/short_voice_fixture.hpp"
#include "voice/voice_settings.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// Builds text of an exact length in code points with a blank after each whole word. The loop adds
// five at a time and may overshoot, so the end is cut: words(12) is "word word wo".
std::string words(std::size_t runes) {
  std::string out;
  while (runeCount(out) < runes) out += "word ";
  return truncateRunes(out, runes);
}

// Calls the two routes directly, while their synthesis requests go to the speech_ server.
// Comparing ttsCalls() before and after a request tells whether the audio came from the cache.
class ReadAloudTest : public ShortVoiceTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the lines below already use the database and speech_.
    ShortVoiceTest::SetUp();
    ASSERT_TRUE(ensureTemplateMessages(*agentDB()));
    // The base path must be the one given to speech::ttsPattern in ttsCalls(), or the count would
    // miss the requests.
    fake_ = std::make_unique<speech::FakeSpeech>(
        *speech_, speech::SpeechScript{.basePath = "/elevenlabs", .key = std::string(kPlimboKey)});
  }

  // Leaving out the cache key starts a reading. Passing the key of an earlier answer continues
  // that reading, and a key that no longer fits is answered with 409.
  RouteAnswer prepare(const std::string& key, std::int64_t id, int part, const std::string& cacheKey = "") {
    return callRoute(uiHandleReadAloud, "POST", "/ui/api/read-aloud",
                     dumpJSON(nlohmann::json{
                         {"session_key", key}, {"message_id", id}, {"part", part}, {"cache_key", cacheKey}}));
  }
  // The method is a parameter so that HEAD and POST can be tried on the address that GET serves.
  RouteAnswer audio(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string method = "GET") {
    return callRoute(uiHandleReadAloudAudio, std::move(method), url, "", std::move(headers));
  }
  std::size_t ttsCalls() { return speech_->requests("POST", speech::ttsPattern("/elevenlabs")).size(); }

  std::unique_ptr<speech::FakeSpeech> fake_;
};

TEST(ReadAloudText, MarkupIsNotSpoken) {
  // An image vanishes with its alt text, while a link keeps its label. A removed data URL leaves
  // the blanks on both sides, hence two spaces in "see  here". Marks inside a word, as in a_b, are
  // not markup. The NUL row passes its length, 3 + 1 + 4 = 8, because a plain literal would end at
  // the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"Read the [docs](https://example.test/a?b) now", "Read the docs now"},
      {"It is **very** __much__ `done`", "It is very much done"},
      {"![chart](https://x/c.png)\n## ", ""},
      {"# Title\n   ### Sub heading\nbody", "Title\nSub heading\nbody"},
      {"see data:image/png;base64,AAAA here", "see  here"},
      {"a_b and a*b stay", "a_b and a*b stay"},
      {R"([{"type":"text","text":"first"},{"type":"tool_use","name":"x"},{"type":"text","text":"second"}])",
       "first\nsecond"},
      {std::string("nul\0byte", 8), "nulbyte"},
  };
  for (const auto& [content, spoken] : cases) EXPECT_EQ(readAloudText("webui:t", content), spoken) << content;
}

TEST(ReadAloudParts, BoundsAndBlanks) {
  // 250 is below the bound of 300 for the first part, so nothing is cut.
  EXPECT_EQ(readAloudParts(words(250)).size(), 1u);
  const std::vector<std::string> parts = readAloudParts(words(1000));
  // The first part holds at most 300 and the following ones at most 500. Two parts reach 800 at
  // the most, so 1000 needs a third.
  ASSERT_GE(parts.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t n = runeCount(parts[i]);
    if (i == 0) {
      // A cut looks for a blank in the last quarter of the bound. The first part is therefore
      // longer than 225 of 300, and a middle part longer than 375 of 500. The last part takes what
      // is left and has no lower limit.
      EXPECT_GE(n, 226u);
      EXPECT_LE(n, 300u);
    } else if (i + 1 < parts.size()) {
      EXPECT_GE(n, 376u) << i;
      EXPECT_LE(n, 500u) << i;
    }
    if (i + 1 < parts.size()) {
      // The blank stays at the end of the part it closes. That is what lets the joined parts equal
      // the input below.
      EXPECT_TRUE(parts[i].ends_with(" ")) << i;
    }
    joined += parts[i];
  }
  EXPECT_EQ(joined, words(1000));
  // No blank in the last quarter: cut at the bound, counting code points.
  const std::string hebrew = [] {
    std::string s;
    for (int i = 0; i < 700; ++i) s += "א";
    return s;
  }();
  // 700 letters without a blank split into 300 and 400. They take 1400 bytes, so counting bytes
  // would give other parts.
  const auto cut = readAloudParts(hebrew);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(runeCount(cut[0]), 300u);
  EXPECT_EQ(runeCount(cut[1]), 400u);
}

TEST_F(ReadAloudTest, PartsAreSynthesisedOnceAndServedWithRanges) {
  const std::int64_t id = add("webui:ra", "assistant", words(1000));
  const RouteAnswer first = prepare("webui:ra", id, 0);
  ASSERT_EQ(first.status, 200) << first.body;
  const nlohmann::json j = first.json();
  const std::string key = j["cache_key"];
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(j["part"], 0);
  EXPECT_EQ(j["parts"], readAloudParts(words(1000)).size());
  // The address is complete as returned: the colon of the session key is already escaped as %3A,
  // and the part and cache key are included.
  EXPECT_EQ(j["audio_url"], "/ui/api/read-aloud/audio?session_key=webui%3Ara&message_id=" + std::to_string(id) +
                                "&part=0&key=" + key);
  EXPECT_EQ(ttsCalls(), 1u);
  // The service gets the text of the requested part, not the whole message.
  EXPECT_EQ(speech_->requests("POST", speech::ttsPattern("/elevenlabs"))[0].json()["text"],
            readAloudParts(words(1000))[0]);

  // Again, and the next part with the key: the first costs nothing more.
  ASSERT_EQ(prepare("webui:ra", id, 0, key).status, 200);
  EXPECT_EQ(ttsCalls(), 1u);
  // The key from part 0 is accepted for part 1, so one key covers the whole reading while the
  // audio is made part by part.
  ASSERT_EQ(prepare("webui:ra", id, 1, key).status, 200);
  EXPECT_EQ(ttsCalls(), 2u);

  const std::string url = j["audio_url"];
  const RouteAnswer whole = audio(url);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.headers.get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(whole.headers.get("Cache-Control"), "private, no-store");
  // The bytes are examined as audio, so a body that merely carries the right content type does not
  // pass.
  auto info = speech::soxiInfo(whole.body);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_GT(info->seconds, 1.0);
  // Both ends of a byte range are included, so 0-99 is 100 bytes.
  const RouteAnswer range = audio(url, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, whole.body.substr(0, 100));
  EXPECT_EQ(audio(url, {{"Range", "bytes=99999999-"}}).status, 416);
  // HEAD gives the length of the full audio but sends no body.
  const RouteAnswer head = audio(url, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(whole.body.size()));

  const std::string base = "/ui/api/read-aloud/audio?session_key=webui%3Ara&message_id=" + std::to_string(id);
  // A wrong key, a negative part, a missing key and a part past the end get the same plain 404,
  // with nothing to tell them apart. Part 7 cannot exist: 1000 characters make at most four parts.
  for (const std::string& miss : {base + "&part=0&key=stale", base + "&part=-1&key=" + key, base + "&part=0",
                                  base + "&part=7&key=" + key}) {
    const RouteAnswer got = audio(miss);
    EXPECT_EQ(got.status, 404) << miss;
    EXPECT_EQ(got.body, "404 page not found\n") << miss;
  }
  EXPECT_EQ(audio(url, {}, "POST").status, 405);

  // A new speed is a new key: the page is told to start again, and the old address stops working.
  Config c = *config();
  // The speed goes into the cache key although the message is unchanged, so audio made at the old
  // speed is not mixed with new parts.
  c.shortVoice.speed = 1.1;
  publishConfig(c);
  const RouteAnswer changed = prepare("webui:ra", id, 1, key);
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.json(), (nlohmann::json{{"error", "Voice settings or message changed. Start read-aloud again."}}));
  // Without the old key the same message can be prepared again at once.
  ASSERT_EQ(prepare("webui:ra", id, 0).status, 200);
  EXPECT_EQ(audio(url).status, 404);
}

// The cache is read the fast way when it is in the form the agent writes, the slow way when it
// is spelt otherwise, and counts as empty when the part asked for does not decode.
TEST_F(ReadAloudTest, StoredCacheForms) {
  const std::int64_t id = add("webui:rc", "assistant", "A short answer to read.");
  // A real preparation supplies the valid key, address and audio that the rows below are built
  // from.
  const RouteAnswer first = prepare("webui:rc", id, 0);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string key = first.json()["cache_key"];
  const std::string url = first.json()["audio_url"];
  const RouteAnswer served = audio(url);
  ASSERT_EQ(served.status, 200) << served.body;
  const std::string audioBytes = served.body;
  const std::string b64 = base64Encode(audioBytes);
  // The first two rows differ from the agent's own form by extra blanks and by the order of the
  // parts, and must still be served. Bad base64 in part 0, or an array in place of an object,
  // leads to a new synthesis and not to an error.
  const struct {
    std::string stored;
    bool served;  // from the cache, without a new synthesis
  } cases[] = {
      {"{ \"0\" : \"" + b64 + "\" }", true},
      {"{\"1\":\"AAAA\",\"0\":\"" + b64 + "\"}", true},
      {"{\"0\":\"not base64!\"}", false},
      // A cached part is served without the others being checked.
      {"{\"0\":\"" + b64 + "\",\"1\":\"bad*\"}", true},
      {"[1,2]", false},
  };
  for (const auto& c : cases) {
    // The valid key is written with each form, so a miss can come only from the stored audio and
    // not from a changed key.
    exec("UPDATE conversations SET read_aloud_key=?, read_aloud_audio=? WHERE id=?",
         dbArgs(key, DBBlob{std::vector<std::uint8_t>(c.stored.begin(), c.stored.end())}, id));
    // Taken anew for each row, because the rows that miss raise the count.
    const std::size_t before = ttsCalls();
    ASSERT_EQ(prepare("webui:rc", id, 0, key).status, 200) << c.stored.substr(0, 20);
    EXPECT_EQ(ttsCalls(), before + (c.served ? 0 : 1)) << c.stored.substr(0, 20);
    // Holds for the misses too: the text is the same, and the fake speaks it into the same bytes
    // again.
    EXPECT_EQ(audio(url).body, audioBytes) << c.stored.substr(0, 20);
  }
}

TEST_F(ReadAloudTest, Refusals) {
  const std::int64_t id = add("webui:rr", "user", "Short question?");
  // Consists of an image and an empty heading. The message exists, but nothing speakable is left
  // of it, so it is refused with 400 and not 404.
  const std::int64_t image = add("webui:rr", "assistant", "![only](https://x/y.png)\n# ");
  // The "webui:other" row uses a real id under another conversation's key and gets 404, so both
  // must match. The short question has one part, numbered 0, so asking for part 1 is already too
  // far.
  const struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", 400, "Invalid message"},
      {R"({"session_key":"webui:rr","message_id":0,"part":0})", 400, "Invalid message"},
      {R"({"session_key":"webui:rr","message_id":1,"part":-1})", 400, "Invalid message"},
      {R"({"session_key":"","message_id":1,"part":0})", 400, "Invalid message"},
      {R"({"session_key":"webui:rr","message_id":"1","part":0})", 400, "Invalid message"},
      {dumpJSON(nlohmann::json{{"session_key", "webui:other"}, {"message_id", id}, {"part", 0}}), 404,
       "Message not found"},
      {dumpJSON(nlohmann::json{{"session_key", "webui:rr"}, {"message_id", image}, {"part", 0}}), 400,
       "Read-aloud supports messages with 1–100,000 text characters"},
      {dumpJSON(nlohmann::json{{"session_key", "webui:rr"}, {"message_id", id}, {"part", 1}}), 400,
       "Invalid audio part"},
  };
  for (const auto& c : cases) {
    const RouteAnswer got = callRoute(uiHandleReadAloud, "POST", "/ui/api/read-aloud", c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.json(), (nlohmann::json{{"error", c.error}})) << c.body;
  }
  // No refusal may cost a synthesis.
  EXPECT_EQ(ttsCalls(), 0u);

  Config c = *config();
  c.openaiCompatURL = "http://localhost:9/v1";  // no longer the Plimbo service: no voice key
  publishConfig(c);
  EXPECT_EQ(prepare("webui:rr", id, 0).json(), (nlohmann::json{{"error", "Configure ElevenLabs in Voice settings"}}));
}

TEST_F(ReadAloudTest, OnePreparationPerMessageAndNoStaleAudio) {
  const std::int64_t id = add("webui:rp", "assistant", "The answer that is read.");
  // The first synthesis waits until the second request was refused.
  std::atomic<bool> release{false};
  const Responder speak = speech::speakRequestedText();
  speech_->route("POST", speech::ttsPattern("/elevenlabs"), [&](const RecordedRequest& req) {
    while (!release.load()) std::this_thread::sleep_for(10ms);
    return speak(req);
  });
  RouteAnswer first;
  std::thread waiting([&] { first = prepare("webui:rp", id, 0); });
  // Once the request is recorded, the first preparation is held inside its synthesis. Without this
  // wait the second request could arrive first and be the one that is accepted.
  ASSERT_TRUE(speech_->waitForRequests(1, 30s));
  // The refusal comes at once instead of waiting for the first preparation, which cannot finish
  // before release is set.
  const RouteAnswer second = prepare("webui:rp", id, 0);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json(), (nlohmann::json{{"error", "This message is already being prepared. Try again shortly."}}));
  // The message is edited while its audio is made: the audio is not kept for the new text.
  exec("UPDATE conversations SET content='Edited meanwhile.' WHERE id=?", dbArgs(id));
  release = true;
  // first is written by the other thread, so it may be read only after the join.
  waiting.join();
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.json(), (nlohmann::json{{"error", "Message was removed or changed"}}));
  // The key column shows that nothing was stored for the edited message.
  EXPECT_EQ(column("read_aloud_key", id), "");
}

}  // namespace
}  // namespace kelto::testing
