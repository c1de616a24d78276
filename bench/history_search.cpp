// The message search over 100,000 live and 100,000 archived rows, beside the bare LIKE query on
// the same tables; and the expiry of 100,000 archived rows with how long it holds the SQLite
// writer gate.
//
//   history_search [folder]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/schema_steps.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/writer_gate.hpp"
#include "support/recording_writer.hpp"
#include "webui/history_archive.hpp"

namespace kelto {
namespace {

// Fills a throwaway agent database, times the search handler and two raw statements on it query by
// query, and last empties the archive while a second thread samples the writer gate. The config is
// published before the database is opened, and the searches run before the expiry, which removes
// half of the rows they read. A failed step ends the program through die, so the printed figures
// come from work that succeeded.
constexpr int kRows = 100'000;

[[noreturn]] void die(const std::string& what) { bench::die("history_search", what); }

template <class R>
void check(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
}

// About 200 bytes of ordinary text; every 1,000th row mentions the rare term.
std::string content(int i) {
  std::string s = fmt::format(
      "row {} talks about the deployment plan, the rollout checklist and the review "
      "of item {} with the team; nothing unusual happens here and the text goes on a "
      "little longer to look like a real message.",
      i, i * 7);
  // Live rows pass 1 to 100,000 and archived rows 100,001 to 200,000, so each table gets 100 of
  // these and the two together give the 200 matches named in the query list. The percent sign is
  // also a LIKE wildcard, which makes the search deal with escaping.
  if (i % 1000 == 0) s += " The budget grew by 50% this quarter.";
  return s;
}

void seed(Database& db) {
  const Context ctx = Context::background();
  auto tx = db.begin(ctx);
  if (!tx) die(tx.error().text());
  const std::string deletedAt = formatRFC3339(std::chrono::system_clock::now() - std::chrono::days(60));
  for (int i = 1; i <= kRows; ++i) {
    // 200 is even, so session number and role share their parity: webui:s1 holds user rows only,
    // webui:s2 assistant rows only, with 500 rows per session in each table.
    const std::string key = "webui:s" + std::to_string(i % 200);
    const char* role = i % 2 ? "user" : "assistant";
    // Live ids run from 100,001 to 200,000 and archived ids from 1 to 100,000, so no id occurs
    // twice and ORDER BY id DESC puts live matches ahead of archived ones.
    check(tx->exec(ctx, "INSERT INTO conversations (id, session_key, role, content) VALUES (?, ?, ?, ?)",
                   dbArgs(kRows + i, key, role, content(i))),
          "live insert");
    // Half of the archive in the database's own date-time form, as cycle loops write it.
    std::string stamp = deletedAt;
    if (i % 2) {
      // Index 10 is the T between date and time, and the last character is the zone's Z:
      // 2026-01-02T03:04:05Z becomes 2026-01-02 03:04:05.
      stamp[10] = ' ';
      stamp.pop_back();
    }
    check(tx->exec(ctx,
                   "INSERT INTO conversations_deleted (id, session_key, role, content, deleted_at, reason) "
                   "VALUES (?, ?, ?, ?, ?, 'clear')",
                   dbArgs(i, key, role, content(i + kRows), stamp)),
          "archive insert");
  }
  check(tx->commit(), "commit");
}

// The handler's whole reply, JSON encoding included; the reply is checked outside the timing.
double searchUs(const std::string& rawQuery, size_t* hits) {
  std::string body;
  const double us = bench::medianUs(15, [&] {
    http::Request r;
    r.method = "GET";
    r.path = "/ui/api/search";
    r.rawQuery = rawQuery;
    testing::RecordingWriter w;
    uiHandleSearch(w, r);
    if (w.status() != 200) die("search answered " + std::to_string(w.status()) + ": " + w.body());
    body = w.body();
  });
  *hits = nlohmann::json::parse(body)["results"].size();
  return us;
}

// The bare statement: the same two tables, the same condition and limit, rows only read.
double rawUs(Database& db, const std::string& match, const std::string& pattern) {
  // The condition goes into both halves of the union, which is why the pattern is bound twice.
  // ESCAPE is appended here, so match has to end with its LIKE expression.
  const std::string where = " WHERE role IN ('user','assistant') AND " + match + " ESCAPE '\\'";
  const std::string sql =
      "SELECT id, session_key, role, created_at, content FROM conversations" + where +
      " UNION ALL SELECT id, session_key, role, created_at, content FROM conversations_deleted" + where +
      " ORDER BY id DESC LIMIT 60";
  return bench::medianUs(15, [&] {
    auto rows = db.query(Context::background(), sql, dbArgs(pattern, pattern));
    if (!rows) die(rows.error().text());
    // SQLite computes rows as they are stepped, so this loop is what makes the statement do its
    // work.
    while (rows->next()) {
    }
  });
}

int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string dir = folder + "/history-search-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  Config cfg;
  cfg.dataDir = dir;
  cfg.standalone = true;
  publishConfig(cfg);
  check(initAgentDB(), "database");
  auto db = agentDB();
  seed(*db);

  std::printf("search over %d live and %d archived rows, limit 60 (median of 15)\n", kRows, kRows);
  std::printf("%-34s %10s %12s %12s %6s\n", "query", "handler", "raw lower()", "raw LIKE", "hits");
  const std::pair<const char*, const char*> queries[] = {
      {"rare (\"50%\", 200 match)", "q=50%25&scope=all"},
      {"common (\"deployment\")", "q=deployment&scope=all"},
      {"none (\"zzzz\")", "q=zzzz&scope=all"}};
  // Entry i is the LIKE form of query i, and the loop takes its length from queries, so the two
  // lists have to grow together. In the first pair q=50%25 decodes to 50%, and the pattern reads
  // as wildcard, 50, a literal percent sign, wildcard.
  const char* patterns[] = {"%50\\%%", "%deployment%", "%zzzz%"};
  for (size_t i = 0; i < std::size(queries); ++i) {
    size_t hits = 0;
    const double handler = searchUs(queries[i].second, &hits);
    const double lowered = rawUs(*db, "lower(content) LIKE lower(?)", patterns[i]);
    const double plain = rawUs(*db, "content LIKE ?", patterns[i]);
    std::printf("%-34s %8.0f us %9.0f us %9.0f us %6zu   %.2fx / %.2fx\n", queries[i].first, handler, lowered,
                plain, hits, handler / lowered, handler / plain);
  }

  // Expiry of the whole archive, watching the writer gate from another thread.
  auto gate = writerGateFor(resolveDatabasePath(dir + "/agent.db"));
  std::atomic<bool> done{false};
  std::vector<double> holdsMs;  // each continuous hold seen, in order
  // This thread samples, so a hold shorter than one pass can be missed, and two holds with a short
  // gap between them can count as one. It alone touches holdsMs until the join.
  std::thread watcher([&] {
    bool holding = false;
    std::chrono::steady_clock::time_point since{};
    auto ended = [&](std::chrono::steady_clock::time_point at) {
      holdsMs.push_back(std::chrono::duration<double, std::milli>(at - since).count());
      holding = false;
    };
    for (;;) {
      // Read before the gate is looked at, so one more sample follows after done is set.
      const bool stop = done.load();
      const auto now = std::chrono::steady_clock::now();
      if (gate->held()) {
        if (!holding) {
          holding = true;
          since = now;
        }
      } else if (holding) {
        ended(now);
      }
      if (stop) break;
      std::this_thread::yield();
    }
    if (holding) ended(std::chrono::steady_clock::now());
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto expired =
      expireHistoryArchive(formatRFC3339(std::chrono::system_clock::now() - std::chrono::days(30)));
  const auto total = std::chrono::steady_clock::now() - t0;
  done = true;
  watcher.join();
  if (!expired) die(expired.error().text());
  // The rows were stamped 60 days back and the cutoff is 30 days back, so rows in both stamp forms
  // have to fall before it.
  if (*expired != kRows) die("expired " + std::to_string(*expired) + " rows");
  std::printf("expiry of %d archived rows (half in each deleted-at form): %.0f ms in all; writer-gate holds:",
              kRows, std::chrono::duration<double, std::milli>(total).count());
  for (double ms : holdsMs) std::printf(" %.1f ms", ms);
  std::printf("\n");

  closeDB();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
