// Chunked summarisation: chunk limits and cuts, the chunk count bound, two workers with the first
// error cancelling the rest, consolidation, and the progress counts the workers keep.
#include "turns/compaction_summary.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "turns/compaction_status.hpp"
#include "turns/tests/compaction_fixture.hpp"

namespace kelto::testing {
namespace {

// Stands in for the model during a chunk pass: it records every request, measures how many run at
// once, and can fail on a chosen chunk, wait for cancellation or answer through a function. The
// pass may call it from two threads, so the recorded lists are written under the inherited mutex.
class ChunkPassTest : public CompactionDBTest {
 protected:
  Result<std::string> summarize(const Context& ctx, const std::string&, const std::string& system,
                                const std::string& user) override {
    const int now = ++running_;
    int seen = peak_.load();
    // A failed exchange reloads the seen value, so the loop ends once this thread has stored its
    // count or another thread has stored one at least as high.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    // A request is an instruction, a blank line and then the chunk, so the chunk starts two
    // characters after the first double line break.
    const std::string chunk = user.substr(user.find("\n\n") + 2);
    Result<std::string> out = std::string("s");
    {
      // The lock is held only while recording. If it were kept during the wait below, the other
      // worker could not enter to fail and cancel the pass.
      std::lock_guard lk(mu_);
      systems_.push_back(system);
      requests_.push_back(user);
      chunks_.push_back(chunk);
      if (fail_ && chunk.starts_with(*fail_)) out = fail("part rejected");
    }
    // The first chunk waits until the failing one has cancelled the pass.
    if (out && wait_ && chunk.starts_with("a")) (void)ctx.waitDone(std::chrono::seconds(5));
    --running_;
    // A cancelled request returns the error of its context, which gives the pass a second, later
    // error that it must not report in place of the first.
    if (out && ctx.done()) return fail(*ctx.err());
    // This runs without the lock and possibly on two threads at once, so an answer function must
    // not change shared state unguarded.
    if (out && answer_) return answer_(chunk);
    return out;
  }

  std::atomic<int> running_{0}, peak_{0};
  std::vector<std::string> chunks_;
  std::optional<std::string> fail_;
  bool wait_ = false;
  std::function<std::string(const std::string&)> answer_;
};

TEST_F(ChunkPassTest, ChunkLimits) {
  Config c = *config();
  c.contextWindow = 128000;
  publishConfig(c);
  // The limit is far larger than the 128,000 tokens of the window because it counts bytes of text.
  EXPECT_EQ(compactionInputLimit("s", 16000), 296371);
  c.contextWindow = 1000;  // below the reserve
  publishConfig(c);
  // A window smaller than the reserve would leave nothing to send; the limit then stays at 256.
  EXPECT_EQ(compactionInputLimit("s", 16000), 256);
}

TEST_F(ChunkPassTest, CutsAtTheLimitWithoutSplittingCharacters) {
  struct Case {
    std::string text;
    // In the last row the letter takes two bytes, at positions 256 and 257. A cut at 256 would
    // split it, so the first chunk ends after 255 bytes and the letter opens the second.
    std::vector<std::string> chunks;
  } cases[] = {
      {std::string(256, 'a'), {std::string(256, 'a')}},
      {std::string(257, 'a'), {std::string(256, 'a'), "a"}},
      {std::string(255, 'a') + "ש" + "b", {std::string(255, 'a'), "שb"}},
  };
  for (const Case& tc : cases) {
    chunks_.clear();
    // Answers have to be short, because a pass whose joined summaries are no shorter than its
    // input fails.
    answer_ = [](const std::string& chunk) { return chunk.substr(0, 1); };
    auto out = compactChunkPass(bg_, "s", tc.text, 256, 1000, "summarizing");
    ASSERT_TRUE(out) << out.error().text();
    std::multiset<std::string> got(chunks_.begin(), chunks_.end());
    // Several chunks are consolidated once more; only the first pass's chunks are compared.
    std::multiset<std::string> want(tc.chunks.begin(), tc.chunks.end());
    // Two workers may deliver chunks in either order and the consolidation request is recorded as
    // well, so the test counts the expected chunks instead of comparing lists.
    for (const auto& w : want) EXPECT_EQ(got.count(w), want.count(w)) << tc.text.size();
  }
  // The list of requests is not cleared between cases, so its front is the first case, whose
  // single chunk leaves no doubt about which request came first.
  EXPECT_EQ(requests_.front().substr(0, requests_.front().find("\n\n") + 2),
            "Summarize this part in at most 1000 UTF-8 bytes (use fewer words for non-ASCII text).\n\n");
}

TEST_F(ChunkPassTest, ChunkCountBound) {
  // Thirty-three full chunks are one more than a pass accepts. The bound is checked before any
  // request goes out, as the empty list of chunks shows, and 32 chunks pass.
  auto over = compactChunkPass(bg_, "s", std::string(33 * 256, 'a'), 256, 1000, "summarizing");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Conversation is too large for a single compaction; the original history was kept");
  EXPECT_TRUE(chunks_.empty());
  answer_ = [](const std::string&) { return std::string("s"); };
  EXPECT_TRUE(compactChunkPass(bg_, "s", std::string(32 * 256, 'a'), 256, 1000, "summarizing"));
  EXPECT_LE(peak_.load(), 2);
  auto empty = compactChunkPass(bg_, "s", "", 256, 1000, "summarizing");
  ASSERT_FALSE(empty);
  // Empty input is reported as already compact, an error that callers can tell apart by its kind.
  EXPECT_TRUE(errorIs(empty.error(), errAlreadyCompact()));
}

TEST_F(ChunkPassTest, TheFirstErrorCancelsTheOtherWorkers) {
  std::string text;
  // Five chunks of one letter each make the recorded chunks easy to tell apart by their first
  // byte.
  for (char c : std::string("abcde")) text += std::string(256, c);
  fail_ = std::string(1, 'c');
  // While one worker is held on the first chunk, the other takes the second and then the third,
  // which fails. The cancellation releases the first worker, and neither may go on to the fourth
  // or fifth.
  wait_ = true;
  auto out = compactChunkPass(bg_, "s", text, 256, 1000, "summarizing");
  ASSERT_FALSE(out);
  // The message is that of the rejected part and not the cancellation error that the waiting
  // worker returns.
  EXPECT_EQ(out.error().text(), "Could not summarize context: part rejected");
  EXPECT_LE(peak_.load(), 2);
  // The two chunks after the failing one were never asked for.
  EXPECT_EQ(std::count_if(chunks_.begin(), chunks_.end(), [](const std::string& c) { return c[0] > 'c'; }), 0);
}

TEST_F(ChunkPassTest, AnswersThatDoNotFitOrDoNotShrink) {
  // One byte more than the 1000 the request allows; such an answer is refused, not cut.
  answer_ = [](const std::string&) { return std::string(1001, 'x'); };
  auto tooLong = compactChunkPass(bg_, "s", "text", 256, 1000, "summarizing");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(),
            "Could not summarize context: The summary was empty or too long; the original history was kept");
  // An answer of spaces only counts as empty and fails in the same way.
  answer_ = [](const std::string&) { return std::string("   "); };
  EXPECT_FALSE(compactChunkPass(bg_, "s", "text", 256, 1000, "summarizing"));
  // Two summaries of 200 bytes joined are not shorter than 257 bytes of input.
  answer_ = [](const std::string&) { return std::string(200, 'y'); };
  // At 257 bytes the input is cut in two, which gives 400 bytes of summary even before they are
  // joined.
  auto grown = compactChunkPass(bg_, "s", std::string(257, 'a'), 256, 1000, "summarizing");
  ASSERT_FALSE(grown);
  EXPECT_TRUE(errorIs(grown.error(), errAlreadyCompact()));
}

TEST_F(ChunkPassTest, ProgressCountsEveryFinishedChunk) {
  // The pass only updates an existing entry, so the key used here must be the session given to the
  // pass.
  const auto end = beginCompactionProgress("p");
  answer_ = [](const std::string&) { return std::string("s"); };
  std::optional<CompactionProgress> during;
  std::string text;
  for (int i = 0; i < 5; ++i) text += std::string(256, static_cast<char>('a' + i));
  ASSERT_TRUE(compactChunkPass(bg_, "p", text, 256, 1000, "summarizing"));
  during = compactionProgressFor("p");
  ASSERT_TRUE(during);
  // The consolidation pass over the five summaries is the last stage.
  EXPECT_EQ(during->stage, "consolidating");
  // The counts start again with the new stage: the five short summaries fit in a single chunk,
  // which gives 1 of 1 and not 5 of 5 or 6 of 6.
  EXPECT_EQ(during->completed, 1);
  EXPECT_EQ(during->total, 1);
  // The entry outlives the pass and is removed by whoever began it.
  end();
  EXPECT_FALSE(compactionProgressFor("p"));
}

}  // namespace
}  // namespace kelto::testing
