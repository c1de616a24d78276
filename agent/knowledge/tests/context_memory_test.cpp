// Contextual memory: segmentation, and on the PGlite peer the store's triggers, the indexing
// passes with their back-off, re-index and status, and the search with its query cache.
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/postgres_open.hpp"
#include "core/request_context.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "knowledge/context_memory_index.hpp"
#include "knowledge/context_memory_search.hpp"
#include "knowledge/context_memory_store.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/semantic_index.hpp"
#include "support/eventually.hpp"
#include "support/pglite_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::jsonAnswer;
namespace emb = testing::embeddings;

// Checks contextual memory at two levels: plain functions that cut rows into segments and hash
// them, and a fixture that runs the store, the indexing passes and the search on a PostgreSQL peer
// while a fake model server answers the embedding calls. Fixture tests write conversations with
// raw SQL, let the triggers record the change, run a pass or a search, then read the state tables
// back as text. The agent's database and the published configuration are shared by the whole
// process, so a test that sets them resets them at its end.
constexpr const char* kKey = "pk-context";

// Builds n rows with ids from 1 and roles alternating from user, the first at midnight on
// 2026-01-01. With 300 minutes apart the second row is stamped 05:00; minutes beyond 1440 roll
// into the next day, which stays a valid date as long as the last row falls within January.
std::vector<ContextSource> spaced(int n, int minutesApart, const std::string& text = "a short line") {
  std::vector<ContextSource> out;
  for (int i = 0; i < n; ++i) {
    const int minutes = i * minutesApart;
    out.push_back({i + 1, i % 2 ? "assistant" : "user", text + " " + std::to_string(i),
                   fmt::format("2026-01-{:02} {:02}:{:02}:00", 1 + minutes / 1440, minutes / 60 % 24, minutes % 60)});
  }
  return out;
}

// Counts the distinct message ids of each segment by walking the inclusive first..last range of
// its chunks. The set matters because one long message can fill several chunks, and each of them
// would otherwise count it again.
std::vector<size_t> messagesPerSegment(const std::vector<ContextSegment>& segments) {
  std::vector<size_t> out;
  for (const auto& s : segments) {
    std::set<std::int64_t> ids;
    for (const auto& c : s.chunks) {
      for (std::int64_t id = c.first; id <= c.last; ++id) ids.insert(id);
    }
    out.push_back(ids.size());
  }
  return out;
}

// Each case isolates one reason to cut: a gap of five hours splits while three hours does not, and
// 51 rows a minute apart can split only by count, giving 50 and 1. With "yesterday" no gap can be
// worked out, so the two rows stay together.
TEST(ContextSegmentsTest, GapsCountsAndSizesCutSegments) {
  struct Case {
    std::string name;
    std::vector<ContextSource> sources;
    std::vector<size_t> want;
  } cases[] = {
      {"five hours apart", spaced(2, 300), {1, 1}},
      {"fifty-one a minute apart", spaced(51, 1), {50, 1}},
      {"three hours apart stay together", spaced(3, 180), {3}},
      {"an unreadable time never splits", {{1, "user", "one", "yesterday"}, {2, "user", "two", "2026-01-09 00:00:00"}}, {2}},
      {"empty texts are left out", {{1, "user", "", "2026-01-01 00:00:00"}}, {}},
  };
  // No segments at all gives an empty list, so the empty-text case would also notice a segment
  // that holds no messages, which would show up as {0}.
  for (const Case& c : cases) EXPECT_EQ(messagesPerSegment(contextSegments("T", c.sources)), c.want) << c.name;
}

TEST(ContextSegmentsTest, LongTextsHeadersAndKeys) {
  std::string words;
  while (words.size() < 4000) words += "lorem ipsum ";
  // The loop stops at 4008, the first multiple of 12 past the goal, so this trims to exactly 4000.
  // At no more than 1800 characters a chunk, that takes at least three.
  words.resize(4000);
  auto segs = contextSegments(std::string(300, 't'), {{7, "user", words, "2026-01-01 10:00:00"}});
  ASSERT_EQ(segs.size(), 1u);
  // The key begins with the id of the segment's first message; the part after the colon is 0 here,
  // for a first segment, and 1 for the second segment further down.
  EXPECT_EQ(segs[0].key, "7:0");
  ASSERT_EQ(segs[0].chunks.size(), 3u);  // each line alone exceeds what a chunk may still take
  for (const auto& ch : segs[0].chunks) {
    EXPECT_TRUE(ch.text.starts_with("[2026-01-01 10:00:00] user: ")) << ch.text.substr(0, 40);
    // The limit is measured without the time and role prefix, which each chunk repeats, so a
    // chunk's whole text may be longer than 1800.
    EXPECT_LE(ch.text.size() - std::string_view("[2026-01-01 10:00:00] user: ").size(), 1800u);
  }
  // The title of 300 letters is cut to 240 plus an ellipsis, and a segment with one message has
  // the same first and last time.
  EXPECT_EQ(segs[0].header, "Conversation: " + std::string(240, 't') + "…\nTime: 2026-01-01 10:00:00 — 2026-01-01 10:00:00");
  EXPECT_EQ(segs[0].hash.size(), 64u);

  // The second segment quotes the first one's last chunk, cut at 500 characters.
  auto two = contextSegments("Plans", {{1, "user", std::string(700, 'x'), "2026-01-01 00:00:00"},
                                       {2, "assistant", "later reply", "2026-01-01 06:00:00"}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].key, "2:1");
  EXPECT_EQ(two[1].previousFirst, 1);
  EXPECT_EQ(two[1].previousLast, 1);
  // The cut applies to the chunk's text with its 28-character prefix, so fewer than 500 of the 700
  // letters reach the next header.
  const std::string quoted = contextCut(two[0].chunks.back().text, 500);
  EXPECT_TRUE(two[1].header.ends_with("\nPrevious passage (excerpt): " + quoted));
  EXPECT_TRUE(quoted.ends_with("…"));
  // A first segment has no passage before it, which 0 expresses; the message ids here start at 1.
  EXPECT_EQ(two[0].previousFirst, 0);
  // Same input, same hash; any change of content, another.
  EXPECT_EQ(contextSegments("Plans", {{1, "user", std::string(700, 'x'), "2026-01-01 00:00:00"}})[0].hash, two[0].hash);
  EXPECT_NE(contextSegments("Plan", {{1, "user", std::string(700, 'x'), "2026-01-01 00:00:00"}})[0].hash, two[0].hash);
}

// Unlike indexableText, this function reads the role and drops some rows: a tool row gives "", and
// so does a summary, though its text starts with '[' without being a JSON list. The blocks " a "
// and "b" join to " a \nb\n", and trimming takes off the outer blanks only, hence "a \nb".
TEST(ContextSourceTextTest, IndexedTextOfARow) {
  struct Case {
    std::string role, content, want;
  } cases[] = {
      {"user", "  hi  ", "hi"},
      {"tool", "result", ""},
      {"assistant", R"([{"type":"text","text":" a "},{"type":"tool_use","name":"x"},{"type":"text","text":"b"}])", "a \nb"},
      {"assistant", "[CONVERSATION SUMMARY] earlier", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(contextSourceText(c.role, c.content), c.want) << c.content;
}

// A stored time without a zone is read as UTC, the same instant as its RFC 3339 form with Z. A
// date without a time gives nullopt instead of midnight.
TEST(ContextTimeTest, ReadsBothStoredForms) {
  EXPECT_EQ(contextTime("2026-01-02T03:04:05.5Z"), parseRFC3339("2026-01-02T03:04:05.5Z").value());
  EXPECT_EQ(contextTime("2026-01-02 03:04:05"), parseRFC3339("2026-01-02T03:04:05Z").value());
  EXPECT_EQ(contextTime("2026-01-02"), std::nullopt);
  EXPECT_EQ(contextTime(""), std::nullopt);
}

// An eligible standalone agent with contextual memory on, its database the PGlite peer with the
// tables the store reads, Plimbo's contextual endpoint at the fake.
class ContextMemoryTest : public ::testing::Test {
 protected:
  // Rebuilds the public schema first, so a test starts without rows or store whatever ran before
  // it. The configuration is published before the database is handed to the agent, so the mode is
  // already selected when the tested code first sees that database.
  void SetUp() override {
    KELTO_REQUIRE_PGLITE(pg);
    pg_ = pg;
    // Creates just the tables the store reads from. The store's own tables, view and triggers are
    // left to the tested code, since creating them is part of what is checked.
    ASSERT_TRUE(pg_->psql(
        "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public;"
        "CREATE TABLE session_meta (session_key text PRIMARY KEY, title text, project_id text);"
        "CREATE TABLE conversations (id bigserial PRIMARY KEY, session_key text NOT NULL, role text NOT NULL, "
        "content text NOT NULL, created_at text DEFAULT to_char(now() AT TIME ZONE 'UTC','YYYY-MM-DD HH24:MI:SS'), "
        "message_kind text NOT NULL DEFAULT '');"
        "CREATE TABLE conversations_deleted (id bigint PRIMARY KEY, session_key text NOT NULL, role text NOT NULL, "
        "content text NOT NULL, created_at text, deleted_at text NOT NULL DEFAULT '', reason text NOT NULL DEFAULT "
        "'', message_kind text NOT NULL DEFAULT '');"));
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    fake = std::move(*s);
    fake->route("POST", std::string(emb::kContextualPath), emb::contextualAnswer(kKey));
    // Makes the fake's loopback host count as the provider's domain. Contextual memory is
    // suspended for other providers, and the setting below is only "openai_compat" with a URL.
    env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
    Config cfg = defaultConfig();
    cfg.dataDir = dir.path();
    cfg.standalone = true;
    cfg.provider = "openai_compat";
    cfg.openaiCompatURL = fake->baseURL() + "/v1";
    cfg.openaiCompatKey = kKey;
    cfg.postgresContextMemory = true;
    publishConfig(cfg);
    auto db = openPostgresDatabase(Context::background(), pg_->url(), "kelto");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    // Kept beside the agent's own handle so that TearDown can close the pool and a test can put it
    // back after switching to another.
    db_ = *db;
    setAgentDB(db_);
  }

  // Takes the database away from the agent before closing it, so that nothing picks up a closed
  // pool. It also runs after a SetUp that stopped early, when db_ is still null.
  void TearDown() override {
    setAgentDB(nullptr);
    if (db_) (void)db_->close();
    publishConfig(defaultConfig());
  }

  // Gives the output of psql, where the columns of a row are joined by '|': "2|2" is one row of
  // two values. A failed statement is recorded without ending the test and gives "".
  std::string sql(const std::string& text) {
    auto r = pg_->psql(text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : std::string();
  }

  // The values are spliced into the statement unescaped, so keys, titles and projects must not
  // contain a single quote; the same holds for the texts given to say. An empty project is stored
  // as NULL.
  void conversation(const std::string& key, const std::string& title, const std::string& project = "") {
    sql(fmt::format("INSERT INTO session_meta VALUES ('{}', '{}', NULLIF('{}',''))", key, title, project));
  }

  // A message `hours` after the conversation's first time.
  std::string say(const std::string& key, const std::string& role, const std::string& text, int hours = 0) {
    // Returns the new id as text, ready to be spliced into later statements. The hours decide the
    // segments: messages of the same hour share one, messages 5 hours apart do not.
    return sql(fmt::format(
        "INSERT INTO conversations (session_key, role, content, created_at) VALUES ('{}','{}','{}', "
        "to_char(timestamp '2026-03-01 09:00:00' + interval '{} hours','YYYY-MM-DD HH24:MI:SS')) RETURNING id",
        key, role, text, hours));
  }

  // The columns go into the SELECT as they stand, so a caller can also pass a comparison such as
  // "revision = indexed_revision" and read t or f.
  std::string session(const std::string& key, const std::string& columns) {
    return sql("SELECT " + columns + " FROM context_memory_sessions WHERE session_key='" + key + "'");
  }

  // A running total over the whole test, which is why the checks expect sums such as 3 and then 5,
  // or compare with a count taken earlier.
  size_t embedCalls() { return fake->requests("POST", std::string(emb::kContextualPath)).size(); }

  // Not owned by the fixture; null while no peer has been handed out.
  const testing::PgliteServer* pg_ = nullptr;
  testing::ScopedEnv env;
  testing::TempDir dir;
  std::unique_ptr<FakeModelServer> fake;
  std::shared_ptr<Database> db_;
};

TEST_F(ContextMemoryTest, PreparationCreatesTheStoreOnceAndBackfillsConversations) {
  if (IsSkipped()) return;
  // These rows are written before any trigger exists, so only the backfill during preparation can
  // bring them into the store.
  conversation("s:old", "Old");
  say("s:old", "user", "before the store existed");
  sql("INSERT INTO conversations_deleted VALUES (90, 's:old', 'user', 'reset away', '', '', 'reset', '')");
  conversation("s:empty", "Nothing yet");
  ASSERT_TRUE(ensureContextMemory(Context::background()));
  EXPECT_EQ(sql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE tablename LIKE "
                "'context_memory_%'"),
            "context_memory_chunks,context_memory_segments,context_memory_sessions");
  EXPECT_EQ(sql("SELECT count(*) FROM pg_views WHERE viewname='context_memory_source'"), "1");
  EXPECT_EQ(sql("SELECT string_agg(tgname, ',' ORDER BY tgname) FROM pg_trigger WHERE tgname LIKE 'context_memory_%'"),
            "context_memory_archive_changed,context_memory_live_changed,context_memory_meta_changed");
  EXPECT_EQ(sql("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE indexname IN "
                "('context_memory_hnsw','context_memory_fts','context_memory_pending')"),
            "context_memory_fts,context_memory_hnsw,context_memory_pending");
  // The vector column's type is the extension's, in its own schema.
  EXPECT_EQ(sql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid='context_memory_chunks'::regclass "
                "AND attname='embedding'"),
            "ext.halfvec(1024)");
  // Revision 1 against indexed revision 0 makes the conversation pending. 90 is the id of the row
  // archived with reason 'reset', and 10 is the value that a title change or a re-index also
  // leaves in changes.
  EXPECT_EQ(session("s:old", "revision, indexed_revision, source_floor, changes"), "1|0|90|10");
  // The backfill makes no state row for a conversation without messages. Once the triggers exist,
  // a new session_meta row gets one at once, as the next test shows.
  EXPECT_EQ(session("s:empty", "count(*)"), "0");
  // Cheap and harmless again, on a new pool too.
  ASSERT_TRUE(ensureContextMemory(Context::background()));
  auto again = openPostgresDatabase(Context::background(), pg_->url(), "kelto");
  ASSERT_TRUE(again.has_value());
  setAgentDB(*again);
  EXPECT_TRUE(ensureContextMemory(Context::background()));
  // Puts the fixture's pool back before the second one is closed, so the agent is not left holding
  // a closed database.
  setAgentDB(db_);
  (void)(*again)->close();
}

TEST_F(ContextMemoryTest, TriggersRaiseTheRevisionOfTrackedConversationsOnly) {
  if (IsSkipped()) return;
  ASSERT_TRUE(ensureContextMemory(Context::background()));
  say("s:untracked", "user", "no session_meta row");
  // A conversation is tracked through its session_meta row; a message without one leaves no state
  // behind.
  EXPECT_EQ(sql("SELECT count(*) FROM context_memory_sessions"), "0");

  conversation("s:a", "Plans");
  // The session_meta insert alone counts as the first change, so the message that follows brings
  // both numbers to 2.
  EXPECT_EQ(session("s:a", "revision, changes"), "1|1");
  const std::string id = say("s:a", "user", "the deployment window");
  EXPECT_EQ(session("s:a", "revision, changes"), "2|2");
  sql("UPDATE conversations SET created_at='2020-01-01 00:00:00' WHERE id=" + id);  // not watched
  sql("UPDATE conversations SET content=content WHERE id=" + id);                   // no change
  EXPECT_EQ(session("s:a", "revision, changes"), "2|2");
  sql("UPDATE session_meta SET title='New plans' WHERE session_key='s:a'");
  // The title stands in the segment headers, so a rename concerns the conversation as a whole: the
  // revision goes up by one, as for a message, but changes goes from 2 to 10.
  EXPECT_EQ(session("s:a", "revision, changes"), "3|10");
  sql("UPDATE session_meta SET title='New plans' WHERE session_key='s:a'");
  EXPECT_EQ(session("s:a", "revision"), "3");
  // Moving a row to another conversation raises both.
  conversation("s:b", "Other");
  sql("UPDATE conversations SET session_key='s:b' WHERE id=" + id);
  // The conversation that loses the row goes from 3 to 4; the one that gains it had 1 from its
  // session_meta row and goes to 2.
  EXPECT_EQ(session("s:a", "revision"), "4");
  EXPECT_EQ(session("s:b", "revision"), "2");
  // Deleting the conversation's meta row removes its state.
  sql("DELETE FROM session_meta WHERE session_key='s:b'");
  EXPECT_EQ(session("s:b", "count(*)"), "0");
}

TEST_F(ContextMemoryTest, APassIndexesSegmentsThatCompactionKeepsAndADeleteDropsOnlyItsOwn) {
  if (IsSkipped()) return;
  conversation("s:a", "Deploy");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Question and answer share an hour and the pairs lie 5 hours apart, so six rows make three
    // segments of two messages.
    ids.push_back(say("s:a", "user", "question " + std::to_string(i) + " about the window", i * 5));
    ids.push_back(say("s:a", "assistant", "answer " + std::to_string(i) + ": the window is Friday", i * 5));
  }
  // Nothing has prepared the store yet, so this pass creates it and takes the rows in through the
  // backfill. That makes the conversation due at once, where a change recorded by a trigger may
  // have to wait for a quiet minute.
  const IndexPass pass = contextMemoryIndexOnce(Context::background());
  ASSERT_TRUE(pass.status) << pass.status.error().text();
  EXPECT_EQ(pass.stored, 3);
  EXPECT_EQ(sql("SELECT count(*) FROM context_memory_segments"), "3");
  EXPECT_EQ(sql("SELECT bool_and(header LIKE 'Conversation: Deploy' || chr(10) || 'Time: %') FROM context_memory_segments"), "t");
  EXPECT_EQ(session("s:a", "revision = indexed_revision, changes, attempts"), "t|0|0");
  EXPECT_EQ(embedCalls(), 3u);
  auto reqs = fake->requests("POST", std::string(emb::kContextualPath));
  EXPECT_EQ(reqs[0].json()["input_type"], "document");
  EXPECT_EQ(reqs[0].json()["inputs"][0].size(), 2u);  // the header and one chunk

  // Nothing changed: a pass takes nothing.
  EXPECT_EQ(contextMemoryIndexOnce(Context::background()).stored, 0);
  json status = contextMemoryStatus(Context::background());
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["model"], "voyage-context-4");
  EXPECT_EQ(status["dimension"], 1024);
  EXPECT_EQ(status["indexed"], 3);
  EXPECT_EQ(status["segments"], 3);
  EXPECT_EQ(status["pending"], 0);
  EXPECT_GT(status["store_bytes"].get<std::int64_t>(), 0);
  EXPECT_NE(status["last_indexed"], "");

  // Compaction archives the first two rows, then deletes them: every segment stays, and the
  // archived rows are still source.
  sql("INSERT INTO conversations_deleted (id, session_key, role, content, created_at, reason) SELECT id, session_key, "
      "role, content, created_at, 'compact' FROM conversations WHERE id IN (" + ids[0] + "," + ids[1] + ");"
      "DELETE FROM conversations WHERE id IN (" + ids[0] + "," + ids[1] + ")");
  // The archive copy has to be in place before the rows are deleted: a delete without one drops
  // segments, as the next step shows.
  EXPECT_EQ(sql("SELECT count(*) FROM context_memory_segments"), "3");
  // Four live rows and two archived ones.
  EXPECT_EQ(sql("SELECT count(*) FROM context_memory_source WHERE session_key='s:a'"), "6");

  // A plain delete drops the segment spanning it and the one quoting it as its previous passage.
  sql("DELETE FROM conversations WHERE id=" + ids[3]);
  // The deleted row is the answer of the second pair. Its own segment goes, and so does the third,
  // whose header quotes that pair; the first depends on neither and stays.
  EXPECT_EQ(sql("SELECT string_agg(segment_key, ',' ORDER BY segment_key) FROM context_memory_segments"),
            ids[0] + ":0");
  // Moving changed_at back two minutes replaces a real wait: the single delete is too small a
  // change to make the conversation due immediately.
  sql("UPDATE context_memory_sessions SET changed_at=now()-interval '2 minutes'");  // a quiet minute
  const IndexPass after = contextMemoryIndexOnce(Context::background());
  ASSERT_TRUE(after.status) << after.status.error().text();
  // Three calls from the first pass and two now, for the second segment, reduced to its question,
  // and for the third with its new quote.
  EXPECT_EQ(embedCalls(), 5u);  // only the two segments that changed
  EXPECT_EQ(sql("SELECT count(*) FROM context_memory_segments"), "3");
}

TEST_F(ContextMemoryTest, ALongConversationIsEmbeddedFourSegmentsAPass) {
  if (IsSkipped()) return;
  conversation("s:a", "Long");
  // Messages 5 hours apart each form a segment, so six are waiting and one pass cannot finish
  // them.
  for (int i = 0; i < 6; ++i) say("s:a", "user", "message in its own segment " + std::to_string(i), i * 5);
  IndexPass first = contextMemoryIndexSession(Context::background(), "s:a");
  ASSERT_TRUE(first.status) << first.status.error().text();
  EXPECT_EQ(first.stored, 4);
  // The indexed revision must not catch up while segments are missing, or the two left over would
  // no longer count as pending.
  EXPECT_EQ(session("s:a", "revision <> indexed_revision"), "t");
  IndexPass second = contextMemoryIndexSession(Context::background(), "s:a");
  ASSERT_TRUE(second.status);
  EXPECT_EQ(second.stored, 2);
  // Four calls and then two: the second pass goes on where the first stopped and embeds nothing
  // twice.
  EXPECT_EQ(embedCalls(), 6u);
  EXPECT_EQ(session("s:a", "revision = indexed_revision"), "t");

  // A re-index clears every hash and makes every conversation pending and due.
  ASSERT_TRUE(contextMemoryReindex(Context::background()));
  // A computed hash has 64 characters and so cannot equal an empty one; each segment therefore
  // counts as changed and is embedded again.
  EXPECT_EQ(sql("SELECT count(*) FROM context_memory_segments WHERE content_hash<>''"), "0");
  EXPECT_EQ(session("s:a", "revision <> indexed_revision, changes"), "t|10");
}

TEST_F(ContextMemoryTest, FailuresBackOffAndAChangeDuringEmbeddingIsNoFailure) {
  if (IsSkipped()) return;
  ASSERT_TRUE(ensureContextMemory(Context::background()));
  conversation("s:a", "Deploy");
  say("s:a", "user", "the deployment window");
  ASSERT_TRUE(contextMemoryNudge(Context::background()));  // due without the quiet minute
  // Seconds until the next attempt, by the database's own clock. Some time passes between the pass
  // and this query, so the checks accept up to 5 seconds less than the full wait.
  const std::string ahead = "round(extract(epoch from next_attempt - now()))";

  fake->route("POST", std::string(emb::kContextualPath),
              {jsonAnswer(429, {}).header("Retry-After", "300")});
  // The pass itself succeeds although the conversation failed. The failure is kept in the
  // conversation's state row as attempts, last_error and next_attempt, so one bad conversation
  // does not fail the pass.
  ASSERT_TRUE(contextMemoryIndexOnce(Context::background()).status);
  EXPECT_EQ(session("s:a", "attempts, last_error"),
            "1|Plimbo Voyage rate limit (HTTP 429); indexing will retry in the background");
  const auto wait = std::stoi(session("s:a", ahead));
  // The wait follows the server's Retry-After of 300 seconds.
  EXPECT_TRUE(wait >= 295 && wait <= 300) << wait;
  EXPECT_EQ(contextMemoryStatus(Context::background())["error"],
            "Plimbo Voyage rate limit (HTTP 429); indexing will retry in the background");

  // The sixth failure in a row waits 900 seconds.
  fake->route("POST", std::string(emb::kContextualPath), {jsonAnswer(500, {})});
  // Pretends that five attempts have failed and makes the conversation due, so the next failure is
  // the sixth without waiting through the earlier delays.
  sql("UPDATE context_memory_sessions SET attempts=5, next_attempt=now()");
  ASSERT_TRUE(contextMemoryIndexOnce(Context::background()).status);
  const auto later = std::stoi(session("s:a", ahead));
  EXPECT_TRUE(later >= 895 && later <= 900) << later;
  EXPECT_EQ(session("s:a", "attempts"), "6");

  // A message written while the conversation is embedded: no retry state, still pending.
  ASSERT_TRUE(contextMemoryNudge(Context::background()));
  // A nudge sets attempts back to 0 and makes the conversation due, but leaves last_error alone;
  // the last check of this test still finds the HTTP 500 text there.
  EXPECT_EQ(session("s:a", "attempts, " + ahead + " <= 0"), "0|t");
  auto inner = emb::contextualAnswer(kKey);
  // Writing from inside the handler places the new message after the pass has read the
  // conversation and before it can store the vectors. Only the first call writes, so further calls
  // answer normally.
  fake->route("POST", std::string(emb::kContextualPath), [&](const testing::RecordedRequest& req) {
    if (req.call == 0) say("s:a", "assistant", "written meanwhile");
    return inner(req);
  });
  IndexPass one = contextMemoryIndexSession(Context::background(), "s:a");
  // Called for one conversation, the function reports the change as an error. The full pass
  // further down meets the same situation, yet succeeds and leaves attempts at 0.
  ASSERT_FALSE(one.status);
  EXPECT_EQ(one.status.error().text(), "source changed during indexing");
  sql("UPDATE context_memory_sessions SET next_attempt=now()");
  fake->route("POST", std::string(emb::kContextualPath), [&](const testing::RecordedRequest& req) {
    if (req.call == 0) say("s:a", "assistant", "written meanwhile again");
    return inner(req);
  });
  ASSERT_TRUE(contextMemoryIndexOnce(Context::background()).status);
  // The revision raised by the late message stays ahead of the indexed one, so a later pass will
  // take the conversation again.
  EXPECT_EQ(session("s:a", "attempts, last_error, revision <> indexed_revision"),
            "0|Plimbo Voyage returned HTTP 500|t");
}

TEST_F(ContextMemoryTest, SearchFindsChunksByTextAndPendingMessagesWithinTheProject) {
  if (IsSkipped()) return;
  conversation("s:a", "Deploy", "p1");
  say("s:a", "user", "When is the Deployment Window?");
  say("s:a", "assistant", "The deployment window is Friday");
  conversation("s:other", "Elsewhere", "p2");
  say("s:other", "user", "the deployment window of another project");
  ASSERT_TRUE(contextMemoryIndexOnce(Context::background()).status);
  // Taken after indexing, which has used the endpoint itself, so that only calls made by the
  // search would show.
  const size_t before = embedCalls();

  ContextSearch text = contextMemorySearch(Context::background(), "deployment window", "text", false);
  ASSERT_TRUE(text.status) << text.status.error().text();
  EXPECT_EQ(embedCalls(), before);  // text mode never embeds
  // The caller has no project: conversations of a project are not searched...
  EXPECT_TRUE(text.hits.empty());
  // ...unless all projects are asked for. One segment's two matching passages are one hit.
  ContextSearch all = contextMemorySearch(Context::background(), "DEPLOYMENT WINDOW", "text", true);
  ASSERT_TRUE(all.status);
  // The query is in capitals while the stored texts are not, so text matching ignores case. Both
  // messages of s:a lie in one segment, which leaves one hit for each conversation.
  ASSERT_EQ(all.hits.size(), 2u);
  std::set<std::string> sessions;
  for (const auto& h : all.hits) {
    sessions.insert(h.session);
    EXPECT_EQ(h.role, "episode");
    EXPECT_TRUE(h.id.starts_with("context:" + h.session + ":"));
    EXPECT_TRUE(h.text.starts_with("Conversation: ")) << h.text;
  }
  EXPECT_EQ(sessions, (std::set<std::string>{"s:a", "s:other"}));

  // A fresh message of an indexed conversation is found before it is indexed.
  say("s:a", "user", "also remember the rollback plan");
  ContextSearch pending = contextMemorySearch(Context::background(), "rollback plan", "text", true);
  ASSERT_TRUE(pending.status);
  ASSERT_EQ(pending.hits.size(), 1u);
  EXPECT_TRUE(pending.hits[0].id.starts_with("pending:s:a:"));
  // A pending hit carries the bare message, whereas an indexed hit starts with the segment's
  // header.
  EXPECT_EQ(pending.hits[0].text, "also remember the rollback plan");

  // Hybrid search with the embeddings endpoint down still answers from text, with the note.
  fake->route("POST", std::string(emb::kContextualPath), {jsonAnswer(503, {})});
  ContextSearch hybrid = contextMemorySearch(Context::background(), "Friday", "", true);
  ASSERT_TRUE(hybrid.status) << hybrid.status.error().text();
  // An empty mode asks for hybrid search. Losing the embeddings is reported in the note and not as
  // a failed status, so the caller still gets the text hits.
  EXPECT_EQ(hybrid.note, kContextTextFallbackNote);
  EXPECT_FALSE(hybrid.hits.empty());

  // The neighbours are looked up from the hit's place in its conversation, which also works for a
  // message that has not been indexed; the Friday answer comes just before it.
  const std::string neighbors = contextMemoryNeighbors(Context::background(), pending.hits[0]);
  EXPECT_NE(neighbors.find("(message "), std::string::npos);
  EXPECT_NE(neighbors.find("The deployment window is Friday"), std::string::npos);
}

TEST_F(ContextMemoryTest, StatusNamesTheContextualModeAndItsCounters) {
  if (IsSkipped()) return;
  ASSERT_TRUE(ensureContextMemory(Context::background()));
  json status = semanticStatus();
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["model"], "voyage-context-4");
  EXPECT_EQ(status["contextual"]["dimension"], 1024);
  EXPECT_EQ(status["contextual"]["selected"], true);
  EXPECT_EQ(status["contextual"]["eligible"], true);
  // With no failure the field is null and not an empty string, so a reader has to test for null.
  EXPECT_TRUE(status["last_error"].is_null());
}

TEST(ContextMemoryStatusTest, OnSQLiteTheSelectedModeIsSuspended) {
  testing::TempDir dir;
  Config cfg = defaultConfig();
  cfg.dataDir = dir.path();
  cfg.standalone = true;
  // Provider, key and mode all meet the requirements, which leaves the SQLite database as the only
  // reason for the suspension.
  cfg.provider = "plimbo";
  cfg.openaiCompatKey = kKey;
  cfg.postgresContextMemory = true;
  publishConfig(cfg);
  auto db = openSQLiteDatabase(dir.file("agent.db"));
  ASSERT_TRUE(db.has_value());
  setAgentDB(*db);
  json status = semanticStatus();
  setAgentDB(nullptr);
  (void)(*db)->close();
  publishConfig(defaultConfig());
  EXPECT_EQ(status["contextual"]["selected"], true);
  EXPECT_EQ(status["contextual"]["eligible"], false);
  // The choice stays selected but indexing counts as off; the status does not present the local
  // index as a replacement.
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["last_error"], "Contextual memory is suspended: Plimbo and active PostgreSQL are required");
}

TEST(ContextMemoryQueryTest, ConcurrentCallersShareOneAttemptAndAFailureIsNotKept) {
  auto s = FakeModelServer::create();
  ASSERT_TRUE(s.has_value());
  auto fake = std::move(*s);
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
  Config cfg = defaultConfig();
  cfg.openaiCompatURL = fake->baseURL() + "/v1";
  cfg.openaiCompatKey = kKey;
  publishConfig(cfg);
  // Holds the first answer back until both callers are in place. Otherwise the first attempt could
  // fail before the second caller arrives, which would then start a request of its own.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake->route("POST", std::string(emb::kContextualPath), [&](const testing::RecordedRequest& req) {
    if (req.call == 0) {
      released.wait();
      return jsonAnswer(500, {});
    }
    return emb::contextualAnswer(kKey)(req);
  });
  // The cache belongs to this context, so only calls made with it share attempts and results.
  const Context ctx = withContextMemoryCache(Context::background());
  std::optional<Result<std::vector<float>>> a, b;
  std::thread first([&] { a = contextMemoryQuery(ctx, "window"); });
  // Makes sure the first thread's attempt is already under way before the second thread starts.
  ASSERT_TRUE(fake->waitForRequests(1, std::chrono::seconds(10)));
  std::thread second([&] { b = contextMemoryQuery(ctx, "window"); });
  // The second caller waits on the first attempt instead of asking again.
  // It holds the first attempt's entry (beside the cache and the first caller) before the
  // attempt ends.
  ASSERT_TRUE(testing::eventually([&] {
    auto cache = contextMemoryCache(ctx);
    std::lock_guard lk(cache->mu);
    // The size is tested first because begin() of an empty map must not be dereferenced; the lock
    // is needed because both threads use the map.
    return cache->queries.size() == 1 && cache->queries.begin()->second.use_count() == 3;
  }));
  release.set_value();
  // Each thread writes its own result variable, so the results may be read only after both joins.
  first.join();
  second.join();
  ASSERT_FALSE(*a);
  ASSERT_FALSE(*b);
  EXPECT_EQ(a->error().text(), b->error().text());
  EXPECT_EQ(fake->requests().size(), 1u);
  // A third call tries again and its success is kept.
  auto third = contextMemoryQuery(ctx, "window");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, emb::contextualVectorFor("window"));
  // Answered from the cache: the count below stays at 2, one failed request and one that
  // succeeded.
  EXPECT_EQ(*contextMemoryQuery(ctx, "window"), *third);
  EXPECT_EQ(fake->requests().size(), 2u);
  // Another query, or no cache, asks again.
  EXPECT_TRUE(contextMemoryQuery(ctx, "other"));
  EXPECT_TRUE(contextMemoryQuery(Context::background(), "window"));
  // Two requests so far, one for the other query and one for the call whose context has no cache.
  EXPECT_EQ(fake->requests().size(), 4u);
  publishConfig(defaultConfig());
}

}  // namespace
}  // namespace kelto
