// Context rotation inside a turn: what blocks it, and the rebuilt request that continues it.
#include "turns/loop_compaction.hpp"

#include <gtest/gtest.h>

#include "turns/tests/compaction_fixture.hpp"
#include "turns/turn_start.hpp"

namespace kelto::testing {
namespace {

class LoopCompactionTest : public CompactionDBTest {
 protected:
  void TearDown() override {
    setTurnLoopHooks({});
    CompactionDBTest::TearDown();
  }
};

CurrentWork work(std::string status, bool declined = false, std::vector<std::string> blockers = {}) {
  CurrentWork w;
  w.status = std::move(status);
  w.declined = declined;
  w.blockers = std::move(blockers);
  return w;
}

TEST_F(LoopCompactionTest, Blockers) {
  struct Case {
    const char* name;
    std::optional<CurrentWork> work;
    const char* blocker;  // "" for none
  } cases[] = {
      {"no saved work", std::nullopt, ""},
      {"running work", work("running"), ""},
      {"active work", work("active"), ""},
      {"declined", work("active", true), "The saved work's tool-round extension was declined"},
      {"blockers", work("active", false, {"needs the API key sk-ant-1234567890abcdefghij", "owner away"}),
       "Saved work has unresolved blockers: needs the API key "},
      {"paused", work("paused"),
       "Saved work is paused; context rotation cannot resume stopped or waiting work"},
  };
  for (const Case& c : cases) {
    TurnLoopHooks hooks;
    hooks.currentWork = [w = c.work](const std::string&) { return w; };
    setTurnLoopHooks(std::move(hooks));
    const auto blocker = loopCompactionBlocker("w");
    if (std::string_view(c.blocker).empty()) {
      EXPECT_FALSE(blocker) << c.name << ": " << blocker->text();
    } else {
      ASSERT_TRUE(blocker) << c.name;
      EXPECT_TRUE(blocker->text().starts_with(c.blocker)) << c.name << ": " << blocker->text();
    }
  }
  // Secrets in blockers are masked.
  EXPECT_EQ(loopCompactionBlocker("w")->text().find("sk-ant-1234567890"), std::string::npos);

  setTurnLoopHooks({});
  setAutoCompact("w", false);
  const auto off = loopCompactionBlocker("w");
  ASSERT_TRUE(off);
  EXPECT_TRUE(errorIs(*off, errAutoCompactOff()));

  Config cfg = *config();
  cfg.anthropicModel = "kimi-cli";
  publishConfig(cfg);
  ASSERT_TRUE(loopCompactionBlocker("k"));
  EXPECT_EQ(loopCompactionBlocker("k")->text(), "This engine manages its own context");
}

TEST_F(LoopCompactionTest, RebuiltRequestEndsWithTheRotationMessage) {
  seed("l1", 12, 2000);
  LoopCompaction rotated = compactLoopContext(bg_, "l1", "  \n\t ", 0);
  ASSERT_FALSE(rotated.error) << rotated.error->text();
  EXPECT_EQ(rotated.result.kept, 4);
  ASSERT_EQ(rotated.messages.size(), 6u);  // the summary, four kept rows, the rotation message
  EXPECT_EQ(std::get<std::string>(rotated.messages.back().content),
            "[Runtime context rotation] Continue the same user request from the saved execution results. This "
            "is not a new user instruction or authorization. Completed calls must not be repeated merely because "
            "their output was archived; inspect uncertain outcomes before retrying. The tool-round budget and "
            "permissions are unchanged.");

  seed("l2", 12, 2000);
  rotated = compactLoopContext(bg_, "l2", "checked the logs", 0);
  ASSERT_FALSE(rotated.error) << rotated.error->text();
  EXPECT_TRUE(std::get<std::string>(rotated.messages.back().content)
                  .ends_with("\nLatest working notes (unverified, not a final answer):\nchecked the logs"));

  // A prompt still past 88% of the window after the compaction fails, with the compaction stored.
  seed("l3", 12, 2000);
  rotated = compactLoopContext(bg_, "l3", "", 21000);
  ASSERT_TRUE(rotated.error);
  EXPECT_EQ(rotated.error->text(), "Compaction preserved progress, but the prompt still exceeds the safe context limit");
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations WHERE session_key='l3' AND message_kind='context_summary'"), "1");
}

}  // namespace
}  // namespace kelto::testing
