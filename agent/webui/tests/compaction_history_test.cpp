// Compaction checkpoints: excerpts, the writer inside a real transaction, and the reader route.
#include "webui/compaction_history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "support/recording_writer.hpp"
#include "webui/history_view.hpp"
#include "webui/tests/history_db_fixture.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using testing::makeRequest;
using testing::RecordingWriter;
using Json = nlohmann::json;

// The limit applies to the cleaned text in code points, and the ellipsis comes on top of it. Six x
// and two é cut at 7 keep one whole é (7 characters, 8 bytes), while two é at limit 2 stay uncut
// although they take 4 bytes. A fence that is never closed swallows the rest of the text as one
// numbered block.
TEST(CompactionExcerptTest, CodeOutWhiteSpaceCollapsedCutByCodePoints) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"  several\n\n words\tand   spaces ", 100, "several words and spaces"},
      {"before\n```sh\nrm -rf /\n```\nafter\n```\nunclosed", 100, "before [code 1] after [code 2]"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef…"},
      {std::string(6, 'x') + "\xC3\xA9\xC3\xA9", 7, "xxxxxx\xC3\xA9…"},
      {"\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"   ", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(compactionExcerpt(c.text, c.n), c.want) << c.text;
}

class CompactionHistoryTest : public testing::HistoryDBTest {
 protected:
  // Gives the writer a transaction of its own. When the writer fails, TRY returns before the
  // commit and the transaction is dropped unfinished.
  Status save(const std::string& session, std::int64_t last, std::int64_t compacted) {
    const Context ctx = Context::background();
    auto tx = agentDB()->begin(ctx);
    if (!tx) return fail(tx.error());
    TRY(saveCompactionHistoryTx(ctx, *tx, session, last, compacted));
    return tx->commit();
  }

  // The query is passed raw, so percent escapes reach the route as a browser would send them.
  // Parsing does not throw: a body that is not JSON becomes a discarded value and fails the
  // caller's comparison. The no-store header is checked on error replies too.
  std::pair<int, Json> get(const std::string& query, const std::string& method = "GET") {
    RecordingWriter w;
    http::Request r = makeRequest(method, "/ui/api/compactions");
    r.rawQuery = query;
    uiHandleCompactionHistory(w, r);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store") << query;
    return {w.status(), Json::parse(w.body(), nullptr, false)};
  }

  // Inserts the row directly instead of through the writer, which lets tests store snapshots the
  // writer would not produce. The new row has the highest id, so MAX(id) finds it.
  std::int64_t checkpoint(const std::string& session, const std::string& snapshot = "[]") {
    exec(
        "INSERT INTO conversation_compactions (session_key, created_at, title, summary, compacted, "
        "message_count, snapshot) VALUES (?, '2026-03-01T10:00:00Z', 't', 's', 1, 0, ?)",
        dbArgs(session, snapshot));
    return std::stoll(rows("SELECT MAX(id) FROM conversation_compactions").at(0));
  }
};

// Twelve rows go into "s" and ten come out in the snapshot: the plain system row and the tool
// result are dropped. The span end limits title and summary but not the snapshot, which also holds
// the row after it.
TEST_F(CompactionHistoryTest, SnapshotTitleAndSummary) {
  row("s", "user", "first question");
  row("s", "assistant", "first answer");
  row("s", "system", "a system row");
  const auto summary = row("s", "system", "old summary text", "context_summary");
  row("s", "user", R"([{"type":"tool_result","tool_use_id":"t","content":"x"}])");
  const auto tmpl = row("s", "user", "Template name", "template_start");
  row("s", "user", "second\n```\ncode\n```\nquestion");
  row("s", "assistant", std::string(300, 'a'));
  row("s", "user", "third question");
  row("s", "assistant",
      R"([{"type":"text","text":"third"},{"type":"tool_use","id":"t","name":"shell","input":{}}])",
      "cycle_receipt");
  const auto imageOnly = row("s", "user", "", "", "pic.png");
  const auto later = row("s", "user", "after the span");
  row("other", "user", "not this conversation");
  ASSERT_TRUE(save("s", imageOnly, 9));

  const auto stored = rows(
      "SELECT session_key, title, summary, compacted, message_count, created_at FROM "
      "conversation_compactions");
  ASSERT_EQ(stored.size(), 1u);
  // Just the last four messages with text make up the summary, so the first question and answer
  // are missing. The 300-letter reply is cut to 280 plus an ellipsis, and the image-only message
  // adds nothing.
  const std::string expectSummary =
      "second [code 1] question\n\n" + std::string(280, 'a') + "…\n\nthird question\n\nthird";
  // rows() joins columns with '|'. The title between the first two bars is empty because the last
  // user message in the span is a picture without text; 9 is the count handed to save, 10 the size
  // of the snapshot. The creation time comes from the clock, so it is split off and matched by
  // pattern.
  EXPECT_EQ(stored[0].substr(0, stored[0].rfind('|')), "s||" + expectSummary + "|9|10");
  EXPECT_THAT(stored[0].substr(stored[0].rfind('|') + 1),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));

  const Json snap = Json::parse(rows("SELECT snapshot FROM conversation_compactions").at(0));
  ASSERT_EQ(snap.size(), 10u);
  std::vector<std::string> roles;
  for (const auto& m : snap) roles.push_back(m["role"]);
  EXPECT_THAT(roles, ElementsAre("user", "assistant", "event", "event", "user", "assistant", "user",
                                 "assistant", "user", "user"));
  // The stored summary row turns into an event with a fixed text; its own "old summary text" does
  // not appear.
  EXPECT_EQ(snap[2], (Json{{"kind", "context_summary"},
                           {"id", summary},
                           {"role", "event"},
                           {"text",
                            "[CONVERSATION SUMMARY] Context compacted. Earlier messages are retained in "
                            "the history archive."},
                           {"created_at", "2026-03-01T10:00:00Z"}}));
  EXPECT_EQ(snap[3]["template"]["id"], tmpl);
  EXPECT_EQ(snap[7]["kind"], "cycle_receipt");
  EXPECT_EQ(snap[7]["tools"], Json::array({"shell"}));
  EXPECT_EQ(snap[8]["images"], Json::array({"/ui/api/image?id=" + std::to_string(imageOnly) + "&index=0"}));
  EXPECT_EQ(snap[9]["id"], later);
  // What the writer stores has to convert back through uiMessageFromJSON, or the saved page could
  // not be shown.
  for (const auto& m : snap) EXPECT_TRUE(uiMessageFromJSON(m)) << m.dump();

  // A span that ends before the image: the last user message with text is the title.
  ASSERT_TRUE(save("s", tmpl + 1, 3));
  EXPECT_EQ(rows("SELECT title, summary FROM conversation_compactions ORDER BY id DESC LIMIT 1").at(0),
            "second [code 1] question|first question\n\nfirst answer\n\nsecond [code 1] question");
}

// The delete and the failed insert share one transaction. SQLite's RAISE(ABORT) undoes just the
// failing statement and leaves the transaction open, so the deleted row comes back only because
// the caller drops the transaction without committing.
TEST_F(CompactionHistoryTest, FailedInsertRollsTheCallersTransactionBack) {
  row("s", "user", "hello");
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON conversation_compactions BEGIN SELECT RAISE(ABORT, 'disk "
      "full'); "
      "END");
  const Context ctx = Context::background();
  {
    auto tx = agentDB()->begin(ctx);
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE(tx->exec(ctx, "DELETE FROM conversations WHERE session_key='s'"));
    auto st = saveCompactionHistoryTx(ctx, *tx, "s", 1, 1);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), ::testing::HasSubstr("disk full"));
  }  // the caller gives up: nothing of the transaction stays
  EXPECT_EQ(rows("SELECT content FROM conversations"), std::vector<std::string>{"hello"});
  EXPECT_TRUE(rows("SELECT id FROM conversation_compactions").empty());
}

TEST_F(CompactionHistoryTest, RouteParametersNeverThrow) {
  std::string snapshot = "[";
  // Ids run from 1 to 150 in order, so the first message at offset k must have id k + 1.
  for (int i = 1; i <= 150; ++i) snapshot += (i > 1 ? "," : "") + dumpJSON(Json{{"id", i}, {"text", "m"}});
  const auto id = checkpoint("s", snapshot + "]");
  const std::string base = "session_key=s&id=" + std::to_string(id);

  struct Page {
    std::string offset;
    size_t size;
    std::int64_t first;
    std::int64_t next;
  };
  // Pages hold 100 messages and next_offset is -1 when none follow: offset 100 leaves 50, starting
  // at id 101. An offset that is negative, not a number, too large for 64 bits or led by a space
  // counts as 0, while 150 is valid and gives an empty page.
  const Page pages[] = {
      {"", 100, 1, 100},
      {"100", 50, 101, -1},
      {"-5", 100, 1, 100},
      {"abc", 100, 1, 100},
      {"99999999999999999999", 100, 1, 100},
      {"%20100", 100, 1, 100},
      {"150", 0, 0, -1},
      {"149", 1, 150, -1},
  };
  for (const auto& p : pages) {
    auto [status, body] = get(base + "&offset=" + p.offset);
    ASSERT_EQ(status, 200) << p.offset;
    EXPECT_EQ(body["messages"].size(), p.size) << p.offset;
    if (p.size > 0) {
      EXPECT_EQ(body["messages"][0]["id"], p.first) << p.offset;
    }
    EXPECT_EQ(body["next_offset"], p.next) << p.offset;
    EXPECT_EQ(body["entry"]["id"], id);
  }

  // Unlike the offset, a malformed id is refused instead of replaced by a default. "%205" and
  // "5%20" are a 5 with a space before or after it.
  for (const char* bad : {"0", "-1", "abc", "%205", "5%20", "99999999999999999999", "1.0"}) {
    EXPECT_EQ(get(std::string("session_key=s&id=") + bad),
              std::make_pair(400, Json{{"error", "invalid checkpoint"}}))
        << bad;
  }
  // The id exists but belongs to session "s"; asking under another session must look like a
  // missing checkpoint.
  EXPECT_EQ(get("session_key=t&id=" + std::to_string(id)),
            std::make_pair(404, Json{{"error", "Checkpoint is no longer available"}}));

  const Json required = {{"error", "session_key is required"}};
  // A key of blanks counts as missing, and the length limit lies between 512, which is accepted,
  // and 513.
  EXPECT_EQ(get("session_key=%20%20"), std::make_pair(400, required));
  EXPECT_EQ(get("session_key=" + std::string(513, 'k')), std::make_pair(400, required));
  EXPECT_EQ(get("session_key=" + std::string(512, 'k')).first, 200);
  EXPECT_EQ(get("session_key=s", "POST"), std::make_pair(405, Json{{"error", "method not allowed"}}));
}

// Covers an object instead of an array, an element that is no object, an id of the wrong type,
// broken JSON and null. Each gives a 500 for its own page, not an exception.
TEST_F(CompactionHistoryTest, UnreadableSnapshotFailsOnlyItsOwnPage) {
  const auto good = checkpoint("s", R"([{"id":1,"role":"user","text":"hi"}])");
  std::vector<std::int64_t> broken;
  for (const char* snap : {"{}", "[1]", "[{\"id\":\"x\"}]", "[not json", "null"})
    broken.push_back(checkpoint("s", snap));
  for (auto id : broken) {
    EXPECT_EQ(get("session_key=s&id=" + std::to_string(id)),
              std::make_pair(500, Json{{"error", "Could not read saved history"}}))
        << id;
  }
  EXPECT_EQ(get("session_key=s&id=" + std::to_string(good)).second["messages"].size(), 1u);
  // The list does not depend on the snapshots being readable, so all six checkpoints appear. A
  // negative before acts as no bound, and next_before 0 means there is no further page.
  auto [status, list] = get("session_key=s&before=-3");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(list["entries"].size(), 1u + broken.size());
  EXPECT_FALSE(list["entries"][0].contains("snapshot"));
  EXPECT_EQ(list["next_before"], 0);
}

// One more than the page size of 100, so the second page holds exactly the oldest checkpoint.
// next_before is the id of the last entry shown and excludes it, otherwise that entry would come
// up twice. The "other" row has the highest id, so the newest entry being ids.back() also proves
// the session filter.
TEST_F(CompactionHistoryTest, ListPagesByBefore) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 101; ++i) ids.push_back(checkpoint("s"));
  checkpoint("other");
  auto [status, first] = get("session_key=s");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(first["entries"].size(), 100u);
  EXPECT_EQ(first["entries"][0]["id"], ids.back());
  EXPECT_EQ(first["next_before"], first["entries"][99]["id"]);
  auto [status2, rest] =
      get("session_key=s&before=" + std::to_string(first["next_before"].get<std::int64_t>()));
  ASSERT_EQ(status2, 200);
  ASSERT_EQ(rest["entries"].size(), 1u);
  EXPECT_EQ(rest["entries"][0]["id"], ids.front());
  EXPECT_EQ(rest["next_before"], 0);
  EXPECT_EQ(get("session_key=nobody").second, (Json{{"entries", Json::array()}, {"next_before", 0}}));
}

}  // namespace
}  // namespace kelto
