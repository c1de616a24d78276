// The compaction status: thresholds, what can be compacted, the due flags and the progress table.
#include "turns/compaction_status.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "turns/tests/compaction_fixture.hpp"

namespace kelto::testing {
namespace {

// A separate type gives these tests their own suite name while they share the database, the config
// and the scripted summariser.
class CompactionStatusTest : public CompactionDBTest {};

TEST_F(CompactionStatusTest, Thresholds) {
  // A trigger of 0 selects the default of 0.55 for automatic compaction. The recommendation lies
  // 0.1 below the automatic mark, and the urgent mark is raised to the automatic one when that is
  // higher, as with 80 percent: 0.72 becomes 0.8.
  struct Case {
    int percent;
    const char* json;
  } cases[] = {
      {0, R"("recommend_at":0.45000000000000007,"automatic_at":0.55,"urgent_at":0.72)"},
      {80, R"("recommend_at":0.7000000000000001,"automatic_at":0.8,"urgent_at":0.8)"},
  };
  for (const Case& c : cases) {
    Config cfg = *config();
    cfg.compactTriggerPercent = c.percent;
    publishConfig(cfg);
    const std::string out = dumpJSON(toJSON(compactionStatusWith(bg_, "t")));
    // The comparison is on the printed text, so the order of the keys and the exact digits of the
    // doubles are part of what is checked.
    EXPECT_NE(out.find(c.json), std::string::npos) << out;
    EXPECT_TRUE(out.starts_with(R"({"mode":"smart","model":"fake-1",)")) << out;
  }
}

TEST_F(CompactionStatusTest, WhatCanBeCompactedAndWhatIsDue) {
  const auto two = seed("s2", 2, 100);
  EXPECT_FALSE(compactionStatusWith(bg_, "s2").canCompact);
  // Two plain rows are not enough to compact, but the same two rows with a finished tool step are;
  // below, three rows suffice without any step.
  step("s2", two[0], "succeeded", "ok");
  EXPECT_TRUE(compactionStatusWith(bg_, "s2").canCompact);
  seed("s3", 3, 100);
  EXPECT_TRUE(compactionStatusWith(bg_, "s3").canCompact);

  seed("full", 12, 7000);  // ~21,000 of 24,000 tokens
  CompactionStatus s = compactionStatusWith(bg_, "full");
  // Twelve rows of 7000 bytes are 84,000 bytes, about 21,000 tokens at four bytes each. That is
  // 0.875 of the window, above even an urgent mark of 0.8.
  EXPECT_TRUE(s.recommended && s.automaticDue && s.urgentDue) << dumpJSON(toJSON(s));
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(compactionStatusWith(bg_, "s3").automaticDue);
  // The extra tokens are added to what the conversation holds: 20,000 of 24,000 is already 0.83,
  // although the three rows themselves are tiny.
  EXPECT_TRUE(compactionStatusWith(bg_, "s3", 20000).urgentDue);
  // Switching automatic compaction off also clears the recommendation and the urgent flag, while
  // the size of the conversation stays the same.
  setAutoCompact("full", false);
  s = compactionStatusWith(bg_, "full");
  EXPECT_FALSE(s.recommended || s.automaticDue || s.urgentDue);
  EXPECT_FALSE(s.automaticEnabled);
  {
    // The lock lives as long as this variable, so the closing brace is what makes the next status
    // report the conversation as free.
    auto held = tryCompactionLock("full");
    EXPECT_TRUE(compactionStatusWith(bg_, "full").busy);
  }
  EXPECT_FALSE(compactionStatusWith(bg_, "full").busy);
}

TEST_F(CompactionStatusTest, TheTurnsDueCheckAgreesWithTheStatus) {
  step("s2", seed("s2", 2, 100)[0], "succeeded", "ok");
  seed("s3", 3, 100);
  seed("full", 12, 7000);
  seed("one", 1, 7000);
  // Both functions are asked about five conversations with three amounts of extra tokens,
  // including a key without any rows. The returned number of due flags lets the caller see that
  // the two did not merely agree on false everywhere.
  const auto agree = [&](const char* when) {
    int due = 0;
    for (const char* key : {"s2", "s3", "full", "one", "none"}) {
      for (const std::int64_t extra : {0, 4000, 20000}) {
        const CompactionStatus s = compactionStatusWith(bg_, key, extra);
        const CompactionDue d = compactionDueWith(bg_, key, extra);
        EXPECT_EQ(d.automatic, s.automaticDue) << when << " " << key << " " << extra;
        EXPECT_EQ(d.urgent, s.urgentDue) << when << " " << key << " " << extra;
        due += d.automatic + d.urgent;
      }
    }
    return due;
  };
  EXPECT_GT(agree("as seeded"), 0);
  setAutoCompact("full", false);
  agree("full without automatic compaction");
  // A running loop keeps its conversation from compacting at all.
  CompactionHooks hooks;
  // The hook names only s3, so the other conversations keep their earlier answers.
  hooks.cycleLoopRunning = [](const std::string& key) { return key == "s3"; };
  setCompactionHooks(std::move(hooks));
  // At this point full is switched off and s3 is held back by its loop, so the count has to come
  // from the remaining conversations.
  EXPECT_GT(agree("with a loop"), 0);
  EXPECT_FALSE(compactionDueWith(bg_, "s3", 20000).automatic);
}

TEST(CompactionProgress, EntriesAreRemovedByTheirOwnEndOnly) {
  // Beginning returns the function that ends this particular entry. The second begin replaces the
  // entry under the same key, so the first end function must leave the newer one alone; the fresh
  // stage and the total of 0 instead of 5 prove the replacement.
  const auto first = beginCompactionProgress("p");
  updateCompactionProgress("p", "summarizing", 0, 5);
  const auto second = beginCompactionProgress("p");
  first();
  auto now = compactionProgressFor("p");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->stage, "preparing");
  EXPECT_EQ(now->total, 0);

  // Two workers counting at once lose no update.
  updateCompactionProgress("p", "summarizing", 0, 4000);
  // The third argument is added to the completed count and a total of -1 leaves the total as it
  // is, so two threads with 2000 steps each must end at exactly 4000 of 4000.
  auto count = [] {
    for (int i = 0; i < 2000; ++i) updateCompactionProgress("p", "summarizing", 1, -1);
  };
  std::thread a(count), b(count);
  a.join();
  b.join();
  now = compactionProgressFor("p");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->completed, 4000);
  // The first 53 characters reach just past the total; the fields after it are not compared.
  EXPECT_EQ(dumpJSON(toJSON(*now)).substr(0, 53), R"({"stage":"summarizing","completed":4000,"total":4000,)");
  second();
  EXPECT_FALSE(compactionProgressFor("p"));
  updateCompactionProgress("p", "saving", 1, 1);  // no entry: nothing happens
  EXPECT_FALSE(compactionProgressFor("p"));
}

}  // namespace
}  // namespace kelto::testing
