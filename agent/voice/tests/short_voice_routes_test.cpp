// The short-voice routes: the list and its flags, the mode, one autoplay per message, a reply
// choice queued once, retry, the audio with ranges, the voice catalogue's pages and the voice test.
#include "voice/short_voice_routes.hpp"

#include <gtest/gtest.h>

#include "projects/project_schema.hpp"
#include "turns/turn_schema.hpp"
#include "voice/tests/short_voice_fixture.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;

// Rows are mostly written straight into the database by ready(), so the routes can be tested
// without running a job. The speech fake serves a voice catalogue and real audio for the tests
// that do call it.
class ShortVoiceRoutesTest : public ShortVoiceTest {
 protected:
  void SetUp() override {
    ShortVoiceTest::SetUp();
    // A skip in the base SetUp returns only from there, so it has to be checked again before the
    // database is used.
    if (IsSkipped()) return;
    ASSERT_TRUE(ensureMessageQueue(*agentDB()));
    // More voices than one page holds.
    std::vector<std::pair<std::string, std::string>> voices{{"v1", "Alice"}, {"v2", "Bob"}, {"v3", "Alina"}};
    // Three named voices and 127 extras make 130: with pages of 100 the second holds 30, and the
    // last name is "Extra 126". No extra name contains "Al", so a search for it finds only two
    // voices.
    for (int i = 0; i < 127; ++i) voices.emplace_back("x" + std::to_string(i), "Extra " + std::to_string(i));
    fake_ = std::make_unique<speech::FakeSpeech>(
        *speech_, speech::SpeechScript{.basePath = "/elevenlabs", .key = std::string(kPlimboKey), .voices = voices});
  }

  // An answer with a ready voice message and its choices.
  std::int64_t ready(const std::string& key, const std::vector<std::string>& choices = {"Yes", "Show me"}) {
    // Autoplay mode is needed for the autoplay claims. The answer is inserted last, so it is the
    // newest row of its conversation and can still be replied to.
    setMode(key, "autoplay");
    add(key, "user", "Did it work?");
    const std::int64_t id = add(key, "assistant", "It worked.");
    // The stored audio is the six bytes "ID3xyz", short enough to check ranges by eye; it is not
    // playable.
    exec("UPDATE conversations SET voice_status='ready',voice_audio=?,voice_payload=? WHERE id=?",
         dbArgs(DBBlob{{'I', 'D', '3', 'x', 'y', 'z'}},
                dumpJSON(json{{"spoken_text", "It worked."}, {"choices", choices}}), id));
    return id;
  }
  RouteAnswer action(const json& body) {
    return callRoute(uiHandleShortVoice, "POST", "/ui/api/short-voice", dumpJSON(body));
  }
  // Fetches the list anew on each call, so it shows what the last action stored. A message that
  // isn't listed gives null, which equals no expected card.
  json card(const std::string& key, std::int64_t id) {
    const json list = callRoute(uiHandleShortVoice, "GET", "/ui/api/short-voice?session_key=" + key).json();
    for (const json& c : list["messages"]) {
      if (c["message_id"] == id) return c;
    }
    return nullptr;
  }

  std::unique_ptr<speech::FakeSpeech> fake_;
};

TEST_F(ShortVoiceRoutesTest, ListModeAndAutoplay) {
  // Without a session key the route still answers 200, with mode off and an empty list.
  const RouteAnswer empty = callRoute(uiHandleShortVoice, "GET", "/ui/api/short-voice");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(empty.json(), (json{{"mode", "off"}, {"available", true}, {"read_aloud_available", true},
                                {"messages", json::array()}}));

  const std::int64_t id = ready("webui:a");
  const json c = card("webui:a", id);
  // The whole object is compared, so an added field fails too. The colon of the session key is
  // escaped as %3A in the audio link, and chosen is -1 until a reply is picked.
  EXPECT_EQ(c, (json{{"message_id", id},
                     {"status", "ready"},
                     {"spoken_text", "It worked."},
                     {"choices", {"Yes", "Show me"}},
                     {"audio_url", "/ui/api/short-voice/audio?session_key=webui%3Aa&message_id=" + std::to_string(id)},
                     {"played", false},
                     {"chosen", -1},
                     {"can_reply", true}}));

  // Two pages claim the same message: one plays it.
  const json claim{{"session_key", "webui:a"}, {"action", "autoplay"}, {"message_id", id}};
  // The first claim marks the message as played, so the second is told not to play. The card shows
  // the same mark.
  EXPECT_EQ(action(claim).json(), (json{{"play", true}}));
  EXPECT_EQ(action(claim).json(), (json{{"play", false}}));
  EXPECT_EQ(card("webui:a", id)["played"], true);
  // The message is ready and unplayed, but mode prepare only prepares audio, so the claim is
  // turned down.
  const std::int64_t quiet = ready("webui:p");
  ASSERT_EQ(action({{"session_key", "webui:p"}, {"action", "mode"}, {"mode", "prepare"}}).status, 200);
  EXPECT_EQ(action({{"session_key", "webui:p"}, {"action", "autoplay"}, {"message_id", quiet}}).json(),
            (json{{"play", false}}));

  // This session has no session_meta row yet; setting the mode must work all the same.
  const RouteAnswer set = action({{"session_key", "webui:new"}, {"action", "mode"}, {"mode", "autoplay"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json()["mode"], "autoplay");
  const struct {
    json body;
    std::string error;
  } refusals[] = {
      {{{"session_key", "webui:new"}, {"action", "mode"}, {"mode", "loud"}}, "Invalid voice mode"},
      {{{"session_key", "webui:new"}, {"action", "dance"}}, "Unknown voice action"},
      {{{"session_key", ""}, {"action", "mode"}}, "Invalid voice request"},
      {{{"session_key", std::string(513, 'k')}, {"action", "mode"}}, "Invalid voice request"},
      {{{"session_key", "webui:new"}, {"action", "retry"}, {"message_id", id}},
       "Voice message is not available to retry"},
  };
  // Each refusal is a 400 with its own text. The retry case names a message that belongs to
  // another conversation and is ready rather than failed.
  for (const auto& r : refusals) {
    const RouteAnswer got = action(r.body);
    EXPECT_EQ(got.status, 400) << r.body;
    EXPECT_EQ(got.json(), (json{{"error", r.error}})) << r.body;
  }

  // Without the main Plimbo connection only "off" is allowed.
  Config cfg = *config();
  // Only the URL changes; the key stays in the configuration. That is enough to refuse prepare,
  // while off must still work so that voice messages can be switched off.
  cfg.openaiCompatURL = "http://localhost:9/v1";
  publishConfig(cfg);
  EXPECT_EQ(action({{"session_key", "webui:new"}, {"action", "mode"}, {"mode", "prepare"}}).json(),
            (json{{"error", "Short voice messages require the main Plimbo connection"}}));
  EXPECT_EQ(action({{"session_key", "webui:new"}, {"action", "mode"}, {"mode", "off"}}).json()["mode"], "off");
}

// The transaction, the queue insert and the newest-row test must hold on both back ends.
class ShortVoiceChoiceTest : public OnEachDBBackend<ShortVoiceRoutesTest> {};

TEST_P(ShortVoiceChoiceTest, AChoiceIsQueuedOnce) {
  const std::int64_t id = ready("webui:c");
  // Choices count from 0, so 1 picks "Show me" from the default pair.
  const json pick{{"session_key", "webui:c"}, {"action", "choice"}, {"message_id", id}, {"choice", 1}};
  // Sending the same pick twice succeeds both times, as a repeated click or a resent request
  // would. The checks below show that only one row was queued.
  for (int i = 0; i < 2; ++i) {
    const RouteAnswer got = action(pick);
    ASSERT_EQ(got.status, 200) << got.body;
  }
  // The queue id is derived from the message id, so a message can have just one such row. The body
  // is the text of the choice, not its index.
  const std::string queueID = "voice-choice:" + std::to_string(id);
  EXPECT_EQ(rows("SELECT id || '|' || body || '|' || mode FROM chat_message_queue WHERE session_key='webui:c'"),
            std::vector<std::string>{queueID + "|Show me|next"});
  const json after = card("webui:c", id);
  EXPECT_EQ(after["chosen"], 1);
  EXPECT_EQ(after["can_reply"], false);
  // Repeating the pick is accepted, but changing it is not: the first reply is already queued and
  // must stay the only one.
  const RouteAnswer other = action({{"session_key", "webui:c"}, {"action", "choice"}, {"message_id", id}, {"choice", 0}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.json(), (json{{"error", "A reply was already sent"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM chat_message_queue").front(), "1");

  // A paused, archived conversation: the reply resumes the queue and brings the conversation back.
  const std::int64_t back = ready("webui:arch");
  // The session is both archived and paused by a restart, so one reply has to undo two separate
  // states.
  exec("UPDATE session_meta SET archived=1 WHERE session_key='webui:arch'");
  exec("INSERT INTO chat_queue_state(session_key,paused,reason) VALUES('webui:arch',1,'restart')");
  ASSERT_EQ(action({{"session_key", "webui:arch"}, {"action", "choice"}, {"message_id", back}, {"choice", 0}}).status,
            200);
  // The two columns are joined, so "0" shows that the pause is lifted and the reason emptied; a
  // kept reason would read "0restart".
  EXPECT_EQ(rows("SELECT paused || reason FROM chat_queue_state WHERE session_key='webui:arch'").front(), "0");
  EXPECT_EQ(rows("SELECT archived FROM session_meta WHERE session_key='webui:arch'").front(), "0");

  // The user row added after this answer makes it stale, so a spoken choice can no longer be taken
  // as a reply to the latest message.
  const std::int64_t stale = ready("webui:n");
  add("webui:n", "user", "a newer message");
  const std::int64_t full = ready("webui:f");
  // Fifty waiting rows fill the queue of this conversation, so the choice would be the 51st.
  for (int i = 0; i < 50; ++i)
    exec("INSERT INTO chat_message_queue(id,session_key,body,mode) VALUES(?,?,?,'next')",
         dbArgs("q" + std::to_string(i), "webui:f", "waiting"));
  const struct {
    json body;
    std::string error;
  } refusals[] = {
      {{{"session_key", "webui:n"}, {"action", "choice"}, {"message_id", stale}, {"choice", 0}},
       "A newer message arrived; reply in the conversation instead"},
      {{{"session_key", "webui:f"}, {"action", "choice"}, {"message_id", full}, {"choice", 0}}, "Message queue is full"},
      {{{"session_key", "webui:c"}, {"action", "choice"}, {"message_id", id + 1000}, {"choice", 0}},
       "Voice message unavailable"},
      {{{"session_key", "webui:f"}, {"action", "choice"}, {"message_id", full}, {"choice", 2}}, "Invalid reply choice"},
      {{{"session_key", "webui:f"}, {"action", "choice"}, {"message_id", full}, {"choice", -1}}, "Invalid reply choice"},
  };
  // With two choices, 2 is just past the end and -1 just before the start. Both are tried on the
  // full queue and still report the choice, so the index is checked before the queue's size.
  for (const auto& r : refusals) {
    const RouteAnswer got = action(r.body);
    EXPECT_EQ(got.status, 400) << r.body;
    EXPECT_EQ(got.json(), (json{{"error", r.error}})) << r.body;
  }
  // The refused picks must leave no trace: were the choice stored although the queue was full, the
  // user could not reply later.
  EXPECT_EQ(card("webui:f", full)["chosen"], -1);
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(ShortVoiceChoiceTest);

TEST_F(ShortVoiceRoutesTest, RetrySpeaksAStoredSummaryAgain) {
  const std::int64_t id = ready("webui:r");
  // The payload with the spoken text stays in the row while the audio is removed, as after a
  // failure of the speech service.
  exec("UPDATE conversations SET voice_status='failed',voice_error='Voice service returned HTTP 503',voice_audio=NULL "
       "WHERE id=?",
       dbArgs(id));
  // The route starts this job, not start(), so the id is listed by hand. It is listed before the
  // request, so TearDown waits even if an assertion below ends the test.
  started_.push_back(id);
  const RouteAnswer got = action({{"session_key", "webui:r"}, {"action", "retry"}, {"message_id", id}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(settled(id), "ready") << column("voice_error", id);
  // No helper request means that the stored summary was used; the speech request below carries its
  // text.
  EXPECT_TRUE(helper_->requests().empty());
  EXPECT_EQ(speech_->requests("POST", speech::ttsPattern("/elevenlabs"))[0].json()["text"], "It worked.");
}

TEST_F(ShortVoiceRoutesTest, AudioRangesAndHead) {
  const std::int64_t id = ready("webui:au");
  // The session key is written already escaped, with %3A for the colon, as in the audio link of
  // the card.
  const std::string url = "/ui/api/short-voice/audio?session_key=webui%3Aau&message_id=" + std::to_string(id);
  const RouteAnswer whole = callRoute(uiHandleShortVoiceAudio, "GET", url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "ID3xyz");
  EXPECT_EQ(whole.headers.get("Content-Type"), "audio/mpeg");
  // The header must be absent; get gives an empty string for that.
  EXPECT_EQ(whole.headers.get("Last-Modified"), "");
  // Range offsets count from 0: of the six bytes "ID3xyz", those from 3 on are "xyz", answered as
  // partial content.
  const RouteAnswer range = callRoute(uiHandleShortVoiceAudio, "GET", url, "", {{"Range", "bytes=3-"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "xyz");
  // HEAD sends no body but still gives the full length of 6, so a player can learn the size before
  // asking for ranges.
  const RouteAnswer head = callRoute(uiHandleShortVoiceAudio, "HEAD", url);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Length"), "6");
  // The added digit lengthens the message id, for example 1 to 19, and no such row exists.
  EXPECT_EQ(callRoute(uiHandleShortVoiceAudio, "GET", url + "9").status, 404);
  EXPECT_EQ(callRoute(uiHandleShortVoiceAudio, "DELETE", url).status, 405);
}

TEST_F(ShortVoiceRoutesTest, CatalogueAndVoiceTest) {
  // Pages followed by their token until none is left.
  auto catalogue = [&](const std::string& search) {
    std::vector<std::string> names;
    std::string next;
    // The bound of five pages ends the loop even if the route kept reporting more.
    for (int page = 0; page < 5; ++page) {
      std::string q = "/ui/api/short-voice/voices?search=" + search;
      if (!next.empty()) q += "&next_page_token=" + next;
      const RouteAnswer got = callRoute(uiHandleShortVoiceVoices, "GET", q);
      EXPECT_EQ(got.status, 200) << got.body;
      const json j = got.json();
      for (const json& v : j["voices"]) {
        EXPECT_EQ(v.size(), 2u) << v;  // only voice_id and name are passed on
        names.push_back(v["name"]);
      }
      // The token is read as a string on each page, so the field must be a string on the last page
      // too.
      next = j["next_page_token"];
      if (!j["has_more"].get<bool>()) break;
    }
    return names;
  };
  EXPECT_EQ(catalogue("Al"), (std::vector<std::string>{"Alice", "Alina"}));
  // The route asks for pages of 100 and passes the search on to the speech service.
  EXPECT_EQ(speech_->requests("GET", "/elevenlabs/v2/voices").back().rawQuery, "page_size=100&search=Al");
  const std::vector<std::string> all = catalogue("");
  // 100 voices on the first page and 30 on the second; the last one shows that the second page was
  // added after the first.
  ASSERT_EQ(all.size(), 130u);
  EXPECT_EQ(all.back(), "Extra 126");
  // The second request carries the token from the first page. An empty search is left out of the
  // query altogether.
  EXPECT_EQ(speech_->requests("GET", "/elevenlabs/v2/voices").back().rawQuery, "next_page_token=100&page_size=100");
  EXPECT_EQ(callRoute(uiHandleShortVoiceVoices, "GET", "/ui/api/short-voice/voices?search=" + std::string(513, 'a'))
                .json(),
            (json{{"error", "Invalid voice search"}}));

  // The base object is taken by value, so the cases can extend or override it without changing the
  // shared one.
  auto with = [](json j, const json& more) {
    j.update(more);
    return j;
  };
  auto test = [&](const json& body) {
    return callRoute(uiHandleShortVoiceTest, "POST", "/ui/api/short-voice/test", dumpJSON(body));
  };
  const json voice{{"voice_id", "v1"}, {"speed", 1}, {"style", "natural"}};
  // No text is given, so the built-in English sentence is spoken; the request to the speech fake
  // shows it.
  const RouteAnswer sample = test(with(voice, {{"language", "en"}}));
  ASSERT_EQ(sample.status, 200) << sample.body;
  EXPECT_EQ(sample.headers.get("Content-Type"), "audio/mpeg");
  // A body that soxi can't read falls back to a default SoxInfo, so broken audio fails the check
  // instead of ending the test with an access to a missing value.
  EXPECT_GT(speech::soxiInfo(sample.body).value_or(speech::SoxInfo{}).seconds, 1.0);
  EXPECT_EQ(speech_->requests("POST", speech::ttsPattern("/elevenlabs")).back().json()["text"],
            "Hello, I am Kelto, your Plimbo agent. This is how my short voice messages will sound.");
  // A given text replaces the built-in sentence and is trimmed before it is sent.
  ASSERT_EQ(test(with(voice, {{"language", "he"}, {"text", "  שלום  "}})).status, 200);
  EXPECT_EQ(speech_->requests("POST", speech::ttsPattern("/elevenlabs")).back().json()["text"], "שלום");

  const struct {
    json body;
    std::string error;
  } refusals[] = {
      {with(voice, {{"text", "  "}}), "Enter 1–450 characters for the voice sample"},
      {with(voice, {{"text", std::string(451, 'a')}}), "Enter 1–450 characters for the voice sample"},
      {json{{"voice_id", ""}, {"speed", 1}, {"style", "steady"}}, "Choose a valid ElevenLabs voice ID"},
      {json{{"voice_id", "v1"}, {"speed", 1.21}, {"style", "steady"}}, "Voice speed must be between 0.7 and 1.2"},
      {json{{"voice_id", "v1"}, {"speed", "fast"}}, "Invalid voice settings"},
  };
  // A blank text is refused, whereas a missing one gets the built-in sentence. 451 characters and
  // a speed of 1.21 lie just past their limits, and a speed that isn't a number fails as invalid
  // settings before the range is looked at.
  for (const auto& r : refusals) {
    const RouteAnswer got = test(r.body);
    EXPECT_EQ(got.status, 400) << r.body;
    EXPECT_EQ(got.json(), (json{{"error", r.error}})) << r.body;
  }

  // This replaces the working speech route of the fake, so the next request is refused for its
  // key.
  speech_->route("POST", speech::ttsPattern("/elevenlabs"), {jsonAnswer(401, {{"detail", "no"}})});
  const RouteAnswer refused = test(voice);
  // The input was fine and the service behind the route refused, so the status is 502 rather than
  // the 400 of the cases above.
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.json(),
            (json{{"error", "Plimbo rejected the main key for ElevenLabs. Enable /elevenlabs access for this key"}}));

  Config cfg = *config();
  // The key itself stays configured, yet both routes ask for it: it counts only while the main
  // connection points at Plimbo.
  cfg.openaiCompatURL = "http://localhost:9/v1";
  publishConfig(cfg);
  EXPECT_EQ(callRoute(uiHandleShortVoiceVoices, "GET", "/ui/api/short-voice/voices").json(),
            (json{{"error", "Configure the main Plimbo key"}}));
  EXPECT_EQ(test(voice).json(), (json{{"error", "Configure the main Plimbo key"}}));
}

}  // namespace
}  // namespace kelto::testing
