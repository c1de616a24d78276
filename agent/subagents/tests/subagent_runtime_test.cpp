// Children as the runtime and their parent's tools handle them: the gate's counts, the row a
// finished turn leaves, restart recovery, follow-ups and stops with their refusals (each leaving
// the child as it was), the wait and its windows, and the history a parent reads, masked.
#include "subagents/subagent_runtime.hpp"

#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "subagents/subagent_schema.hpp"
#include "subagents/subagent_tools.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Two separate parents let a test tell a limit or refusal that belongs to one conversation from
// one that holds across the whole agent.
constexpr const char* kRuntimeParent = "webui:p";
constexpr const char* kRuntimeOther = "webui:o";

// Pads n to 32 hex digits, so keys sort in the order of n. The recovery test relies on this when
// it orders rows by session_key. For example, n = 10 gives a key ending in 0a.
std::string runtimeChild(int n) { return fmt::format("subagent:{:032x}", n); }

// Each test runs once per database backend. Children are written straight into the tables, and
// hooks take the place of the turn runner: one answers from the running set, another records
// cancel requests in cancelled. A test can therefore put a child in any state without a real turn.
class SubagentRuntimeTest : public OnEachDBBackend<SessionDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<SessionDBTest>::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the lines below would go on with a database that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The configuration is copied, changed and published as a whole. A limit of two per parent is
    // small enough for a test to fill with two rows.
    Config c = *config();
    c.standalone = true;
    c.maxConcurrentSubagents = 2;
    c.subagentTimeLimitsEnabled = true;
    publishConfig(c);
    ASSERT_TRUE(ensureLocalSubagents(*agentDB()));
    prepareHistoryReaderTables();
    // The queue's and the durable work's tables, as their owners make them.
    exec("CREATE TABLE chat_message_queue (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
         "session_key TEXT NOT NULL, body TEXT NOT NULL, image TEXT NOT NULL DEFAULT '', mode TEXT NOT NULL "
         "DEFAULT 'next', state TEXT NOT NULL DEFAULT 'pending', held INTEGER NOT NULL DEFAULT 0, created_at TEXT "
         "NOT NULL DEFAULT (datetime('now')), origin TEXT)");
    exec("CREATE TABLE chat_queue_state (session_key TEXT PRIMARY KEY, paused INTEGER NOT NULL DEFAULT 0, "
         "manual_paused INTEGER NOT NULL DEFAULT 0, reason TEXT NOT NULL DEFAULT '', inflight INTEGER NOT NULL "
         "DEFAULT 0, verbose INTEGER NOT NULL DEFAULT 0)");
    // The recovery test fills this table: the status of a child's work row decides whether the
    // child is queued again after a restart.
    exec("CREATE TABLE agent_work (id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, status TEXT "
         "NOT NULL)");
    SubagentHooks hooks;
    // Masks one fixed string, so a test can tell from the stored or returned text whether it went
    // through this hook.
    hooks.redactReport = [](std::string_view, std::string_view text) {
      return replaceAll(text, "s3cret-value", "[VAULT VALUE REDACTED]");
    };
    hooks.liveTurnRunning = [this](std::string_view key) { return running.contains(std::string(key)); };
    // Records the request and reports success, but ends nothing: a key in running stays there
    // until the test removes it.
    hooks.cancelTurn = [this](std::string_view key) {
      cancelled.push_back(std::string(key));
      return true;
    };
    setSubagentHooks(std::move(hooks));
  }
  void TearDown() override {
    // Two of the hooks capture this fixture, so they must be gone before it is destroyed.
    setSubagentHooks({});
    OnEachDBBackend<SessionDBTest>::TearDown();
  }

  // Writes the three rows a child consists of: session_meta, which holds the archived flag,
  // session_subagents with its status and result, and the context row, left at its defaults, which
  // later receives the result file. The deadline and error also keep their defaults.
  void addChild(const std::string& key, const std::string& parent, const std::string& status,
                const std::string& result = "") {
    exec("INSERT INTO session_meta (session_key) VALUES (?)", dbArgs(key));
    exec("INSERT INTO session_subagents (session_key, parent_session, title, status, result) VALUES (?,?,'T',?,?)",
         dbArgs(key, parent, status, result));
    exec("INSERT INTO session_subagent_context (session_key) VALUES (?)", dbArgs(key));
  }
  // Columns are joined with a bar, so a child without an error reads as "queued|". A key without a
  // row gives an empty string.
  std::string row(const std::string& key) {
    auto r = rows("SELECT status, error FROM session_subagents WHERE session_key=?", dbArgs(key));
    return r.empty() ? "" : r[0];
  }
  // Everything a refused follow-up or stop must leave as it was.
  std::vector<std::string> childState(const std::string& key) {
    // Two snapshots are equal only if the status, error, deadline, queued messages in their order
    // and pause state all match. A missing pause row adds nothing to the list, so a refused call
    // that merely created one would show as a difference too.
    auto out = rows("SELECT status, error, timeout_seconds FROM session_subagents WHERE session_key=?", dbArgs(key));
    for (auto& r : rows("SELECT id, body, mode, state FROM chat_message_queue WHERE session_key=? ORDER BY seq",
                        dbArgs(key)))
      out.push_back(r);
    for (auto& r : rows("SELECT paused, reason FROM chat_queue_state WHERE session_key=?", dbArgs(key))) out.push_back(r);
    return out;
  }
  // The caller's session key travels in the context, not in the tool input. A failure comes back
  // as text starting with "error: ", so one string comparison serves for both answers and
  // refusals.
  static std::string call(const std::string& caller, const std::string& tool, const Json& input) {
    auto r = executeLocalSubagent(withSessionKeyValue(Context::background(), caller), tool, dumpJSON(input));
    return r ? *r : "error: " + r.error().text();
  }

  // Sessions the liveTurnRunning hook reports as having a turn. This is independent of the status
  // column, so a test can make the two disagree.
  std::set<std::string> running;
  // Keys passed to cancelTurn, in call order, with repeats kept.
  std::vector<std::string> cancelled;
};

TEST_P(SubagentRuntimeTest, TheGateCountsRunningChildrenPerParentAndAcrossTheAgent) {
  // The first parent is at its limit with children 1 and 2 running, while the other parent runs
  // none. Children 3 and 4 are both queued, so only their parents' counts tell them apart.
  addChild(runtimeChild(1), kRuntimeParent, "running");
  addChild(runtimeChild(2), kRuntimeParent, "running");
  addChild(runtimeChild(3), kRuntimeParent, "queued");
  addChild(runtimeChild(4), kRuntimeOther, "queued");
  // A key without the child prefix is not subject to the limits.
  EXPECT_TRUE(localSubagentDispatchAllowed("webui:anything"));
  EXPECT_TRUE(localSubagentDispatchAllowed(runtimeChild(99)));  // no row: not held back
  EXPECT_FALSE(localSubagentDispatchAllowed(runtimeChild(3)));  // its parent runs two
  EXPECT_TRUE(localSubagentDispatchAllowed(runtimeChild(4)));
  // Archiving alone closes the gate: the child is still queued and its parent still has two free
  // places.
  exec("UPDATE session_meta SET archived=1 WHERE session_key=?", dbArgs(runtimeChild(4)));
  EXPECT_FALSE(localSubagentDispatchAllowed(runtimeChild(4)));

  // Sixteen running in all hold back a seventeenth, whatever its parent runs.
  Config c = *config();
  // The parent's share is raised so that it cannot cause the refusal below: webui:fresh runs no
  // child, so only the total can hold child 30 back.
  c.maxConcurrentSubagents = 16;
  publishConfig(c);
  // Fourteen children under fourteen different parents join the two that kRuntimeParent already
  // runs: 14 + 2 = 16.
  for (int i = 10; i < 24; ++i) addChild(runtimeChild(i), "webui:p" + std::to_string(i), "running");
  addChild(runtimeChild(30), "webui:fresh", "queued");
  EXPECT_FALSE(localSubagentDispatchAllowed(runtimeChild(30)));
  // One of the sixteen finishes, which leaves fifteen running and opens a place.
  exec("UPDATE session_subagents SET status='completed' WHERE session_key=?", dbArgs(runtimeChild(10)));
  EXPECT_TRUE(localSubagentDispatchAllowed(runtimeChild(30)));
}

TEST_P(SubagentRuntimeTest, ThePassGateReadsOnceAndCountsTheChildrenItStarts) {
  addChild(runtimeChild(1), kRuntimeParent, "running");
  addChild(runtimeChild(2), kRuntimeParent, "queued");
  addChild(runtimeChild(3), kRuntimeParent, "queued");
  addChild(runtimeChild(4), kRuntimeOther, "queued");
  addChild(runtimeChild(5), kRuntimeOther, "queued");
  exec("UPDATE session_meta SET archived=1 WHERE session_key=?", dbArgs(runtimeChild(5)));
  const std::vector<std::string> keys = {"webui:anything", runtimeChild(2), runtimeChild(3),
                                         runtimeChild(4),  runtimeChild(5), runtimeChild(99)};
  auto gate = LocalSubagentPassGate::read(keys);
  // Before anything starts, the pass gate must agree with the single check for each kind of key:
  // not a child, queued, archived and without a row. Only the archived child 5 is refused here.
  for (const auto& k : keys) EXPECT_EQ(gate.allowed(k), localSubagentDispatchAllowed(k)) << k;
  // The parent runs one of its two: the first start of the pass fills its share.
  ASSERT_TRUE(gate.allowed(runtimeChild(2)));
  // One running plus one started makes two, the parent's limit. Child 3 is held back although the
  // test has changed no row, so the gate has to keep this count itself.
  gate.started(runtimeChild(2));
  EXPECT_FALSE(gate.allowed(runtimeChild(3)));
  EXPECT_TRUE(gate.allowed(runtimeChild(4)));  // another parent's share
  // Stored changes after the read are the next pass's.
  exec("UPDATE session_subagents SET status='completed' WHERE session_key=?", dbArgs(runtimeChild(1)));
  // Child 1 has finished in the table, but this gate still counts it together with the started
  // child 2, so the answer stays the same for the rest of the pass.
  EXPECT_FALSE(gate.allowed(runtimeChild(3)));
  // A new read no longer counts child 1, so the parent has room again.
  EXPECT_TRUE(LocalSubagentPassGate::read(keys).allowed(runtimeChild(3)));
}

TEST(ChildTurnOutcomeTest, EventsFailedMarkStoredStopAndWaitingQueueDecideTheRow) {
  using E = ChildTurnEvent;
  constexpr std::string_view kNoAnswer = "Turn ended without a final answer; inspect history before resuming";
  // The inputs are the turn's events, its failed mark, the status stored in the row when the turn
  // ends, and whether a message still waits. The outcome lists status, result and error in that
  // order.
  struct Case {
    std::vector<E> events;
    bool failed;
    std::string stored;
    bool queueWaiting;
    ChildTurnOutcome want;
  };
  // Events hold a type, a text and a reason. Without a done event the turn counts as interrupted.
  // An empty reason or "answer" completes the child, unless a message waits, which queues it
  // again. An unknown reason fails instead of passing as success. The failed mark overrides even
  // an answer, and an error event's text is preferred to the general message. A stored stop wins
  // over all of this, including the error and the waiting message in the last case.
  const std::vector<Case> cases = {
      {{}, false, "running", false, {"interrupted", "", std::string(kNoAnswer)}},
      {{{"chunk", "x", ""}, {"done", "all good", "answer"}}, false, "running", false, {"completed", "all good", ""}},
      {{{"done", "ok", ""}}, false, "running", true, {"queued", "ok", ""}},
      {{{"done", "which one?", "blocked"}}, false, "running", false, {"waiting_input", "which one?", ""}},
      {{{"done", "later", "needs_input"}}, false, "running", false, {"waiting_input", "later", ""}},
      {{{"done", "cut", "interrupted"}}, false, "running", false, {"interrupted", "cut", ""}},
      {{{"done", "retry", "work_retry"}}, false, "running", false, {"queued", "retry", ""}},
      {{{"done", "odd", "weird"}}, false, "running", false,
       {"failed", "odd", "Task did not finish successfully; inspect its conversation"}},
      {{{"error", "provider down", ""}, {"done", "", "failed"}}, true, "running", false, {"failed", "", "provider down"}},
      {{{"done", "x", "failed"}}, true, "running", false,
       {"failed", "x", "Task did not finish successfully; inspect its conversation"}},
      {{{"done", "x", "answer"}}, true, "running", false, {"failed", "x", "Turn failed; inspect its conversation"}},
      {{{"error", "boom", ""}, {"done", "⛔ Stopped before completion.", "interrupted"}}, false, "stopped", true,
       {"stopped", "⛔ Stopped before completion.", ""}},
  };
  for (const Case& c : cases) {
    const ChildTurnOutcome got = childTurnOutcome({.session = runtimeChild(1), .events = c.events, .failed = c.failed},
                                                  c.stored, c.queueWaiting);
    EXPECT_EQ(got.status, c.want.status) << c.want.result;
    EXPECT_EQ(got.result, c.want.result);
    EXPECT_EQ(got.error, c.want.error) << c.want.result;
  }
}

TEST_P(SubagentRuntimeTest, AFinishStoresTheMaskedResultTheCutErrorAndTheResultFile) {
  addChild(runtimeChild(1), kRuntimeParent, "running");
  // The report is masked before it is stored. The artifact goes to the context row as JSON, apart
  // from the result itself.
  finishLocalSubagent({.session = runtimeChild(1), .events = {{"done", "found s3cret-value", "answer"}}, .failed = false},
                      {.artifact = SubagentArtifact{.path = "/w/r.md", .chars = 16001}, .fileError = {}});
  // This query and later ones without a WHERE clause take the first row, which works because the
  // test has a single child.
  EXPECT_EQ(rows("SELECT status, result, error FROM session_subagents")[0],
            "completed|found [VAULT VALUE REDACTED]|");
  EXPECT_THAT(rows("SELECT result_file FROM session_subagent_context")[0], HasSubstr("\"chars\":16001"));

  // A follow-up waiting in an unpaused queue keeps the child queued; a paused queue does not.
  exec("INSERT INTO chat_message_queue (id, session_key, body) VALUES ('delegate:1', ?, 'more')", dbArgs(runtimeChild(1)));
  // The same ending is applied twice, so the pause row is the only difference between the queued
  // and the completed outcome.
  const ChildTurnEnd ok{.session = runtimeChild(1), .events = {{"done", "ok", ""}}, .failed = false};
  finishLocalSubagent(ok, {});
  EXPECT_EQ(row(runtimeChild(1)), "queued|");
  exec("INSERT INTO chat_queue_state (session_key, paused, reason) VALUES (?, 1, 'user')", dbArgs(runtimeChild(1)));
  finishLocalSubagent(ok, {});
  EXPECT_EQ(row(runtimeChild(1)), "completed|");
  // The result file stays when the finish brings none.
  EXPECT_THAT(rows("SELECT result_file FROM session_subagent_context")[0], HasSubstr("\"chars\":16001"));

  // The ü is the thousandth character and takes two bytes in UTF-8. Cutting after 1,000 characters
  // keeps it whole, where a cut after 1,000 bytes would split it. The tail with the secret falls
  // away and an ellipsis marks the cut.
  const std::string longError = std::string(999, 'e') + "ü" + "tail s3cret-value";
  finishLocalSubagent({.session = runtimeChild(1), .events = {{"error", longError, ""}}, .failed = true}, {});
  EXPECT_EQ(row(runtimeChild(1)), "failed|" + std::string(999, 'e') + "ü…");

  // A stop can be stored while the turn is still ending. The turn then reports an error because it
  // was cancelled, but the row must stay stopped and the error must not be recorded.
  exec("UPDATE session_subagents SET status='stopped'");
  finishLocalSubagent({.session = runtimeChild(1), .events = {{"error", "cancelled", ""}}, .failed = true}, {});
  EXPECT_EQ(row(runtimeChild(1)), "stopped|");
  // A new start moves even a stopped child to running and clears the result, error, report, result
  // file and file error, so nothing from the previous turn can be taken for the new one's outcome.
  EXPECT_TRUE(localSubagentStarted(runtimeChild(1)));
  EXPECT_EQ(rows("SELECT status, result, error FROM session_subagents")[0], "running||");
  EXPECT_EQ(rows("SELECT report, result_file, file_error FROM session_subagent_context")[0], "||");
}

TEST_P(SubagentRuntimeTest, RecoveryQueuesChildrenWhoseWorkResumesAndInterruptsTheRest) {
  addChild(runtimeChild(1), kRuntimeParent, "running");
  addChild(runtimeChild(2), kRuntimeParent, "running");
  addChild(runtimeChild(3), kRuntimeParent, "interrupted");
  addChild(runtimeChild(4), kRuntimeParent, "queued");
  addChild(runtimeChild(5), kRuntimeParent, "interrupted");
  // Work in waiting_children or recovering resumes by itself, so children 2 and 3 become queued,
  // child 3 even though its row said interrupted. Paused work does not resume, so child 5 stays
  // interrupted. Child 1 has no work row and was running, so it is interrupted. Child 4 has none
  // either but had not begun, so it stays queued.
  exec("INSERT INTO agent_work (session_key, status) VALUES (?, 'waiting_children'), (?, 'recovering'), (?, "
       "'paused')",
       dbArgs(runtimeChild(2), runtimeChild(3), runtimeChild(5)));
  // A child that was already interrupted keeps its own error: the restart text must not replace
  // "earlier".
  exec("UPDATE session_subagents SET error='earlier' WHERE session_key=?", dbArgs(runtimeChild(5)));
  ASSERT_TRUE(recoverLocalSubagents());
  EXPECT_THAT(rows("SELECT status, error FROM session_subagents ORDER BY session_key"),
              ElementsAre("interrupted|Agent restarted during work. Inspect history and send a follow-up to resume; "
                          "completed actions were not replayed.",
                          "queued|", "queued|", "queued|", "interrupted|earlier"));
}

TEST_P(SubagentRuntimeTest, RefusedFollowUpsAndStopsLeaveTheChildAndItsQueueAsTheyWere) {
  addChild(runtimeChild(1), kRuntimeParent, "completed");
  addChild(runtimeChild(2), kRuntimeOther, "completed");
  const std::string c1 = runtimeChild(1);
  // Taken once and compared after the table of cases and again after the refusal for a running
  // child, so a partial write by one of those calls would show.
  const auto before = childState(c1);
  const std::string timeout = "error: timeout_seconds must be 0–30";
  struct Case {
    std::string caller, tool;
    Json input;
    std::string want;
  };
  // The first two callers are a child and an empty key, neither of which may manage children.
  // Limits are tried just outside their range: 31 and -1 for 0–30 seconds, 121 for 120 minutes,
  // 100,001 bytes for 100,000. A message of blanks counts as empty. The wait limit also applies to
  // list_subagents, and another parent's child is refused whether it is named in a list or alone.
  const std::vector<Case> cases = {
      {c1, "list_subagents", Json::object(), "error: Subagent management requires its parent conversation"},
      {"", "check_subagent", {{"session_key", c1}}, "error: Subagent management requires its parent conversation"},
      {kRuntimeParent, "wait_subagents", {{"timeout_seconds", 31}}, timeout},
      {kRuntimeParent, "wait_subagents", {{"timeout_seconds", -1}}, timeout},
      {kRuntimeParent, "list_subagents", {{"timeout_seconds", 31}}, timeout},
      {kRuntimeParent, "wait_subagents", {{"session_keys", {runtimeChild(2)}}},
       "error: Subagent does not belong to this conversation"},
      {kRuntimeParent, "stop_subagent", {{"session_key", runtimeChild(2)}}, "error: Subagent does not belong to this conversation"},
      {kRuntimeParent, "check_subagent", {{"session_key", c1}, {"result_offset", -1}},
       "error: result_offset must be nonnegative"},
      {kRuntimeParent, "send_subagent_message", {{"session_key", c1}, {"message", "   "}},
       "error: message must contain 1–100,000 bytes"},
      {kRuntimeParent, "send_subagent_message", {{"session_key", c1}, {"message", std::string(100001, 'm')}},
       "error: message must contain 1–100,000 bytes"},
      {kRuntimeParent, "send_subagent_message", {{"session_key", c1}, {"message", "x"}, {"timeout_minutes", 121}},
       "error: timeout_minutes must be 0 (no total time limit) or between 1 and 120"},
      {kRuntimeParent, "frobnicate_subagent", {{"session_key", c1}}, "error: Unknown subagent action"},
      {kRuntimeParent, "check_subagent", {{"session_key", 5}}, "error: json: cannot unmarshal"},
  };
  for (const Case& c : cases) {
    const std::string got = call(c.caller, c.tool, c.input);
    // Only the length of the expected text is compared, so a case can give just the start of a
    // message, as the JSON one does. The printed input is cut at 80 bytes to keep the oversized
    // message out of the output.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.tool << " " << c.input.dump().substr(0, 80);
  }
  EXPECT_EQ(childState(c1), before);

  // The row still says completed while the hook reports a live turn, so the refusal has to come
  // from the hook and not from the stored status.
  running.insert(c1);
  EXPECT_EQ(call(kRuntimeParent, "send_subagent_message", {{"session_key", c1}, {"message", "x"}, {"timeout_minutes", 5}}),
            "error: Cannot change timeout_minutes while the child is running; wait for it to finish or stop it first");
  running.clear();
  EXPECT_EQ(childState(c1), before);
  // The queue holds fifty messages: m0 to m49 are accepted and the next one is refused.
  for (int i = 0; i < 50; ++i) {
    ASSERT_THAT(call(kRuntimeParent, "send_subagent_message", {{"session_key", c1}, {"message", "m" + std::to_string(i)}}),
                HasSubstr("\"status\":\"queued\""));
  }
  // The accepted messages changed the child, so the refusal for a full queue needs its own
  // snapshot to compare with.
  const auto full = childState(c1);
  EXPECT_EQ(call(kRuntimeParent, "send_subagent_message", {{"session_key", c1}, {"message", "one too many"}}),
            "error: Subagent message queue is full");
  EXPECT_EQ(childState(c1), full);
  // The queue is still full at this point, yet the answer names the archive, so that check comes
  // before the one for queue length.
  exec("UPDATE session_meta SET archived=1 WHERE session_key=?", dbArgs(c1));
  EXPECT_EQ(call(kRuntimeParent, "send_subagent_message", {{"session_key", c1}, {"message", "x"}}),
            "error: Subagent is archived; the user can restore it from Archive");
  // Neither the refused stop nor the follow-ups may have reached the cancel hook.
  EXPECT_TRUE(cancelled.empty());
}

TEST_P(SubagentRuntimeTest, AFollowUpRequeuesAStoppedChildAndTheStopPausesAndCancelsIt) {
  addChild(runtimeChild(1), kRuntimeParent, "running");
  const std::string c1 = runtimeChild(1);
  // A stop has three effects, checked in turn: the status becomes stopped, the turn is cancelled
  // once, and the queue is paused with the reason "stopped".
  const Json stopped = Json::parse(call(kRuntimeParent, "stop_subagent", {{"session_key", c1}}));
  EXPECT_EQ(stopped["subagent"]["status"], "stopped");
  EXPECT_THAT(cancelled, ElementsAre(c1));
  EXPECT_EQ(rows("SELECT paused, reason FROM chat_queue_state")[0], "1|stopped");

  // Three minutes are stored as 180 seconds, and steer sets the message's mode. The blanks around
  // the text are kept, as trimming serves only to detect an empty message. The follow-up also
  // lifts the pause and clears its reason, otherwise the queued child would stay behind a paused
  // queue.
  const Json sent = Json::parse(
      call(kRuntimeParent, "send_subagent_message", {{"session_key", c1}, {"message", " go on "}, {"steer", true}, {"timeout_minutes", 3}}));
  EXPECT_EQ(sent["subagent"]["status"], "queued");
  EXPECT_EQ(sent["subagent"]["timeout_seconds"], 180);
  EXPECT_THAT(rows("SELECT body, mode, state FROM chat_message_queue"), ElementsAre(" go on |steer|pending"));
  EXPECT_THAT(rows("SELECT id FROM chat_message_queue")[0], ::testing::StartsWith("delegate:"));
  EXPECT_EQ(rows("SELECT paused, reason FROM chat_queue_state")[0], "0|");

  // With time limits off a follow-up drops the stored deadline.
  Config c = *config();
  c.subagentTimeLimitsEnabled = false;
  publishConfig(c);
  ASSERT_THAT(call(kRuntimeParent, "send_subagent_message", {{"session_key", c1}, {"message", "again"}}), HasSubstr("queued"));
  EXPECT_EQ(rows("SELECT timeout_seconds FROM session_subagents")[0], "0");

  // The answer says archived, but that is not written to the status column. The row goes from
  // queued to stopped, and the archived flag is set in session_meta.
  const Json closed = Json::parse(call(kRuntimeParent, "close_subagent", {{"session_key", c1}}));
  EXPECT_EQ(closed["subagent"]["status"], "archived");
  EXPECT_EQ(rows("SELECT status FROM session_subagents")[0], "stopped");
  EXPECT_EQ(rows("SELECT archived FROM session_meta WHERE session_key=?", dbArgs(c1))[0], "1");

  // An archived child can still be presented, unlike a follow-up, which the archive refuses.
  const Json presented = Json::parse(call(kRuntimeParent, "present_subagent", {{"session_key", c1}}));
  EXPECT_EQ(presented["subagent"]["presented"], true);
}

TEST_P(SubagentRuntimeTest, WaitListAndCheckAnswerInWindowsWithTheMaskedHistory) {
  // With no children there is nothing to wait for, so the answer is an empty list without
  // timed_out, even though no timeout was given.
  EXPECT_EQ(call(kRuntimeParent, "wait_subagents", Json::object()), R"({"subagents":[]})");
  // 999 + 1 + 20,000 makes 21,000 characters but 21,001 bytes, because é takes two. Counts or
  // offsets measured in bytes would therefore be off by one. The é is also the thousandth
  // character, right at the edge of the window the list shows.
  const std::string result = std::string(999, 'a') + "é" + std::string(20000, 'b');
  addChild(runtimeChild(1), kRuntimeParent, "completed", result);
  addChild(runtimeChild(2), kRuntimeParent, "running");
  // Without keys the wait selects the running child, which does not finish: timed out at once.
  const Json waited = Json::parse(call(kRuntimeParent, "wait_subagents", {{"timeout_seconds", 0}}));
  EXPECT_EQ(waited["timed_out"], true);
  ASSERT_EQ(waited["subagents"].size(), 1u);
  EXPECT_EQ(waited["subagents"][0]["session_key"], runtimeChild(2));
  // A selection with a finished child answers without waiting, with every selected child.
  const Json both = Json::parse(call(kRuntimeParent, "wait_subagents", {{"session_keys", {runtimeChild(1), runtimeChild(2)}}}));
  EXPECT_FALSE(both.contains("timed_out"));
  ASSERT_EQ(both["subagents"].size(), 2u);
  EXPECT_EQ(both["subagents"][0]["result_chars"], 21000);
  // The wait returns at most 16,000 characters of a result, which leaves 5,000 of the 21,000
  // unread and sets result_truncated.
  EXPECT_EQ(runeCount(both["subagents"][0]["result"].get<std::string>()), 16000u);
  EXPECT_EQ(both["subagents"][0]["result_truncated"], true);

  const Json listed = Json::parse(call(kRuntimeParent, "list_subagents", Json::object()));
  // The list shows only the first 1,000 characters, with the two-byte é at the end intact.
  EXPECT_EQ(listed["subagents"][0]["result"], std::string(999, 'a') + "é");

  // The rows cover a secret, an assistant turn stored as JSON blocks, a tool row and an answer one
  // character over the limit. A context summary follows. The history must leave out the tool row
  // and the summary.
  exec("INSERT INTO conversations (session_key, role, content) VALUES (?, 'user', 'do s3cret-value'), "
       "(?, 'assistant', ?), (?, 'tool', 'tool output'), (?, 'assistant', ?)",
       dbArgs(runtimeChild(1), runtimeChild(1),
              R"([{"type":"text","text":"calling"},{"type":"tool_use","id":"t","name":"shell","input":{}}])",
              runtimeChild(1), runtimeChild(1), std::string(3001, 'z')));
  exec("INSERT INTO conversations (session_key, role, content, message_kind) VALUES (?, 'user', 'summary', "
       "'context_summary')",
       dbArgs(runtimeChild(1)));
  // Starts from the installed hooks and adds two, so the masking hook stays in force for the
  // history.
  SubagentHooks hooks = subagentHooks();
  // Content that starts with a bracket is taken as JSON blocks and reduced to its text; other
  // content passes unchanged.
  hooks.indexableText = [](std::string_view, std::string_view content) {
    return std::string(content.starts_with("[") ? "calling" : content);
  };
  hooks.queueMessages = [](std::string_view) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json::array({{{"id", "delegate:1"}}});
  };
  setSubagentHooks(hooks);
  // Offsets count from zero, so 20,999 is the last of 21,000 characters. The window holds a single
  // b and nothing remains after it.
  const Json checked = Json::parse(
      call(kRuntimeParent, "check_subagent", {{"session_key", runtimeChild(1)}, {"include_history", true}, {"result_offset", 20999}}));
  EXPECT_EQ(checked["subagent"]["result"], "b");
  EXPECT_EQ(checked["subagent"]["result_offset"], 20999);
  EXPECT_EQ(checked["subagent"]["result_truncated"], false);
  EXPECT_EQ(checked["queue"], Json::parse(R"([{"id":"delegate:1"}])"));
  // The 3,001 z's are cut to 3,000 and an ellipsis, and the remaining messages keep the order in
  // which they were stored.
  EXPECT_EQ(checked["messages"], Json::parse(R"([{"role":"user","text":"do [VAULT VALUE REDACTED]"},)"
                                             R"({"role":"assistant","text":"calling"},)"
                                             R"({"role":"assistant","text":")" +
                                             std::string(3000, 'z') + "…\"}]"));
  // An offset beyond the end is not an error: it is brought back to 21,000, the result field is
  // left out and nothing counts as truncated.
  const Json past = Json::parse(call(kRuntimeParent, "check_subagent", {{"session_key", runtimeChild(1)}, {"result_offset", 99999}}));
  EXPECT_FALSE(past["subagent"].contains("result"));
  EXPECT_EQ(past["subagent"]["result_offset"], 21000);
  EXPECT_EQ(past["subagent"]["result_truncated"], false);
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SubagentRuntimeTest);

}  // namespace
}  // namespace kelto::testing
