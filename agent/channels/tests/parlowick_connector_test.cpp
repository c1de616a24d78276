// The connector against the fake server: cut points of long posts, REST calls and files, the
// WebSocket's counting, limit and deadline, and which posts become turns with which reply root.
#include "channels/parlowick_connector.hpp"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "channels/parlowick_queue.hpp"
#include "fakes/telegram_dialect.hpp"
#include "parlowick_fixture.hpp"
#include "support/eventually.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using testing::eventually;
namespace pw = testing::parlowick;

TEST(PwChunks, CutAfterABlankNearTheEndElseBetweenCharacters) {
  // One single-byte letter followed by two-byte letters puts the character borders at odd offsets.
  // A cut at byte 4000 would split a letter, so the first piece has to end at 3999.
  const std::string hebrew = [] {
    std::string s = "a";
    while (s.size() < 4500) s += "ש";
    return s;
  }();
  struct Case {
    std::string message;
    std::vector<size_t> sizes;
  };
  // Pieces hold at most 4000 bytes. In the third row the blank is byte 3901, near enough to the
  // limit, so the cut comes right after it. In the fourth the newline is byte 3701, too early, so
  // the cut falls at 4000 and 201 of the 4201 bytes remain.
  const Case cases[] = {
      {std::string(4000, 'a'), {4000}},
      {std::string(9000, 'a'), {4000, 4000, 1000}},
      {std::string(3900, 'a') + " " + std::string(500, 'b'), {3901, 500}},    // blank in the last 200 bytes
      {std::string(3700, 'a') + "\n" + std::string(500, 'b'), {4000, 201}},  // too far back
      {hebrew, {3999, hebrew.size() - 3999}},                                // never inside a character
  };
  for (const Case& c : cases) {
    std::vector<size_t> sizes;
    std::string joined;
    for (std::string_view piece : pwChunkPieces(c.message)) {
      sizes.push_back(piece.size());
      joined += piece;
    }
    EXPECT_EQ(sizes, c.sizes) << c.message.substr(0, 10);
    // Cutting loses nothing: the blank or newline at a cut stays in its piece.
    EXPECT_EQ(joined, c.message);
  }
}

// Replaces the agent's turn by a recorder. Tests hand a posted event to `intake` and compare the
// recorded turns, where an empty list means that the post was dropped.
class ConnectorTest : public testing::ParlowickTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ParlowickTest::SetUp());
    // One channel of each type, because the type decides where an answer goes: a top-level post in
    // `pub` opens a thread, while `priv` and `dm` get a plain reply.
    chat->addChannel("pub", "O");
    chat->addChannel("priv", "P");
    chat->addChannel("dm", "D");
    // The bot's own account has to be known before events are handled, as its posts are dropped
    // and its name is cut from messages.
    ASSERT_TRUE(state->fetchSelf());
    // Keeps the arguments of each turn and answers with an empty string. An image is flattened to
    // `type:data` so that a turn compares as plain strings.
    setParlowickTurnForTesting([this](ParlowickState*, const std::string& key, const std::string& text,
                                      const std::string& channel, const std::string& root,
                                      const std::optional<ImageData>& image) {
      std::lock_guard lk(mu_);
      turns_.push_back({key, text, channel, root, image ? image->mediaType + ":" + image->data : ""});
      return std::string();
    });
  }
  void TearDown() override {
    // The recorder captures this fixture, so it is removed before the base class takes things
    // down.
    setParlowickTurnForTesting({});
    setParlowickTimingForTesting({});
    ParlowickTest::TearDown();
  }

  struct Turn {
    std::string key, text, channel, root, image;
    // Memberwise equality, which the matchers need to compare whole turns.
    bool operator==(const Turn&) const = default;
  };
  // Runs one posted event through the intake, as the WebSocket's task would.
  std::vector<Turn> intake(const nlohmann::json& post, nlohmann::json extra = nlohmann::json::object()) {
    {
      // The lock covers just the clearing. Holding it across the event would block the recorder,
      // which takes the same mutex.
      std::lock_guard lk(mu_);
      turns_.clear();
    }
    PwWSEvent ev;
    ev.event = "posted";
    ev.data = std::move(extra);
    // The event carries the post as JSON text inside a string, so an object is serialized first. A
    // string is passed on as it is, which lets a test send text that is not valid JSON.
    ev.data["post"] = post.is_string() ? post : nlohmann::json(dumpJSON(post));
    state->handlePostedEvent(ev);
    std::lock_guard lk(mu_);
    // Read right after the handler returns, so the turn must have run by then and not later in the
    // background.
    return turns_;
  }
  static nlohmann::json msg(std::string_view user, std::string_view channel, std::string_view text,
                            std::string_view root = "", std::string_view type = "") {
    // Posts built here have the id p1, which is why p1 shows up as the thread root and as the
    // deleted post.
    return pw::FakeParlowick::postJSON("p1", user, channel, text, root, type);
  }

  std::mutex mu_;
  std::vector<Turn> turns_;
};

TEST_F(ConnectorTest, RESTCallsCarryTheTokenAndSayWhatFailed) {
  auto missing = state->pwHTTPCall("GET", "/api/v4/channels/nope");
  ASSERT_FALSE(missing);
  // An error names the method, path and status and then the server's answer, whose opening brace
  // is checked here.
  EXPECT_THAT(missing.error().text(), ::testing::StartsWith("parlowick GET /api/v4/channels/nope: 404 {"));
  // Covers the requests made during SetUp as well.
  for (const auto& r : chat->server().requests()) EXPECT_EQ(r.header("Authorization"), "Bearer B1") << r.path;

  ASSERT_TRUE(state->fetchChannel("pub"));
  ASSERT_TRUE(state->fetchChannel("pub"));
  EXPECT_THAT(chat->server().requests("GET", "/api/v4/channels/pub"), SizeIs(1)) << "cached after the first";

  // 9000 bytes make three posts, and the later ones must carry the root too or they would land
  // outside the thread.
  ASSERT_TRUE(state->pwPostChunked("pub", std::string(9000, 'x'), "r1"));
  ASSERT_THAT(chat->created(), SizeIs(3));
  for (const auto& p : chat->created()) EXPECT_EQ(p["root_id"], "r1");

  ASSERT_TRUE(state->pwUploadAndPost("pub", "shot.png", "PNG-bytes", "look", ""));
  EXPECT_THAT(chat->uploads(), ElementsAre("shot.png"));
  const auto upload = chat->server().requests("POST", "/api/v4/files");
  ASSERT_THAT(upload, SizeIs(1));
  // The upload is a multipart form with the channel id first and the file second.
  auto parts = testing::telegram::parseMultipart(upload[0]);
  ASSERT_TRUE(parts);
  ASSERT_THAT(*parts, SizeIs(2));
  EXPECT_EQ((*parts)[0].name, "channel_id");
  EXPECT_EQ((*parts)[0].data, "pub");
  EXPECT_EQ((*parts)[1].data, "PNG-bytes");
  nlohmann::json withFile = chat->created().back();
  EXPECT_EQ(withFile["message"], "look");
  // The id returned by the upload goes into the post, which is what ties the file to the message.
  EXPECT_EQ(withFile["file_ids"].size(), 1u);
  EXPECT_EQ(withFile.count("root_id"), 0u);

  // The route now fails. An upload error begins with `upload:` and the status, without the method
  // and path of the other calls.
  chat->server().intercept("POST", "/api/v4/files", [](const testing::RecordedRequest&, const testing::Responder&) {
    return pw::errorAnswer(413, "too large");
  });
  auto refused = state->pwUploadAndPost("pub", "big.bin", "x", "", "");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), ::testing::StartsWith("upload: 413 {"));
}

TEST_F(ConnectorTest, TheFirstImageOfAPostGoesToTheTurn) {
  chat->addFile("f-text", "text/plain", "notes");
  chat->addFile("f-png", "image/png", "PNG1");
  chat->addFile("f-jpg", "image/jpeg", "JPG2");
  // A number, an empty id, an unknown file and a text file stand before the first image. They are
  // skipped rather than ending the search, and the second image is not used.
  const nlohmann::json ids = {5, "", "f-gone", "f-text", "f-png", "f-jpg"};
  auto image = state->pwExtractImage({}, ids);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mediaType, "image/png");
  // The data is base64: the four bytes `PNG1` become these eight characters.
  EXPECT_EQ(image->data, "UE5HMQ==");

  // Ids only in the post itself are used too.
  nlohmann::json post = msg("u1", "priv", "what is this?");
  post["file_ids"] = {"f-jpg"};
  EXPECT_THAT(intake(post), ElementsAre(Turn{"parlowick:priv", "what is this?", "priv", "", "image/jpeg:SlBHMg=="}));
  EXPECT_THAT(log.containing("[parlowick] post p1 has 1 file_ids in post payload (ev.Data missing) — using post.file_ids"),
              SizeIs(1));
  // The logged size is that of the base64 text, 8 characters for the 4 bytes of `JPG2`.
  EXPECT_THAT(log.containing("[parlowick] attached image to turn (post=p1, 8 bytes)"), SizeIs(1));
}

TEST_F(ConnectorTest, WhichPostsRunAndWhereTheAnswerGoes) {
  const std::vector<Turn> none;
  EXPECT_EQ(intake(msg("u-bot", "pub", "my own")), none);
  EXPECT_EQ(intake(msg("u1", "pub", "joined", "", "system_join_channel")), none);
  EXPECT_EQ(intake(msg("u1", "pub", " \n ")), none) << "blank, also with files";
  EXPECT_EQ(intake(msg("u9", "pub", "let me in")), none);
  EXPECT_EQ(intake(nlohmann::json(42)), none) << "a post that is no object";
  EXPECT_EQ(intake(nlohmann::json("{not json")), none);
  // Two lines, one for the number 42 and one for the broken JSON.
  EXPECT_THAT(log.containing("[parlowick] cannot decode posted event: "), SizeIs(2));
  // Here the post is an object where text is expected. The event is dropped silently, so the count
  // of log lines stays at 2.
  PwWSEvent notText;
  notText.event = "posted";
  notText.data = {{"post", {{"id", "p1"}}}};
  state->handlePostedEvent(notText);  // dropped without a word
  EXPECT_THAT(log.containing("[parlowick] cannot decode posted event: "), SizeIs(2));
  // The channel's type is needed to choose the reply root, so a post whose channel cannot be
  // fetched is logged and dropped.
  EXPECT_EQ(intake(msg("u1", "gone", "hello")), none);
  EXPECT_THAT(log.containing("[parlowick] cannot fetch channel gone: parlowick GET /api/v4/channels/gone: 404"),
              SizeIs(1));

  // Removing the name leaves the blanks on both sides of it, hence the two in `top  level`. The
  // post becomes the root of the answer's thread.
  EXPECT_THAT(intake(msg("u1", "pub", "top @kelto level")), ElementsAre(Turn{"parlowick:pub", "top  level", "pub", "p1", ""}));
  // A post that is already in a thread keeps that thread's root instead of its own id.
  EXPECT_THAT(intake(msg("u1", "pub", "in thread", "root9")),
              ElementsAre(Turn{"parlowick:pub", "in thread", "pub", "root9", ""}));
  EXPECT_THAT(intake(msg("u1", "priv", "private")), ElementsAre(Turn{"parlowick:priv", "private", "priv", "", ""}));
  EXPECT_THAT(intake(msg("u1", "dm", "direct")), ElementsAre(Turn{"parlowick:dm", "direct", "dm", "", ""}));
}

class MentionOnlyTest : public ConnectorTest {
  void configure(Config& c) override { c.parlowickMentionOnly = true; }
};

TEST_F(MentionOnlyTest, ChannelsNeedTheBotsNameDirectMessagesDoNot) {
  const std::vector<Turn> none;
  EXPECT_EQ(intake(msg("u1", "pub", "anyone there?")), none);
  EXPECT_EQ(intake(msg("u1", "pub", "@kelto")), none) << "the name alone leaves nothing to answer";
  EXPECT_EQ(intake(msg("u1", "pub", "@Kelto hi")), none) << "the name is matched exactly";
  // After the name is removed the text is trimmed, so `@kelto hi` arrives as `hi`.
  EXPECT_THAT(intake(msg("u1", "pub", "@kelto hi")), ElementsAre(Turn{"parlowick:pub", "hi", "pub", "p1", ""}));
  EXPECT_THAT(intake(msg("u1", "dm", "anyone there?")), SizeIs(1));
}

TEST_F(ConnectorTest, TwoFactorCodesAreDeletedAndTheReplyAvoidsTheDeletedPost) {
  // The first code is sent as `/2FA` and the second as `/2fa`; the command word is accepted in
  // either case.
  enableMFA();
  // Outside a direct channel the code is refused, and the post holding it deleted.
  EXPECT_TRUE(intake(msg("u1", "pub", "/2FA 123456")).empty());
  EXPECT_THAT(chat->deleted(), ElementsAre("p1"));
  ASSERT_THAT(chat->created(), SizeIs(1));
  EXPECT_EQ(chat->created()[0]["message"], "🔒 Send /2fa with your code in a private chat, never in a group.");
  EXPECT_EQ(chat->created()[0].count("root_id"), 0u) << "not under the deleted post";

  // Inside a thread the root is another post, which survives the deletion, so the answer can still
  // go under it.
  EXPECT_TRUE(intake(msg("u1", "pub", "/2fa 123456", "root9")).empty());
  EXPECT_EQ(chat->created().back()["root_id"], "root9");
  // Anything else waits for the code.
  EXPECT_TRUE(intake(msg("u1", "pub", "hello")).empty());
  EXPECT_EQ(chat->created().back()["message"],
            "🔒 2FA required. In a private chat, send /2fa followed by your authenticator code or a recovery code.");
}

TEST_F(ConnectorTest, WebSocketCountsEventsAndEndsOnOversizeOrSilence) {
  // Short times keep the test quick. The ping interval must stay well below the pong wait, or a
  // healthy connection would run into its deadline.
  setParlowickTimingForTesting({.pongWait = 400ms, .pingEvery = 100ms, .pingWriteTimeout = 1s});
  auto run = [&] {
    // The call returns only when the connection has ended, so it runs on its own thread and the
    // test watches the future.
    return std::async(std::launch::async, [&] { return state->runWebSocket(Context::background()); });
  };
  auto first = run();
  ASSERT_TRUE(chat->waitSessions(1, 10s));
  // The first frame has to be the login with the token.
  EXPECT_EQ(nlohmann::json::parse(chat->firstFrames()[0]),
            (nlohmann::json{{"seq", 1}, {"action", "authentication_challenge"}, {"data", {{"token", "B1"}}}}));
  ASSERT_TRUE(eventually([&] { return state->status().connected && state->status().eventsReceived == 2; }, 5s));
  // The line follows the count that the wait above saw.
  EXPECT_TRUE(eventually([&] { return log.containing("[parlowick] websocket hello received").size() == 1; }, 5s));
  // Pings keep a connection that carries nothing else alive past several deadlines.
  std::this_thread::sleep_for(1200ms);
  // 1200 ms are three pong waits, so a connection that is still running has had its deadline
  // extended by the answered pings.
  ASSERT_EQ(first.wait_for(0s), std::future_status::timeout);
  // Text that is not JSON and JSON that is not an object neither end the connection nor count as
  // events: the count is still 2 afterwards. The third frame is one byte over the limit and does
  // end it.
  chat->pushText("not json");
  chat->pushText("[1,2]");
  chat->pushText(std::string(kPwReadLimit + 1, 'x'));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  Status ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "ws read: websocket: read limit exceeded");
  EXPECT_EQ(state->status().eventsReceived, 2);
  // The status must turn back to disconnected once the call has returned.
  EXPECT_FALSE(state->status().connected);

  // A server that stops answering pings: the deadline ends the connection.
  chat->setAnswerPings(false);
  // The same state connects again after a failure. This time no pong arrives, and the error is a
  // timeout instead of the read limit.
  auto second = run();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  Status silent = second.get();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "ws read: read: i/o timeout");
}

}  // namespace
}  // namespace kelto
