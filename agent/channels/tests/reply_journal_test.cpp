// The reply journal on both back ends against the fake Bot API: direct sends, the flusher's
// schedule and drops, edits that replace older edits, the plain-text resend, the call layer's
// verdicts on refusals, error pages and dropped connections, and the notices of turns a killed
// process cut off.
#include "channels/reply_journal.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "channels/channel_schema.hpp"
#include "channels/channel_services.hpp"
#include "channels/chat_send.hpp"
#include "channels/telegram_api.hpp"
#include "channels/telegram_queue.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "fakes/telegram_dialect.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace tg = testing::telegram;
using testing::ScriptedResponse;

// Runs the reply journal and the Bot API calls against a scripted HTTP server, then reads the
// outcome from the database, the recorded requests and the log. A reply sent through tgCall has a
// journal row that goes away on success; on failure the row keeps the attempt and its error, and
// drainOnce sends it again once it is due. Tests script the server with answer() and bring rows
// forward with due() instead of waiting. The token holds a recognisable word, so error texts can
// be searched for even a part of it.
constexpr std::string_view kJournalToken = "777:JOURNAL-secret-token";

// SetUp prepares the schema, starts the fake server and publishes the token, with the API base
// address redirected through the environment. The parameterised tests run this fixture on each
// database back end, and the plain ones run it directly.
class JournalTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    testing::AgentDBTest::SetUp();
    openDB();
    // openDB() may skip the test, and nothing below may then run; TearDown allows for the server
    // that was never made.
    if (IsSkipped()) return;
    ASSERT_TRUE(ensureResilienceSchema(*agentDB()));
    auto made = testing::FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    fake = std::move(*made);
    env.set("KELTO_TELEGRAM_BASE_URL", fake->baseURL());
    Config c = *config();
    c.telegramToken = std::string(kJournalToken);
    publishConfig(std::move(c));
  }
  void TearDown() override {
    if (fake) fake->stop();
    testing::AgentDBTest::TearDown();
  }

  std::string path(std::string_view method) const { return tg::methodPath(kJournalToken, method); }
  // Answers are used in order and the last one repeats: a single ok serves ten sends in one of the
  // tests.
  void answer(std::string_view method, std::vector<ScriptedResponse> answers) {
    fake->route("POST", path(method), std::move(answers));
  }
  std::string one(std::string_view sql) {
    auto r = rows(sql);
    return r.empty() ? "<none>" : r.front();
  }
  // Makes every row due now.
  void due() { exec("UPDATE pending_replies SET next_retry_at = datetime('now', '-1 seconds')"); }

  // A page such as a gateway in between would send: a failing status with a body that is not the
  // API's JSON.
  static ScriptedResponse htmlPage() {
    ScriptedResponse r;
    r.status = 502;
    r.body = "<html><body>502 Bad Gateway</body></html>";
    return r.header("Content-Type", "text/html");
  }

  std::unique_ptr<testing::FakeModelServer> fake;
  testing::ScopedEnv env;
};
using JournalOnEachBackend = testing::OnEachDBBackend<JournalTest>;

TEST_P(JournalOnEachBackend, FailedDirectSendIsRetriedUntilTelegramTakesIt) {
  if (IsSkipped()) return;
  // While the direct send is in flight its row is not yet due, so no flusher pass sends it twice.
  std::string dueDuringSend;
  // The handler runs while tgCall waits for the answer, so the query sees the table in the middle
  // of a send.
  fake->route("POST", path("sendMessage"), [&](const testing::RecordedRequest&) {
    dueDuringSend = one("SELECT COUNT(*) FROM pending_replies WHERE next_retry_at <= datetime('now')");
    return tg::errorAnswer(500, "down");
  });
  auto sent = tgCall("sendMessage", {{"chat_id", 5}, {"text", "x"}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "telegram sendMessage: 500 down");
  EXPECT_EQ(dueDuringSend, "0");
  EXPECT_EQ(one("SELECT attempts, last_error FROM pending_replies"), "1|telegram sendMessage: 500 down");
  // The first retry is due 5 seconds after the failure. The lower bound of 3 leaves room for the
  // time that passes before this query.
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_replies WHERE next_retry_at > datetime('now', '+3 seconds') "
                "AND next_retry_at <= datetime('now', '+5 seconds')"),
            "1");

  drainOnce();  // not due yet
  EXPECT_EQ(fake->requests("POST", path("sendMessage")).size(), 1u);

  // Replaces the failing route, so the same row now meets a server that accepts it.
  answer("sendMessage", {tg::okAnswer()});
  due();
  drainOnce();
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_replies"), "0");
  const auto resent = fake->requests("POST", path("sendMessage"));
  // The direct send and one resend; the pass before the row was due added none.
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[1].json(), (nlohmann::json{{"chat_id", 5}, {"text", "x"}}));
  EXPECT_EQ(logsContaining("[resilience] flusher recovered id=").size(), 1u);
}

TEST_P(JournalOnEachBackend, FlusherKeepsPassingFaultsAndDropsLastingRefusals) {
  if (IsSkipped()) return;
  struct Case {
    const char* text;
    ScriptedResponse answer;
    bool kept;
    std::string error;
  };
  ScriptedResponse dropped;
  dropped.closeWithoutAnswer = true;
  // Server errors, rate limits, pages that are not API answers and dropped connections may pass,
  // so their rows stay. The 400 and 403 refusals would come back on every retry, so their rows go.
  // An empty error text on a kept case means its wording is not checked, as it depends on the
  // transport.
  const std::vector<Case> cases = {
      {"500", tg::errorAnswer(500, "down"), true, "telegram sendMessage: 500 down"},
      {"429", tg::errorAnswer(429, "Too Many Requests: retry after 3"), true,
       "telegram sendMessage: 429 Too Many Requests: retry after 3"},
      {"html", htmlPage(), true, "telegram sendMessage: HTTP 502: not a Bot API answer"},
      {"dropped", dropped, true, ""},
      {"400", tg::errorAnswer(400, "Bad Request: message to edit not found"), false, ""},
      {"403", tg::errorAnswer(403, "Forbidden: bot was blocked by the user"), false, ""},
  };
  for (const Case& c : cases) {
    // Row and log are emptied per case, so the counts of 1 below belong to this case alone.
    exec("DELETE FROM pending_replies");
    clearLogs();
    answer("sendMessage", {c.answer});
    // No retry time is given: a fresh row is due at once by the table's default.
    exec("INSERT INTO pending_replies (method, payload_json) VALUES ('sendMessage', ?)",
         dbArgs(std::string(R"({"chat_id":5,"text":")") + c.text + "\"}"));
    drainOnce();
    if (!c.kept) {
      EXPECT_EQ(one("SELECT COUNT(*) FROM pending_replies"), "0") << c.text;
      EXPECT_EQ(logsContaining("[resilience] flusher dropping refused row id=").size(), 1u) << c.text;
      continue;
    }
    const std::string row = one("SELECT attempts, last_error FROM pending_replies");
    EXPECT_TRUE(row.starts_with("1|")) << c.text << ": " << row;
    if (!c.error.empty()) {
      EXPECT_EQ(row, "1|" + c.error);
    }
    // The token is part of the request path, so a stored transport error could carry it along.
    EXPECT_THAT(row, Not(HasSubstr(kJournalToken))) << c.text;
    EXPECT_EQ(logsContaining("[resilience] flusher retry id=").size(), 1u) << c.text;
  }

  // A payload that is not JSON goes unsent.
  exec("DELETE FROM pending_replies");
  fake->clearRequests();
  exec("INSERT INTO pending_replies (method, payload_json) VALUES ('sendMessage', 'not json')");
  drainOnce();
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_replies"), "0");
  // The payload is checked before any request is made, so the server sees nothing.
  EXPECT_EQ(fake->requestCount(), 0u);
  EXPECT_EQ(logsContaining("[resilience] flusher dropping corrupt row id=").size(), 1u);
}

TEST_P(JournalOnEachBackend, TenOldestRowsAPass) {
  if (IsSkipped()) return;
  answer("sendMessage", {tg::okAnswer()});
  // Row 0 was queued 100 seconds ago and row 11 only 89, so the order of age and the order of ids
  // agree.
  for (int i = 0; i < 12; ++i)
    exec("INSERT INTO pending_replies (method, payload_json, queued_at) VALUES ('sendMessage', ?, "
         "datetime('now', ?))",
         dbArgs(nlohmann::json{{"chat_id", 5}, {"text", std::to_string(i)}}.dump(),
                "-" + std::to_string(100 - i) + " seconds"));
  // One pass takes ten rows, 0 to 9, and leaves the two newest for the next.
  drainOnce();
  EXPECT_EQ(rows("SELECT payload_json FROM pending_replies ORDER BY id"),
            (std::vector<std::string>{R"({"chat_id":5,"text":"10"})", R"({"chat_id":5,"text":"11"})"}));
  EXPECT_EQ(fake->requests("POST", path("sendMessage")).front().json()["text"], "0");
}

TEST_P(JournalOnEachBackend, AnEditReplacesTheWaitingEditsOfItsMessage) {
  if (IsSkipped()) return;
  ASSERT_TRUE(enqueueReply("editMessageText", {{"chat_id", 5}, {"message_id", 9}, {"text", "old"}}));
  ASSERT_TRUE(enqueueReply("editMessageCaption", {{"chat_id", 5}, {"message_id", 9}, {"caption", "older"}}));
  ASSERT_TRUE(enqueueReply("editMessageText", {{"chat_id", 5}, {"message_id", 10}, {"text", "other"}}));
  ASSERT_TRUE(enqueueReply("sendMessage", {{"chat_id", 5}, {"text", "a send stays"}}));
  // Takes the place of both the text edit and the caption edit of message 9. The edit of message
  // 10 and the plain send are not touched.
  ASSERT_TRUE(enqueueReply("editMessageText", {{"chat_id", 5}, {"message_id", 9}, {"text", "new"}}));
  // The new edit comes last because it is a fresh row, not an older row rewritten.
  EXPECT_EQ(rows("SELECT method, payload_json FROM pending_replies ORDER BY id"),
            (std::vector<std::string>{
                R"(editMessageText|{"chat_id":5,"message_id":10,"text":"other"})",
                R"(sendMessage|{"chat_id":5,"text":"a send stays"})",
                R"(editMessageText|{"chat_id":5,"message_id":9,"text":"new"})",
            }));
}

TEST_P(JournalOnEachBackend, MarkdownTelegramCannotParseGoesOutPlainOnce) {
  if (IsSkipped()) return;
  answer("sendMessage", {tg::errorAnswer(400, "Bad Request: can't parse entities: unclosed bold"), tg::okAnswer()});
  auto sent = tgCall("sendMessage", {{"chat_id", 5}, {"text", "*bold"}, {"parse_mode", "Markdown"}});
  ASSERT_TRUE(sent) << sent.error().text();
  const auto calls = fake->requests("POST", path("sendMessage"));
  ASSERT_EQ(calls.size(), 2u);
  // The resend has the same text, markup signs included, and lacks just the parse mode.
  EXPECT_EQ(calls[1].json(), (nlohmann::json{{"chat_id", 5}, {"text", "*bold"}}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_replies"), "0");

  // The plain resend failing leaves the plain payload for the flusher.
  answer("sendMessage", {tg::errorAnswer(400, "Bad Request: can't parse entities"), tg::errorAnswer(502, "gw")});
  ASSERT_FALSE(tgCall("sendMessage", {{"chat_id", 5}, {"text", "_x"}, {"parse_mode", "Markdown"}}));
  // The row holds the payload without its parse mode, so the flusher does not run into the same
  // parse error. Both requests of this call count as one attempt.
  EXPECT_EQ(one("SELECT payload_json, attempts FROM pending_replies"), R"({"chat_id":5,"text":"_x"}|1)");
}

// Senders at once share commits; each still gets its own verdict: a saved row is there when its
// send is told so, a refused one fails without taking the others of its commit down, and each
// delete takes only its own row.
TEST_P(JournalOnEachBackend, ConcurrentSendersShareCommitsWithTheirOwnVerdicts) {
  if (IsSkipped()) return;
  // The database itself refuses marked rows, through a constraint on Postgres and an insert
  // trigger otherwise, so the failure arises inside a shared commit.
  if (onPostgres())
    exec("ALTER TABLE pending_replies ADD CONSTRAINT refuse CHECK (payload_json NOT LIKE '%refused%')");
  else
    exec("CREATE TRIGGER refuse BEFORE INSERT ON pending_replies WHEN NEW.payload_json LIKE '%refused%' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // 16 × 12 = 192 sends. The indexes 3, 7 and 11 of each thread are refused, which makes 48
  // refusals and 144 saved rows.
  constexpr int kThreads = 16, kEach = 12;
  auto payload = [](int t, int i) {
    return nlohmann::json{{"chat_id", t}, {"text", i % 4 == 3 ? "refused" : std::to_string(i)}};
  };
  // One inner list per thread, and the outer one is not resized while they run, so the threads
  // need no lock here.
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::atomic<int> wrongVerdicts = 0;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = enqueueReply("sendMessage", payload(t, i));
        // A refused send is stored as 0, which keeps position i in step with send i.
        ids[t].push_back(id.value_or(0));
        // The two sides are equal exactly when the verdict is wrong: a refused row reported as
        // saved, or a good one reported as failed.
        if (id.has_value() == (i % 4 == 3)) ++wrongVerdicts;
        if (!id) continue;
        std::int64_t saved = 0;
        // The row must be readable as soon as its sender has the id, even though other senders
        // share the commit. A failing query counts as a wrong verdict too.
        if (!agentDB()->queryRow(Context::background(), "SELECT COUNT(*) FROM pending_replies WHERE id = ?",
                                 dbArgs(*id), saved) ||
            saved != 1)
          ++wrongVerdicts;
        // Even sends are delivered and lose their rows. The sends 1, 5 and 9 of each thread stay,
        // 48 rows in all.
        if (i % 2 == 0) markReplyDelivered(*id);
      }
    });
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(wrongVerdicts, 0);
  std::set<std::int64_t> distinct;
  std::vector<std::pair<std::int64_t, std::string>> kept;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      if (i % 4 == 3) continue;
      distinct.insert(ids[t][i]);
      if (i % 2 == 1) kept.emplace_back(ids[t][i], payload(t, i).dump());
    }
  // 192 × 3 / 4 = 144 different ids: no two senders were given the same row.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach * 3 / 4));
  EXPECT_FALSE(distinct.contains(0));
  // Threads interleave, so the expected rows are put in id order to match the query.
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> expected;
  for (const auto& [id, body] : kept) expected.push_back(std::to_string(id) + "|" + body);
  EXPECT_EQ(rows("SELECT id, payload_json FROM pending_replies ORDER BY id"), expected);
}

// This also covers the parameterised test further down, since GoogleTest expands the
// instantiations at start-up.
KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(JournalOnEachBackend);

TEST_F(JournalTest, CallLayerVerdicts) {
  answer("getMe", {htmlPage()});
  auto html = tgCallRaw(Context::background(), "getMe", nullptr);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text(), "telegram getMe: HTTP 502: not a Bot API answer");
  // A null payload is sent as an empty body, not as the text "null".
  EXPECT_TRUE(fake->requests("POST", path("getMe")).front().body.empty());

  answer("getMe", {tg::errorAnswer(401, "Unauthorized")});
  auto refused = tgCallRaw(Context::background(), "getMe", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "telegram getMe: 401 Unauthorized");
  // A lasting refusal is one that a retry cannot cure, and the flusher's drops follow the same
  // distinction.
  EXPECT_TRUE(tgLastingRefusal(refused.error()));

  ScriptedResponse drop;
  drop.closeWithoutAnswer = true;
  answer("getMe", {drop});
  auto gone = tgCallRaw(Context::background(), "getMe", nullptr);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().text(), Not(HasSubstr(kJournalToken)));
  // Looks for a part of the token as well, so cutting or masking half of it would not pass.
  EXPECT_THAT(gone.error().text(), Not(HasSubstr("JOURNAL")));
  // A dropped connection says nothing about the request, so it must stay open to a retry.
  EXPECT_FALSE(tgLastingRefusal(gone.error()));

  // Invalid UTF-8 goes out as U+FFFD.
  answer("sendChatAction", {tg::okAnswer()});
  // The byte ff cannot occur in UTF-8. It is replaced rather than failing the whole call.
  ASSERT_TRUE(tgCallRaw(Context::background(), "sendChatAction", {{"chat_id", 1}, {"action", "typ\xffing"}}));
  EXPECT_EQ(fake->requests("POST", path("sendChatAction")).front().json()["action"], "typ\uFFFDing");

  // A poll answer that does not decode is an empty list.
  answer("getUpdates", {testing::jsonAnswer(200, {{"ok", true}, {"result", "nothing"}})});
  std::int64_t offset = 0;
  auto updates = tgGetUpdates(Context::background(), offset);
  ASSERT_TRUE(updates);
  EXPECT_TRUE(updates->updates.empty());
  // The offset stays where it was, so no update is passed over because of an unreadable answer.
  EXPECT_EQ(offset, 0);
}

TEST_F(JournalTest, DownloadsAreBoundedAndKeepTheTokenOut) {
  // A download takes two steps: getFile names the path and the size, then a GET fetches the bytes.
  auto getFile = [](std::int64_t size) {
    return testing::jsonAnswer(200, {{"ok", true}, {"result", {{"file_path", "photos/a.jpg"}, {"file_size", size}}}});
  };
  ScriptedResponse bytes;
  bytes.body = "JPEG";
  fake->route("GET", "/file/bot" + std::string(kJournalToken) + "/photos/a.jpg", {bytes});
  answer("getFile", {getFile(4)});
  auto small = tgDownloadFile(Context::background(), "f1");
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(*small, "JPEG");
  EXPECT_EQ(fake->requests("POST", path("getFile")).back().json(), (nlohmann::json{{"file_id", "f1"}}));

  // Said to be too large, or larger than it said: dropped either way.
  answer("getFile", {getFile(static_cast<std::int64_t>(kTelegramMaxDownload) + 1)});
  // One byte above the limit in the announced size is enough to refuse the file.
  EXPECT_FALSE(tgDownloadFile(Context::background(), "f2"));
  // Now the announced size is 4 but the body is one byte over the limit, so the limit has to hold
  // for the received bytes as well.
  bytes.body.assign(kTelegramMaxDownload + 1, 'x');
  fake->route("GET", "/file/bot" + std::string(kJournalToken) + "/photos/a.jpg", {bytes});
  answer("getFile", {getFile(4)});
  auto big = tgDownloadFile(Context::background(), "f3");
  ASSERT_FALSE(big);
  // The download address contains the token, and the error must not repeat it.
  EXPECT_THAT(big.error().text(), Not(HasSubstr(kJournalToken)));

  // A successful answer without a path ends with its own message, before any download is tried.
  answer("getFile", {testing::jsonAnswer(200, {{"ok", true}, {"result", nlohmann::json::object()}})});
  auto none = tgDownloadFile(Context::background(), "f4");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no file_path");
}

TEST_F(JournalTest, BotWithAnEmptyUserListSaysSoAndKeepsAskingForItsName) {
  answer("getMe", {tg::errorAnswer(401, "Unauthorized")});
  CancelableContext service = withCancel(Context::background());
  // startTelegram keeps running until its context is cancelled, so it needs a thread of its own.
  std::thread bot([&] { startTelegram(service.ctx); });
  // Asked again after a failed poll's pause, and the same failure is not logged again.
  EXPECT_TRUE(fake->waitForRequests("POST", path("getMe"), 2, std::chrono::seconds(15)));
  // Has to come before the join, which would otherwise wait on a bot that keeps asking.
  service.cancel();
  bot.join();
  EXPECT_EQ(logsContaining("[telegram] starting bot...").size(), 1u);
  EXPECT_EQ(logsContaining("[telegram] telegram_allowed_users is empty: the bot answers no one (list user ids, or * "
                           "for everyone)")
                .size(),
            1u);
  // At least two requests were answered with this failure, yet it is logged once.
  EXPECT_EQ(logsContaining("[telegram] getMe failed: telegram getMe: 401 Unauthorized").size(), 1u);
  // While getMe keeps failing, no poll for updates is made.
  EXPECT_TRUE(fake->requests("POST", path("getUpdates")).empty());
}

TEST_P(JournalOnEachBackend, ATurnCutOffByAKilledProcessIsNoticedOnce) {
  if (IsSkipped()) return;
  // A turn that ends, however it ends, leaves no mark.
  std::string during;
  TelegramQueueTurns turns;
  // Stands in for the real turn and reads the marks while it runs, when the mark of this very turn
  // must be present.
  turns.standard = [&](const std::string&, const std::string& prompt, std::int64_t, std::int64_t) -> std::string {
    during = one("SELECT chat_id, message_id FROM telegram_running_turns");
    if (prompt == "boom") throw std::runtime_error("boom");
    return {};
  };
  setTelegramQueueTurnsForTesting(std::move(turns));
  (void)runStandardTelegramWithQueue("telegram:-100", "hi", -100, 41);
  EXPECT_EQ(during, "-100|41");
  (void)runStandardTelegramWithQueue("telegram:-100", "boom", -100, 42);
  // The mark is set before the turn can throw, and the count below shows that the exception did
  // not leave it behind.
  EXPECT_EQ(during, "-100|42");
  // The hook refers to a local variable of this test, so it is taken out before that goes away.
  setTelegramQueueTurnsForTesting({});
  EXPECT_EQ(one("SELECT COUNT(*) FROM telegram_running_turns"), "0");

  // The marks a killed process left: one notice each, due at once, and none at the next start.
  ASSERT_GT(markTurnRunning(-1001234567890, 7), 0);
  // Message id 0 stands for no message to reply to, so the expected notice for chat 5 has no reply
  // fields.
  ASSERT_GT(markTurnRunning(5, 0), 0);
  closeInterruptedTelegramTurns();
  // The filter shows that both notices are due now, without a first retry delay. The group's chat
  // id does not fit in 32 bits and must come through unchanged.
  EXPECT_EQ(rows("SELECT method, payload_json FROM pending_replies WHERE next_retry_at <= datetime('now') ORDER BY id"),
            (std::vector<std::string>{
                "sendMessage|" + dumpJSON(nlohmann::json{{"chat_id", -1001234567890},
                                                         {"text", kTurnCutOffNotice},
                                                         {"reply_to_message_id", 7},
                                                         {"allow_sending_without_reply", true}}),
                "sendMessage|" + dumpJSON(nlohmann::json{{"chat_id", 5}, {"text", kTurnCutOffNotice}})}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM telegram_running_turns"), "0");
  EXPECT_EQ(logsContaining("[telegram] 2 turn(s) cut off by an earlier process closed as interrupted").size(), 1u);
  // The marks were removed along with writing the notices, so a second start finds none and the
  // count stays at 2.
  closeInterruptedTelegramTurns();
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_replies"), "2");
}

TEST(ReplyJournal, RetryScheduleAndErrorCut) {
  // 5 seconds doubled per attempt and capped at 300: attempt 5 gives 160, and attempt 6 would give
  // 320 and gets 300.
  const int expected[] = {5, 10, 20, 40, 80, 160, 300, 300, 300};
  for (int n = 0; n < 9; ++n) EXPECT_EQ(retryDelay(n).count(), expected[n]) << n;
  // 5 × 2^60 is far outside 32 bits, so the cap has to hold for large attempt counts without an
  // overflow showing.
  EXPECT_EQ(retryDelay(60).count(), 300);
  EXPECT_EQ(cutReplyError(std::string(500, 'e')), std::string(500, 'e'));
  // 499 + 2 = 501 bytes is one too many. A cut at 500 would split the two-byte letter, so the
  // whole letter goes before the suffix is added.
  EXPECT_EQ(cutReplyError(std::string(499, 'e') + "ש"), std::string(499, 'e') + "...(truncated)");
}

}  // namespace
}  // namespace kelto
