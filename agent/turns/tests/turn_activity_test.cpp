#include "turns/turn_activity.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/activity_stamps.hpp"
#include "core/db/database.hpp"
#include "core/store.hpp"
#include "core/tests/agent_db_fixture.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

SSEEvent ev(std::string type, std::string content = "", std::string tool = "", std::string toolID = "",
            std::string status = "") {
  SSEEvent e;
  e.type = std::move(type);
  e.content = std::move(content);
  e.tool = std::move(tool);
  e.toolID = std::move(toolID);
  e.status = std::move(status);
  return e;
}

TEST(TurnActivityObserve, EventSequencesGiveRecords) {
  SSEEvent legacy = ev("chunk", "old");
  legacy.legacyOnly = true;
  SSEEvent cli = ev("inject", "more");
  cli.status = "cli";
  const SSEEvent close = ev("<close>");
  struct Case {
    const char* name;
    std::vector<SSEEvent> events;
    const char* record;
    const char* snapshots;  // types of the events that got a snapshot
  };
  const Case cases[] = {
      {"text, tools, text make three blocks",
       {ev("chunk", "a"), ev("chunk", "b"), ev("tool_use", "", "shell", "c1"), ev("chunk", "c")},
       R"({"id":"1","blocks":[{"kind":"text","text":"ab"},{"kind":"tools","calls":[{"id":"c1","tool":"shell","status":"pending"}]},{"kind":"text","text":"c"}],"state":"running","placement":"after"})",
       ""},
      {"tool calls in a row share a block; a repeated start and empty chunks change nothing",
       {ev("tool_use", "", "a", "1"), ev("chunk"), ev("tool_use", "", "b", "2"),
        ev("tool_use", "", "a", "1")},
       R"({"id":"1","blocks":[{"kind":"tools","calls":[{"id":"1","tool":"a","status":"pending"},{"id":"2","tool":"b","status":"pending"}]}],"state":"running","placement":"after"})",
       ""},
      {"results by id, else the first pending call of the tool; other statuses are unknown",
       {ev("tool_use", "", "grep", ""), ev("tool_use", "", "grep", ""), ev("tool_use", "", "x", "9"),
        ev("tool_result", "", "grep", "", "succeeded"), ev("tool_result", "", "x", "9", "weird"),
        ev("tool_result", "", "none", "", "failed")},
       R"({"id":"1","blocks":[{"kind":"tools","calls":[{"id":"","tool":"grep","status":"succeeded"},{"id":"","tool":"grep","status":"pending"},{"id":"9","tool":"x","status":"unknown","duration_ms":0}]}],"state":"running","placement":"after"})",
       ""},
      {"done finishes, sets the final text and keeps finished through close",
       {ev("activity"), ev("tool_use", "", "t", "1"), ev("done", "answer", "", "", "completed"), close},
       R"({"id":"1","blocks":[{"kind":"tools","calls":[{"id":"1","tool":"t","status":"unknown"}]}],"state":"finished","placement":"after","final_text":"answer"})",
       "activity,done"},
      {"close without done interrupts",
       {ev("chunk", "x"), ev("tool_use", "", "t", "1"), close},
       R"({"id":"1","blocks":[{"kind":"text","text":"x"},{"kind":"tools","calls":[{"id":"1","tool":"t","status":"unknown"}]}],"state":"interrupted","placement":"after"})",
       ""},
      {"close of an empty record leaves it running",
       {close},
       R"({"id":"1","blocks":[],"state":"running","placement":"after"})",
       ""},
      {"activity opens a new text block; an answer revision supersedes every text block",
       {ev("chunk", "a"), ev("activity"), ev("chunk", "b"), ev("answer_revision"), ev("chunk", "c")},
       R"({"id":"1","blocks":[{"kind":"text","text":"a","superseded":true},{"kind":"text","text":"b","superseded":true},{"kind":"text","text":"c"}],"state":"running","placement":"after"})",
       "activity"},
      {"a retry revision supersedes only the current response",
       {ev("chunk", "a"), ev("activity"), ev("chunk", "b"), ev("model_retry_revision", "b"), ev("chunk", "c"),
        ev("model_retry_revision", "c")},
       R"({"id":"1","blocks":[{"kind":"text","text":"a"},{"kind":"text","text":"b","superseded":true},{"kind":"text","text":"c","superseded":true}],"state":"running","placement":"after"})",
       "activity,model_retry_revision,model_retry_revision"},
      {"a CLI delivery keeps the record running; other deliveries and CLI responses finish it",
       {ev("chunk", "a"), cli, ev("chunk", "b"), ev("cli_response", "r")},
       R"({"id":"1","blocks":[{"kind":"text","text":"ab"}],"state":"finished","placement":"after"})",
       "inject,cli_response"},
      {"legacy events and unknown types are ignored",
       {legacy, ev("thinking", "t"), ev("title", "x"), ev("inject", "m")},
       R"({"id":"1","blocks":[],"state":"finished","placement":"after"})",
       "inject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;  // calls take no time: each result records 0 ms
    auto rec = newTurnActivity("s", 1, clock);
    std::string snapshots;
    for (SSEEvent e : c.events) {
      if (e.type == "<close>") {
        rec->close();
        continue;
      }
      rec->observe(e);
      if (e.activity) snapshots += (snapshots.empty() ? "" : ",") + e.type;
    }
    EXPECT_EQ(encodeTurnActivity(rec->snapshot()), c.record);
    EXPECT_EQ(snapshots, c.snapshots);
  }
}

// What the page opens a call to: its input, the start of its result less the execution lines,
// a shell's exit status and the time between its start and its result; all of it read back whole.
TEST(TurnActivityObserve, CallsKeepTheirInputOutputExitStatusAndDuration) {
  FakeClock clock;
  auto rec = newTurnActivity("s", 1, clock);
  const std::string big(2000, 'x');
  SSEEvent events[] = {
      ev("tool_use", "ls -la /tmp", "shell", "c1"),
      ev("tool_result", "[tool-execution status=failed]\n[execution_id=7]\nno such file\n[exit: 2]", "shell", "c1",
         "failed"),
      ev("tool_use", "https://example.test/", "web_fetch", "c2"),
      ev("tool_result", "[tool-execution status=succeeded]\n[execution_id=8]\n" + big + "\n[exit: 0]", "web_fetch",
         "c2", "succeeded"),
      ev("tool_use", "", "grep", ""),
      ev("tool_result", "done [exit: 1]", "grep", "", "succeeded"),
  };
  for (SSEEvent& e : events) {
    rec->observe(e);
    clock.advance(1500ms);
  }
  const TurnActivity a = rec->snapshot();
  ASSERT_EQ(a.blocks.size(), 1u);
  const auto& calls = a.blocks[0].calls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].input, "ls -la /tmp");
  EXPECT_EQ(calls[0].output, "no such file");
  EXPECT_EQ(calls[0].exitCode, 2);
  EXPECT_EQ(calls[0].durationMs, 1500);
  EXPECT_EQ(calls[1].output, std::string(600, 'x') + "…");
  EXPECT_EQ(calls[1].exitCode, 0);
  // No id, so no start time; an exit marker inside a line is the output's own text.
  EXPECT_EQ(calls[2].output, "done [exit: 1]");
  EXPECT_FALSE(calls[2].exitCode);
  EXPECT_FALSE(calls[2].durationMs);

  auto back = parseTurnActivity(encodeTurnActivity(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->blocks[0].calls[0].exitCode, 2);
  EXPECT_EQ(back->blocks[0].calls[0].durationMs, 1500);
  EXPECT_EQ(back->blocks[0].calls[1].exitCode, 0);
  EXPECT_EQ(back->blocks[0].calls[1].input, "https://example.test/");
  EXPECT_EQ(encodeTurnActivity(*back), encodeTurnActivity(a));
}

TEST(TurnActivityObserve, SnapshotsAreIsolatedAndUnclaimedRecordsIgnored) {
  auto rec = newTurnActivity("s", 3);
  SSEEvent first = ev("activity");
  rec->observe(first);
  SSEEvent chunk = ev("chunk", "later");
  rec->observe(chunk);
  EXPECT_TRUE(first.activity->blocks.empty());

  // Unanchored and unclaimed: nothing; a CLI response record is observed without an anchor.
  auto unanchored = newTurnActivity("s", 0);
  SSEEvent done = ev("done", "x");
  unanchored->observe(done);
  EXPECT_FALSE(done.activity);
  unanchored->nextCLIResponse();
  unanchored->observe(done);
  ASSERT_TRUE(done.activity);
  EXPECT_EQ(done.activity->id.rfind("cli-", 0), 0u);
  EXPECT_EQ(done.activity->id.size(), 40u);
}

class TurnActivityDBTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    openDB();
    prepareBaseTables();
    addActivityColumn();
    anchor_ = insertUser("question");
  }
  void TearDown() override {
    setConversationWriteHooks({});
    AgentDBTest::TearDown();
  }

  void addActivityColumn() {
    auto r = agentDB()->exec(Context::background(),
                             "ALTER TABLE conversations ADD COLUMN activity_json TEXT NOT NULL DEFAULT ''");
    if (!r) {
      ASSERT_NE(r.error().text().find("duplicate column"), std::string::npos) << r.error().text();
    }
  }

  std::int64_t insertUser(const std::string& text) {
    auto id = insertMessageWithImage(Context::background(), "s", "user", text, "");
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : 0;
  }

  std::string storedActivity(std::int64_t id) {
    auto r = rows("SELECT activity_json FROM conversations WHERE id=?", dbArgs(id));
    return r.empty() ? "<no row>" : r[0];
  }

  std::int64_t anchor_ = 0;
};

TEST_F(TurnActivityDBTest, TextCheckpointsAtMostOnceASecondUrgentAtOnce) {
  FakeClock clock;
  auto rec = newTurnActivity("s", anchor_, clock);
  auto text = [&] { return parseTurnActivity(storedActivity(anchor_))->blocks.at(0).text; };
  for (const char* piece : {"a", "b"}) {
    SSEEvent e = ev("chunk", piece);
    rec->observe(e);
  }
  EXPECT_EQ(text(), "a");
  clock.advance(999ms);
  SSEEvent c = ev("chunk", "c");
  rec->observe(c);
  EXPECT_EQ(text(), "a");
  clock.advance(1ms);
  SSEEvent d = ev("chunk", "d");
  rec->observe(d);
  EXPECT_EQ(text(), "abcd");
  SSEEvent e = ev("chunk", "e");
  rec->observe(e);
  SSEEvent use = ev("tool_use", "", "t", "1");
  rec->observe(use);
  EXPECT_EQ(storedActivity(anchor_), encodeTurnActivity(rec->snapshot()));

  // A CLI record claims its steered message once, at once.
  auto cli = newTurnActivity("s", 0, clock);
  cli->nextCLIResponse();
  const std::int64_t steered = insertUser("steer");
  SSEEvent chunk = ev("chunk", "x");
  cli->observe(chunk);
  cli->bindCLIInput(steered);
  cli->bindCLIInput(anchor_);
  EXPECT_EQ(storedActivity(steered), encodeTurnActivity(cli->snapshot()));
  EXPECT_EQ(storedActivity(anchor_), encodeTurnActivity(rec->snapshot()));
}

TEST_F(TurnActivityDBTest, LargeTextIsCheckpointedLessOftenAndNotPastItsLimit) {
  FakeClock clock;
  auto rec = newTurnActivity("s", anchor_, clock);
  const std::string mib(1024 * 1024, 'x');
  auto storedMiB = [&] {
    auto a = parseTurnActivity(storedActivity(anchor_));
    return a && !a->blocks.empty() ? a->blocks[0].text.size() / mib.size() : 0;
  };
  // (seconds passed before the chunk, MiB stored after it)
  const std::pair<int, std::size_t> steps[] = {{0, 1}, {1, 2}, {1, 2}, {1, 4}, {3, 4}, {1, 6},
                                               {6, 7}, {100, 8}, {100, 8}};
  for (const auto& [seconds, want] : steps) {
    clock.advance(std::chrono::seconds(seconds));
    SSEEvent chunk = ev("chunk", mib);
    rec->observe(chunk);
    EXPECT_EQ(storedMiB(), want) << "after " << seconds << " s";
  }
  SSEEvent use = ev("tool_use", "", "t", "1");
  rec->observe(use);
  EXPECT_EQ(storedMiB(), 9u) << "an urgent event writes the whole record";
}

TEST_F(TurnActivityDBTest, FailedCheckpointsLogOncePerRun) {
  auto rec = newTurnActivity("s", anchor_);
  auto use = [&](const char* id) {
    SSEEvent e = ev("tool_use", "", "t", id);
    rec->observe(e);
  };
  const std::string line = "[chat-activity] session=s: could not save public activity:";
  exec("ALTER TABLE conversations RENAME TO conversations_away");
  use("1");
  use("2");
  EXPECT_EQ(logsContaining(line).size(), 1u);
  exec("ALTER TABLE conversations_away RENAME TO conversations");
  use("3");
  EXPECT_EQ(storedActivity(anchor_), encodeTurnActivity(rec->snapshot()));
  exec("ALTER TABLE conversations RENAME TO conversations_away");
  use("4");
  use("5");
  EXPECT_EQ(logsContaining(line).size(), 2u);
  exec("ALTER TABLE conversations_away RENAME TO conversations");
}

TEST_F(TurnActivityDBTest, AClosedRecordWhoseWriteFailedIsSettledOnceTheDatabaseIsBack) {
  auto rec = newTurnActivity("s", anchor_);
  SSEEvent use = ev("tool_use", "", "t", "1");
  rec->observe(use);
  ASSERT_EQ(parseTurnActivity(storedActivity(anchor_))->state, "running");
  // The turn ends while the database is away: the stored copy would read running for good.
  exec("ALTER TABLE conversations RENAME TO conversations_away");
  rec->close();
  EXPECT_EQ(settleUnsavedActivities(Context::background(), *agentDB()), 0);  // still away: kept
  exec("ALTER TABLE conversations_away RENAME TO conversations");
  EXPECT_EQ(parseTurnActivity(storedActivity(anchor_))->state, "running");

  EXPECT_EQ(settleUnsavedActivities(Context::background(), *agentDB()), 1);
  EXPECT_EQ(storedActivity(anchor_), encodeTurnActivity(rec->snapshot()));
  EXPECT_EQ(parseTurnActivity(storedActivity(anchor_))->state, "interrupted");
  EXPECT_EQ(settleUnsavedActivities(Context::background(), *agentDB()), 0);
}

TEST_F(TurnActivityDBTest, AnswerAndRecordAreStoredInOneTransaction) {
  FakeClock clock;
  auto rec = newTurnActivity("s", anchor_, clock);
  for (SSEEvent e : {ev("activity"), ev("chunk", "Looking."), ev("tool_use", "", "t", "1"),
                     ev("tool_result", "", "t", "1", "succeeded"), ev("chunk", " The answer. ")}) {
    rec->observe(e);
  }
  EXPECT_NE(storedActivity(anchor_), "");
  std::int64_t seen = 0;
  auto st = rec->saveAnswerWithCommit("The answer.", "The answer.", [&](DBTx& tx, std::int64_t id) -> Status {
    seen = id;
    TRY(tx.exec(Context::background(), "INSERT INTO settings(key,value) VALUES('k','v')"));
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  const auto answer = rows("SELECT id,role,content FROM conversations WHERE id>?", dbArgs(anchor_));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0], std::to_string(seen) + "|assistant|The answer.");
  // The streamed text block that the answer repeats is gone; the running copy left the anchor.
  // The final text is the row's content, so the record names it instead of holding it again.
  EXPECT_EQ(
      storedActivity(seen),
      R"({"id":"1","blocks":[{"kind":"text","text":"Looking."},{"kind":"tools","calls":[{"id":"1","tool":"t","status":"succeeded","duration_ms":0}]}],"state":"finished","placement":"answer","message_id":)" +
          std::to_string(seen) + R"(,"final_text_in_content":true})");
  EXPECT_EQ(storedActivity(anchor_), "");
  EXPECT_EQ(rows("SELECT value FROM settings WHERE key='k'"), std::vector<std::string>{"v"});
  // The done event carries the stored record, final text included.
  SSEEvent done = ev("done", "The answer.", "", "", "completed");
  rec->observe(done);
  ASSERT_TRUE(done.activity);
  EXPECT_EQ(encodeTurnActivity(*done.activity), storedActivity(seen));
  auto sent = decodeSSEEvent(encodeSSEEvent(done));
  ASSERT_TRUE(sent && sent->activity);
  EXPECT_EQ(sent->activity->finalText.value_or("<none>"), "The answer.");
  // A saved record is left alone by close.
  rec->close();
  EXPECT_EQ(storedActivity(anchor_), "");
}

// An answer row holds the answer once, in its content. Readers and the done event see the record
// as in the earlier form, which held the final text in the record too; such rows read as before.
TEST_F(TurnActivityDBTest, AnswerHeldOnceReadsAsTheFormWithItsFinalText) {
  struct Case {
    const char* name;
    std::string answer;
    bool givenBack;  // saved for the done event (outcome) or kept by the record (saveAnswer)
    bool heldOnce;   // stored without a final text of its own
  };
  const Case cases[] = {
      {"an answer for the done event", "The answer.\nWith \"quotes\" and \u00e9.", true, true},
      {"an answer the record keeps", "Saved before an instruction.", false, true},
      {"an empty answer", "", true, true},
      {"invalid UTF-8 keeps its own, repaired final text", "cut \xE2\x82", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto rec = newTurnActivity("s", anchor_, clock);
    for (SSEEvent e : {ev("tool_use", "", "t", "1"), ev("tool_result", "", "t", "1", "succeeded")})
      rec->observe(e);
    std::string back = c.answer;
    if (c.givenBack) {
      back = rec->outcome(c.answer, "");
      ASSERT_EQ(back, c.answer);
    } else {
      ASSERT_TRUE(rec->saveAnswer(c.answer, ""));
    }
    const std::int64_t id =
        std::stoll(rows("SELECT MAX(id) FROM conversations WHERE role='assistant'").at(0));
    const std::string content = rows("SELECT content FROM conversations WHERE id=?", dbArgs(id)).at(0);
    EXPECT_EQ(content, c.answer);
    const std::string stored = storedActivity(id);
    EXPECT_EQ(stored.find(R"("final_text":)") == std::string::npos, c.heldOnce) << stored;

    const std::string repaired = parseJSON(dumpJSON(nlohmann::json(c.answer)))->get<std::string>();
    const std::string earlier =
        R"({"id":")" + std::to_string(anchor_) +
        R"(","blocks":[{"kind":"tools","calls":[{"id":"1","tool":"t","status":"succeeded","duration_ms":0}]}],"state":"finished","placement":"answer","final_text":)" +
        dumpJSON(nlohmann::json(repaired)) + R"(,"message_id":)" + std::to_string(id) + "}";
    auto read = [&](const std::string& record) {
      auto got = decodeTurnActivity(record, true, content);
      return got ? encodeTurnActivity(*got) : std::string("<none>");
    };
    EXPECT_EQ(read(stored), earlier);
    EXPECT_EQ(read(earlier), earlier);

    // The done event's frame has the final text where it always had it, while the event holds
    // the answer once, as its content.
    SSEEvent done = ev("done", back);
    rec->observe(done);
    normalizeAsDecoded(done);
    ASSERT_TRUE(done.activity);
    EXPECT_FALSE(done.activity->finalText.has_value());
    auto sent = decodeSSEEvent(encodeSSEEvent(done));
    ASSERT_TRUE(sent && sent->activity);
    EXPECT_EQ(sent->activity->finalText.value_or("<none>"), repaired);
    EXPECT_EQ(encodeTurnActivity(*sent->activity), earlier);
  }
}

TEST_F(TurnActivityDBTest, DraftsAndRepeatedBlocksShapeTheFinalText) {
  struct Case {
    const char* name;
    const char* draft;
    const char* finalText;
    const char* blocks;
  };
  const Case cases[] = {
      {"a draft that opens the answer leaves the rest, trimmed", "Draft part.", "Rest of it.",
       R"([{"kind":"text","text":"Draft part.","superseded":true},{"kind":"text","text":"Rest of it."}])"},
      {"a draft absent from the answer changes nothing", "elsewhere", "Draft part.\n Rest of it.",
       R"([{"kind":"text","text":"Draft part.","superseded":true},{"kind":"text","text":"Rest of it."}])"},
      {"without a draft the repeated unrevised block goes, the superseded one stays", "",
       "Draft part.\n Rest of it.", R"([{"kind":"text","text":"Draft part.","superseded":true}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = newTurnActivity("s", anchor_);
    for (SSEEvent e : {ev("chunk", "Draft part."), ev("answer_revision"), ev("chunk", "Rest of it.")}) {
      rec->observe(e);
    }
    if (*c.draft) rec->includeDraft(c.draft);
    const std::string answer = "Draft part.\n Rest of it.";
    ASSERT_TRUE(rec->saveAnswer(answer, *c.draft ? "" : answer));
    const TurnActivity saved = rec->snapshot();
    EXPECT_EQ(saved.finalText.value_or("<none>"), c.finalText);
    EXPECT_EQ(dumpJSON(turnActivityJSON(saved)["blocks"]), c.blocks);
  }
}

TEST_F(TurnActivityDBTest, FailedSaveRestoresTheRecordAndStoresNothing) {
  auto rec = newTurnActivity("s", anchor_);
  // The blanks around the text block are not in the answer, yet they come back too.
  for (SSEEvent e : {ev("chunk", " answer\n"), ev("tool_use", "", "t", "1")}) rec->observe(e);
  const std::string before = encodeTurnActivity(rec->snapshot());
  const auto rowCount = [&] { return rows("SELECT COUNT(*) FROM conversations")[0]; };

  // Streamed or not: the dropped text block, the pending call and the final text all come back.
  for (const char* streamed : {"", "answer"}) {
    auto st = rec->saveAnswerWithCommit("answer", streamed,
                                        [](DBTx&, std::int64_t) -> Status { return fail("boom"); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "boom");
    EXPECT_EQ(encodeTurnActivity(rec->snapshot()), before) << streamed;
    EXPECT_EQ(rowCount(), "1");
    EXPECT_EQ(storedActivity(anchor_), before);
  }

  ConversationWriteHooks hooks;
  hooks.removedByRetention = [](std::string_view key) { return key == "s"; };
  setConversationWriteHooks(hooks);
  EXPECT_EQ(rec->outcome("answer", ""),
            "answer\n\nConversation could not be saved; this response may be missing after a reload.");
  EXPECT_EQ(
      logsContaining("[chat-activity] answer save failed session=s: conversation storage unavailable").size(),
      1u);
  setConversationWriteHooks({});
  EXPECT_EQ(encodeTurnActivity(rec->snapshot()), before);

  // The restored record can still be saved.
  EXPECT_EQ(rec->outcome("answer", ""), "answer");
  EXPECT_EQ(rowCount(), "2");
}

// The turn's end stamps the conversation's last activity once a second. The answer's commit
// carries the stamp, so the stamp at the end writes nothing more in that second; a save that
// failed stamped nothing and leaves the stamp due.
TEST_F(TurnActivityDBTest, AnAnswerCarriesTheActivityStampOnlyWhenItsCommitHolds) {
  exec("ALTER TABLE session_meta ADD COLUMN last_activity_at TEXT NOT NULL DEFAULT ''");
  exec(
      "INSERT OR REPLACE INTO session_meta(session_key, last_activity_at) VALUES('s', '2020-01-01 "
      "00:00:00')");
  auto db = agentDB();
  auto stamp = [&] { return rows("SELECT last_activity_at FROM session_meta WHERE session_key='s'")[0]; };

  // Before the schema says the column is there, the answer writes no stamp.
  ASSERT_TRUE(newTurnActivity("s", anchor_)->saveAnswer("first", ""));
  EXPECT_EQ(stamp(), "2020-01-01 00:00:00");

  stampActivityWithAnswers(db);
  auto rec = newTurnActivity("s", anchor_);
  auto st =
      rec->saveAnswerWithCommit("answer", "", [](DBTx&, std::int64_t) -> Status { return fail("boom"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(stamp(), "2020-01-01 00:00:00");
  EXPECT_TRUE(activityStampDue(db, activityStampSecond(), "s"));

  // Within one second, else the stamp is due again by design.
  for (int attempt = 0; attempt < 3; ++attempt) {
    exec("UPDATE session_meta SET last_activity_at='2020-01-01 00:00:00' WHERE session_key='s'");
    const std::int64_t second = activityStampSecond();
    ASSERT_TRUE(newTurnActivity("s", anchor_)->saveAnswer("answer", ""));
    if (activityStampSecond() != second) continue;
    EXPECT_NE(stamp(), "2020-01-01 00:00:00");
    EXPECT_FALSE(activityStampDue(db, second, "s"));
    return;
  }
  FAIL() << "no save fell within one second";
}

TEST(TurnActivityDecode, ReadersView) {
  const std::string running =
      R"({"id":"4","blocks":[{"kind":"tools","calls":[{"id":"1","tool":"t","status":"pending"}]}],"state":"running","placement":"after"})";
  struct Case {
    std::string stored;
    bool interrupted;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {running, true,
       R"({"id":"4","blocks":[{"kind":"tools","calls":[{"id":"1","tool":"t","status":"unknown"}]}],"state":"interrupted","placement":"after"})"},
      {running, false,
       R"({"id":"4","blocks":[{"kind":"tools","calls":[{"id":"1","tool":"t","status":"unknown"}]}],"state":"saved","placement":"after"})"},
      {R"({"id":"4","blocks":[{"kind":"tools","calls":[{"id":"1","tool":"t","status":"pending"}]}],"state":"finished","placement":"after"})",
       true,
       R"({"id":"4","blocks":[{"kind":"tools","calls":[{"id":"1","tool":"t","status":"pending"}]}],"state":"finished","placement":"after"})"},
      {R"({"model_failure":true,"id":"4","blocks":[],"state":"finished","placement":"after"})", true,
       R"({"model_failure":true,"id":"4","blocks":[],"state":"finished","placement":"after"})"},
      {R"({"id":"4","blocks":[],"state":"running","placement":"after"})", true, ""},
      {"", true, ""},
      {"{not json", true, ""},
      {"[]", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto got = decodeTurnActivity(c.stored, c.interrupted);
    EXPECT_EQ(got ? encodeTurnActivity(*got) : "", c.want);
  }
}

TEST_F(TurnActivityDBTest, InvalidUTF8TextsNeverThrow) {
  auto rec = newTurnActivity("s", anchor_);
  SSEEvent chunk = ev("chunk", "cut \xE2\x82");
  SSEEvent use = ev("tool_use", "", "t\xFF", "1");
  ASSERT_NO_THROW(rec->observe(chunk));
  ASSERT_NO_THROW(rec->observe(use));
  EXPECT_NE(storedActivity(anchor_).find("cut \xEF\xBF\xBD"), std::string::npos);
  Status st;
  ASSERT_NO_THROW(st = rec->saveAnswer("answer \xC3", "answer \xC3"));
  ASSERT_TRUE(st) << st.error().text();
  auto stored =
      decodeTurnActivity(rows("SELECT activity_json FROM conversations WHERE role='assistant'")[0], true);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->finalText.value_or(""), "answer \xEF\xBF\xBD");
}

}  // namespace
}  // namespace kelto
