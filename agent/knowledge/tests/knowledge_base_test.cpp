// The knowledge store: schema preparation, the scoped transaction's refusals, utilities, page
// validation and versioned saves, on the PGlite peer (and on SQLite and PostgreSQL 15 for the
// refusals).
#include "knowledge/knowledge_base.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/db/driver.hpp"
#include "knowledge/knowledge_base_index.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/pg/native_sql.hpp"
#include "knowledge/tests/kb_fixture.hpp"
#include "support/eventually.hpp"
#include "support/pg_cluster.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using testing::KBFixture;

KBPage validPage() {
  KBPage p;
  p.id = "p1";
  p.project = "kb";
  p.kind = "fact";
  p.key = "k";
  p.title = "Title";
  p.content = "Content";
  p.status = "active";
  p.sources = {{"https://example.test/doc", "2026-01-31"}};
  return p;
}

TEST(KBValidate, RulesInOrderWithTheirTexts) {
  const std::string keys = "A key (up to 200 bytes), title (up to 500 bytes) and content are required";
  const std::string body = "Searchable content must be valid UTF-8, without NUL, and at most 1 MiB per page including attachments";
  const std::string counts = "A source is required; limits are 100 sources, 200 links and 50 attachments per page";
  const std::string date = "Source date must be YYYY-MM-DD or RFC3339";
  struct Case {
    const char* name;
    std::function<void(KBPage&)> edit;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {"valid", [](KBPage&) {}, ""},
      {"kind", [](KBPage& p) { p.kind = "note"; }, "kind must be fact or page"},
      {"status", [](KBPage& p) { p.status = "gone"; }, "status must be active, disputed or archived"},
      {"key 201", [](KBPage& p) { p.key = std::string(201, 'k'); }, keys},
      {"key 200", [](KBPage& p) { p.key = std::string(200, 'k'); }, ""},
      {"blank title", [](KBPage& p) { p.title = " \t"; }, keys},
      {"title 501", [](KBPage& p) { p.title = std::string(501, 't'); }, keys},
      {"blank content", [](KBPage& p) { p.content = "\n"; }, keys},
      {"NUL in content", [](KBPage& p) { p.content = std::string("a\0b", 3); }, body},
      {"NUL in source", [](KBPage& p) { p.sources[0].reference = std::string("r\0", 2); }, body},
      {"NUL in attachment", [](KBPage& p) { p.attachments.push_back({.name = std::string("f\0", 2)}); }, body},
      {"bad UTF-8", [](KBPage& p) { p.title = "\xff"; }, body},
      {"no source", [](KBPage& p) { p.sources.clear(); }, counts},
      {"101 sources", [](KBPage& p) { p.sources.assign(101, p.sources[0]); }, counts},
      {"100 sources", [](KBPage& p) { p.sources.assign(100, p.sources[0]); }, ""},
      {"201 links", [](KBPage& p) { p.links.assign(201, {"x", "related"}); }, counts},
      {"blank reference", [](KBPage& p) { p.sources[0].reference = " "; }, "Each source needs a reference of up to 2000 bytes"},
      {"30 February", [](KBPage& p) { p.sources[0].date = "2026-02-30"; }, date},
      {"29 February of a leap year", [](KBPage& p) { p.sources[0].date = "2028-02-29"; }, ""},
      {"free text", [](KBPage& p) { p.sources[0].date = "last Tuesday"; }, date},
      {"empty date", [](KBPage& p) { p.sources[0].date = ""; }, date},
      {"UTC date-time", [](KBPage& p) { p.sources[0].date = "2026-03-01T10:20:30.123Z"; }, ""},
      {"offset date-time", [](KBPage& p) { p.sources[0].date = "2026-03-01T10:20:30+02:00"; }, ""},
      {"date-time without zone", [](KBPage& p) { p.sources[0].date = "2026-03-01T10:20:30"; }, date},
  };
  for (const Case& c : cases) {
    KBPage p = validPage();
    c.edit(p);
    Status st = kbValidate(p);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
  // The body limit counts the whole searchable body: exactly 1 MiB passes, one byte more fails.
  KBPage p = validPage();
  const size_t overhead = kbBody(p).size() - p.content.size();
  p.content = std::string((1u << 20) - overhead, 'c');
  EXPECT_TRUE(kbValidate(p));
  p.content += 'c';
  EXPECT_EQ(kbValidate(p).error().text(), body);
}

TEST(KBUtilities, NormalizeHashNowAndBody) {
  EXPECT_EQ(kbNormalize("  Hello   WORLD\t\n"), "hello world");
  EXPECT_EQ(kbNormalize("\xef\xbc\xab\xef\xbc\xa5\xef\xbc\xb9\xe3\x80\x80One"), "key one");  // full width, ideographic space
  EXPECT_EQ(kbNormalize("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(kbHash("fact", "Key", "Value"), kbHash("fact", " key ", "VALUE"));
  EXPECT_NE(kbHash("fact", "a", "Value"), kbHash("fact", "b", "Value"));
  EXPECT_EQ(kbHash("page", "a", "Same text"), kbHash("page", "b", "same  text"));  // pages: content only
  EXPECT_EQ(kbHash("page", "a", "x").size(), 64u);
  const std::string now = kbNow();
  EXPECT_TRUE(now.ends_with("Z")) << now;
  EXPECT_EQ(now[10], 'T');

  KBPage p = validPage();
  p.attachments = {{.name = "a.txt", .description = "first", .text = " Content "},  // same as the content
                   {.name = "b.txt", .description = "second", .text = "extra"}};
  EXPECT_EQ(kbBody(p), "Title\nk\nContent\nhttps://example.test/doc 2026-01-31\na.txt\nfirst\nb.txt\nsecond\nextra");
}

TEST(KBConflictText, NamesTheExistingPage) {
  KBConflict c{validPage(), "Taken"};
  c.existing.version = 3;
  EXPECT_EQ(c.text(), "Taken: p1 (version 3)");
}

TEST(EnsureKB, IneligibleDatabasesFailBeforeAnyWork) {
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
  testing::publishEligibleConfig("http://127.0.0.1:9");
  const std::string ineligible = "Project knowledge requires Plimbo, an API key, PostgreSQL 16+ and pgvector 0.8+";
  // No database, then SQLite.
  EXPECT_EQ(ensureKB(Context::background()).error().text(), ineligible);
  testing::TempDir dir;
  auto lite = openSQLiteDatabase(dir.path() + "/agent.db");
  ASSERT_TRUE(lite.has_value());
  setAgentDB(*lite);
  EXPECT_EQ(ensureKB(Context::background()).error().text(), ineligible);
  EXPECT_EQ(contextMemoryReady(Context::background()).error().text(),
            "This mode requires Plimbo with an API key and an active PostgreSQL database");
  setAgentDB(nullptr);
  (void)(*lite)->close();
  publishConfig(defaultConfig());
}

TEST(EnsureKB, PostgreSQL15IsRefusedByTheReadinessCheck) {
  KELTO_REQUIRE_PG_CLUSTER(pg);
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
  testing::publishEligibleConfig("http://127.0.0.1:9");
  ASSERT_TRUE(pg->psql("CREATE SCHEMA IF NOT EXISTS kb_ready AUTHORIZATION kelto"));
  auto db = openPostgresDatabase(Context::background(), pg->url(), "kb_ready");
  ASSERT_TRUE(db.has_value()) << db.error().text();
  setAgentDB(*db);
  EXPECT_EQ(contextMemoryReady(Context::background()).error().text(), "PostgreSQL 16 or newer is required");
  EXPECT_EQ(ensureKB(Context::background()).error().text(), "PostgreSQL 16 or newer is required");
  setAgentDB(nullptr);
  (void)(*db)->close();
  publishConfig(defaultConfig());
}

TEST(EnsureKB, MissingExtensionThenOneInAQuotedSchema) {
  auto started = testing::PgliteServer::start(true);
  if (!started) GTEST_SKIP() << "PGlite server unavailable: " << started.error().text();
  const auto& pg = **started;
  ASSERT_TRUE(testing::resetPgliteSchema(pg));
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
  testing::publishEligibleConfig("http://127.0.0.1:9");
  auto db = openPostgresDatabase(Context::background(), pg.url(), "kelto");
  ASSERT_TRUE(db.has_value()) << db.error().text();
  setAgentDB(*db);
  const std::string install = "Install pgvector 0.8 or newer in this database first (CREATE EXTENSION vector)";
  EXPECT_EQ(contextMemoryReady(Context::background()).error().text(), install);
  EXPECT_EQ(ensureKB(Context::background()).error().text(), install);
  EXPECT_EQ(kbIndexOne(Context::background()).error().text(), install);

  ASSERT_TRUE(pg.psql("CREATE SCHEMA \"we\"\"ird\"; CREATE EXTENSION vector SCHEMA \"we\"\"ird\";"));
  ASSERT_TRUE(ensureKB(Context::background()));
  EXPECT_EQ(contextMemoryVectorSchema(), "\"we\"\"ird\"");
  EXPECT_EQ(*pg.psql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                     "WHERE attrelid = 'public.kb_chunks'::regclass AND attname = 'embedding'"),
            "\"we\"\"ird\".halfvec(1024)");
  // Search writes the distance operator through the same quoted schema.
  ASSERT_TRUE(pg.psql("INSERT INTO projects VALUES ('P', 'P'); INSERT INTO session_meta VALUES ('s', 'P');"));
  Status st = kbScopedTransaction(
      Context::background(), "s", KBAccessNeed::kAny, KBLockMode::kShared,
      [](DBDriverConn& tx, const KBScope& scope) -> Status {
        auto hits = TRY(kbList(Context::background(), tx, scope.kb, std::vector<float>(1024, 0.5f), {.query = "x"}));
        EXPECT_TRUE(hits.empty());
        return {};
      },
      {});
  EXPECT_TRUE(st) << (st ? "" : st.error().text());

  // This server never answers a cancel request: a statement whose context ends still comes back
  // when the statement does, instead of waiting on the cancel forever.
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(200));
  Status slept = contextMemoryPGOn(ctx, **db, [&](NativePG& n) -> Status {
    TRY(n.conn.exec(ctx, "SELECT pg_sleep(2)", {}));
    return {};
  });
  cancel();
  // The server lets the statement finish; what matters is that the call came back at all.
  EXPECT_TRUE(slept || errorIs(slept.error(), errDeadlineExceeded())) << slept.error().text();
  setAgentDB(nullptr);
  (void)(*db)->close();
  publishConfig(defaultConfig());
}

class KBStoreTest : public KBFixture {};

TEST_F(KBStoreTest, SchemaIsMadeOncePerPoolWithTheQualifiedVectorType) {
  ASSERT_TRUE(ensureKB(Context::background()));
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename LIKE 'kb\\_%'"), "9");
  EXPECT_EQ(sql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                "WHERE attrelid = 'public.kb_chunks'::regclass AND attname = 'embedding'"),
            "ext.halfvec(1024)");
  EXPECT_EQ(sql("SELECT count(*) FROM kb_mcp_settings"), "1");
  // Remembered for this pool: tables dropped behind its back stay dropped...
  sql("DROP TABLE kb_mcp_uploads");
  ASSERT_TRUE(ensureKB(Context::background()));
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename = 'kb_mcp_uploads'"), "0");
  // ...until the pool is replaced, as a back-end migration does.
  auto other = openPostgresDatabase(Context::background(), pg_->url(), "kelto");
  ASSERT_TRUE(other.has_value());
  setAgentDB(*other);
  ASSERT_TRUE(ensureKB(Context::background()));
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename = 'kb_mcp_uploads'"), "1");
  setAgentDB(db_);
  (void)(*other)->close();
}

TEST_F(KBStoreTest, FirstActionBindsTheProjectsOwnBaseAndRefusalsLeaveNoTrace) {
  addProject("P", "s1");
  // Needing enabled access on a new project fails and rolls back the rows it made.
  Status st = inKB("s1", [](DBDriverConn&, const KBScope&) { return Status{}; }, {}, KBAccessNeed::kEnabled);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Enable Knowledge for this project in the Knowledge panel first");
  EXPECT_EQ(sql("SELECT count(*) FROM kb_projects"), "0");

  KBScope seen;
  ASSERT_TRUE(inKB("s1", [&](DBDriverConn&, const KBScope& s) {
    seen = s;
    return Status{};
  }));
  EXPECT_EQ(seen.project, "P");
  EXPECT_EQ(seen.kb, "P");
  EXPECT_EQ(seen.version, 1);
  EXPECT_EQ(seen.access, "write");
  EXPECT_EQ(sql("SELECT enabled FROM kb_projects WHERE project_id = 'P'"), "f");
  EXPECT_EQ(sql("SELECT kb_id || ':' || access FROM kb_project_bindings WHERE project_id = 'P'"), "P:write");

  // A callback's error rolls back its writes and comes back unchanged.
  st = inKB("s1", [](DBDriverConn& tx, const KBScope&) -> Status {
    TRY(tx.exec(Context::background(), "UPDATE kb_projects SET enabled = true", {}));
    return fail("callback failed");
  });
  EXPECT_EQ(st.error().text(), "callback failed");
  EXPECT_EQ(sql("SELECT enabled FROM kb_projects WHERE project_id = 'P'"), "f");
}

TEST_F(KBStoreTest, ScopeRefusals) {
  addProject("P", "s1");
  addProject("Q", "s2");
  sql("INSERT INTO session_meta (session_key, project_id) VALUES ('loose', NULL)");
  auto noop = [](DBDriverConn&, const KBScope&) { return Status{}; };
  ASSERT_TRUE(inKB("s1", noop));
  ASSERT_TRUE(inKB("s2", noop));
  const std::string choose = "Choose a conversation in a project to use its knowledge base";
  struct Case {
    const char* name;
    std::string session;
    KBRequest req;
    Context ctx;
    std::string want;
  };
  const Context bg = Context::background();
  const Case cases[] = {
      {"unknown session", "nobody", {}, bg, choose},
      {"no project", "loose", {}, bg, choose},
      {"unbound base", "s1", {.kbID = "Q"}, bg, errKBNotAssigned().text()},
      {"kb_id against expected_kb", "s1", {.kbID = "P", .expectedKB = "Q"}, bg, errKBAssociationChanged().text()},
      {"stale binding", "s1", {.expectedBinding = 7}, bg, errKBAssociationChanged().text()},
      {"no binding check", "s1", {.expectedBinding = 0}, bg, ""},
      {"current binding", "s1", {.expectedBinding = 1}, bg, ""},
      {"other project", "s1", {.expectedProject = "Q"}, bg, errKBStorageScopeChanged().text()},
      {"storage bound elsewhere", "s1", {}, withKBStorageBinding(bg, {"s1", "project", "Q", {}}),
       errKBStorageScopeChanged().text()},
      {"storage bound for another session", "s1", {}, withKBStorageBinding(bg, {"s9", "project", "P", {}}),
       errKBStorageScopeChanged().text()},
      {"storage binding error", "s1", {}, withKBStorageBinding(bg, {"s1", "project", "P", Error("bind failed")}),
       "bind failed"},
      {"storage bound here", "s1", {}, withKBStorageBinding(bg, {"s1", "project", "P", {}}), ""},
      {"kb binding of another version", "s1", {}, withKBBinding(bg, {"s1", {"P", "P", 2, "write"}, {}}),
       errKBAssociationChanged().text()},
      {"kb binding here", "s1", {}, withKBBinding(bg, {"s1", {"P", "P", 1, "write"}, {}}), ""},
  };
  for (const Case& c : cases) {
    Status st = kbScopedTransaction(c.ctx, c.session, KBAccessNeed::kAny, KBLockMode::kShared, noop, c.req);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
      if (c.want != choose && c.want != "bind failed") {
        const Error& sentinel = c.want == errKBNotAssigned().text()          ? errKBNotAssigned()
                                : c.want == errKBStorageScopeChanged().text() ? errKBStorageScopeChanged()
                                                                              : errKBAssociationChanged();
        EXPECT_TRUE(errorIs(st.error(), sentinel)) << c.name;
      }
    }
  }
  // A shared base bound read-only gives that access.
  sql("INSERT INTO kb_project_bindings VALUES ('P', 'Q', 'read')");
  KBScope seen;
  ASSERT_TRUE(inKB("s1", [&](DBDriverConn&, const KBScope& s) {
    seen = s;
    return Status{};
  }, {.kbID = "Q"}));
  EXPECT_EQ(seen.kb, "Q");
  EXPECT_EQ(seen.access, "read");
}

class KBPageTest : public KBFixture {
 protected:
  void SetUp() override {
    KBFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    addProject("P", "s1");
  }

  Result<KBSaveResult> save(KBRequest req) {
    if (req.reason.empty()) req.reason = "test";
    std::optional<KBSaveResult> out;
    Status st = inKB("s1", [&](DBDriverConn& tx, const KBScope& scope) -> Status {
      out = TRY(kbSave(Context::background(), tx, scope.kb, "user:s1", req));
      return {};
    });
    if (!st) return fail(st.error());
    return std::move(*out);
  }

  static KBRequest fact(std::string key, std::string content, std::string source = "doc-a") {
    return {.kind = "fact", .key = std::move(key), .title = "T", .content = std::move(content),
            .source = std::move(source), .sourceDate = "2026-01-02"};
  }
};

TEST_F(KBPageTest, DuplicateContentAddsTheNewSourceOnceAsANewVersion) {
  auto first = save(fact("Capital", "Paris"));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_FALSE(first->duplicate);
  EXPECT_EQ(first->page.version, 1);

  auto again = save(fact("  CAPITAL ", " paris ", "doc-b"));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->page.id, first->page.id);
  EXPECT_EQ(again->page.version, 2);
  ASSERT_EQ(again->page.sources.size(), 2u);
  EXPECT_EQ(again->page.sources[1].reference, "doc-b");

  auto same = save(fact("capital", "Paris", "doc-b"));
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->duplicate);
  EXPECT_EQ(same->page.version, 2);
  EXPECT_EQ(sql("SELECT string_agg(version::text || ':' || actor, ',' ORDER BY version) FROM kb_revisions"),
            "1:user:s1,2:user:s1");
  EXPECT_EQ(sql("SELECT data->>'key' FROM kb_pages"), "capital");
}

TEST_F(KBPageTest, KeyConflictsNameTheExistingPageAndFullWidthKeysAreTheSameKey) {
  auto first = save(fact("Key One", "first value"));
  ASSERT_TRUE(first.has_value());
  // Full-width letters and an ideographic space normalise to the same key.
  auto clash = save(fact("\xef\xbc\xab\xef\xbd\x85\xef\xbd\x99\xe3\x80\x80One", "second value"));
  ASSERT_FALSE(clash.has_value());
  const auto* conflict = errorAs<KBConflict>(clash.error());
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->existing.id, first->page.id);
  EXPECT_EQ(clash.error().text(),
            "A page already has this content or key. Review it and update that page explicitly; conflicting facts "
            "are never overwritten automatically: " + first->page.id + " (version 1)");
  EXPECT_EQ(sql("SELECT count(*) FROM kb_pages"), "1");
}

TEST_F(KBPageTest, ArchiveFreesTheKeyAndUnarchivingThenConflicts) {
  auto a = save({.kind = "page", .key = "guide", .title = "Guide", .content = "Old guide", .source = "s",
                 .sourceDate = "2026-01-01"});
  ASSERT_TRUE(a.has_value());
  KBRequest archive = {.id = a->page.id, .expectedVersion = 1, .kind = "page", .key = "guide", .title = "Guide",
                       .content = "Old guide", .status = "archived"};
  ASSERT_TRUE(save(archive).has_value());
  auto b = save({.kind = "page", .key = "guide", .title = "Guide", .content = "Old guide", .source = "s",
                 .sourceDate = "2026-01-01"});
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_FALSE(b->duplicate);
  EXPECT_NE(b->page.id, a->page.id);
  KBRequest restore = archive;
  restore.expectedVersion = 2;
  restore.status = "active";
  auto back = save(restore);
  ASSERT_FALSE(back.has_value());
  EXPECT_NE(errorAs<KBConflict>(back.error()), nullptr);
  // A stale version is refused and writes nothing.
  restore.expectedVersion = 1;
  auto stale = save(restore);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(errorIs(stale.error(), errKBPageChanged()));
  EXPECT_EQ(sql("SELECT version FROM kb_pages WHERE id = '" + a->page.id + "'"), "2");
}

TEST_F(KBPageTest, BodyLimitSourceDateAndReasonRules) {
  KBRequest big = fact("big", "");
  KBPage probe;
  probe.title = "T";
  probe.key = "big";
  probe.sources = {{"doc-a", "2026-01-02"}};
  big.content = std::string((1u << 20) - kbBody(probe).size(), 'c');
  auto fits = save(big);
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  big.content += 'c';  // refused before any lookup, so the same key is no conflict here
  auto over = save(big);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(),
            "Searchable content must be valid UTF-8, without NUL, and at most 1 MiB per page including attachments");

  KBRequest noDate = fact("d", "v");
  noDate.sourceDate.clear();
  EXPECT_EQ(save(noDate).error().text(), "source_date is required when supplying a source");
  KBRequest badDate = fact("d", "v");
  badDate.sourceDate = "2026-02-30";
  EXPECT_EQ(save(badDate).error().text(), "Source date must be YYYY-MM-DD or RFC3339");
  KBRequest longReason = fact("d", "v");
  longReason.reason = std::string(2001, 'r');
  EXPECT_EQ(save(longReason).error().text(), "A change reason is required (up to 2000 bytes)");
  EXPECT_EQ(sql("SELECT count(*) FROM kb_pages"), "1");
  EXPECT_EQ(save({.id = "missing", .kind = "fact"}).error().text(), "Knowledge page or version not found in this project");
}

TEST_F(KBPageTest, PassagesFollowTheBodyAcrossWrites) {
  ASSERT_TRUE(ensureKB(Context::background()));
  auto saved = save(fact("topic", "text of the page"));
  ASSERT_TRUE(saved.has_value());
  const std::string id = saved->page.id;
  auto markIndexed = [&] {
    sql("INSERT INTO kb_chunks VALUES ('P', '" + id + "', (SELECT version FROM kb_pages WHERE id = '" + id +
        "'), 0, 'passage', ('[' || array_to_string(array_fill(0.5::float4, ARRAY[1024]), ',') || ']')::ext.halfvec);"
        "UPDATE kb_pages SET indexed_version = version WHERE id = '" + id + "';");
  };
  auto persist = [&](const std::function<void(KBPage&)>& edit) {
    return inKB("s1", [&](DBDriverConn& tx, const KBScope& scope) -> Status {
      KBPage page = TRY(kbRead(Context::background(), tx, scope.kb, id, 0));
      edit(page);
      return kbPersist(Context::background(), tx, page, "user:s1", "edit");
    });
  };
  markIndexed();
  // A new link changes no body: the passage moves to the new version; a contradiction disputes.
  ASSERT_TRUE(persist([](KBPage& p) { p.links.push_back({"other", "contradicts"}); }));
  EXPECT_EQ(sql("SELECT version || ':' || indexed_version || ':' || (data->>'status') FROM kb_pages"), "2:2:disputed");
  EXPECT_EQ(sql("SELECT version FROM kb_chunks"), "2");
  // A content change drops the passages until the page is indexed again.
  ASSERT_TRUE(persist([](KBPage& p) { p.content = "changed text"; }));
  EXPECT_EQ(sql("SELECT indexed_version FROM kb_pages"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM kb_chunks"), "0");
  markIndexed();
  ASSERT_TRUE(persist([](KBPage& p) { p.status = "archived"; }));
  EXPECT_EQ(sql("SELECT indexed_version FROM kb_pages"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM kb_chunks"), "0");
  // Every write left one revision whose snapshot is the page's data at that version.
  EXPECT_EQ(sql("SELECT count(*) FROM kb_revisions r JOIN kb_pages p ON p.id = r.page_id "
                "WHERE r.version = p.version AND r.snapshot = p.data"),
            "1");
  EXPECT_EQ(sql("SELECT string_agg(version::text, ',' ORDER BY version) FROM kb_revisions"), "1,2,3,4");
  auto v2 = inKB("s1", [&](DBDriverConn& tx, const KBScope& scope) -> Status {
    KBPage page = TRY(kbRead(Context::background(), tx, scope.kb, id, 2));
    EXPECT_EQ(page.content, "text of the page");
    EXPECT_EQ(page.version, 2);
    return {};
  });
  EXPECT_TRUE(v2);
}

// Two writers of one page on a real multi-session server: the knowledge base's row lock makes
// the second wait for the first, and its version check then refuses the stale write.
TEST(KBTwoWriters, TheSecondWaitsForTheRowAndFindsThePageChanged) {
  KELTO_REQUIRE_PG_CLUSTER(pg);
  // The passages' table without its vector column, which this server cannot have.
  auto opened = testing::openPlainKBSchema(
      *pg, "kb_writers",
      "CREATE TABLE kb_chunks (project_id text, page_id text, version bigint, ordinal int, content text);"
      "INSERT INTO projects VALUES ('P'); INSERT INTO kb_projects (project_id) VALUES ('P');");
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  auto db = *opened;
  const Context bg = Context::background();
  // As the scoped transaction does: the knowledge base's row locked, then the write.
  auto write = [&](KBRequest req, const std::function<void()>& beforeCommit = {}) -> Result<KBSaveResult> {
    std::optional<KBSaveResult> out;
    Status st = contextMemoryPGOn(bg, *db, [&](NativePG& n) -> Status {
      PgTx tx = TRY(PgTx::begin(bg, n.conn));
      TRY(pgExec(bg, n.conn, "SELECT 1 FROM kb_projects WHERE project_id = $1 FOR UPDATE", dbArgs("P")));
      out = TRY(kbSave(bg, n.conn, "P", "session:s", req));
      if (beforeCommit) beforeCommit();
      return tx.commit();
    });
    if (!st) return fail(st.error());
    return std::move(*out);
  };
  KBRequest page{.kind = "fact", .key = "k", .title = "t", .content = "one", .source = "s", .sourceDate = "2026-01-01",
                 .reason = "r"};
  auto first = write(page);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  KBRequest update = page;
  update.id = first->page.id;
  update.expectedVersion = 1;

  std::optional<Result<KBSaveResult>> second;
  std::thread other;
  auto firstUpdate = write(update, [&] {
    KBRequest stale = update;
    stale.content = "three";
    other = std::thread([&, stale] { second.emplace(write(stale)); });
    // The other writer is waiting on the row before this one commits.
    EXPECT_TRUE(testing::eventually([&] {
      auto waiting = pg->psql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
      return waiting && *waiting != "0";
    }));
  });
  other.join();
  ASSERT_TRUE(firstUpdate.has_value()) << firstUpdate.error().text();
  EXPECT_EQ(firstUpdate->page.version, 2);
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_TRUE(errorIs(second->error(), errKBPageChanged()));
  EXPECT_EQ(*pg->psql("SELECT version || ':' || (data->>'content') FROM kb_writers.kb_pages"), "2:one");
  (void)db->close();
}

}  // namespace
}  // namespace kelto
