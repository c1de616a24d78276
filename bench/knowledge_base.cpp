// Knowledge store figures on the WASM PostgreSQL server (tests/pglite) with the fake embeddings
// endpoint answering at once:
//
//   knowledge_base [pages]
//
// 1. kbSave of a 2 KB page, each in its own scoped transaction, per second, against raw
//    PQexecParams of the same kb_pages insert on one connection;
// 2. kbList search (word and vector rankings fused) over `pages` pages (10,000 by default) with
//    one passage each, p50 and p99 of 200 searches, beside the bare HNSW query alone;
// 3. indexer throughput in passages per second (kbIndexOne until nothing is due);
// 4. contextVector of 1024 values.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "base/context.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "core/db/postgres_open.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/knowledge_base_index.hpp"
#include "knowledge/memory_context.hpp"
#include "support/pglite_server.hpp"

namespace {

using namespace kelto;
using bench::die;
using Steady = std::chrono::steady_clock;

constexpr const char* kProgram = "knowledge_base";
// Given both to the fake's route and to the configuration, so the two sides hold the same key.
constexpr const char* kKey = "pk-bench";

double secondsSince(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// Long loads go through the pool without a deadline (psql's runs are bounded).
void exec(const std::string& sql) {
  // TRY carries a failed statement out of the lambda as its Status, and the check below then ends
  // the program.
  Status st = contextMemoryPG(Context::background(), [&](NativePG& n) -> Status {
    TRY(n.conn.exec(Context::background(), sql, {}));
    return {};
  });
  if (!st) die(kProgram, st.error().text());
}

void psql(const kelto::testing::PgliteServer& pg, const std::string& sql) {
  if (auto r = pg.psql(sql); !r) die(kProgram, r.error().text());
}

// Gives back the output as text. The callers here ask for a single count and pass it to atoi,
// which stops at the first character that is not a digit.
std::string psqlValue(const kelto::testing::PgliteServer& pg, const std::string& sql) {
  auto r = pg.psql(sql);
  if (!r) die(kProgram, r.error().text());
  return *r;
}

// Returns exactly `bytes` characters: words are added until the size is reached, then the last one
// is cut. The first word shifts with the page, so page 1 starts at index 7 (ledger) and goes on
// with index 0 (alpha).
std::string pageText(int i, size_t bytes) {
  std::string s = fmt::format("Page {} about topic{} and item{} ", i, i % 97, i % 13);
  static const char* kWords[] = {"alpha", "river", "stone", "market", "signal", "garden", "vector", "ledger"};
  for (int w = 0; s.size() < bytes; ++w) s += std::string(kWords[(i * 7 + w) % 8]) + " ";
  s.resize(bytes);
  return s;
}

// Returns the median and the 99th percentile by position in the sorted copy. With 200 samples
// these are indexes 100 and 198, so one slower sample lies above the p99. The input must not be
// empty, because both positions are read without a check.
std::vector<double> percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 10000;
  setLogDiscard(true);
  auto started = kelto::testing::PgliteServer::start(true);
  if (!started) die(kProgram, started.error().text());
  const auto& pg = **started;
  // The extension goes into schema ext because the SQL further down names ext.halfvec and the ext
  // operators. The row that ties session s to project P is what lets the scoped transactions below
  // be opened with just the session key.
  psql(pg,
       "CREATE SCHEMA ext; CREATE EXTENSION vector SCHEMA ext;"
       "CREATE TABLE projects (id text PRIMARY KEY, name text NOT NULL DEFAULT '');"
       "CREATE TABLE session_meta (session_key text PRIMARY KEY, project_id text);"
       "INSERT INTO projects VALUES ('P', 'P'); INSERT INTO session_meta VALUES ('s', 'P');");
  auto fake = kelto::testing::FakeModelServer::create({.keepRequests = false});
  if (!fake) die(kProgram, fake.error().text());
  (*fake)->route("POST", std::string(kelto::testing::embeddings::kContextualPath), kelto::testing::embeddings::contextualAnswer(kKey));
  ::setenv("KELTO_PLIMBO_DOMAIN", "127.0.0.1", 1);
  Config cfg = defaultConfig();
  cfg.standalone = true;
  cfg.provider = "openai_compat";
  // The address comes from the running fake, so the configuration can be filled in and published
  // only after the fake exists.
  cfg.openaiCompatURL = (*fake)->baseURL() + "/v1";
  cfg.openaiCompatKey = kKey;
  publishConfig(cfg);
  auto db = openPostgresDatabase(Context::background(), pg.url(), "kelto");
  if (!db) die(kProgram, db.error().text());
  // ensureKB and the index calls take no database argument, so the handle has to be set here
  // before the first of them.
  setAgentDB(*db);
  if (auto st = ensureKB(Context::background()); !st) die(kProgram, st.error().text());
  const Context ctx = Context::background();
  // The body does nothing; what counts is opening the scope for session s once before the UPDATE
  // below, which can change only rows that are already there.
  auto noop = [](DBDriverConn&, const KBScope&) { return Status{}; };
  if (auto st = kbScopedTransaction(ctx, "s", KBAccessNeed::kAny, KBLockMode::kShared, noop, {}); !st) {
    die(kProgram, st.error().text());
  }
  psql(pg, "UPDATE kb_projects SET enabled = true");

  // 1. Saves against raw inserts, 5 s each.
  int saved = 0;
  auto t0 = Steady::now();
  // The clock is read before each save, so a save begun just under 5 s still finishes and counts.
  // The rate therefore divides by the time really passed: 1,002 saves in 5.01 s give 200 per
  // second.
  while (secondsSince(t0) < 5) {
    KBRequest req{.kind = "page", .key = fmt::format("save-{}", saved), .title = "Saved page",
                  .content = pageText(saved, 2048), .source = "bench", .sourceDate = "2026-01-01",
                  .reason = "bench"};
    // One transaction per save, so the figure includes opening the scope and committing. The
    // running number in the key keeps each save a page of its own.
    Status st = kbScopedTransaction(
        ctx, "s", KBAccessNeed::kAny, KBLockMode::kShared,
        [&](DBDriverConn& tx, const KBScope& scope) -> Status {
          TRY(kbSave(ctx, tx, scope.kb, "user:s", req));
          return {};
        },
        {});
    if (!st) die(kProgram, st.error().text());
    ++saved;
  }
  const double saveRate = saved / secondsSince(t0);
  // A plain libpq connection beside the pool, so that the comparison has neither the pool nor the
  // scoped transaction in it.
  PGconn* raw = PQconnectdb(pg.url().c_str());
  if (PQstatus(raw) != CONNECTION_OK) die(kProgram, PQerrorMessage(raw));
  const std::string insert =
      "INSERT INTO kb_pages (project_id, id, version, data, content_hash, body) "
      "VALUES ($1, $2, $3, $4::jsonb, $5, $6)";
  int inserted = 0;
  t0 = Steady::now();
  while (secondsSince(t0) < 5) {
    KBPage p{.id = fmt::format("raw-{}", inserted), .project = "P", .version = 1, .kind = "page",
             .key = fmt::format("raw-{}", inserted), .title = "Raw page", .content = pageText(inserted, 2048),
             .status = "archived", .sources = {{"bench", "2026-01-01"}}, .updatedAt = kbNow()};
    // Building the JSON, the body and the page text falls inside the timed loop, so the raw rate
    // is a little more than the bare insert.
    const std::string data = kbPageJSON(p).dump();
    const std::string body = kbBody(p);
    const std::string hash = fmt::format("raw-hash-{}", inserted);
    const std::string version = "1";
    // libpq gets only pointers here, so each string has to stay alive in a named variable until
    // the call returns. With no types given the server infers them, and with no lengths or formats
    // each value is read as text up to its terminating zero.
    const char* values[6] = {"P", p.id.c_str(), version.c_str(), data.c_str(), hash.c_str(), body.c_str()};
    PGresult* r = PQexecParams(raw, insert.c_str(), 6, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(kProgram, PQerrorMessage(raw));
    PQclear(r);
    ++inserted;
  }
  const double rawRate = inserted / secondsSince(t0);
  // The percentage is the share of the raw rate that kbSave reaches: 150/s against 600/s prints
  // 25%.
  std::printf("kbSave 2 KB page: %.0f/s; raw PQexecParams insert: %.0f/s (%.0f%%)\n", saveRate, rawRate,
              100 * saveRate / rawRate);

  // 3. Indexer throughput on the saved pages (one passage each: 2 KB bodies make two).
  psql(pg, "DELETE FROM kb_pages WHERE id LIKE 'raw-%'");
  // Has to be counted before the loop, which runs until no due page is left.
  const int due = std::atoi(psqlValue(pg, "SELECT count(*) FROM kb_pages WHERE indexed_version <> version").c_str());
  t0 = Steady::now();
  // Each call has three outcomes: an error ends the program, true means a page was claimed and the
  // loop goes on, false means nothing is due. The last call, which finds nothing, is timed too.
  for (;;) {
    auto claimed = kbIndexOne(ctx);
    if (!claimed) die(kProgram, claimed.error().text());
    if (!*claimed) break;
  }
  const double indexSeconds = secondsSince(t0);
  // The bulk passages are not loaded yet, so the whole table is the indexer's output.
  const int passages = std::atoi(psqlValue(pg, "SELECT count(*) FROM kb_chunks").c_str());
  std::printf("indexer: %d pages, %d passages in %.1f s: %.0f passages/s\n", due, passages, indexSeconds,
              passages / indexSeconds);

  // 2. Search over `pages` pages with one random passage each (index built after the load).
  t0 = Steady::now();
  // Without the index the rows load much faster, as an HNSW graph otherwise has to be updated for
  // each inserted vector. The statement has no IF EXISTS, so the index must already be there under
  // this name.
  exec("DROP INDEX kb_chunk_vector");
  // Loads in blocks of 1,000: with 2,500 pages the ranges are 1 to 1000, 1001 to 2000 and 2001 to
  // 2500, the last one cut by std::min.
  for (int from = 1; from <= pages; from += 1000) {
  // The pages arrive with indexed_version equal to version, so they are not due for indexing;
  // their passages come from the second INSERT. WHERE g > 0 is true for every row, but it ties the
  // subquery to the outer row. Without it PostgreSQL could run the subquery once and give all
  // passages the same random vector.
  exec(fmt::format(
               "INSERT INTO kb_pages (project_id, id, version, indexed_version, data, content_hash, body) "
               "SELECT 'P', 'bulk-' || g, 1, 1, jsonb_build_object('id', 'bulk-' || g, 'project', 'P', 'version', 1, "
               "'kind', 'page', 'key', 'bulk-' || g, 'title', 'Bulk ' || g, 'content', 'topic' || (g % 97), "
               "'status', 'active', 'sources', '[]'::jsonb, 'links', '[]'::jsonb, 'attachments', '[]'::jsonb, "
               "'updated_at', '2026-01-01T00:00:00Z'), 'bulk-hash-' || g, "
               "'Bulk ' || g || ' topic' || (g % 97) || ' ledger river' FROM generate_series({1}, {0}) g;"
               "INSERT INTO kb_chunks (project_id, page_id, version, ordinal, content, embedding) "
               "SELECT 'P', 'bulk-' || g, 1, 0, 'passage ' || g, ('[' || array_to_string(ARRAY("
               "SELECT round((random() * 2 - 1)::numeric, 3) FROM generate_series(1, 1024) d WHERE g > 0), ',') "
               "|| ']')::ext.halfvec FROM generate_series({1}, {0}) g;",
               std::min(pages, from + 999), from));
  }
  exec("CREATE INDEX kb_chunk_vector ON kb_chunks USING hnsw (embedding ext.halfvec_cosine_ops) "
           "WITH (m = 16, ef_construction = 128)");
  std::printf("loaded %d pages with vectors in %.0f s\n", pages, secondsSince(t0));
  // One vector made ahead serves all searches, so no embedding request is part of the search
  // times.
  const std::vector<float> query = kelto::testing::embeddings::contextualVectorFor("search");
  std::vector<double> searchMs, bareMs;
  for (int i = 0; i < 200; ++i) {
    // The term matches the bulk content, which uses the same modulus: of 10,000 pages about 103
    // hold a given topic. Over 200 searches, topics 0 to 5 come up three times and the others
    // twice.
    KBRequest req{.query = fmt::format("topic{}", i % 97)};
    auto start = Steady::now();
    Status st = kbScopedTransaction(
        ctx, "s", KBAccessNeed::kAny, KBLockMode::kShared,
        [&](DBDriverConn& tx, const KBScope& scope) -> Status {
          auto hits = TRY(kbList(ctx, tx, scope.kb, query, req));
          // A search without hits ends the program, so an empty answer cannot pass as a fast one.
          if (hits.empty()) return fail("no hits");
          return {};
        },
        {});
    if (!st) die(kProgram, st.error().text());
    searchMs.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  const std::string vec = contextVector(query);
  for (int i = 0; i < 200; ++i) {
    auto start = Steady::now();
    Status st = contextMemoryPG(ctx, [&](NativePG& n) -> Status {
      TRY(n.conn.begin(ctx, {}));
      // SET LOCAL lasts until the transaction ends, so it needs the begin above and leaves nothing
      // behind on a pooled connection. Without iterative scanning an HNSW scan yields at most
      // hnsw.ef_search rows, 40 by default, and LIMIT 100 would not be filled.
      TRY(n.conn.exec(ctx, "SET LOCAL hnsw.iterative_scan = strict_order", {}));
      auto rows = TRY(n.conn.query(ctx,
                                   "SELECT page_id FROM kb_chunks ORDER BY embedding OPERATOR(ext.<=>) $1::ext.halfvec "
                                   "LIMIT 100",
                                   dbArgs(vec)));
      std::vector<DBValue> row;
      // Reads the result to its end, so fetching all rows is part of the time, before the cursor
      // is closed and the transaction committed.
      while (TRY(rows->next(row))) {
      }
      TRY(rows->close());
      return n.conn.commit();
    });
    if (!st) die(kProgram, st.error().text());
    bareMs.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  auto s = percentiles(searchMs), b = percentiles(bareMs);
  std::printf("kbList search over %d pages: p50 %.1f ms, p99 %.1f ms; bare HNSW top 100: p50 %.1f ms, p99 %.1f ms\n",
              pages, s[0], s[1], b[0], b[1]);

  // 4. Vector text.
  std::vector<float> v = kelto::testing::embeddings::contextualVectorFor("vector text");
  // The total is printed below, modulo 10, so the conversions have a visible use and cannot be
  // optimised away.
  size_t sink = 0;
  const double ns = bench::nsPerOp(2000, [&] { sink += contextVector(v).size(); });
  std::printf("contextVector of 1024 values: %.1f us (%zu)\n", ns / 1000, sink % 10);

  // The global handle is cleared before the database closes, so nothing can pick up a closed one.
  setAgentDB(nullptr);
  (void)(*db)->close();
  PQfinish(raw);
  return 0;
}
