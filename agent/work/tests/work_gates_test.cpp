// The recovery counters and gates, external results, file signatures and watches, and wakes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "work/work_files.hpp"
#include "work/work_recovery.hpp"
#include "work/work_results.hpp"
#include "work/work_services.hpp"
#include "work/work_wake.hpp"
#include "work_fixture.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;

// Turns a status into one comparable string, so a gate that passes and one that refuses can be
// checked with the same EXPECT_EQ.
std::string refusal(const Status& st) { return st ? std::string("ok") : st.error().text(); }

// Covers both ways a checkpoint falls due, ten counted actions or 300 seconds since the first one,
// and the cases where neither applies.
TEST_P(WorkBackendTest, CountedActionsAndTimeMakeACheckpointDue) {
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  // These steps succeed without being counted: reading the history or updating a task does not
  // bring a checkpoint closer.
  for (int i = 0; i < 3; ++i) step("task_update", "succeeded");
  step("execution_history", "succeeded");
  EXPECT_THAT(rows("SELECT checkpoint_actions, checkpoint_since FROM agent_work"), ElementsAre("0|0"));
  step("file_read", "succeeded");
  // The first counted action also starts the interval, which was 0 until now.
  EXPECT_THAT(rows("SELECT checkpoint_actions, checkpoint_since > 0 FROM agent_work"), ElementsAre("1|1"));
  // The interval is the database's time; the due check reads the test clock.
  exec("UPDATE agent_work SET checkpoint_since=?", dbArgs(workNow()));
  // One earlier read plus these eight makes nine, one short of the limit. The shell step that
  // follows is the tenth and makes the checkpoint due.
  for (int i = 0; i < 8; ++i) step("file_read", "succeeded");
  EXPECT_FALSE(*workCheckpointDue(bg_, "K"));
  const std::int64_t last = step("shell", "succeeded");
  EXPECT_TRUE(*workCheckpointDue(bg_, "K"));
  // The recovery columns describe the step that finished last, here the shell call.
  EXPECT_THAT(rows("SELECT checkpoint_actions, recovery_step, recovery_tool, recovery_status FROM agent_work"),
              ElementsAre(fmt::format("10|{}|shell|succeeded", last)));
  EXPECT_TRUE(workCheckpointTool("file_read"));
  EXPECT_FALSE(workCheckpointTool("file_write"));
  // Only the status changes; the ten counted actions remain, yet a paused plan is not due.
  exec("UPDATE agent_work SET status='paused'");
  EXPECT_FALSE(*workCheckpointDue(bg_, "K"));

  // One counted action: due once 300 seconds have passed since the interval began.
  exec("UPDATE agent_work SET status='active', checkpoint_actions=1, checkpoint_since=?", dbArgs(workNow() - 299));
  // At 299 seconds it is not due, and one second later it is, so the limit of 300 is inclusive.
  EXPECT_FALSE(*workCheckpointDue(bg_, "K"));
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(*workCheckpointDue(bg_, "K"));
  // A conversation without a plan gives false, not an error.
  EXPECT_FALSE(*workCheckpointDue(bg_, "nobody"));
}

// Two gates are tested one after the other: steps whose outcome is unknown, and a plan marked as
// needing reconciliation. They let different tools through.
TEST_P(WorkBackendTest, TheRecoveryGateHoldsChangesWhileOutcomesAreUnknown) {
  EXPECT_EQ(refusal(checkWorkRecovery(sessionCtx(), "shell")), "ok");  // no plan
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  // A step that was started and never finished counts as an unknown outcome.
  const std::int64_t pending = step("shell", "pending");
  // Plays the call that is asking. It is pending as well, but its id goes into the context as the
  // running step, so the expected text lists only the other one.
  const std::int64_t own = step("file_write", "pending");
  const std::string uncertain = fmt::format(
      "Uncertain execution outcomes [{}]: inspect history and effects with read tools, then ask the user to "
      "reconcile/resume in Tasks. No further changes run before that review",
      pending);
  // The call's own step never refuses it.
  EXPECT_EQ(refusal(checkWorkRecovery(sessionCtx("K", own), "file_write")), uncertain);
  // Tools for looking around and for the task board stay usable, since they are needed to find out
  // what happened.
  for (std::string tool : {"file_read", "check_subagent", "task_update"})
    EXPECT_EQ(refusal(checkWorkRecovery(sessionCtx("K", own), tool)), "ok") << tool;
  // finish_task is refused while an outcome is unknown, unlike under the second gate below.
  EXPECT_NE(refusal(checkWorkRecovery(sessionCtx("K", own), "finish_task")), "ok");
  // Marking the one uncertain step as reconciled opens the gate, although the call's own step is
  // still pending.
  exec("UPDATE agent_work_execution SET reconciled=1 WHERE step_id=?", dbArgs(pending));
  EXPECT_EQ(refusal(checkWorkRecovery(sessionCtx("K", own), "file_write")), "ok");

  // The flag closes the gate with no uncertain step left. Its text asks for a checkpoint instead
  // of a review by the user.
  exec("UPDATE agent_work SET recovery_required=1");
  EXPECT_EQ(refusal(checkWorkRecovery(sessionCtx("K", own), "shell")),
            "Reconcile execution_history and actual state, then save work_checkpoint before further execution");
  EXPECT_EQ(refusal(checkWorkRecovery(sessionCtx("K", own), "finish_task")), "ok");
  // A reviewed history is recorded only while reconciliation is required.
  step("execution_history", "succeeded");
  EXPECT_THAT(rows("SELECT recovery_reviewed FROM agent_work"), ElementsAre("1"));

  // A stored checkpoint that does not decode refuses everything with the decoder's text.
  exec("UPDATE agent_work SET checkpoint='{broken', recovery_required=0");
  // file_read passed the gate above, so this refusal comes from the broken checkpoint alone. Only
  // part of the parser's message is compared.
  EXPECT_THAT(refusal(checkWorkRecovery(sessionCtx(), "file_read")), ::testing::HasSubstr("invalid character"));
}

// Shows that what a finished step changes depends on recovery_required at that moment.
TEST_P(WorkBackendTest, ReviewAndRetryCountersFollowTheFinishedStep) {
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  // No reconciliation is required, so reading the history is noted as the last tool but not as a
  // review.
  step("execution_history", "succeeded");
  EXPECT_THAT(rows("SELECT recovery_reviewed, recovery_tool FROM agent_work"), ElementsAre("0|execution_history"));
  exec("UPDATE agent_work SET retry_count=2, recovery_required=1");
  // The success is not credited while reconciliation is pending: retry_count stays 2. Once the
  // flag is cleared, the same step resets it to 0.
  step("shell", "succeeded");
  EXPECT_THAT(rows("SELECT retry_count FROM agent_work"), ElementsAre("2"));
  exec("UPDATE agent_work SET recovery_required=0");
  step("shell", "succeeded");
  EXPECT_THAT(rows("SELECT retry_count FROM agent_work"), ElementsAre("0"));
}

// Covers an external result from publication to the snapshot: repeated and conflicting ids, size
// limits, the cap on undelivered results and the sealed payload.
TEST_P(WorkBackendTest, PublishedResultsAreIdempotentBoundedAndSealed) {
  // The conversation must exist and not be archived, otherwise publishing is refused as
  // unavailable, as the end of this test shows.
  exec("INSERT INTO session_meta(session_key) VALUES('K')");
  // Prepares the result before opening a transaction, then publishes and commits. It returns the
  // first error text or "ok"; an early return never reaches the commit.
  const auto publish = [&](WorkExternalResult r, const std::string& session = "K") -> std::string {
    auto p = prepareWorkExternalResult(session, r);
    if (!p) return p.error().text();
    auto tx = agentDB()->begin(bg_);
    if (!tx) return tx.error().text();
    if (auto st = publishWorkExternalResult(bg_, *tx, session, *p); !st) return st.error().text();
    return tx->commit() ? "ok" : "commit";
  };
  const WorkExternalResult r{.operationID = "op-1", .eventID = "e1", .status = "completed", .summary = "done"};
  EXPECT_EQ(publish(r), "ok");
  // Publishing the same result again succeeds, so a sender may repeat a call whose answer it
  // missed.
  EXPECT_EQ(publish(r), "ok");
  WorkExternalResult other = r;
  other.summary = "other";
  // The ids are known but the content differs, so this is a conflict and not a repeat.
  EXPECT_EQ(publish(other), "operation or event ID already belongs to a different result");
  other = r;
  other.operationID = "op-2";
  // Here the operation id is new, but the event id e1 is taken. Each of the two ids must be unused
  // on its own.
  EXPECT_EQ(publish(other), "operation or event ID already belongs to a different result");
  // The fingerprint is the hash of the JSON in exactly this key order, with the empty result_ref
  // left out. A change to that form would make a repeat of a stored result look like a different
  // one.
  EXPECT_EQ(prepareWorkExternalResult("K", r)->fingerprint,
            sha256Hex(R"({"operation_id":"op-1","event_id":"e1","status":"completed","summary":"done"})"));

  const std::string invalid =
      "Provide operation_id, event_id, completed/failed/cancelled status, summary (1–4096 bytes) and optional "
      "result_ref (up to 2048 bytes)";
  // Tests the limits from both sides: ids of 128 and 129 bytes, summaries of 4096 and 4097, a
  // reference of 2049. An id may not start with a dash, and a summary of spaces counts as empty.
  struct Case {
    std::string op, status, summary, ref;
    bool ok;
  } cases[] = {
      {std::string(128, 'a'), "failed", "s", "", true}, {std::string(129, 'a'), "failed", "s", "", false},
      {"-x", "failed", "s", "", false},                  {"a:b.c_d-e", "cancelled", std::string(4096, 's'), "", true},
      {"b", "failed", std::string(4097, 's'), "", false}, {"c", "failed", "   ", "", false},
      {"d", "done", "s", "", false},                     {"e", "failed", "s", std::string(2049, 'r'), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets its own event id, so none is refused as a conflict before its own point is
    // tested.
    const WorkExternalResult x{.operationID = c.op, .eventID = "ev" + std::to_string(n++), .status = c.status,
                               .summary = c.summary, .resultRef = c.ref};
    EXPECT_EQ(publish(x), c.ok ? "ok" : invalid) << c.op.size() << " " << c.summary.size();
  }
  EXPECT_EQ(publish({.operationID = "z", .eventID = "z", .status = "failed", .summary = "s"}, "unknown"),
            "conversation is unavailable");

  // The 129th undelivered result is refused until one is delivered.
  const int stored = std::stoi(rows("SELECT COUNT(*) FROM work_external_results").at(0));
  // op-1 and the two valid cases above are stored, so this adds f3 to f127 and fills the inbox to
  // 128 undelivered results.
  for (int i = stored; i < 128; ++i)
    ASSERT_EQ(publish({.operationID = fmt::format("f{}", i), .eventID = fmt::format("g{}", i), .status = "failed",
                       .summary = "s"}),
              "ok");
  const WorkExternalResult last{.operationID = "last", .eventID = "last", .status = "failed", .summary = "s"};
  EXPECT_EQ(publish(last), "external result inbox is full; review pending results first");
  // Delivering one leaves 127, so the result that was just refused is now accepted unchanged. The
  // refusal stored nothing that would conflict.
  exec("UPDATE work_external_results SET delivered=1 WHERE operation_id='op-1'");
  EXPECT_EQ(publish(last), "ok");
  // The summary "done" must not be readable in the stored payload; the snapshot below opens it
  // again.
  EXPECT_EQ(rows("SELECT payload FROM work_external_results WHERE operation_id='op-1'").at(0).find("done"),
            std::string::npos);

  // The snapshot opens the results its wake names, in the wake's order.
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  // Names three operations, one of which does not exist.
  exec(R"(UPDATE agent_work SET wake_operations='["last","missing","op-1"]')");
  auto snap = workSnapshot(bg_, "K");
  ASSERT_TRUE(snap) << snap.error().text();
  // The missing operation is skipped without an error. op-1 comes second because the wake lists it
  // so, although it was stored long before "last", and being delivered does not hide it. The size
  // is asserted before the list is indexed.
  ASSERT_EQ(snap->work.externalResults.size(), 2u);
  EXPECT_EQ(snap->work.externalResults[1].summary, "done");
  // The conversation still has its row, but once archived it takes no more results.
  exec("UPDATE session_meta SET archived=1");
  EXPECT_EQ(publish({.operationID = "y", .eventID = "y", .status = "failed", .summary = "s"}),
            "conversation is unavailable");
}

// Adds a working directory with one example of each kind of path: a regular file, a folder, links
// that stay inside and lead outside, and a named pipe.
class WorkFilesTest : public WorkDBTest {
 protected:
  void SetUp() override {
    WorkDBTest::SetUp();
    // Changes a copy of the configuration and publishes it as a whole.
    Config c = *config();
    c.standalone = true;  // the recorded working directory counts only there
    publishConfig(c);
    ws_ = dir_.file("ws");
    std::filesystem::create_directories(ws_ + "/sub");
    writeTestFile(ws_ + "/a.txt", "abc");
    writeTestFile(dir_.file("outside.txt"), "x");
    // The path ws/out lies inside the directory and only its target is outside, so checking the
    // path's text is not enough; the link has to be resolved.
    std::filesystem::create_symlink(dir_.file("outside.txt"), ws_ + "/out");
    std::filesystem::create_symlink("a.txt", ws_ + "/in");
    // Opening a named pipe for reading can block until a writer appears, so code that opened it to
    // compute a signature could hang the test here.
    ASSERT_EQ(::mkfifo((ws_ + "/pipe").c_str(), 0600), 0);
    exec("INSERT INTO session_meta(session_key, workspace_dir) VALUES('K', ?)", dbArgs(ws_));
  }
  std::string ws_;
};

TEST_F(WorkFilesTest, SignaturesStayBeneathTheWorkingDirectoryAndNeverOpenSpecialFiles) {
  struct stat st {};
  // The expected signature is computed from the file's own metadata, since its modification time
  // differs in each run.
  ASSERT_EQ(::stat((ws_ + "/a.txt").c_str(), &st), 0);
  // Size, colon, modification time in nanoseconds; the size of "abc" gives the leading 3. The
  // seconds are widened to 64 bits before they are multiplied.
  const std::string sig = fmt::format("3:{}", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  const std::string regular = "watch a regular file within this conversation's workspace";
  struct Case {
    std::string path, want;
  } cases[] = {{"a.txt", sig}, {"in", sig}, {"none.txt", "missing"}, {"sub/none", "missing"},
               {"sub", regular}, {"pipe", regular}, {"out", "path must be inside the working directory"},
               {"../outside.txt", "path must be inside the working directory"}};
  // The inner link yields the signature of its target. An absent file yields the value "missing"
  // and not an error, which lets a watch wait for a file that does not exist yet.
  for (const Case& c : cases) {
    auto got = workFileSignature(ws_, c.path);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.path;
  }
  // This check works on the path's text. "sub/../../x" is refused because it climbs one level
  // above the start, and a backslash is refused wherever it stands.
  for (std::string p : {"../x", "/etc/passwd", "a\\b", "sub/../../x"})
    EXPECT_EQ(workRelativePath(p).error().text(), "path must be inside the working directory") << p;
  // Steps that stay inside are folded away: "." vanishes and "x/.." cancels out. An empty path
  // becomes ".", the directory itself, which cannot be watched, as the next test shows.
  EXPECT_EQ(*workRelativePath("sub/./x/../a.txt"), "sub/a.txt");
  EXPECT_EQ(*workRelativePath(""), ".");
}

// First the requests that are refused, then three stored watches polled under the test clock.
TEST_F(WorkFilesTest, WatchesAreCheckedPausedOrReadyByThePoll) {
  const auto prepareText = [&](std::vector<WorkFileWatch> w) {
    auto p = prepareWorkFiles(bg_, "K", w);
    return p ? std::string("ok") : p.error().text();
  };
  // Nine equal paths are refused for their number and not as duplicates, so the count is checked
  // first.
  EXPECT_EQ(prepareText(std::vector<WorkFileWatch>(9, {.path = "a", .when = "exists"})), "watch at most 8 workspace files");
  EXPECT_EQ(prepareText({{.path = ".", .when = "exists"}}), "files require a relative path and when=exists or changed");
  EXPECT_EQ(prepareText({{.path = "a.txt", .when = "deleted"}}), "files require a relative path and when=exists or changed");
  // Paths are compared after folding, so "./a.txt" is the same file as "a.txt" even with another
  // condition.
  EXPECT_EQ(prepareText({{.path = "a.txt", .when = "exists"}, {.path = "./a.txt", .when = "changed"}}), "duplicate watched file");
  EXPECT_EQ(prepareText({{.path = "../x", .when = "exists"}}), "path must be inside the working directory");
  EXPECT_EQ(prepareText({{.path = "pipe", .when = "exists"}}), "watch a regular file within this conversation's workspace");

  ASSERT_TRUE(create(R"({"subject":"A"})"));
  // a.txt exists and is ready at once. new.txt is absent, and that state is what "changed" will be
  // compared with. a.txt2 is never created and shows that a watch can stay unready.
  auto files = prepareWorkFiles(bg_, "K", {{.path = "a.txt", .when = "exists"}, {.path = "new.txt", .when = "changed"},
                                           {.path = "a.txt2", .when = "exists"}});
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_TRUE(files->at(0).watch.ready);
  EXPECT_FALSE(files->at(1).watch.ready);
  {
    auto tx = agentDB()->begin(bg_);
    ASSERT_TRUE(saveWorkFiles(bg_, *tx, 1, *files));
    ASSERT_TRUE(tx->commit());
  }
  // Puts the plan into the waiting state, then creates new.txt so that the poll finds a
  // difference.
  exec("UPDATE agent_work SET status='waiting_children'");
  writeTestFile(ws_ + "/new.txt", "n");
  pollWorkFiles();
  EXPECT_THAT(rows("SELECT path, ready FROM work_file_watches ORDER BY path"),
              ElementsAre("a.txt|1", "a.txt2|0", "new.txt|1"));
  // Checked again only after 15 seconds; then a moved working directory pauses the plan.
  exec("UPDATE session_meta SET workspace_dir=?", dbArgs(dir_.path()));
  // The clock has not moved since the first poll, so the new directory goes unnoticed and the plan
  // keeps waiting.
  pollWorkFiles();
  EXPECT_THAT(rows("SELECT status FROM agent_work"), ElementsAre("waiting_children"));
  // Exactly 15 seconds are enough for the next check. The conversation's directory no longer
  // matches the one the watches were made for, so the plan is paused instead of watching other
  // files of the same name.
  clock_.advance(std::chrono::seconds(15));
  pollWorkFiles();
  EXPECT_THAT(rows("SELECT status, reason FROM agent_work"),
              ElementsAre("paused|File watch stopped: workspace or file permissions changed"));
}

// Sends wake requests through the checks one by one, then looks at what an accepted one stores.
TEST_P(WorkBackendTest, WakeRequestsAreCheckedBeforeAnythingIsStored) {
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  // held is passed in by the caller and refuses a wake by itself, even if the plan's own status
  // would allow it.
  const auto wake = [&](WorkWakeRequest r, bool held = false) { return refusal(prepareWorkWake(bg_, "K", held, r)); };
  // The time is valid, but the plan has no checkpoint with a next action yet, so a woken run would
  // not know how to go on.
  EXPECT_EQ(wake({.afterSeconds = 60}), "Save work_checkpoint with the next safe action and resolve blockers before waiting");
  exec(R"(UPDATE agent_work SET checkpoint='{"next_action":"check the build"}')");
  const std::string choose = "Choose a wake time, child results, up to 50 task IDs or 16 external operation IDs";
  const std::string matchText = "match must be any or all; description is limited to 240 bytes";
  // The limit of 50 applies to the list as given: 51 mentions of one task are too many, while 50
  // repeats pass further down and are stored as one.
  std::vector<std::int64_t> fiftyOne(51, 1);
  // Delays are tested just outside both ends, 29 and 604801. match is case-sensitive, so "ALL" is
  // refused. The accepted description has 121 letters and one two-byte character, 123 bytes in
  // all, below the limit of 240.
  struct Case {
    WorkWakeRequest req;
    bool held;
    std::string want;
  } cases[] = {
      {{}, false, choose},
      {{.afterSeconds = 60}, true, "Cannot schedule a wake while stopped or awaiting input/permission/budget approval"},
      {{.afterSeconds = 29}, false, "after_seconds must be 30–604800 (one week)"},
      {{.afterSeconds = 604801}, false, "after_seconds must be 30–604800 (one week)"},
      {{.afterSeconds = -5}, false, "after_seconds must be 30–604800 (one week)"},
      {{.afterSeconds = 60, .match = "ALL"}, false, matchText},
      {{.afterSeconds = 60, .description = std::string(241, 'd')}, false, matchText},
      {{.afterSeconds = 60, .description = std::string(121, 'd') + "\xd7\x90"}, false, "ok"},
      {{.taskIDs = fiftyOne}, false, choose},
      {{.taskIDs = {7}}, false, "Task 7 is not in this conversation's active work"},
      {{.operationIDs = {"-bad"}}, false, "Invalid operation ID; use 1–128 letters, digits, dots, colons, dashes or underscores"},
      {{.onChildren = true}, false,
       "No active children or new undelivered results. Review available results now; previously delivered events "
       "do not trigger another wake"},
  };
  for (const Case& c : cases) {
    // An accepted request leaves the plan waiting, so the status is set back before each case to
    // keep the cases independent.
    exec("UPDATE agent_work SET status='active', wake_description=''");
    EXPECT_EQ(wake(c.req, c.held), c.want) << c.want;
  }
  exec("UPDATE agent_work SET status='active'");
  exec("INSERT INTO session_meta(session_key) VALUES('K') ON CONFLICT DO NOTHING");
  exec("INSERT INTO work_external_results(session_key, operation_id, event_id, fingerprint, payload, delivered) "
       "VALUES('K','done-op','e','f','p',1)");
  // A delivered operation will not be published anew, so a wake on it could never come; it is
  // refused up front.
  EXPECT_EQ(wake({.operationIDs = {"done-op"}}),
            "Operation done-op was already delivered. Review work_status; use a new operation ID for new work");
  std::vector<std::int64_t> repeats(50, 1);
  // Thirty seconds is the shortest delay allowed. The repeated task and operation ids are valid
  // and must collapse to one entry each.
  EXPECT_EQ(wake({.afterSeconds = 30, .taskIDs = repeats, .operationIDs = {"op-a", "op-a"}}), "ok");
  // The task is stored with its current version, 0, so that a later change of status can be
  // recognised. match defaults to any, and wake_at is an absolute time, hence the subtraction.
  EXPECT_THAT(rows("SELECT status, wake_tasks, wake_operations, wake_match, wake_at - ? FROM agent_work",
                   dbArgs(workNow())),
              ElementsAre(R"(waiting_children|[{"id":1,"version":0}]|["op-a"]|any|30)"));
  exec("UPDATE agent_work SET status='paused'");
  // held is false here; the paused status alone causes the refusal.
  EXPECT_EQ(wake({.afterSeconds = 30}), "Cannot schedule a wake while stopped or awaiting input/permission/budget approval");
}

// Runs the SQL condition itself against prepared rows, once with match any and once with all,
// without a dispatcher.
TEST_P(WorkBackendTest, TheWakeConditionHoldsPerMatchMode) {
  ASSERT_NO_FATAL_FAILURE(addChildTables());
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  ASSERT_TRUE(create(R"({"subject":"B"})"));
  exec("INSERT INTO session_meta(session_key) VALUES('K') ON CONFLICT DO NOTHING");
  // A fixed time bound to the query, so that the setups can place wake_at one second before or
  // after it.
  const std::int64_t now = 1'000'000;
  // True if the condition selects plan 1. A query that returns no rows counts as false.
  const auto due = [&] {
    auto r = rows("SELECT COUNT(*) FROM agent_work w WHERE w.id=1 AND " + workWakeConditionSQL(true), dbArgs(now));
    return !r.empty() && r[0] == "1";
  };
  // setup holds statements separated by semicolons; any and all are the expected answers. With two
  // tasks watched and one moved, any holds and all does not. A deleted task, a delivered operation
  // or an acknowledged event never satisfies either mode.
  struct Case {
    std::string name, setup;
    bool any, all;
  } cases[] = {
      {"time reached", "UPDATE agent_work SET wake_children=0, wake_at=999999", true, true},
      {"time ahead", "UPDATE agent_work SET wake_children=0, wake_at=1000001", false, false},
      {"nothing chosen", "UPDATE agent_work SET wake_children=0", false, false},
      {"child result unread",
       "INSERT INTO agent_work_events(work_id, kind, child_session) VALUES(1,'completed','subagent:a')", true, true},
      {"child result but another child runs",
       "INSERT INTO agent_work_events(work_id, kind, child_session) VALUES(1,'completed','subagent:a');"
       "INSERT INTO session_subagents(session_key, parent_session, status) VALUES('subagent:b','K','running');"
       "UPDATE agent_tasks SET child_session='subagent:b' WHERE id=2",
       true, false},
      {"child event acknowledged",
       "INSERT INTO agent_work_events(work_id, kind, child_session) VALUES(1,'completed','subagent:a');"
       "UPDATE agent_work SET event_cursor=1000",
       false, false},
      {"task moved", R"(UPDATE agent_work SET wake_children=0, wake_tasks='[{"id":1,"version":0}]';)"
                     "UPDATE agent_tasks SET status='in_progress' WHERE id=1",
       true, true},
      {"one task moved of two", R"(UPDATE agent_work SET wake_children=0, wake_tasks='[{"id":1,"version":0},{"id":2,"version":0}]';)"
                                "UPDATE agent_tasks SET status='in_progress' WHERE id=1",
       true, false},
      {"watched task deleted", R"(UPDATE agent_work SET wake_children=0, wake_tasks='[{"id":9,"version":0}]')", false, false},
      {"operation published",
       R"(UPDATE agent_work SET wake_children=0, wake_operations='["op"]';)"
       "INSERT INTO work_external_results(session_key, operation_id, event_id, fingerprint, payload) VALUES('K','op','e','f','p')",
       true, true},
      {"operation delivered already",
       R"(UPDATE agent_work SET wake_children=0, wake_operations='["op"]';)"
       "INSERT INTO work_external_results(session_key, operation_id, event_id, fingerprint, payload, delivered) "
       "VALUES('K','op','e','f','p',1)",
       false, false},
      {"one file ready of two",
       "UPDATE agent_work SET wake_children=0;"
       "INSERT INTO work_file_watches(work_id, path, condition, workspace, signature, ready) VALUES(1,'a','exists','w','s',1),"
       "(1,'b','exists','w','s',0)",
       true, false},
  };
  for (const Case& c : cases) {
    // Both modes start from freshly reset rows, because a setup changes the tables it is judged
    // by.
    for (const char* mode : {"any", "all"}) {
      // Clears the rows earlier cases inserted, which would otherwise count as results for this
      // one or clash on their keys.
      for (std::string t : {"agent_work_events", "work_external_results", "work_file_watches", "session_subagents"})
        exec("DELETE FROM " + t);
      // Version 0 is what the wake_tasks lists in the setups name. A setup that moves a task only
      // changes its status and relies on the version following.
      exec("UPDATE agent_tasks SET status='pending', child_session='', status_version=0");
      // The starting point waits for children only, so setups that test another source turn
      // wake_children off. Resetting event_cursor makes newly inserted events unread again.
      exec("UPDATE agent_work SET wake_children=1, wake_at=0, wake_tasks='[]', wake_operations='[]', event_cursor=0, "
           "wake_event_cursor=0, wake_match=?",
           dbArgs(std::string(mode)));
      // Comes after the reset, which empties child_session. It ties task 1 to the child whose
      // events the setups insert.
      exec("UPDATE agent_tasks SET child_session='subagent:a' WHERE id=1");
      // Each piece runs as a statement of its own, so a setup must not contain a semicolon inside
      // a text value.
      for (const std::string& stmt : split(c.setup, ";")) exec(stmt);
      // The message names the case and the mode, since one loop body covers them all.
      EXPECT_EQ(due(), std::string(mode) == "any" ? c.any : c.all) << c.name << " (" << mode << ")";
    }
  }
}

}  // namespace
}  // namespace kelto::testing
