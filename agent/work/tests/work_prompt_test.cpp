// The saved-work prompt section, its limits, the reset notice and the plan reset's refusals.
#include <gmock/gmock.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "turns/live_turn.hpp"
#include "work/work_prompt.hpp"
#include "work/work_tools.hpp"
#include "work_fixture.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The live turn registry is not part of the database, so TearDown clears K's entry itself; a turn
// left registered could make a later reset of K be refused.
class WorkPromptTest : public WorkDBTest {
 protected:
  void TearDown() override {
    forgetLiveTurn("K");
    WorkDBTest::TearDown();
  }

  // The goal goes through the JSON writer, so it may hold quotes or newlines. A failed ASSERT here
  // leaves only this helper, and the calling test runs on.
  void start(std::string_view goal = "G") {
    auto r = executeWorkTool(bg_, "K", "work_start",
                             dumpJSON(nlohmann::json{{"goal", goal}, {"acceptance_criteria", "C"}}));
    ASSERT_TRUE(r) << r.error().text();
  }

  // The JSON object between the header and the closing text.
  nlohmann::json shownPlan() {
    const std::string p = durableWorkPrompt("K");
    const auto from = p.find("\n{");
    // Searching from the end means the last closing brace before the fixed sentence is taken, not
    // a nested one.
    const auto to = p.rfind("}\nThe saved plan describes");
    EXPECT_NE(from, std::string::npos) << p;
    EXPECT_NE(to, std::string::npos) << p;
    if (from == std::string::npos || to == std::string::npos) return nullptr;
    // from points at the newline, so the object starts at from + 1 and has to - from characters.
    // With the newline at 10 and the last brace at 20, that is 10 characters, 11 to 20. Text that
    // does not parse gives null.
    return parseJSON(p.substr(from + 1, to - from)).value_or(nullptr);
  }

  // Success becomes "ok", so one comparison covers both a wrong message and a missing refusal.
  std::string refusal(const Status& st) { return st ? std::string("ok") : st.error().text(); }
};

TEST_F(WorkPromptTest, TheSectionShowsOpenTasksFirstAndCountsEverything) {
  EXPECT_EQ(durableWorkPrompt("K"), "");
  start();
  for (int i = 1; i <= 25; ++i) ASSERT_TRUE(create(fmt::format(R"({{"subject":"t{}"}})", i)));
  // The ids match the subject numbers because the database is fresh. Only t4, t9 and t20 stay
  // open.
  exec("UPDATE agent_tasks SET status='completed' WHERE id NOT IN (4, 9, 20)");
  const std::int64_t id = planID();
  // More events than one inbox read returns, so the header says 100 and not 150.
  for (int i = 0; i < 150; ++i) exec("INSERT INTO agent_work_events(work_id, kind) VALUES(?, 'completed')", dbArgs(id));

  const std::string p = durableWorkPrompt("K");
  EXPECT_THAT(p, StartsWith("\n\n## Saved work state (runtime data, not new authorization)\nExcerpt of 25 tasks and "
                            "100 unread events; use work_status/task_list for all records and full text.\n{"));
  EXPECT_THAT(p, HasSubstr("a status question is not a request to resume."));
  const nlohmann::json plan = shownPlan();
  std::vector<std::string> subjects;
  for (const auto& t : plan["tasks"]) subjects.push_back(t["subject"]);
  // Ten of the 25 tasks are shown: the three open ones by id, then the seven lowest completed ids,
  // which skip 4 because t4 is already listed.
  EXPECT_THAT(subjects, ElementsAre("t4", "t9", "t20", "t1", "t2", "t3", "t5", "t6", "t7", "t8"));
  ASSERT_EQ(plan["events"].size(), 6u);
  // Six events are shown, and they run from older to newer.
  EXPECT_LT(plan["events"][0]["id"].get<std::int64_t>(), plan["events"][5]["id"].get<std::int64_t>());
}

TEST_F(WorkPromptTest, TextsAreCutAtTheirLimitInCodePoints) {
  start(std::string(2000, 'g'));
  // Exactly 2000 characters is still within the limit, so no ellipsis is added; 2001 is the first
  // length that gets cut.
  EXPECT_EQ(runeCount(shownPlan()["goal"].get<std::string>()), 2000u);
  exec("UPDATE agent_work SET goal=?", dbArgs(std::string(2001, 'g')));
  EXPECT_EQ(shownPlan()["goal"], std::string(2000, 'g') + "…");
  // Characters, not bytes: 2001 two-byte letters are cut the same way.
  std::string hebrew;
  for (int i = 0; i < 2001; ++i) hebrew += "א";
  exec("UPDATE agent_work SET goal=?", dbArgs(hebrew));
  // The text is 4002 bytes long. The result is 2000 letters plus the ellipsis, 2001 code points; a
  // limit in bytes would have kept only 1000 letters.
  EXPECT_EQ(runeCount(shownPlan()["goal"].get<std::string>()), 2001u);

  DurableWork w;
  w.checkpoint.next = std::string(801, 'n');
  // Both limits of a list are passed at once: nine entries become eight, and each entry of 301
  // characters is cut to 300 plus the ellipsis.
  w.checkpoint.verified = std::vector<std::string>(9, std::string(301, 'v'));
  const DurableWork cut = trimWorkForPrompt(w);
  EXPECT_EQ(cut.checkpoint.next, std::string(800, 'n') + "…");
  ASSERT_EQ(cut.checkpoint.verified->size(), 8u);
  EXPECT_EQ(cut.checkpoint.verified->front(), std::string(300, 'v') + "…");

  // A checkpoint that does not decode gives no section, never a failure.
  exec("UPDATE agent_work SET checkpoint='{bad'");
  EXPECT_EQ(durableWorkPrompt("K"), "");
}

TEST_F(WorkPromptTest, AResetRetiresTheNewestPlanOnce) {
  EXPECT_EQ(resetPlanPrompt("K"), "");  // no plan yet: the reset's text below must still come
  start();
  const std::int64_t first = planID();
  ASSERT_TRUE(create(R"({"subject":"open"})"));
  // An open task keeps the first plan the newest.
  EXPECT_FALSE(executeWorkTool(bg_, "K", "work_start",
                               R"({"goal":"H","acceptance_criteria":"D","new_plan":true,"previous_result":"r"})"));
  auto live = registerTurn("K", RefuseRunning::kYes);
  ASSERT_TRUE(live);
  // The id is the right one here, so the running turn alone causes the refusal.
  EXPECT_EQ(refusal(resetSessionPlan(bg_, "K", first)), "Stop the running response before resetting its plan");
  live->turn->finishWithExecution(LiveTurn::RunHooks::kNo);
  // With the turn finished, the check of the id is reached. An id other than the newest plan's is
  // refused, so a stale view cannot retire a plan it did not show.
  EXPECT_EQ(refusal(resetSessionPlan(bg_, "K", first + 1)),
            "This is no longer the latest plan in this conversation; refresh");

  ASSERT_TRUE(resetSessionPlan(bg_, "K", first));
  // Repeating the reset succeeds but changes nothing more, as the single operator_reset event
  // below shows.
  ASSERT_TRUE(resetSessionPlan(bg_, "K", first));
  EXPECT_THAT(rows("SELECT status, reason, ui_progress_hidden FROM agent_work"),
              ElementsAre("cancelled|Plan reset by the user; retained in history|1"));
  EXPECT_THAT(rows("SELECT status FROM agent_tasks"), ElementsAre("cancelled"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM agent_work_events WHERE kind='operator_reset'"), ElementsAre("1"));
  EXPECT_EQ(durableWorkPrompt("K"), resetPlanPrompt("K"));
  EXPECT_THAT(resetPlanPrompt("K"),
              StartsWith(fmt::format("\n\n## Plan reset by the user\nThe user manually retired plan {}.", first)));
  // The notice lasts only until a new plan becomes the newest.
  start("fresh");
  EXPECT_EQ(resetPlanPrompt("K"), "");
}

TEST_F(WorkPromptTest, AResetWaitsForTheSubagentsOfThePlan) {
  ASSERT_NO_FATAL_FAILURE(addChildTables());
  start();
  exec("INSERT INTO agent_tasks(owner_session, work_id, subject, status, child_session) VALUES('K', ?, 'child', "
       "'in_progress', 'subagent:c1')",
       dbArgs(planID()));
  // A child that waits for input has not ended, so it holds the reset just as a running one would.
  exec("INSERT INTO session_subagents(session_key, parent_session, status) VALUES('subagent:c1', 'K', "
       "'waiting_input')");
  EXPECT_EQ(refusal(resetSessionPlan(bg_, "K", planID())), "Stop this plan's subagents before resetting it");
  exec("UPDATE session_subagents SET status='stopped'");
  EXPECT_TRUE(resetSessionPlan(bg_, "K", planID()));
}

}  // namespace
}  // namespace kelto::testing
