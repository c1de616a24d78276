// The knowledge indexer against the fake embeddings endpoint, page list and search with fusion
// and snippets on the PGlite peer, and two claims on PostgreSQL 15 skipping each other.
#include "knowledge/knowledge_base_index.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"
#include "core/db/driver.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/tests/kb_fixture.hpp"
#include "support/eventually.hpp"
#include "support/pg_cluster.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::KBFixture;
using testing::ScriptedResponse;
namespace emb = testing::embeddings;

TEST(KBRetryDelay, DoublesFromThirtySecondsToAnHourAndALongerRetryAfterWins) {
  const std::pair<int, std::chrono::seconds> generic[] = {{0, 30s},  {1, 60s},  {2, 120s},  {3, 240s},
                                                          {4, 480s}, {5, 960s}, {6, 1920s}, {7, 3600s},
                                                          {8, 3600s}, {40, 3600s}};
  for (const auto& [attempts, want] : generic) EXPECT_EQ(kbRetryDelay(attempts, 30s), want) << attempts;
  EXPECT_EQ(kbRetryDelay(0, 120s), 120s);
  EXPECT_EQ(kbRetryDelay(0, std::max(30s, std::chrono::seconds(5))), 30s);
  EXPECT_EQ(kbRetryDelay(7, 7200s), 7200s);
}

TEST(KBSnippet, FromShortlyBeforeTheFirstMatchNeverInsideACharacter) {
  std::string body(1000, 'a');
  body += "needle" + std::string(3000, 'z');
  std::string s = kbSnippet(body, "NEEDLE", "fallback");
  EXPECT_TRUE(s.starts_with(std::string(250, 'a') + "needle")) << s.substr(0, 40);
  EXPECT_LE(s.size(), 1500u);
  // A two-byte character across the lead's start: the snippet begins at that character.
  std::string wide = std::string(749, 'a') + "\xc3\xa9" + std::string(249, 'b') + "needle";
  EXPECT_TRUE(kbSnippet(wide, "needle", "").starts_with("\xc3\xa9" + std::string(249, 'b')));
  EXPECT_EQ(kbSnippet("short needle", "needle", "x"), "short needle");
  EXPECT_EQ(kbSnippet(body, "absent", "the passage"), "the passage");
  EXPECT_EQ(kbSnippet(body, "", "the passage"), "the passage");
}

TEST(KBHitJSON, KeysInTheirFixedOrder) {
  KBHit h;
  h.id = "p";
  h.vectorStatus = "pending";
  std::vector<std::string> keys;
  const auto doc = h.toJSON();
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "kind", "key", "status", "version", "updated_at",
                                            "snippet", "sources", "vector_status", "score"}));
  h.vectorError = "failed";
  EXPECT_EQ(h.toJSON()["vector_error"], "failed");
}

TEST(KBIndexerLoop, TicksEveryTwentySecondsOnItsClockAndDoesNothingWhenIneligible) {
  FakeClock clock;
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread loop([&, c = ctx] { kbIndexerLoopOn(c, clock); });
  EXPECT_TRUE(testing::eventually([&] { return clock.sleeps().size() >= 3; }));
  cancel();
  loop.join();
  for (auto d : clock.sleeps()) EXPECT_EQ(d, std::chrono::nanoseconds(kKBIndexTick));
}

class KBIndexTest : public KBFixture {
 protected:
  void SetUp() override {
    KBFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    addProject("P", "s1");
    sql("INSERT INTO projects (id) VALUES ('P') ON CONFLICT DO NOTHING");
  }

  std::string savePage(const std::string& key, const std::string& content, const std::string& session = "s1") {
    std::string id;
    Status st = inKB(session, [&](DBDriverConn& tx, const KBScope& scope) -> Status {
      auto r = TRY(kbSave(Context::background(), tx, scope.kb, "user:" + session,
                          {.kind = "page", .key = key, .title = "Title " + key, .content = content,
                           .source = "src", .sourceDate = "2026-01-01", .reason = "test"}));
      id = r.page.id;
      return {};
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return id;
  }

  void enable(const std::string& project, bool on = true) {
    sql(std::string("UPDATE kb_projects SET enabled = ") + (on ? "true" : "false") + " WHERE project_id = '" +
        project + "'");
  }

  Result<bool> indexOne() { return kbIndexOne(Context::background()); }

  std::vector<size_t> inputCounts() {
    std::vector<size_t> out;
    for (const auto& r : fake->requests("POST", std::string(emb::kContextualPath))) {
      auto body = r.json();
      EXPECT_EQ(body.value("input_type", ""), "document");
      out.push_back(body["inputs"][0].size());
    }
    return out;
  }
};

TEST_F(KBIndexTest, LongPageIsEmbeddedInBatchesOfTwelveAndStored) {
  const std::string id = savePage("long", std::string(25000, 'x'));
  enable("P");
  auto claimed = indexOne();
  ASSERT_TRUE(claimed.has_value()) << claimed.error().text();
  EXPECT_TRUE(*claimed);
  EXPECT_EQ(inputCounts(), (std::vector<size_t>{12, 2}));
  EXPECT_EQ(sql("SELECT count(*) FROM kb_chunks"), "14");
  EXPECT_EQ(sql("SELECT indexed_version = version AND attempts = 0 FROM kb_pages"), "t");
  EXPECT_EQ(sql("SELECT string_agg(ordinal::text, ',' ORDER BY ordinal) FROM kb_chunks WHERE ordinal < 3"), "0,1,2");
  // Nothing is due any more.
  auto again = indexOne();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST_F(KBIndexTest, SecretsAreMaskedBeforeTheyLeave) {
  savePage("secret", "the key is sk-ant-api03-" + std::string(90, 'A') + " keep it");
  enable("P");
  ASSERT_TRUE(indexOne().value_or(false));
  auto reqs = fake->requests("POST", std::string(emb::kContextualPath));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.find("sk-ant-api03-AAAA"), std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM kb_chunks WHERE content LIKE '%sk-ant-api03-AAAA%'"), "0");
}

TEST_F(KBIndexTest, FailuresAreRecordedWithBackOffAndNoRedirectIsFollowed) {
  savePage("page", "some text");
  enable("P");
  fake->route("POST", std::string(emb::kContextualPath),
              {testing::jsonAnswer(429, {}).header("Retry-After", "120")});
  auto r = indexOne();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(sql("SELECT attempts || '|' || last_error || '|' || (next_attempt > now() + interval '119 s') || '|' || "
                "(next_attempt < now() + interval '130 s') FROM kb_pages"),
            "1|Plimbo Voyage rate limit (HTTP 429); indexing will retry in the background|true|true");

  sql("UPDATE kb_pages SET next_attempt = now()");
  fake->route("GET", "/elsewhere", emb::contextualAnswer(testing::kKBKey));
  fake->route("POST", std::string(emb::kContextualPath),
              {testing::jsonAnswer(302, {}).header("Location", fake->baseURL() + "/elsewhere")});
  ASSERT_FALSE(indexOne().has_value());
  EXPECT_TRUE(fake->requests("*", "/elsewhere").empty());
  // The second failure counts one earlier attempt: 60 s.
  EXPECT_EQ(sql("SELECT attempts || '|' || last_error || '|' || (next_attempt > now() + interval '55 s') || '|' || "
                "(next_attempt < now() + interval '65 s') FROM kb_pages"),
            "2|Plimbo Voyage returned HTTP 302|true|true");

  // A bad answer is a generic failure; nothing is stored.
  sql("UPDATE kb_pages SET next_attempt = now()");
  ScriptedResponse zeros;
  zeros.body = emb::contextualBody({std::vector<float>(1024, 0.0f)});
  fake->route("POST", std::string(emb::kContextualPath), {zeros});
  auto bad = indexOne();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "Empty embedding vector");
  EXPECT_EQ(sql("SELECT attempts || '|' || last_error FROM kb_pages"),
            "3|Vector indexing failed; an automatic retry is scheduled");
  EXPECT_EQ(sql("SELECT count(*) FROM kb_chunks"), "0");
}

TEST_F(KBIndexTest, DisabledProjectsAndArchivedPagesAreNeverSent) {
  savePage("off", "text of a disabled project");
  auto none = indexOne();
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(*none);
  enable("P");
  sql("UPDATE kb_pages SET data = jsonb_set(data, '{status}', '\"archived\"')");
  none = indexOne();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fake->requests().empty());
}

TEST_F(KBIndexTest, APageEditedWhileEmbeddingKeepsNoPassagesFromThatAttempt) {
  const std::string id = savePage("moving", "first text");
  enable("P");
  auto inner = emb::contextualAnswer(testing::kKBKey);
  fake->route("POST", std::string(emb::kContextualPath), [&](const testing::RecordedRequest& req) {
    if (req.call == 0) sql("UPDATE kb_pages SET version = version + 1, next_attempt = now() WHERE id = '" + id + "'");
    return inner(req);
  });
  ASSERT_TRUE(indexOne().value_or(false));
  EXPECT_EQ(sql("SELECT count(*) FROM kb_chunks"), "0");
  EXPECT_EQ(sql("SELECT indexed_version FROM kb_pages"), "0");
  // The next claim indexes the new version.
  ASSERT_TRUE(indexOne().value_or(false));
  EXPECT_EQ(sql("SELECT indexed_version = version FROM kb_pages"), "t");
}

TEST_F(KBIndexTest, ListFiltersLimitsAndStatuses) {
  const std::string a = savePage("alpha", "apples and pears");
  savePage("beta", "bananas");
  sql("INSERT INTO kb_pages (project_id, id, version, data, content_hash, body) "
      "SELECT 'P', 'bulk' || g, 1, jsonb_build_object('id', 'bulk' || g, 'status', 'archived', 'updated_at', "
      "'2020-01-01T00:00:00Z', 'kind', 'page', 'key', 'bulk' || g), 'h' || g, 'bulk' FROM generate_series(1, 110) g");
  auto list = [&](KBRequest req) {
    std::vector<KBHit> out;
    Status st = inKB("s1", [&](DBDriverConn& tx, const KBScope& scope) -> Status {
      out = TRY(kbList(Context::background(), tx, scope.kb, {}, req));
      return {};
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return out;
  };
  auto current = list({});
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0].key, "beta");  // newest first
  EXPECT_EQ(current[0].vectorStatus, "pending");
  EXPECT_EQ(current[0].score, 0);
  EXPECT_EQ(list({.status = "all"}).size(), 25u);
  EXPECT_EQ(list({.status = "archived", .limit = 1000}).size(), 100u);
  EXPECT_EQ(list({.status = "archived", .limit = 1000, .offset = 100}).size(), 10u);
  // Words by substring as well as by full-text match; the snippet starts at the match.
  auto found = list({.query = "PPLES"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, a);
  EXPECT_TRUE(found[0].snippet.starts_with("Title alpha")) << found[0].snippet;
  Status bad = inKB("s1", [&](DBDriverConn& tx, const KBScope& scope) -> Status {
    TRY(kbList(Context::background(), tx, scope.kb, {}, {.status = "bogus"}));
    return {};
  });
  EXPECT_EQ(bad.error().text(), "Unknown status filter");
}

TEST_F(KBIndexTest, SearchFusesWordAndVectorRanks) {
  ASSERT_TRUE(ensureKB(Context::background()));
  const std::string both = savePage("both", "zebra zebra crossing guide");
  const std::string vectorOnly = savePage("vec", "unrelated words");
  const std::string wordsOnly = savePage("words", "a zebra at night");
  const std::vector<float> query = emb::contextualVectorFor("query");
  std::vector<float> near = query;
  near[1] += 0.5f;
  auto chunk = [&](const std::string& id, const std::vector<float>& v, const std::string& text) {
    sql("INSERT INTO kb_chunks VALUES ('P', '" + id + "', 1, 0, '" + text + "', '" + contextVector(v) +
        "'::ext.halfvec); UPDATE kb_pages SET indexed_version = version WHERE id = '" + id + "'");
  };
  chunk(both, query, "nearest passage");
  chunk(vectorOnly, near, "second passage");
  std::vector<KBHit> hits;
  Status st = inKB("s1", [&](DBDriverConn& tx, const KBScope& scope) -> Status {
    hits = TRY(kbList(Context::background(), tx, scope.kb, query, {.query = "zebra"}));
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, both);
  EXPECT_DOUBLE_EQ(hits[0].score, 2.0 / 61);
  EXPECT_EQ(hits[0].vectorStatus, "ready");
  // The word-only and vector-only pages each score from one ranking.
  EXPECT_DOUBLE_EQ(hits[1].score + hits[2].score, 1.0 / 62 + 1.0 / 62);
  for (const auto& h : hits) {
    if (h.id == vectorOnly) {
      EXPECT_EQ(h.snippet, "second passage");
    }
    if (h.id == wordsOnly) {
      EXPECT_TRUE(h.snippet.starts_with("Title words")) << h.snippet;
    }
  }
}

// Two indexers on a real multi-session server: the claim skips a row another holds locked.
TEST(KBClaim, TwoClaimsOnPostgreSQL15SkipEachOther) {
  KELTO_REQUIRE_PG_CLUSTER(pg);
  auto opened = testing::openPlainKBSchema(
      *pg, "kb_claims",
      "INSERT INTO projects VALUES ('P');"
      "INSERT INTO kb_projects (project_id, enabled) VALUES ('P', true);"
      "INSERT INTO kb_project_bindings VALUES ('P', 'P', 'write');"
      "INSERT INTO kb_pages (project_id, id, version, data, content_hash, body, next_attempt) VALUES "
      "('P', 'first', 1, '{\"status\":\"active\"}', 'h1', 'b', now() - interval '2 s'),"
      "('P', 'second', 1, '{\"status\":\"active\"}', 'h2', 'b', now() - interval '1 s')");
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  auto db = *opened;
  const Context bg = Context::background();
  std::vector<std::string> claimed;
  Status st = contextMemoryPGOn(bg, *db, [&](NativePG& a) -> Status {
    TRY(a.conn.begin(bg, {}));
    auto first = TRY(kbClaimPage(bg, a.conn));  // held locked until this transaction ends
    if (first) claimed.push_back(first->id);
    Status inner = contextMemoryPGOn(bg, *db, [&](NativePG& b) -> Status {
      auto second = TRY(kbClaimPage(bg, b.conn));
      if (second) claimed.push_back(second->id);
      auto third = TRY(kbClaimPage(bg, b.conn));  // both taken: one locked, one leased
      if (third) claimed.push_back(third->id);
      return {};
    });
    TRY(a.conn.rollback());
    return inner;
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(claimed, (std::vector<std::string>{"first", "second"}));
  (void)db->close();
}

}  // namespace
}  // namespace kelto
