// Conversation-row insert rates through the store on a prepared PostgreSQL schema with the base
// tables, against raw libpq PQexecParams of the very statement the pool sends: the store's insert
// as the dialect translates it, with the RETURNING id the dialect adds for identity tables.
//
//   pg_store_inserts [seconds-per-round]
//
// One insert per transaction is insertMessageWithImage itself (session write gate, hooks, pool,
// dialect); 100 per transaction is the same statement through one pool transaction, since the
// store has no transaction form. Three alternating rounds (raw, store) on an emptied table; the
// median rate counts, printed with the median client CPU time per insert.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "base/context.hpp"
#include "base/log.hpp"
#include "bench_libpq.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/postgres_dialect.hpp"
#include "core/db/postgres_open.hpp"
#include "core/store.hpp"
#include "support/pg_cluster.hpp"

namespace {

using kelto::bench::die;

constexpr const char* kProgram = "pg_store_inserts";
const std::string kSchema = "store_bench";

const std::string kSession = "webui:3f9a1c2e";
const std::string kRole = "assistant";
const std::string kContent(240, 'x');
const std::string kImage;  // stored as NULL

PGconn* rawConnect(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) die(kProgram, PQerrorMessage(c));
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  kelto::bench::pqCommand(kProgram, c, "SET search_path = " + kSchema);
  return c;
}

// Each round starts on an empty table, so neither side pays for the other's rows.
void emptyTable(const std::string& url) {
  PGconn* c = rawConnect(url);
  kelto::bench::pqCommand(kProgram, c, "TRUNCATE conversations");
  PQfinish(c);
}

double rawRound(const std::string& url, const std::string& sql, double seconds, int perTx) {
  emptyTable(url);
  PGconn* c = rawConnect(url);
  // The pool binds text arguments as type text (OID 25), in text format.
  const Oid types[4] = {25, 25, 25, 25};
  const char* values[4] = {kSession.c_str(), kRole.c_str(), kContent.c_str(), kImage.c_str()};
  const int lengths[4] = {static_cast<int>(kSession.size()), static_cast<int>(kRole.size()),
                          static_cast<int>(kContent.size()), 0};
  const int formats[4] = {0, 0, 0, 0};
  auto insert = [&] {
    PGresult* r = PQexecParams(c, sql.c_str(), 4, types, values, lengths, formats, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) die(kProgram, PQerrorMessage(c));
    PQclear(r);
  };
  const double rate = kelto::bench::pqInsertsPerSecond(kProgram, c, seconds, perTx, insert);
  PQfinish(c);
  return rate;
}

double storeRound(const std::string& url, kelto::Database& db, double seconds, int perTx) {
  emptyTable(url);
  const kelto::Context ctx;
  auto check = [](const auto& r) {
    if (!r) die(kProgram, r.error().text());
  };
  const kelto::DBArgs args = kelto::dbArgs(kSession, kRole, kContent, kImage);
  return kelto::bench::insertsPerSecond(seconds, perTx, [&](int n) {
    if (n == 1) return check(kelto::insertMessageWithImage(ctx, kSession, kRole, kContent, kImage));
    auto tx = db.begin(ctx);
    check(tx);
    for (int i = 0; i < n; ++i) check(tx->exec(ctx, kelto::kInsertMessageSQL, args));
    check(tx->commit());
  });
}

struct Figures {
  double rate = 0;            // inserts per second
  double cpuUsPerInsert = 0;  // this process's CPU time per insert: the client's own cost
};

double processCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The client's CPU per insert moves far less with the machine's load than the rate does.
Figures measure(const std::function<double()>& round) {
  const double cpu0 = processCPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const double rate = round();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {rate, (processCPUSeconds() - cpu0) * 1e6 / (rate * wall)};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  kelto::setLogDiscard(true);
  std::string why;
  const kelto::testing::PgCluster* pg = kelto::testing::testPgCluster(&why);
  if (pg == nullptr) die(kProgram, "no PostgreSQL test cluster: " + why);

  const kelto::Context ctx;
  auto db = kelto::openPostgresDatabase(ctx, pg->url(), kSchema);
  if (!db) die(kProgram, db.error().text());
  auto check = [](const auto& r) {
    if (!r) die(kProgram, r.error().text());
  };
  check(kelto::preparePostgresSchema(ctx, **db, kSchema));
  check(kelto::createBaseTables(**db));
  check(kelto::addManagerIDColumn(**db));
  check(kelto::addImagePathColumn(**db));
  kelto::setAgentDB(*db);

  kelto::PostgresDialect dialect(kSchema);
  auto translated = dialect.translateQuery(kelto::kInsertMessageSQL);
  check(translated);
  const std::string sql = *translated + " RETURNING id";
  std::printf("statement: %s\n", sql.c_str());

  std::printf("%-26s %12s %10s %12s %10s %8s\n", "case", "raw/s", "raw CPU", "store/s", "store CPU", "ratio");
  for (int perTx : {1, 100}) {
    std::vector<double> raw, store, rawCPU, storeCPU;
    for (int round = 0; round < 3; ++round) {
      const Figures r = measure([&] { return rawRound(pg->url(), sql, seconds, perTx); });
      const Figures s = measure([&] { return storeRound(pg->url(), **db, seconds, perTx); });
      raw.push_back(r.rate);
      rawCPU.push_back(r.cpuUsPerInsert);
      store.push_back(s.rate);
      storeCPU.push_back(s.cpuUsPerInsert);
    }
    const double r = kelto::bench::median(raw), s = kelto::bench::median(store);
    std::printf("%-26s %12.0f %8.1fus %12.0f %8.1fus %7.1f%%\n",
                perTx == 1 ? "1 insert per transaction" : "100 per transaction", r,
                kelto::bench::median(rawCPU), s, kelto::bench::median(storeCPU), 100.0 * s / r);
  }
  kelto::setAgentDB(nullptr);
  (void)(*db)->close();
  return 0;
}
