// The PostgreSQL driver and pool opening, on the program's throwaway cluster.
#include "core/db/postgres_driver.hpp"

#include <arpa/inet.h>
#include <functional>
#include <limits>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "core/db/database.hpp"
#include "core/db/postgres_open.hpp"
#include "core/db/settings.hpp"
#include "core/tests/pg_settings.hpp"
#include "support/pg_cluster.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::PgCluster;

// Takes a Result or a Status alike. Success gives "", so a single comparison checks both that a
// call failed and how.
template <class R>
std::string errorText(const R& r) {
  return r ? std::string() : r.error().text();
}

// The result is "" for success, but also for an error that carries no DBErrorDetail, such as one
// raised before the server was asked.
template <class R>
std::string sqlstateOf(const R& r) {
  if (r) return "";
  const auto* d = errorAs<DBErrorDetail>(r.error());
  return d ? d->sqlstate : "";
}

// The cluster's settings with enabled set, ready for dsn(); tests change single fields afterwards
// to provoke failures.
DatabaseSettings settingsFor(const PgCluster& pg, const std::string& schema) {
  DatabaseSettings s = clusterDatabaseSettings(pg, schema);
  s.enabled = true;
  return s;
}

// Gives each test its own schema and a pool from openPostgresDatabase, while psql serves as a
// second way in that does not pass through the driver under test.
class PostgresDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = testing::testPgCluster(&why);
    if (pg_ == nullptr) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << why;
    // Counts through the tests of this process, giving drv_1, drv_2 and so on, so a test does not
    // meet the tables of another.
    static int next = 0;
    schema_ = "drv_" + std::to_string(++next);
    // The schema belongs to the kelto user, or the statements sent through the driver could not
    // create tables in it.
    auto made = pg_->psql("CREATE SCHEMA " + schema_ + " AUTHORIZATION kelto");
    ASSERT_TRUE(made) << made.error().text();
    auto db = openPostgresDatabase(ctx_, settingsFor(*pg_, schema_).dsn(), schema_);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
  }

  // The pool is closed before the schema is dropped, because a connection still inside a
  // transaction could hold locks that make the DROP wait. Both pointers may be null after a skip.
  void TearDown() override {
    if (db_) (void)db_->close();
    if (pg_) (void)pg_->psql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }

  Database& db() { return *db_; }

  // Reads one row into the given variables. A failed ASSERT leaves only this helper; the test goes
  // on, with the variables in whatever state the failed read left them.
  template <class... T>
  void row(const std::string& sql, const DBArgs& args, T&... out) {
    Status st = db().queryRow(ctx_, sql, args, out...);
    ASSERT_TRUE(st) << sql << ": " << st.error().text();
  }

  const PgCluster* pg_ = nullptr;
  std::string schema_;
  Context ctx_;
  std::shared_ptr<Database> db_;
};

TEST_F(PostgresDriverTest, ConnectionsUseTheSchemaUTCAndTheAgentName) {
  std::string schema, tz, app;
  // Asks the server what holds for the session, so the connection options are checked by their
  // effect and not by their text.
  row("SELECT current_schema(), current_setting('TimeZone'), current_setting('application_name')", {}, schema,
      tz, app);
  EXPECT_EQ(schema, schema_);
  EXPECT_EQ(tz, "UTC");
  EXPECT_EQ(app, "kelto-agent");

  // Unqualified names land in the schema; a script without arguments runs whole.
  auto script = db().exec(ctx_, "CREATE TABLE here (x BIGINT); INSERT INTO here VALUES (1), (2)");
  ASSERT_TRUE(script) << script.error().text();
  // The two inserted rows; the CREATE TABLE before them adds none.
  EXPECT_EQ(script->rowsAffected, 2);
  // Looked up from a psql session, so the answer does not rest on the search path of the pool's
  // connections.
  auto where = pg_->psql("SELECT table_schema FROM information_schema.tables WHERE table_name = 'here'");
  ASSERT_TRUE(where) << where.error().text();
  EXPECT_EQ(*where, schema_);
}

TEST_F(PostgresDriverTest, ValuesRoundTrip) {
  ASSERT_TRUE(db().exec(ctx_, "CREATE TABLE v (i BIGINT, d DOUBLE PRECISION, s TEXT, b BYTEA)"));
  const std::string text = "it's \"quoted\" -- not a comment; ünïcødé 日本語 🙂";
  // Holds zero bytes, a byte above 0x7f, and a backslash followed by x, which is how PostgreSQL's
  // text form of bytea begins. Bytes sent or read as text would be cut or misread.
  const DBBlob blob{{0, 1, 0, 0xff, 0x80, '\\', 'x', 0}};
  struct Case {
    DBArgs args;
  };
  // The rows cover both ends of the 64-bit range, the smallest positive double and infinity. The
  // texts "?" and "$1" look like placeholders but must stay data, and an empty string and an empty
  // blob must not turn into the NULLs of the fourth case.
  const std::vector<Case> cases = {
      {dbArgs(std::numeric_limits<std::int64_t>::max(), 0.1, text, blob)},
      {dbArgs(std::numeric_limits<std::int64_t>::min(), -1e300, std::string(), DBBlob{})},
      {dbArgs(0, 5e-324, "?", DBBlob{{0}})},
      {dbArgs(nullptr, nullptr, nullptr, nullptr)},
      {dbArgs(true, std::numeric_limits<double>::infinity(), "$1", DBBlob{{'\''}})},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Empties the table so that the SELECT below finds just the row of this round.
    ASSERT_TRUE(db().exec(ctx_, "DELETE FROM v"));
    auto ins = db().exec(ctx_, "INSERT INTO v VALUES (?, ?, ?, ?)", cases[i].args);
    ASSERT_TRUE(ins) << ins.error().text();
    EXPECT_EQ(ins->rowsAffected, 1);
    // Read as DBValue and not as plain types, so the comparison covers the kind of value as well
    // and NULL can be told from 0 or "".
    DBValue i64, dbl, str, bin;
    row("SELECT i, d, s, b FROM v", {}, i64, dbl, str, bin);
    EXPECT_EQ(i64, cases[i].args[0]);
    EXPECT_EQ(dbl, cases[i].args[1]);
    EXPECT_EQ(str, cases[i].args[2]);
    EXPECT_EQ(bin, cases[i].args[3]);
  }

  // Booleans come back as 0/1, and a boolean argument is bound as 0/1.
  DBValue t, f, arg;
  // The argument true goes out as 1, so 1 + 1 gives 2. The cast tells the server the parameter's
  // type.
  row("SELECT 1 = 1, 1 = 0, ?::bigint + 1", dbArgs(true), t, f, arg);
  EXPECT_EQ(t, DBValue(std::int64_t{1}));
  EXPECT_EQ(f, DBValue(std::int64_t{0}));
  EXPECT_EQ(arg, DBValue(std::int64_t{2}));

  auto rows = db().query(ctx_, "SELECT i, s, b, 1 = 1 AS flag FROM v");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->columnName(3), "flag");
  EXPECT_EQ(rows->columnTypeName(0), "INT8");
  EXPECT_EQ(rows->columnTypeName(1), "TEXT");
  EXPECT_EQ(rows->columnTypeName(2), "BYTEA");
  // The type name stays BOOL although the value itself is delivered as an integer.
  EXPECT_EQ(rows->columnTypeName(3), "BOOL");
}

TEST_F(PostgresDriverTest, LargeResultsStreamRowByRow) {
  constexpr int kRows = 60'000;  // 60 MB of text if a result were held whole
  ASSERT_TRUE(db().exec(ctx_, "CREATE TABLE big (n BIGINT, pad TEXT)"));
  ASSERT_TRUE(db().exec(ctx_, "INSERT INTO big SELECT g, repeat('x', 1000) FROM generate_series(1, ?) g",
                        dbArgs(kRows)));

  auto rows = db().query(ctx_, "SELECT n, pad FROM big ORDER BY n");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_TRUE(rows->next());
  // With the first row in hand the server is still sending: the result is far larger than the
  // socket buffers, so it cannot have been read whole.
  auto state = pg_->psql(
      "SELECT state FROM pg_stat_activity WHERE backend_type = 'client backend' AND query LIKE 'SELECT n , "
      "pad FROM big%'");
  // The pattern has a space before the comma because it must match the statement as the server
  // received it, which differs from the text given to query(). The lookup cannot find itself,
  // since its own text starts differently.
  ASSERT_TRUE(state) << state.error().text();
  // A session that had sent its whole result would no longer be active.
  EXPECT_EQ(*state, "active");
  // The count starts at 1 because the first row was already fetched above.
  std::int64_t count = 1, last = 0;
  while (rows->next()) {
    std::string pad;
    ASSERT_TRUE(rows->scan(last, pad));
    ++count;
  }
  // next() returns false at the end and on an error alike, so err() is needed to know that the
  // loop was not cut short.
  ASSERT_TRUE(rows->err()) << rows->err().error().text();
  EXPECT_EQ(count, kRows);
  EXPECT_EQ(last, kRows);

  // Rows closed early leave the connection clean for the next statement.
  for (int i = 0; i < 20; ++i) {  // more rounds than idle connections, so one is reused
    // Each round reads one of 60,000 rows and then closes, so the unread rest has to be dealt with
    // before the connection can serve anyone else.
    auto partial = db().query(ctx_, "SELECT n FROM big");
    ASSERT_TRUE(partial && partial->next());
    ASSERT_TRUE(partial->close());
  }
  std::int64_t total = 0;
  row("SELECT count(*) FROM big", {}, total);
  EXPECT_EQ(total, kRows);
}

// A libpq connection handles one command at a time, and a transaction has just one connection. The
// driver must therefore make room for each UPDATE while the rows of the SELECT are still being
// read.
TEST_F(PostgresDriverTest, StatementsInterleaveWithOpenRowsOfTheirTransaction) {
  ASSERT_TRUE(db().exec(ctx_, "CREATE TABLE q (n BIGINT)"));
  ASSERT_TRUE(db().exec(ctx_, "INSERT INTO q SELECT generate_series(1, 50)"));
  auto tx = db().begin(ctx_);
  ASSERT_TRUE(tx);
  auto rows = tx->query(ctx_, "SELECT n FROM q ORDER BY n");
  ASSERT_TRUE(rows);
  std::int64_t seen = 0, sum = 0;
  while (rows->next()) {
    std::int64_t n = 0;
    ASSERT_TRUE(rows->scan(n));
    ++seen;
    sum += n;
    // Negates the row just read. The SELECT keeps seeing the table as it was when it started, so
    // no negative value comes back and the sum stays 50 * 51 / 2 = 1275.
    auto upd = tx->exec(ctx_, "UPDATE q SET n = -n WHERE n = ?", dbArgs(n));
    ASSERT_TRUE(upd) << upd.error().text();
    EXPECT_EQ(upd->rowsAffected, 1);
  }
  ASSERT_TRUE(rows->err());
  EXPECT_EQ(seen, 50);
  EXPECT_EQ(sum, 50 * 51 / 2);
  ASSERT_TRUE(tx->commit());
  std::int64_t negative = 0;
  row("SELECT count(*) FROM q WHERE n < 0", {}, negative);
  EXPECT_EQ(negative, 50);
}

// PostgreSQL text cannot hold U+0000; a text holding it is refused whole, before anything is
// sent, so no shortened copy is stored and the transaction around it goes on.
TEST_F(PostgresDriverTest, TextHoldingU0000IsRefusedNotCut) {
  ASSERT_TRUE(db().exec(ctx_, "CREATE TABLE m (id BIGINT GENERATED BY DEFAULT AS IDENTITY, a TEXT, b TEXT)"));
  // The length must be given: 3 + 1 + 4 = 8 bytes. Built from the literal alone, the string would
  // end at "cut" and the test would check nothing.
  const std::string nul("cut\0here", 8);
  auto tx = db().begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().text();
  struct Case {
    std::string name;
    std::function<std::string()> run;  // the error text; "" when it succeeded
    std::string want;
  };
  // The transaction is open while all the cases run, and one of them uses it. The number in each
  // text is the position of the offending argument, counted from 1.
  const std::vector<Case> cases = {
      {"exec, second parameter",
       [&] { return errorText(db().exec(ctx_, "INSERT INTO m (a, b) VALUES (?, ?)", dbArgs("fine", nul))); },
       "parameter $2 holds U+0000, which PostgreSQL text cannot hold"},
      {"query",
       [&] { return errorText(db().query(ctx_, "SELECT count(*) FROM m WHERE a = ?", dbArgs(nul))); },
       "parameter $1 holds U+0000, which PostgreSQL text cannot hold"},
      {"in a transaction",
       [&] { return errorText(tx->exec(ctx_, "UPDATE m SET a = ? WHERE b = ?", dbArgs(nul, "x"))); },
       "parameter $1 holds U+0000, which PostgreSQL text cannot hold"},
      {"statement text",
       [&] { return errorText(db().exec(ctx_, "INSERT INTO m (a) VALUES ('" + nul + "')")); },
       "statement text holds U+0000, which PostgreSQL text cannot hold"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;

  // Had the refused UPDATE failed on the server, the transaction would be aborted and this INSERT
  // would be rejected.
  ASSERT_TRUE(tx->exec(ctx_, "INSERT INTO m (a, b) VALUES (?, ?)", dbArgs("kept", "x")));
  ASSERT_TRUE(tx->commit());
  // Reading through psql shows what is really stored. A shortened "cut" from any of the cases
  // would appear next to "kept".
  auto stored = pg_->psql("SELECT string_agg(a, ',') FROM " + schema_ + ".m");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, "kept");
}

TEST_F(PostgresDriverTest, ServerErrorsCarryTheirSQLSTATE) {
  ASSERT_TRUE(db().exec(ctx_, "CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db().exec(ctx_, "INSERT INTO u VALUES (?)", dbArgs("a")));
  auto dup = db().exec(ctx_, "INSERT INTO u VALUES (?)", dbArgs("a"));
  EXPECT_EQ(sqlstateOf(dup), "23505");
  EXPECT_NE(errorText(dup).find("duplicate key"), std::string::npos) << errorText(dup);
  // The unknown column is reported by query() itself, before any row is asked for.
  EXPECT_EQ(sqlstateOf(db().query(ctx_, "SELECT nope FROM u")), "42703");

  // A failed COMMIT reports the rollback instead of success.
  auto tx = db().begin(ctx_);
  ASSERT_TRUE(tx);
  // This failure aborts the transaction. The server then answers COMMIT with a rollback and no
  // error, so the driver has to look at which command was really carried out.
  EXPECT_FALSE(tx->exec(ctx_, "INSERT INTO u VALUES (?)", dbArgs("a")));
  Status commit = tx->commit();
  EXPECT_FALSE(commit);

  // Serialization failures and deadlocks are retried up to 8 runs, other errors not at all.
  // The body is a string literal, which the statement translation leaves alone.
  ASSERT_TRUE(db().exec(ctx_,
                        "CREATE FUNCTION fail_with(code TEXT) RETURNS void LANGUAGE plpgsql AS "
                        "'BEGIN RAISE EXCEPTION ''conflict'' USING ERRCODE = code; END'"));
  struct Case {
    std::string code;
    int runs;
  };
  // 40001 is a serialization failure and 40P01 a deadlock, where a new attempt may succeed.
  // Repeating a duplicate key (23505) would fail the same way, so it runs once.
  for (const Case& c : std::vector<Case>{{"40001", 8}, {"40P01", 8}, {"23505", 1}}) {
    SCOPED_TRACE(c.code);
    // The retry takes its time from this clock, so the pauses between runs do not slow the test
    // down.
    FakeClock clock;
    int runs = 0;
    Status st = retryDatabaseTransaction(
        ctx_,
        [&]() -> Status {
          ++runs;
          // Each run begins a transaction of its own, because one that has failed cannot be
          // continued. TRY leaves the body at the first error, so the commit is not reached here.
          DBTx t = TRY(db().begin(ctx_));
          TRY(t.exec(ctx_, "SELECT fail_with(?)", dbArgs(c.code)));
          return t.commit();
        },
        clock);
    EXPECT_EQ(runs, c.runs);
    // After the last run the caller gets the server's own error, with its code intact.
    EXPECT_EQ(sqlstateOf(st), c.code);
  }
}

TEST_F(PostgresDriverTest, EndedContextCancelsTheStatement) {
  struct Case {
    const char* what;
    bool deadline;
    bool inTx;
  };
  for (const Case& c : std::vector<Case>{
           {"cancel", false, false}, {"deadline", true, false}, {"cancel in a transaction", false, true}}) {
    SCOPED_TRACE(c.what);
    // Both kinds of context end after about 200 ms: one by its own deadline, the other through the
    // stopper thread below.
    CancelableContext cc = c.deadline ? withTimeout(ctx_, 200ms) : withCancel(ctx_);
    // Begun before the stopper starts: on a busy machine the begin alone may outlast 200 ms.
    std::optional<Result<DBTx>> tx;
    if (c.inTx) {
      tx.emplace(db().begin(cc.ctx));
      ASSERT_TRUE(*tx);
    }
    std::jthread stopper;
    if (!c.deadline) {
      stopper = std::jthread([cancel = cc.cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    Status st;
    if (c.inTx) {
      // The transaction case goes through exec and the others through query, so both ways of
      // waiting for the server are covered.
      auto r = (*tx)->exec(cc.ctx, "SELECT pg_sleep(30)");
      if (!r) st = fail(r.error());
    } else {
      auto r = db().query(cc.ctx, "SELECT pg_sleep(30)");
      if (!r) st = fail(r.error());
    }
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(st);
    // The error must be the one of the context, not the server's message about a cancelled
    // statement, so callers can tell why the call ended.
    EXPECT_TRUE(errorIs(st.error(), c.deadline ? errDeadlineExceeded() : errCanceled())) << st.error().text();
    // The limit lies below the 30 seconds of pg_sleep, so it is met only if the statement was cut
    // short, yet it leaves plenty of room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    cc.cancel();
  }
  // The connections are fine afterwards.
  std::int64_t one = 0;
  row("SELECT 1", {}, one);
  EXPECT_EQ(one, 1);
}

TEST_F(PostgresDriverTest, TransactionOptions) {
  ASSERT_TRUE(db().exec(ctx_, "CREATE TABLE w (x BIGINT)"));
  struct Case {
    DBTxOptions options;
    std::string isolation;
    std::string readOnly;
  };
  // The empty options leave PostgreSQL's defaults in force: read committed, and writing allowed.
  const std::vector<Case> cases = {
      {{}, "read committed", "off"},
      {{.readOnly = true, .isolation = DBIsolation::repeatableRead}, "repeatable read", "on"},
      {{.isolation = DBIsolation::serializable}, "serializable", "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.isolation);
    auto tx = db().begin(ctx_, c.options);
    ASSERT_TRUE(tx);
    std::string iso, ro;
    ASSERT_TRUE(tx->queryRow(ctx_,
                             "SELECT current_setting('transaction_isolation'), "
                             "current_setting('transaction_read_only')",
                             {}, iso, ro));
    EXPECT_EQ(iso, c.isolation);
    EXPECT_EQ(ro, c.readOnly);
    auto write = tx->exec(ctx_, "INSERT INTO w VALUES (1)");
    // 25006 is the server's refusal to write in a read-only transaction; in the other cases the
    // INSERT succeeds and the code is empty.
    EXPECT_EQ(sqlstateOf(write), c.options.readOnly ? "25006" : "");
    // The rollback must also succeed after the refused write, when the transaction is already
    // aborted. It discards the inserted row in the other cases.
    ASSERT_TRUE(tx->rollback());
  }
}

TEST_F(PostgresDriverTest, PoolKeepsSixteenOpenAndFourIdle) {
  std::vector<DBTx> held;
  // An open transaction keeps its connection to itself, so sixteen of them use up the pool.
  for (int i = 0; i < 16; ++i) {
    auto tx = db().begin(ctx_);
    ASSERT_TRUE(tx) << i << ": " << tx.error().text();
    held.push_back(std::move(*tx));
  }
  auto [waiting, cancel] = withTimeout(ctx_, 100ms);
  // The seventeenth has to wait for a free connection, and none comes within the 100 ms, so the
  // wait ends with the deadline.
  auto extra = db().begin(waiting);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(errorIs(extra.error(), errDeadlineExceeded())) << extra.error().text();
  EXPECT_EQ(db().stats().open, 16);
  for (DBTx& tx : held) ASSERT_TRUE(tx.commit());
  // Each commit gives a connection back, but only four are kept idle; the other twelve are closed.
  EXPECT_EQ(db().stats().open, 4);
  EXPECT_EQ(db().stats().idle, 4);
}

TEST(PostgresOpen, FailuresGiveFixedTextsWithoutThePassword) {
  KELTO_REQUIRE_PG_CLUSTER(pg);
  const Context ctx;
  DatabaseSettings wrongPassword = settingsFor(*pg, "kelto");
  // The @ and / would split the URL in the wrong place unless dsn() escapes them. The word
  // "secret" is what the check in the loop searches for.
  wrongPassword.password = "wr@ng/secret";
  DatabaseSettings closedPort = settingsFor(*pg, "kelto");
  closedPort.port = "1";
  struct Case {
    std::string url;
    std::string schema;
    std::string want;
  };
  // The first two fail while connecting. An unknown URL parameter and an unclosed bracket around
  // the host count as bad settings, and the last case has a good URL but a schema name that is
  // refused.
  const std::vector<Case> cases = {
      {wrongPassword.dsn(), "kelto", kPostgresConnectFailed},
      {closedPort.dsn(), "kelto", kPostgresConnectFailed},
      {"postgres://kelto:" + pg->password + "@127.0.0.1:" + std::to_string(pg->port) + "/kelto?bogus=1",
       "kelto", kPostgresBadSettings},
      {"postgres://kelto:secret@[::1/kelto", "kelto", kPostgresBadSettings},
      {settingsFor(*pg, "kelto").dsn(), "Bad\"schema",
       "use a dedicated schema: lowercase letters, digits and underscores (not public or pg_)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto db = openPostgresDatabase(ctx, c.url, c.schema);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), c.want);
    EXPECT_EQ(db.error().text().find("secret"), std::string::npos);
  }

  // A pool whose server later refuses: the driver's own message never holds the password.
  auto base = postgresDriverConnector(wrongPassword.dsn(), "kelto");
  // Building the connector does not contact the server, so the wrong password shows up only at
  // connect().
  ASSERT_TRUE(base);
  auto conn = (*base)->connect(Context());
  ASSERT_FALSE(conn);
  // At this level the server's reason is kept, unlike the fixed text of openPostgresDatabase, so
  // the password needs a check of its own.
  EXPECT_NE(conn.error().text().find("password authentication failed"), std::string::npos)
      << conn.error().text();
  EXPECT_EQ(conn.error().text().find("wr@ng/secret"), std::string::npos);
}

// A server that takes the connection and never answers: the wait ends with the context, or at the
// URL's connect_timeout, not whenever libpq would give up.
TEST(PostgresOpen, ASilentServerIsLeftWhenTheContextEndsOrTheTimeoutPasses) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket by itself. As accept() is not called,
  // the client is connected but gets no answer to its first message.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0, so the kernel picked a free one; this reads it back for the URL.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The URL ends at the equals sign, so each call below appends its own timeout in seconds.
  const std::string url = fmt::format(
      "postgres://kelto:pw@127.0.0.1:{}/kelto?sslmode=disable&connect_timeout=", ntohs(addr.sin_port));

  auto cancel = withCancel(Context());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  // The timeout of 30 seconds is far beyond the 200 ms of the stopper, so the cancellation is what
  // ends the wait.
  auto cancelled = openPostgresDatabase(cancel.ctx, url + "30", "kelto");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errorIs(cancelled.error(), errCanceled())) << cancelled.error().text();

  // This context does not end, so the one-second timeout must do it, and the result is the same
  // fixed text as for a refused connection.
  auto timedOut = openPostgresDatabase(Context(), url + "1", "kelto");
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(), kPostgresConnectFailed);
  ::close(listener);
}

TEST(PostgresConnectParams, SystemCABundleOnlyForVerificationWithoutOwnRoot) {
  testing::ScopedEnv env;
  // A value inherited from the surroundings would count as a root of the user's own and change the
  // outcome.
  env.unset("PGSSLROOTCERT");
  // No connection is made in this test, so the host need not exist. The mode comes last so that
  // each case can append it, with further parameters if needed.
  const std::string base = "postgres://u:p@db.example.com:5432/kelto?connect_timeout=10&sslmode=";
  struct Case {
    std::string url;
    const char* rootEnv;
    bool bundle;
  };
  // The two verify modes need root certificates to check the server against; require and disable
  // do without. A root named in the URL or in the environment takes the place of the system's
  // bundle.
  const std::vector<Case> cases = {
      {base + "verify-full", nullptr, true},
      {base + "verify-ca", nullptr, true},
      {base + "require", nullptr, false},
      {base + "disable", nullptr, false},
      {base + "verify-full&sslrootcert=/etc/mine.crt", nullptr, false},
      {base + "verify-full", "/etc/mine.crt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.rootEnv) {
      env.set("PGSSLROOTCERT", c.rootEnv);
    } else {
      env.unset("PGSSLROOTCERT");
    }
    auto params = postgresConnectParams(c.url, "kelto");
    ASSERT_TRUE(params) << params.error().text();
    std::map<std::string, std::string> m(params->begin(), params->end());
    // libpq accepts a whole connection URL as dbname, so the URL is passed on as it is and the
    // other entries stand beside it.
    EXPECT_EQ(m["dbname"], c.url);
    // The schema is quoted and comes first, so unqualified names are created there.
    EXPECT_EQ(m["options"], "-c search_path=\"kelto\",pg_catalog -c timezone=UTC");
    EXPECT_EQ(m["application_name"], "kelto-agent");
    // Must come before the lookup below, because operator[] on a map adds a key that is missing.
    EXPECT_EQ(m.contains("sslrootcert"), c.bundle);
    if (c.bundle) {
      EXPECT_EQ(m["sslrootcert"], "/etc/ssl/certs/ca-certificates.crt");
    }
  }
}

}  // namespace
}  // namespace kelto
