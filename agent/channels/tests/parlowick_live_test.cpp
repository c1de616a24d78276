// The live post against the fake server: compact and verbose trails, streamed text, summaries,
// rollovers (also with appends racing them), the ways it finishes and failed edits.
#include "channels/parlowick_live.hpp"

#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parlowick_fixture.hpp"
#include "support/eventually.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::eventually;

// Drives a live post through its calls and checks what the fake server then holds, both the
// current text of a post and the ordered edits that led to it. A test opens a post, which creates
// a placeholder, appends reasoning, streamed text or tool events, and ends it with finalize or
// abort. The trail stays in the opened post and the answer goes below it, unless the trail is
// still empty and the answer fits in its place. The verbose switch is kept per channel name and
// must be set before the post opens.
class LivePostTest : public testing::ParlowickTest {
 protected:
  std::shared_ptr<PwLivePost> open(const std::string& channel, const std::string& root = "r1") {
    // EXPECT is used because the ASSERT macros return without a value and this helper has one to
    // return.
    auto live = PwLivePost::create(state.get(), channel, root);
    EXPECT_TRUE(live);
    return live;
  }
  // The patches of one post, oldest first.
  std::vector<std::string> patchesOf(const std::string& id) const {
    std::vector<std::string> out;
    // An edit that carries no message still counts, as an empty string, so the list is as long as
    // the number of edits.
    for (const auto& [post, body] : chat->patches())
      if (post == id) out.push_back(body.value("message", ""));
    return out;
  }
};

TEST(LiveEscapes, FoldLineBreaksAndBlanksAndKeepCodeSpansClosed) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\r\nb", "a b"}, {"a    b", "a b"}, {"x\n\n\ny", "x y"}, {"plain", "plain"}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeInline(in), want) << in;
  // A backtick would close the code span early, so an acute accent stands in for it; the double
  // blank is folded here too.
  EXPECT_EQ(escapeInlineCode("run `ls`  now"), "run ´ls´ now");
}

TEST_F(LivePostTest, CompactTrailShowsToolsWithOutcomesThenTheAnswerBelow) {
  auto live = open("c1");
  ASSERT_EQ(chat->created().size(), 1u);
  EXPECT_EQ(chat->created()[0], (nlohmann::json{{"channel_id", "c1"},
                                                {"message", "💭 _Thinking..._"},
                                                {"root_id", "r1"},
                                                {"id", live->postID()},
                                                {"user_id", "u-bot"}}));
  // This channel was not made verbose, so neither the reasoning nor the streamed text may show up
  // in the trail checked below.
  live->appendReasoning("Let me look.");
  live->appendStreamingText("Streaming.");
  live->appendToolStart("shell");
  // The summary is the first line with content: the leading break is skipped, the inner carriage
  // return folds into one blank and "more" is dropped.
  live->appendToolResult("shell", "\n  error: no `such` file\r  x  \nmore", true);
  live->appendToolStart("file_read");
  // A result of blanks alone gives just the outcome sign, without an empty code span.
  live->appendToolResult("file_read", "\n \n", false);
  live->appendToolStart("web_fetch");
  live->appendToolResult("web_fetch", std::string(150, 'a') + "שש" + std::string(100, 'b'), false);

  auto [id, ok] = live->finalize("The answer");
  EXPECT_TRUE(ok);
  EXPECT_EQ(id, chat->created()[0]["id"].get<std::string>());
  // The cut counts bytes: 150 + 2 letters of 2 bytes + 46 = 200. Counting characters would have
  // kept 48 of the b's.
  const std::string summary = std::string(150, 'a') + "שש" + std::string(46, 'b') + "…";
  EXPECT_EQ(postText(0), "🔧 `shell` → ⚠️ `error: no ´such´ file x`\n\n🔧 `file_read` → ✅\n\n🔧 `web_fetch` → ✅ `" +
                             summary + "`");
  EXPECT_EQ(postText(1), "The answer");
  EXPECT_EQ(chat->created()[1].value("root_id", ""), "r1");
  // A finished post refuses a second finalize and a late abort, and neither may create another
  // post.
  EXPECT_FALSE(live->finalize("again").second);
  EXPECT_FALSE(live->abort("late"));
  EXPECT_EQ(chat->created().size(), 2u);
}

TEST_F(LivePostTest, VerboseTrailShowsReasoningCutAndStreamedTextAtBoundariesOrAfterSilence) {
  pwSetVerbose("cv", true);
  auto live = open("cv", "");
  // Blank reasoning adds no paragraph, and "word" ends no sentence, so nothing is due for an edit
  // yet.
  live->appendReasoning(" \n\t ");
  live->appendStreamingText("word");
  EXPECT_TRUE(patchesOf(live->postID()).empty());
  // Silence moves the streamed word into the trail, and the edit is due by then.
  ASSERT_TRUE(eventually([&] { return !patchesOf(live->postID()).empty(); }, 5s, 10ms));
  // The trailing block marks a post still being written; it is gone from the final text checked
  // further down.
  EXPECT_EQ(patchesOf(live->postID()).back(), "💭 word ▌");

  live->appendStreamingText("Now done.");
  // 799 + 3 = 802 bytes, of which 800 are kept: the x's and the "y", followed by the ellipsis.
  const std::string long801 = std::string(799, 'x') + "yz.";
  live->appendReasoning(long801);
  auto [id, ok] = live->finalize("Short answer");
  EXPECT_TRUE(ok);
  EXPECT_EQ(postText(0), "💭 word\n\n💭 Now done.\n\n💭 " + std::string(799, 'x') + "y…");
  EXPECT_EQ(postText(1), "Short answer");

  // The switch is read when a post opens: turned off now, the next post shows no reasoning.
  pwSetVerbose("cv", false);
  auto quiet = open("cv", "");
  quiet->appendReasoning("Hidden.");
  EXPECT_TRUE(quiet->abort(""));
  // With an empty trail and an empty reason, abort still replaces the placeholder, using its
  // default text.
  EXPECT_EQ(postText(2), "_(Stopped)_");
}

TEST_F(LivePostTest, LongTrailsRollIntoAFreshPostAndCutReasoningNeverMarksARollover) {
  pwSetVerbose("cr", true);
  auto live = open("cr");
  // Each block stays below the 800-byte cut. Together with the next one they pass 4,700 bytes, yet
  // no rollover may happen while the trail has no sentence end.
  for (int i = 0; i < 5; ++i) live->appendReasoning(std::string(790, 'a' + i));  // no sentence ends
  live->appendReasoning(std::string(801, 'f') + ".");  // cut: ends in "…"
  EXPECT_EQ(live->chunkIndex(), 0);
  EXPECT_EQ(chat->created().size(), 1u);

  // The full stop supplies the missing sentence end, so the overdue rollover happens on this
  // append.
  live->appendReasoning("Done.");
  EXPECT_EQ(live->chunkIndex(), 1);
  ASSERT_EQ(chat->created().size(), 2u);
  EXPECT_EQ(postText(1), "💭 _Continuing..._");
  const std::vector<std::string> first = patchesOf(chat->created()[0]["id"]);
  ASSERT_GE(first.size(), 2u);
  // The last two edits of the full post differ by the block alone: the post is closed by an edit
  // that takes it off.
  EXPECT_EQ(first[first.size() - 2], first.back() + " ▌");
  EXPECT_THAT(first.back(), ::testing::EndsWith("💭 Done."));
  EXPECT_THAT(log.containing("[parlowick-live] rolled into fresh post #1 (" + live->postID() + ") after "),
              ::testing::SizeIs(1));

  // A tool result alone can roll over too (no sentence end needed).
  auto compact = open("c1");
  // The bound keeps a trail that never rolls over from looping forever; the check after the loop
  // then fails.
  for (int i = 0; i < 17 && compact->chunkIndex() == 0; ++i) {
    compact->appendToolStart("tool" + std::to_string(i));
    compact->appendToolResult("tool", std::string(300, 'r'), false);
  }
  EXPECT_EQ(compact->chunkIndex(), 1);
  EXPECT_TRUE(compact->finalize("end").second);
}

TEST_F(LivePostTest, AnAnswerReplacesTheEmptyPlaceholderUpToItsLimit) {
  auto fits = open("c1");
  const std::string exact(kPwInPlaceAnswerBytes, 'a');
  EXPECT_TRUE(fits->finalize(exact).second);
  EXPECT_EQ(postText(0), exact);

  auto over = open("c1");
  std::string longer(kPwInPlaceAnswerBytes + 1, 'b');
  EXPECT_TRUE(over->finalize(longer).second);
  // One byte over the limit leaves the placeholder untouched, and the answer is split into posts
  // below it.
  EXPECT_EQ(postText(1), "💭 _Thinking..._");
  std::string joined;
  // Posts 0 and 1 are the fitting answer and the placeholder, so the pieces start at 2. Joined
  // without separators they must give back the exact text.
  for (size_t n = 2; n < chat->created().size(); ++n) joined += postText(n);
  EXPECT_EQ(joined, longer);
  EXPECT_EQ(chat->created().size(), 6u);  // the placeholder and four pieces

  auto stopped = open("c1");
  stopped->appendToolStart("shell");
  EXPECT_TRUE(stopped->abort("⏹️ cancelled"));
  // A tool without a result has no arrow or sign, and the abort reason follows as its own
  // paragraph.
  EXPECT_EQ(postText(6), "🔧 `shell`\n\n⏹️ cancelled");
}

TEST_F(LivePostTest, AFailedEditSwitchesTheDisplayOffAndTheCallerFallsBack) {
  chat->server().intercept("POST", "/api/v4/posts", [](const testing::RecordedRequest&, const testing::Responder&) {
    return testing::parlowick::errorAnswer(500, "down");
  });
  EXPECT_FALSE(PwLivePost::create(state.get(), "c1", ""));
  EXPECT_THAT(log.containing("[parlowick-live] create placeholder failed: parlowick POST /api/v4/posts: 500"),
              ::testing::SizeIs(1));
  // Passing the request on to the next handler undoes the failing answer, so a post can be created
  // again.
  chat->server().intercept("POST", "/api/v4/posts",
                           [](const testing::RecordedRequest& r, const testing::Responder& next) { return next(r); });

  auto live = open("c1");
  chat->server().intercept("PUT", "/api/v4/posts/*", [](const testing::RecordedRequest&, const testing::Responder&) {
    return testing::parlowick::errorAnswer(403, "no");
  });
  live->appendToolStart("shell");
  live->maybeFlush(true);
  EXPECT_THAT(log.containing("[parlowick-live] intermediate patch failed: "), ::testing::SizeIs(1));
  live->appendToolStart("more");
  // The false result tells the caller that the answer was not shown and must be delivered by other
  // means.
  EXPECT_FALSE(live->finalize("answer").second);
  EXPECT_EQ(chat->created().size(), 1u) << "no post after the display went off";
}

// Appends from the turn and from a second task (as the idle timer's) while the trail rolls over:
// every paragraph lands in exactly one post, and each rollover opens exactly one fresh post.
TEST_F(LivePostTest, RolloversRacingAppendsLoseNoParagraph) {
  pwSetVerbose("cx", true);
  auto live = open("cx", "");
  auto write = [&](char tag) {
    // Each paragraph is 305 bytes and ends in a full stop, so about 24,400 bytes are written and a
    // rollover can follow on any append.
    for (int i = 0; i < 40; ++i) live->appendReasoning(fmt::format("{}{:02} {}.", tag, i, std::string(300, tag)));
  };
  std::thread other(write, 'B');
  write('A');
  other.join();
  ASSERT_TRUE(live->finalize("fin").second);

  std::string shown;
  const auto all = chat->created();
  int continuing = 0;
  for (size_t n = 0; n < all.size(); ++n) {
    shown += postText(n) + "\n\n";
    // The body as first posted is compared, because the current text of a continued post has been
    // edited since.
    if (all[n].value("message", "") == "💭 _Continuing..._") ++continuing;
  }
  EXPECT_EQ(continuing, live->chunkIndex());
  EXPECT_GT(continuing, 1);
  for (char tag : {'A', 'B'}) {
    for (int i = 0; i < 40; ++i) {
      // Tag, two digits and a blank cannot occur inside the runs of letters, so a mark is found
      // once per shown paragraph.
      const std::string mark = fmt::format("{}{:02} ", tag, i);
      const size_t first = shown.find(mark);
      ASSERT_NE(first, std::string::npos) << mark;
      EXPECT_EQ(shown.find(mark, first + 1), std::string::npos) << mark;
    }
  }
}

}  // namespace
}  // namespace kelto
