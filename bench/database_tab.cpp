// The Database tab's costs on a release agent and the tests' PostgreSQL cluster: the `test`
// action beside a bare libpq connect with the namespace and owner queries; GET /ui/api/database
// beside /health; a queued move of 100,000 conversation rows (POST to completed status, the
// restart included) beside the offline `database migrate` of a copy of the same folder.
//
//   database_tab_bench [requests]
#include <cstdio>
#include <filesystem>
#include <signal.h>
#include <sqlite3.h>
#include <string>
#include <thread>

#include <libpq-fe.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "bench_util.hpp"
#include "bench_webui_agent.hpp"
#include "support/agent_process.hpp"
#include "support/pg_cluster.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "database_tab_bench";
namespace fs = std::filesystem;
using nlohmann::json;

// Sends one request with the agent's session cookie; a POST also carries the agent's own address
// as Origin. A transport failure ends the bench, while an HTTP error status is returned for the
// caller to test. Passing the same transport to several calls lets them share its connections;
// without one, fetch gets a null pointer.
http::WholeResponse call(const bench::WebUIAgent& b, const std::string& method, const std::string& path,
                         const std::string& body = "", std::shared_ptr<http::Transport> t = nullptr) {
  http::ClientRequest req;
  req.method = method;
  req.url = b.url(path);
  req.headers.add("Cookie", b.cookie);
  if (method == "POST") {
    req.headers.add("Content-Type", "application/json");
    req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(b.port));
  }
  req.body = body;
  req.options.noProxy = true;
  req.options.timeout = std::chrono::seconds(60);
  auto r = http::fetch(Context::background(), std::move(req), 1 << 20, std::move(t));
  if (!r) bench::die(kProgram, method + " " + path + ": " + r.error().text());
  return *r;
}

// Each inner pair starts with a string, so the JSON library builds an object and not an array. The
// port goes in as text, and the password is left out: callers send it beside the settings.
json settingsOf(const testing::PgCluster& pg, const std::string& schema) {
  return {{"enabled", true},         {"host", pg.host},     {"port", std::to_string(pg.port)},
          {"database", pg.database}, {"username", pg.user}, {"sslmode", "disable"},
          {"schema", schema}};
}

// Writes straight to the database file, so the agent has to be stopped first. All rows go into one
// transaction, which avoids a disk sync per row. i % 500 spreads them over 500 sessions, 200 rows
// each for n = 100,000.
void addRows(const std::string& db, int n) {
  sqlite3* s = nullptr;
  if (sqlite3_open(db.c_str(), &s) != SQLITE_OK) bench::die(kProgram, "sqlite");
  sqlite3_busy_timeout(s, 10000);
  sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s, "INSERT INTO conversations(session_key, role, content) VALUES(?, ?, ?)", -1, &st,
                     nullptr);
  for (int i = 0; i < n; ++i) {
    const std::string key = "web:bench-" + std::to_string(i % 500);
    const std::string content = "message " + std::to_string(i) + " of the bench, a line of ordinary length";
    // key and content are locals of this pass, so SQLite is told to copy them; the role is a
    // literal and needs no copy.
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, i % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, content.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) bench::die(kProgram, sqlite3_errmsg(s));
    sqlite3_reset(st);
  }
  // The statement must be finalized before the close, as sqlite3_close refuses a connection that
  // still has statements.
  sqlite3_finalize(st);
  if (sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    bench::die(kProgram, sqlite3_errmsg(s));
  sqlite3_close(s);
}

// Waits for the process to exit, not just for the signal to be sent, because callers go on to
// change or copy its database files. The reset leaves b ready to hold a new process.
void stop(bench::WebUIAgent& b) {
  ::kill(b.agent->pid(), SIGTERM);
  if (!b.agent->waitExit(std::chrono::seconds(60))) bench::die(kProgram, "the agent did not stop");
  b.agent.reset();
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const int requests = argc > 1 ? std::atoi(argv[1]) : 500;
  std::string why;
  const kelto::testing::PgCluster* pg = kelto::testing::testPgCluster(&why);
  if (pg == nullptr) bench::die(kProgram, why);
  kelto::testing::TempDir tmp;
  bench::WebUIAgent b;
  bench::startWebUIAgent(b, kProgram, tmp.path(), "tab");

  // `test` on a fresh schema: connect, the owner check, the answer "migration required".
  const std::string probe =
      json{{"action", "test"}, {"settings", settingsOf(*pg, "bench_fresh")}, {"password", pg->password}}
          .dump();
  // One transport serves all the short timings, and the five untimed calls let connection setup
  // and first-use work happen before measuring.
  auto t = http::newCurlTransport();
  for (int i = 0; i < 5; ++i) (void)call(b, "POST", "/ui/api/database", probe, t);
  const double viaRoute = bench::medianUs(30, [&] {
    if (call(b, "POST", "/ui/api/database", probe, t).status != 200) bench::die(kProgram, "test action");
  });
  const std::string conninfo = "host=" + pg->host + " port=" + std::to_string(pg->port) +
                               " dbname=" + pg->database + " user=" + pg->user + " password='" +
                               pg->password + "' sslmode=disable connect_timeout=10";
  // Opens and closes a connection in every pass, so the figure covers the full connect and login.
  // The query results are freed unread: only their round trips count here.
  const double bare = bench::medianUs(30, [&] {
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) bench::die(kProgram, PQerrorMessage(c));
    const char* schema[] = {"bench_fresh"};
    PQclear(PQexecParams(c, "SELECT COUNT(*) FROM pg_namespace WHERE nspname=$1", 1, nullptr, schema, nullptr,
                         nullptr, 0));
    const char* key[] = {"owner"};
    PQclear(PQexecParams(c, "SELECT value FROM bench_fresh.kelto_database_meta WHERE key=$1", 1, nullptr, key,
                         nullptr, nullptr, 0));
    PQfinish(c);
  });

  const double getDB = bench::medianUs(requests, [&] { (void)call(b, "GET", "/ui/api/database", "", t); });
  const double getHealth = bench::medianUs(requests, [&] { (void)call(b, "GET", "/health", "", t); });

  // 100,000 rows in the agent's own tables, then the same folder twice.
  stop(b);
  addRows(b.dir + "/agent.db", 100000);
  const std::string copy = tmp.file("offline");
  // Copied while no agent is running and after addRows has closed its connection, so the copy
  // holds the complete set of rows.
  fs::copy(b.dir, copy, fs::copy_options::recursive);
  bench::startWebUIAgent(b, kProgram, tmp.path(), "queued");
  // startWebUIAgent made a new folder: move the prepared database into it.
  stop(b);
  // These files belong to the database about to be overwritten. SQLite could apply a leftover
  // write-ahead log to the new file and damage it, so they go first; removing a file that does not
  // exist is no error.
  for (const char* side : {"/agent.db-wal", "/agent.db-shm"}) fs::remove(b.dir + side);
  fs::copy_file(copy + "/agent.db", b.dir + "/agent.db", fs::copy_options::overwrite_existing);
  // Started by hand and not through startWebUIAgent, which would make yet another folder. The port
  // stays the same, so b.url still reaches the agent.
  b.agent = std::make_unique<kelto::testing::AgentProcess>(
      kelto::testing::AgentOptions{{"--standalone", "--port", std::to_string(b.port)},
                            {{"KELTO_DATA_DIR", b.dir}},
                            b.dir,
                            b.dir + "/agent.log"});
  if (!b.agent->waitServing(b.port, std::chrono::seconds(60)))
    bench::die(kProgram, "restart: " + b.agent->log());
  // A random suffix keeps runs on the same cluster out of each other's schemas.
  const std::string queuedSchema = "bench_q_" + randomHex(4);
  const std::string move = json{{"action", "migrate"},
                                {"to", "postgres"},
                                {"settings", settingsOf(*pg, queuedSchema)},
                                {"password", pg->password},
                                {"confirm_migration", true},
                                {"force", true}}
                               .dump();
  // The clock starts before the POST. Its 202 only means that the move was accepted, so the end
  // has to be found by polling.
  const auto t0 = std::chrono::steady_clock::now();
  if (call(b, "POST", "/ui/api/database", move).status != 202) bench::die(kProgram, "migrate");
  // Does not use call, which would end the bench on a refused connection: the agent restarts
  // during the move, so failed requests are expected and simply tried again.
  for (;;) {
    http::ClientRequest req;
    req.url = b.url("/ui/api/database");
    req.headers.add("Cookie", b.cookie);
    req.options.noProxy = true;
    req.options.timeout = std::chrono::seconds(5);
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    if (r && r->status == 200) {
      // A body that does not parse becomes a null value, whose "migration" is null too, so the
      // is_object tests below skip it and polling goes on.
      const json m = parseJSON(r->body).value_or(json())["migration"];
      if (m.is_object() && m["state"] == "completed") break;
      if (m.is_object() && m["state"] == "failed") bench::die(kProgram, "move failed: " + r->body);
    }
    // The pause limits the load on the agent but also the precision: the end may be noticed some
    // 50 ms late, little against a move that takes seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double queued = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const std::string offlineSchema = "bench_o_" + randomHex(4);
  // Configuring is kept outside the offline timing, as t1 is taken afterwards. The password
  // travels over standard input, not on the command line.
  auto configured =
      kelto::testing::runAgentCommand({"database", "configure", "--data-dir", copy, "--host", pg->host, "--port",
                                std::to_string(pg->port), "--name", pg->database, "--user", pg->user,
                                "--schema", offlineSchema, "--sslmode", "disable", "--password-stdin"},
                               {}, copy, pg->password + "\n");
  if (configured.status.exitCode() != 0) bench::die(kProgram, "configure: " + configured.err);
  const auto t1 = std::chrono::steady_clock::now();
  auto offline = kelto::testing::runAgentCommand(
      {"database", "migrate", "--to", "postgres", "--offline", "--data-dir", copy}, {}, copy);
  if (offline.status.exitCode() != 0) bench::die(kProgram, "offline migrate: " + offline.err);
  const double off = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  (void)pg->psql("DROP SCHEMA IF EXISTS " + queuedSchema + " CASCADE");
  (void)pg->psql("DROP SCHEMA IF EXISTS " + offlineSchema + " CASCADE");

  std::printf("| figure | measured | reference | |\n|---|---|---|---|\n");
  // medianUs gives microseconds, hence the division by 1000 for milliseconds; the moves further
  // down are already in seconds.
  std::printf(
      "| `test` on a fresh schema (median of 30) | %.1f ms | bare libpq connect + 2 queries: %.1f ms | +%.1f "
      "ms |\n",
      viaRoute / 1000, bare / 1000, (viaRoute - bare) / 1000);
  std::printf("| GET `/ui/api/database` (median of %d) | %.0f µs | `/health`: %.0f µs | %.2fx |\n", requests,
              getDB, getHealth, getDB / getHealth);
  std::printf(
      "| queued move of 100,000 rows, POST to completed | %.1f s | offline `database migrate`: %.1f s | "
      "%.2fx |\n",
      queued, off, queued / off);
  stop(b);
  return 0;
}
