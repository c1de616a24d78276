// The inject mailbox's time to live and the /inject route's answers.
#include "turns/inject_mailbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/recording_writer.hpp"
#include "turns/turn_start.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// The mailbox reads time through a pointer to clock_, so tests move time by hand instead of
// sleeping. TearDown has to take the pointer back before the fixture, and the clock with it, is
// destroyed.
class InjectMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override { setInjectMailboxClockForTesting(&clock_); }
  void TearDown() override { setInjectMailboxClockForTesting(nullptr); }

  static std::vector<std::string> texts(const std::vector<InjectedMsg>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(m.text);
    return out;
  }

  FakeClock clock_;
};

// At 25 s both messages are alive. At 35 s the first has expired while the second is 25 s old, and
// at 45 s the second is 35 s old and gone too.
TEST_F(InjectMailboxTest, DrainKeepsAliveMessagesInOrderAndEmptiesTheEntry) {
  struct Case {
    std::chrono::seconds drainAt;  // after the first message; the second came 10 s after it
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{25s, {"first", "second"}}, Case{35s, {"second"}}, Case{45s, {}}}) {
    SCOPED_TRACE(c.drainAt.count());
    setInjectMailboxClockForTesting(&clock_);
    queueInjection("s", kInjectTTL, "", "  first \n", {}, "operator");
    clock_.advance(10s);
    queueInjection("s", kInjectTTL, "", "second", {}, "operator");
    // drainAt counts from the first message, and 10 s of it have already passed.
    clock_.advance(c.drainAt - 10s);
    EXPECT_EQ(texts(drainInjects("s")), c.want);
    // The cases share the key, so the next one relies on the entry being empty here.
    EXPECT_EQ(peekInjectCount("s"), 0);
    EXPECT_TRUE(drainInjects("s").empty()) << "the drain removed the whole entry";
  }
}

// Expired messages drop out of the count without a drain, and asking twice gives the same answer.
// Each session key is counted by itself.
TEST_F(InjectMailboxTest, PeekCountsAliveMessagesAndRemovesNothing) {
  queueInjection("s", kInjectTTL, "", "old", {}, "operator");
  clock_.advance(20s);
  queueInjection("s", kInjectTTL, "", "new", {}, "operator");
  queueInjection("other", kInjectTTL, "", "elsewhere", {}, "operator");
  EXPECT_EQ(peekInjectCount("s"), 2);
  clock_.advance(15s);  // the first is 35 s old now
  EXPECT_EQ(peekInjectCount("s"), 1);
  EXPECT_EQ(peekInjectCount("s"), 1);
  clock_.advance(30s);
  EXPECT_EQ(peekInjectCount("s"), 0);
  EXPECT_EQ(peekInjectCount("other"), 0);
  EXPECT_TRUE(drainInjects("s").empty());
}

// Text is trimmed before the check, so whitespace alone counts as blank. An image is enough to
// keep such a message, with empty text.
TEST_F(InjectMailboxTest, BlankMessagesWithoutImagesAreIgnored) {
  queueInjection("s", kInjectTTL, "", " \t\n", {}, "operator");
  EXPECT_EQ(peekInjectCount("s"), 0);
  queueInjection("s", kInjectTTL, "", "  ", {ImageData{.data = "AA==", .mediaType = "image/png"}}, "bot");
  auto got = drainInjects("s");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "");
  EXPECT_EQ(got[0].from, "bot");
  EXPECT_EQ(got[0].images.size(), 1u);
  // Both times are tested before they are dereferenced below.
  ASSERT_TRUE(got[0].queued && got[0].expires);
  EXPECT_EQ(*got[0].expires - *got[0].queued, kInjectTTL);
}

// Keeps the raw text beside the parsed body, because field order and the final newline can be
// checked only in the raw form.
struct InjectReply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
};

InjectReply inject(const std::string& method, const std::string& body) {
  RecordingWriter w;
  auto r = makeRequest(method, "/inject", body, {{"Content-Type", "application/json"}});
  handleInject(w, r);
  // With exceptions turned off, a body that is not JSON gives a discarded value here instead of
  // throwing.
  return {w.status(), nlohmann::json::parse(w.body(), nullptr, false), w.body()};
}

// The GET case has an empty body and still gets 405, so the method is checked before the body is
// parsed. A session_id of the wrong type is reported like broken JSON.
TEST_F(InjectMailboxTest, InjectRouteRefusesBadInput) {
  struct Case {
    const char* name;
    std::string method, body;
    int status;
    std::string error;  // empty: only its prefix below matters
  };
  const Case cases[] = {
      {"not POST", "GET", "", 405, "POST only"},
      {"no JSON", "POST", "{", 400, ""},
      {"wrong type", "POST", R"({"session_id":5,"message":"m"})", 400, ""},
      {"no session", "POST", R"({"session_id":"  ","message":"m"})", 400, "session_id is required"},
      {"blank message", "POST", R"({"session_id":"s","message":" \n\t"})", 400, "message is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = inject(c.method, c.body);
    EXPECT_EQ(got.status, c.status);
    const std::string error = got.body.value("error", "");
    if (c.error.empty()) {
      // The prefix is 14 characters long, so a larger size means that some detail follows it.
      EXPECT_TRUE(error.starts_with("invalid json: ") && error.size() > 14) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_EQ(peekInjectCount("s"), 0);
}

// The key is trimmed as well, so " s1 " and "s1" reach the same entry and the second reply counts
// 2 pending. A missing from becomes operator.
TEST_F(InjectMailboxTest, InjectRouteQueuesTrimmedMessageAsOperator) {
  auto first = inject("POST", R"({"session_id":" s1 ","message":"  look at the logs "})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.raw, "{\"queued\":1,\"pending\":1,\"session_id\":\"s1\"}\n");
  auto second = inject("POST", R"({"session_id":"s1","message":"and the tests","from":"alice"})");
  EXPECT_EQ(second.body.value("pending", 0), 2);
  auto got = drainInjects("s1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "look at the logs");
  EXPECT_EQ(got[0].from, "operator");
  EXPECT_EQ(got[0].id, "");
  EXPECT_EQ(got[1].from, "alice");
}

// The gate sees each request, with its text already trimmed, before anything is queued. If it
// returns true, the message is not queued and the text of the event it wrote comes back as the
// notice in a plain JSON reply.
TEST_F(InjectMailboxTest, InjectRouteMeetsTheChatLockFirst) {
  std::vector<std::string> gated;
  TurnLoopHooks hooks;
  hooks.lockChatGateBeforeAI = [&](http::ResponseWriter& w, const std::string& key, const std::string& text) {
    gated.push_back(key + ": " + text);
    if (key != "held") return false;
    (void)w.write("data: {\"text\":\"locked here\",\"type\":\"text\"}\n\ndata: {\"type\":\"done\"}\n\n");
    return true;
  };
  setTurnLoopHooks(std::move(hooks));
  auto held = inject("POST", R"({"session_id":"held","message":" more "})");
  auto open = inject("POST", R"({"session_id":"open","message":"more"})");
  // Removed before the checks, because the hook refers to the local vector gated and must not
  // outlive it.
  setTurnLoopHooks({});
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.raw, "{\"queued\":0,\"handled\":true,\"notice\":\"locked here\",\"session_id\":\"held\"}\n");
  EXPECT_EQ(peekInjectCount("held"), 0);
  EXPECT_EQ(open.body.value("queued", 0), 1);
  EXPECT_EQ(peekInjectCount("open"), 1);
  EXPECT_EQ(gated, (std::vector<std::string>{"held: more", "open: more"}));
}

}  // namespace
}  // namespace kelto::testing
