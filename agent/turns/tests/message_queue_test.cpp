// The durable queue: enqueue checks, claim and consume against control actions, the dispatcher's
// starts and their failures, the end-of-turn bookkeeping and the repair at start-up.
#include "turns/message_queue.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "support/eventually.hpp"
#include "support/recording_writer.hpp"
#include "turns/internal/queue_store.hpp"
#include "turns/live_turn.hpp"
#include "turns/queue_api.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_schema.hpp"
#include "turns/turn_start.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

const ImageAttachments kOnePNG{{.data = "iVBORw0KGgo=", .mediaType = "image/png"}};

class MessageQueueTest : public testing::SessionDBTest {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    ASSERT_TRUE(ensureMessageQueue(*agentDB()));
    resetTurnRegistryForTesting();
    resetQueueStartRetriesForTesting();
    setTurnRemovalTimerForTesting([](std::chrono::nanoseconds, std::function<void()>) {});
    TurnControlHooks control;
    control.finishMessageQueue = [](LiveTurn& t, bool ok) { finishMessageQueue(t, ok); };
    setTurnControlHooks(control);
    // A queued turn stores its row as the turn loop does, then waits until the test lets it end.
    setStreamChatForTesting([this](const Context& ctx, http::ResponseWriter& w, const std::string& key,
                                   const std::string&, const ImageAttachments&) {
      {
        std::lock_guard lk(mu);
        starts.push_back({queueInputID(ctx), approvalAllowed(ctx)});
      }
      if (auto id = queueInputID(ctx); !id.empty()) (void)consumeQueuedMessage(ctx, key, id, "");
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      (void)w.write(std::string("data: {\"type\":\"done\",\"status\":\"") + doneStatus + "\"}\n\n");
    });
  }
  void TearDown() override {
    letTurnsEnd();
    for (int i = 0; i < 500 && liveTurnCountForTest() > 0; ++i) std::this_thread::sleep_for(10ms);
    setStreamChatForTesting({});
    setTurnLoopHooks({});
    setTurnControlHooks({});
    setMessageQueueHooks({});
    setTurnRemovalTimerForTesting(nullptr);
    resetTurnRegistryForTesting();
    SessionDBTest::TearDown();
  }

  static int liveTurnCountForTest() { return liveTurnCount(); }

  void letTurnsEnd() {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }

  static void waitDone(const LiveTurnPtr& turn) {
    for (int i = 0; i < 500 && !turn->isDone(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(turn->isDone());
  }

  void enqueue(const std::string& key, const std::string& id, const std::string& text,
               const std::string& mode = "next", const std::string& origin = "") {
    auto st = enqueueMessage(key, id, text, {}, mode, origin);
    ASSERT_TRUE(st) << id << ": " << st.error().text();
  }

  std::string queueState(const std::string& key) {
    auto r = rows("SELECT paused, reason, inflight FROM chat_queue_state WHERE session_key=?", dbArgs(key));
    return r.empty() ? "none" : r.front();
  }
  std::string rowState(const std::string& id) {
    auto r = rows("SELECT state, mode, held FROM chat_message_queue WHERE id=?", dbArgs(id));
    return r.empty() ? "none" : r.front();
  }

  struct Start {
    std::string queueInput;
    bool mayApprove = false;
    bool operator==(const Start&) const = default;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::string doneStatus = "completed";
  std::vector<Start> starts;
};

TEST_F(MessageQueueTest, EnqueueChecksInOrder) {
  const std::string big(kQueueBodyLimit + 1, 'x');
  struct Case {
    std::string name, session, id, text;
    ImageAttachments images;
    std::string error;
  };
  const Case cases[] = {
      {"reserved id before anything else",
       "k",
       "session-message:abc",
       big,
       {},
       "Conversation message identifiers "
       "are reserved for the sender tool"},
      {"too large", "", "", big, {}, "message is too large"},
      {"only blanks", "k", "a", " \t\n", {}, "message is required"},
      {"blanks with an image", "k", "img", "  ", kOnePNG, ""},
      {"bad image", "k", "b", "x", {{.data = "AAAA", .mediaType = "image/tiff"}}, "unsupported"},
      {"empty session", "", "c", "x", {}, "invalid queue identifier"},
      {"long session", std::string(513, 's'), "c", "x", {}, "invalid queue identifier"},
      {"long id", "k", std::string(129, 'i'), "x", {}, "invalid queue identifier"},
      {"short session-message prefix is an ordinary id", "k", "session-message", "x", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = enqueueMessage(c.session, c.id, c.text, c.images, "next", "");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
    }
  }
  EXPECT_EQ(rows("SELECT id, mode FROM chat_message_queue ORDER BY seq"),
            (std::vector<std::string>{"img|next", "session-message|next"}));
}

TEST_F(MessageQueueTest, IdentifiersAreKeptAfterDeliveryAndTheLimitCountsWaitingRows) {
  enqueue("k", "m1", "first", "odd-mode");
  EXPECT_EQ(rowState("m1"), "pending|next|0");
  exec("UPDATE chat_message_queue SET state='delivered', body='' WHERE id='m1'");
  // A repeated send is a no-op, also long after delivery; another conversation may not take it.
  EXPECT_TRUE(enqueueMessage("k", "m1", "again", {}, "next", ""));
  EXPECT_EQ(rowState("m1"), "delivered|next|0");
  auto other = enqueueMessage("j", "m1", "x", {}, "next", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "queue identifier belongs to another conversation");

  for (int i = 0; i < kQueueRowLimit; ++i) enqueue("k", "w" + std::to_string(i), "x");
  auto full = enqueueMessage("k", "w50", "x", {}, "next", "");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "queue is full (50 messages)");
}

TEST_F(MessageQueueTest, SteerReopensASystemPauseButNotTheUsers) {
  for (const std::string reason : {"interrupted", "start_failed", "user"}) {
    SCOPED_TRACE(reason);
    exec("DELETE FROM chat_queue_state");
    exec("INSERT INTO chat_queue_state (session_key, paused, manual_paused, reason) VALUES ('k', 1, ?, ?)",
         dbArgs(reason == "user", reason));
    enqueue("k", "s-" + reason, "now", "steer");
    EXPECT_EQ(queueState("k"), reason == "user" ? "1|user|0" : "0||0");
  }
  // The trigger also keeps other writers from relabelling the user's pause.
  pauseMessageQueue("k", "interrupted");
  EXPECT_EQ(queueState("k"), "1|user|0");
}

TEST_F(MessageQueueTest, ListingCountsImagesAndEscapesLinks) {
  ASSERT_TRUE(enqueueMessage("webui:a b&c", "id/1", "look", {kOnePNG[0], kOnePNG[0]}, "next", "webui"));
  exec(
      "INSERT INTO chat_message_queue (id, session_key, body, image) VALUES ('legacy', 'webui:a b&c', 'x', "
      "?)",
      dbArgs(std::string(R"({"data":"iVBORw0KGgo=","media_type":"image/png"})")));
  auto listed = queueMessages("webui:a b&c");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].imageURLs,
            (std::vector<std::string>{
                "/ui/api/message-queue-image?session_key=webui%3Aa+b%26c&id=id%2F1&index=0",
                "/ui/api/message-queue-image?session_key=webui%3Aa+b%26c&id=id%2F1&index=1"}));
  EXPECT_EQ((*listed)[1].imageURLs.size(), 1u);
  EXPECT_EQ(toJSON((*listed)[1]).dump().find("session_message"), std::string::npos);
  auto read = readQueuedMessage("webui:a b&c", "legacy");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->images.size(), 1u);
}

TEST_F(MessageQueueTest, ConsumeStoresTheRowOnceAndLeavesATombstone) {
  enqueue("k", "m1", "hello");
  ASSERT_TRUE(claimQueuedMessage("k", "m1"));
  auto claimedAgain = claimQueuedMessage("k", "m1");
  ASSERT_FALSE(claimedAgain);
  EXPECT_TRUE(errorIs(claimedAgain.error(), errQueueNotPending()));
  auto id = consumeQueuedMessage(Context::background(), "k", "m1", "img.png");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(rows("SELECT id, role, content, image_path FROM conversations"),
            (std::vector<std::string>{std::to_string(*id) + "|user|hello|img.png"}));
  EXPECT_EQ(rows("SELECT state, body, image FROM chat_message_queue WHERE id='m1'"),
            (std::vector<std::string>{"delivered||"}));
  EXPECT_FALSE(consumeQueuedMessage(Context::background(), "k", "m1", ""));
  EXPECT_FALSE(readQueuedMessage("k", "m1"));
}

TEST_F(MessageQueueTest, ConsumeRacingControlActions) {
  struct Case {
    std::string name;
    std::string action;  // what the web action runs between claim and consume, or before the claim
    bool beforeClaim;
    std::string row;  // after the consume
    bool stored;
  };
  // The web actions' conditional statements, as they run them.
  const std::string remove =
      "UPDATE chat_message_queue SET state='delivered', body='', image='' WHERE session_key='k' AND id='m' "
      "AND state IN ('pending','uncertain')";
  const std::string edit =
      "UPDATE chat_message_queue SET body='edited' WHERE session_key='k' AND id='m' AND "
      "state='pending'";
  const std::string steer =
      "UPDATE chat_message_queue SET mode='steer' WHERE session_key='k' AND id='m' AND "
      "state='pending' AND held=0";
  const Case cases[] = {
      {"remove after claim loses", remove, false, "delivered|steer|0", true},
      {"edit after claim loses", edit, false, "delivered|steer|0", true},
      {"steer after claim loses", steer, false, "delivered|steer|0", true},
      {"remove before claim wins", remove, true, "delivered|steer|0", false},
      {"user pause sends the row back", "UPDATE chat_queue_state SET manual_paused=1", false,
       "pending|next|0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM chat_message_queue");
    exec("DELETE FROM chat_queue_state");
    exec("DELETE FROM conversations");
    enqueue("k", "m", "original", "steer");
    if (c.beforeClaim) exec(c.action);
    const bool claimed = static_cast<bool>(claimQueuedMessage("k", "m"));
    if (!c.beforeClaim) {
      ASSERT_TRUE(claimed);
      exec(c.action);
    }
    auto consumed = consumeQueuedMessage(Context::background(), "k", "m", "");
    EXPECT_EQ(consumed.has_value(), c.stored);
    if (c.action.find("manual_paused") != std::string::npos) {
      ASSERT_FALSE(consumed);
      EXPECT_TRUE(errorIs(consumed.error(), errQueuePaused()));
    }
    EXPECT_EQ(rowState("m"), c.row);
    EXPECT_EQ(rows("SELECT content FROM conversations"),
              c.stored ? std::vector<std::string>{"original"} : std::vector<std::string>{});
  }
}

TEST_F(MessageQueueTest, AcceptedRowIsConsumedEvenWhilePaused) {
  enqueue("k", "m", "hand-off");
  exec("UPDATE chat_message_queue SET state='dispatching'");
  exec("UPDATE chat_queue_state SET manual_paused=1");
  auto id = consumeQueuedMessageAccepted(Context::background(), "k", "m", "", true);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(rowState("m"), "delivered|next|0");
}

TEST_F(MessageQueueTest, RecoveryAfterACrash) {
  exec("INSERT INTO chat_queue_state (session_key, inflight) VALUES ('ran', 1), ('cli', 0), ('idle', 0)");
  exec(
      "INSERT INTO chat_message_queue (id, session_key, body, mode, state) VALUES "
      "('d', 'cli', 'x', 'steer', 'dispatching'), ('c', 'idle', 'x', 'steer', 'claimed'), "
      "('t', 'ran', '', 'next', 'delivered')");
  ASSERT_TRUE(recoverMessageQueue());
  EXPECT_EQ(queueState("ran"), "1|restart|0");
  EXPECT_EQ(queueState("cli"), "1|steering_unconfirmed|0");
  EXPECT_EQ(queueState("idle"), "0||0");
  EXPECT_EQ(rowState("d"), "uncertain|steer|1");
  EXPECT_EQ(rowState("c"), "pending|next|0");
  EXPECT_EQ(rowState("t"), "delivered|next|0");
}

TEST_F(MessageQueueTest, OlderDatabasesGainTheLaterColumnsAndTheTrigger) {
  exec("DROP TABLE chat_message_queue");
  exec("DROP TABLE chat_queue_state");
  exec("DROP TRIGGER IF EXISTS chat_queue_manual_pause");
  exec(
      "CREATE TABLE chat_message_queue (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
      "session_key TEXT NOT NULL, body TEXT NOT NULL, image TEXT NOT NULL DEFAULT '', mode TEXT NOT NULL "
      "DEFAULT 'next', state TEXT NOT NULL DEFAULT 'pending', created_at TEXT NOT NULL DEFAULT "
      "(datetime('now')))");
  exec(
      "CREATE TABLE chat_queue_state (session_key TEXT PRIMARY KEY, paused INTEGER NOT NULL DEFAULT 0, "
      "reason TEXT NOT NULL DEFAULT '', inflight INTEGER NOT NULL DEFAULT 0)");
  exec("INSERT INTO chat_message_queue (id, session_key, body) VALUES ('old', 'k', 'x')");
  ASSERT_TRUE(ensureMessageQueue(*agentDB()));
  ASSERT_TRUE(ensureMessageQueue(*agentDB()));  // and again on the next start
  EXPECT_EQ(rows("SELECT held, origin IS NULL FROM chat_message_queue"), (std::vector<std::string>{"0|1"}));
  auto read = readQueuedMessage("k", "old");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->origin, "");
  exec(
      "INSERT INTO chat_queue_state (session_key, manual_paused, paused, reason) VALUES ('k', 1, 1, 'user')");
  exec("UPDATE chat_queue_state SET paused=0, reason='' WHERE session_key='k'");
  EXPECT_EQ(queueState("k"), "1|user|0");
}

TEST_F(MessageQueueTest, ClearRemovesOneConversationOrAll) {
  enqueue("a", "a1", "x");
  enqueue("b", "b1", "x");
  ASSERT_TRUE(clearMessageQueue("a"));
  EXPECT_EQ(
      rows("SELECT session_key FROM chat_message_queue UNION ALL SELECT session_key FROM chat_queue_state"),
      (std::vector<std::string>{"b", "b"}));
  ASSERT_TRUE(clearMessageQueue(""));
  EXPECT_TRUE(rows("SELECT 1 FROM chat_message_queue UNION ALL SELECT 1 FROM chat_queue_state").empty());
}

TEST_F(MessageQueueTest, DeferralDoublesForTheSameRowUpToThirtySeconds) {
  std::lock_guard lk(dispatchLock());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<long> seconds;
  for (int i = 0; i < 7; ++i)
    seconds.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(deferQueueStart("k", "m", t0)).count());
  EXPECT_EQ(seconds, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(deferQueueStart("k", "other", t0), 1s);
  EXPECT_EQ(deferQueueStart("j", "m", t0), 1s);
}

TEST_F(MessageQueueTest, DispatchStartsSteerFirstSkipsHeldAndApprovesOnlyWebUIRows) {
  exec("INSERT INTO chat_queue_state (session_key) VALUES ('k')");
  exec(
      "INSERT INTO chat_message_queue (id, session_key, body, mode, held, origin) VALUES "
      "('n1', 'k', 'older', 'next', 0, 'webui'), ('s1', 'k', 'held steer', 'steer', 1, 'webui'), "
      "('s2', 'k', 'steer', 'steer', 0, 'webui'), ('m1', 'k', 'ok, go ahead', 'next', 0, 'mesh'), "
      "('o1', 'k', 'ok, go ahead', 'next', 0, NULL)");
  // A conversation without a state row is never dispatched.
  exec("INSERT INTO chat_message_queue (id, session_key, body) VALUES ('x1', 'nostate', 'x')");
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    {
      std::lock_guard lk(mu);
      release = false;
    }
    dispatchMessageQueues();
    dispatchMessageQueues();  // the conversation is busy: nothing more starts
    auto turn = liveTurnFor("k");
    ASSERT_TRUE(turn);
    EXPECT_EQ(queueState("k"), "0||1");
    letTurnsEnd();
    waitDone(turn);
    EXPECT_EQ(queueState("k"), "0||0");
    for (int j = 0; j < 500 && isTurnActive("k"); ++j) std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(starts, (std::vector<Start>{{"s2", true}, {"n1", true}, {"m1", false}, {"o1", false}}));
  // Every turn end turns waiting steer rows into "next" rows, held ones too.
  EXPECT_EQ(rowState("s1"), "pending|next|1");
  EXPECT_EQ(rowState("x1"), "pending|next|0");
}

TEST_F(MessageQueueTest, FinishedTurnsPauseReturnRowsAndLeaveReplacedTurnsAlone) {
  // A failed turn pauses as interrupted unless already paused; a successful one keeps the state.
  enqueue("k", "p", "x", "steer");
  exec("UPDATE chat_message_queue SET state='claimed'");
  enqueue("k", "d", "x");
  exec("UPDATE chat_message_queue SET state='dispatching' WHERE id='d'");
  auto first = registerTurn("k", RefuseRunning::kNo);
  ASSERT_TRUE(first);
  auto second = registerTurn("k", RefuseRunning::kNo);
  ASSERT_TRUE(second);
  finishMessageQueue(*first->turn, false);
  EXPECT_EQ(queueState("k"), "0||0");
  EXPECT_EQ(rowState("p"), "claimed|steer|0");

  finishMessageQueue(*second->turn, true);
  EXPECT_EQ(queueState("k"), "1|steering_unconfirmed|0");
  EXPECT_EQ(rowState("p"), "pending|next|0");
  EXPECT_EQ(rowState("d"), "uncertain|next|1");

  exec("DELETE FROM chat_message_queue WHERE id='d'");
  exec("UPDATE chat_queue_state SET paused=0, reason=''");
  finishMessageQueue(*second->turn, false);
  EXPECT_EQ(queueState("k"), "1|interrupted|0");
  first->turn->finish();
  second->turn->finish();
}

TEST_F(MessageQueueTest, BookkeepingLostWithTheDatabaseIsDoneByALaterPass) {
  // The turn ends while its queue's table cannot be reached, as when the database server is
  // away; once it is back, the next pass clears the in-flight mark and the queue runs again.
  enqueue("k", "m", "x");
  exec("UPDATE chat_message_queue SET state='claimed'");
  exec("UPDATE chat_queue_state SET inflight=1");
  auto turn = registerTurn("k", RefuseRunning::kNo);
  ASSERT_TRUE(turn);
  turn->turn->publish({.status = "completed", .type = "done"});
  exec("ALTER TABLE chat_queue_state RENAME TO chat_queue_state_away");
  turn->turn->finish();
  EXPECT_EQ(logsContaining("[queue] end of turn bookkeeping failed session=k").size(), 1u);
  exec("ALTER TABLE chat_queue_state_away RENAME TO chat_queue_state");
  EXPECT_EQ(queueState("k"), "0||1");

  dispatchMessageQueues();
  EXPECT_EQ(logsContaining("[queue] end of turn bookkeeping done on retry session=k").size(), 1u);
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lk(mu);
        return starts.size() == 1 && starts[0].queueInput == "m";
      },
      5s));
}

TEST_F(MessageQueueTest, AnEndThatChangedNothingBeforeStillDoesWhatRowsWrittenSinceNeed) {
  // The bookkeeping runs as the turn finishes; a turn without its "done" failed.
  auto end = [&](bool success) {
    auto turn = registerTurn("k", RefuseRunning::kNo);
    ASSERT_TRUE(turn);
    if (success) turn->turn->publish({.status = "completed", .type = "done"});
    turn->turn->finish();
  };
  // No queue at all: the second end changes nothing, and the next one may be left out.
  for (int i = 0; i < 3; ++i) end(true);
  EXPECT_EQ(queueState("k"), "0||0");
  // A row claimed since is put back, a row in dispatch marked, and a failure still pauses.
  enqueue("k", "m", "x");
  exec("UPDATE chat_message_queue SET state='claimed' WHERE id='m'");
  end(true);
  EXPECT_EQ(rowState("m"), "pending|next|0");
  exec("UPDATE chat_message_queue SET state='dispatching' WHERE id='m'");
  end(true);
  EXPECT_EQ(rowState("m"), "uncertain|next|1");
  EXPECT_EQ(queueState("k"), "1|steering_unconfirmed|0");
  exec("DELETE FROM chat_message_queue");
  exec("UPDATE chat_queue_state SET paused=0, reason=''");
  end(true);
  end(true);
  end(false);
  EXPECT_EQ(queueState("k"), "1|interrupted|0");
}

TEST_F(MessageQueueTest, ATurnEndWakesTheLoopForARowWrittenSinceItsLastIdlePass) {
  setMessageQueueTickForTesting(1h);
  dispatchMessageQueues();  // finds nothing to start
  auto stop = withCancel(Context::background());
  std::thread loop([ctx = stop.ctx] { messageQueueLoop(ctx); });
  auto turn = registerTurn("k", RefuseRunning::kNo);
  ASSERT_TRUE(turn);
  // Written without the add's own wake, while the conversation's turn runs.
  exec("INSERT OR IGNORE INTO chat_queue_state (session_key) VALUES ('k')");
  exec("INSERT INTO chat_message_queue (id, session_key, body) VALUES ('w', 'k', 'x')");
  turn->turn->publish({.status = "completed", .type = "done"});
  turn->turn->finish();
  wakeMessageQueueAfterTurn();
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lk(mu);
    return starts.size() == 1 && starts[0].queueInput == "w";
  }));
  stop.cancel();
  loop.join();
  setMessageQueueTickForTesting(1s);
}

TEST_F(MessageQueueTest, AnswerAwaitedByATurnReopensAnInterruptedQueue) {
  for (const std::string reason : {"interrupted", "stopped"}) {
    SCOPED_TRACE(reason);
    exec("DELETE FROM chat_message_queue");
    exec("DELETE FROM chat_queue_state");
    enqueue("k", "user-request:" + reason, "answer");
    exec("UPDATE chat_queue_state SET paused=1, reason=?", dbArgs(reason));
    auto turn = registerTurn("k", RefuseRunning::kNo);
    ASSERT_TRUE(turn);
    turn->turn->publish({.status = "needs_input", .type = "done"});
    finishMessageQueue(*turn->turn, turn->turn->successful());
    EXPECT_EQ(queueState("k"), reason == "interrupted" ? "0||0" : "1|stopped|0");
    turn->turn->finish();
  }
}

TEST_F(MessageQueueTest, ALateStartFailureReturnsTheRowAndClearsInflight) {
  struct Case {
    std::string name;
    Error late;
    std::string queue;
    std::string log;
  };
  const Case cases[] = {
      {"other failure pauses", Error("process slots are full (token=secret-abc)"), "1|start_failed|0",
       "[queue] start failed session=k: "},
      {"busy database defers",
       Error("database is locked").withDetail(DBErrorDetail{.sqliteCode = 5, .sqlstate = ""}), "0||0",
       "[queue] start deferred session=k reason=sqlite_busy retry_in=1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM chat_message_queue");
    exec("DELETE FROM chat_queue_state");
    resetQueueStartRetriesForTesting();
    clearLogs();
    enqueue("k", "m", "x");
    // The first reservation finds no process job; the one after the claim fails.
    int calls = 0;
    TurnLoopHooks hooks;
    hooks.reserveProcessTurn = [&](const std::string&) -> Result<std::optional<std::function<void()>>> {
      if (++calls == 1) return std::optional<std::function<void()>>{};
      return fail(c.late);
    };
    setTurnLoopHooks(hooks);
    dispatchMessageQueues();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(queueState("k"), c.queue);
    EXPECT_EQ(rowState("m"), "pending|next|0");
    EXPECT_EQ(logsContaining(c.log).size(), 1u);
    // Within the back-off the busy row waits; otherwise the paused queue does.
    dispatchMessageQueues();
    EXPECT_EQ(calls, 2);
  }
}

TEST_F(MessageQueueTest, ALockedConversationPausesUntilResumedAndAnUnreadableLockSkips) {
  Result<bool> locked = fail("lock state unavailable");
  MessageQueueHooks hooks;
  hooks.agentLocked = [&](const std::string&) { return locked; };
  setMessageQueueHooks(hooks);
  enqueue("k", "m", "queued");
  dispatchMessageQueues();
  EXPECT_EQ(queueState("k"), "0||0");
  locked = true;
  dispatchMessageQueues();
  EXPECT_EQ(queueState("k"), "1|locked|0");
  // Unlocking the channel does not restart the queue; the user resumes it.
  locked = false;
  dispatchMessageQueues();
  EXPECT_EQ(queueState("k"), "1|locked|0");
  EXPECT_EQ(rowState("m"), "pending|next|0");
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(starts.empty());
  }
  exec("UPDATE chat_queue_state SET paused=0, reason=''");
  dispatchMessageQueues();
  ASSERT_TRUE(liveTurnFor("k"));
}

TEST_F(MessageQueueTest, AnAbandonedDirectStartFinishesThePreemptedQueuedTurn) {
  enqueue("k", "m", "queued");
  dispatchMessageQueues();
  auto queued = liveTurnFor("k");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queueState("k"), "0||1");
  TurnLoopHooks hooks;
  hooks.localChildStarted = [](const std::string&) -> Status { return fail("child store unavailable"); };
  setTurnLoopHooks(hooks);
  auto direct = startAgentTurnPreparedInput({.key = "k", .message = "direct"});
  ASSERT_FALSE(direct);
  letTurnsEnd();
  waitDone(queued);
  EXPECT_EQ(queueState("k"), "1|interrupted|0");
}

TEST_F(MessageQueueTest, SteersAreClaimedForTheRunningTurnUnlessPausedOrHeld) {
  enqueue("k", "s1", "one", "steer");
  enqueue("k", "n1", "later");
  enqueue("k", "s2", "two", "steer");
  exec("UPDATE chat_message_queue SET held=1 WHERE id='s2'");
  EXPECT_EQ(pendingSteerCount("k"), 1);
  pauseMessageQueue("k", "interrupted");
  EXPECT_EQ(pendingSteerCount("k"), 0);
  EXPECT_TRUE(pendingSteers("k").empty());
  exec("UPDATE chat_queue_state SET paused=0, reason=''");
  EXPECT_EQ(pendingSteerCount("k"), 1) << "a count of none is not kept past a change";
  auto steers = pendingSteers("k");
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_EQ(steers[0].id, "s1");
  EXPECT_EQ(steers[0].from, "durable-webui");
  EXPECT_EQ(rowState("s1"), "claimed|steer|0");
  EXPECT_EQ(pendingSteerCount("k"), 0);
  enqueue("k", "s3", "three", "steer");
  EXPECT_EQ(pendingSteerCount("k"), 1);
}

TEST_F(MessageQueueTest, TheLoopStartsWithoutItsTickOnAnAddATurnEndAndAResume) {
  // With the tick an hour away only the wakes can start these turns.
  setMessageQueueTickForTesting(1h);
  auto stop = withCancel(Context::background());
  std::thread loop([ctx = stop.ctx] { messageQueueLoop(ctx); });
  auto started = [&](size_t n) {
    return testing::eventually([&] {
      std::lock_guard lk(mu);
      return starts.size() >= n;
    });
  };
  auto queuePOST = [](const std::string& body) {
    testing::RecordingWriter w;
    auto r = testing::makeRequest("POST", "/ui/api/message-queue", body, {{"Content-Type", "application/json"}});
    r.host = "127.0.0.1:1";
    uiHandleMessageQueue(w, r);
    return w.status();
  };

  enqueue("k", "added", "first");
  EXPECT_TRUE(started(1)) << "an added row";
  enqueue("k", "behind", "second");
  auto running = liveTurnFor("k");
  ASSERT_TRUE(running);
  letTurnsEnd();
  EXPECT_TRUE(started(2)) << "a row behind a turn that ended";
  waitDone(running);

  EXPECT_EQ(queuePOST(R"({"session_key":"j","action":"pause"})"), 200);
  enqueue("j", "paused", "third");
  EXPECT_EQ(queuePOST(R"({"session_key":"j","action":"resume"})"), 200);
  EXPECT_TRUE(started(3)) << "a resumed queue";

  stop.cancel();
  loop.join();
  setMessageQueueTickForTesting(1s);
  std::lock_guard lk(mu);
  EXPECT_EQ(starts, (std::vector<Start>{{"added", false}, {"behind", false}, {"paused", false}}));
}

}  // namespace
}  // namespace kelto
