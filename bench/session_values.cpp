// Scoped values and messages between conversations on SQLite: a storage_set beside one bare
// versioned UPDATE through sqlite3; send_session_message from call to queued row beside
// enqueueMessageTx alone in its own transaction; project_sessions over 1,000 conversations of a
// project beside its query stepped bare.
//
//   session_values_bench [folder]
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/context.hpp"
#include "bench_agent_db.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "session/scoped_storage.hpp"
#include "session/session_messages.hpp"
#include "subagents/session_tools.hpp"
#include "turns/message_queue.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "session_values_bench";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

constexpr int kCalls = 2000;
constexpr int kListings = 300;
constexpr int kConversations = 1000;
const std::string kProject = "p-bench";

std::string conv(int i) { return "webui:conv-" + std::to_string(i); }

// Runs on the agent's own database handle, not on a raw connection, and ends the program on the
// first error, with the statement in the message.
void exec(const std::string& sql) {
  if (auto r = agentDB()->exec(Context::background(), sql); !r) die(sql + ": " + r.error().text());
}

// One project of 1,000 conversations with slugs and spread activity, and a conversation of no
// project for the storage figures. One script, so the transaction stays on one connection.
void seed() {
  std::string sql = "BEGIN;INSERT INTO projects(id, name, created_at, updated_at) VALUES('" + kProject +
                    "','Bench','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z');";
  for (int i = 0; i < kConversations; ++i) {
    const std::string n = std::to_string(i);
    // Minutes run from 10 to 59 and seconds from 10 to 58, so they have two digits and the times
    // sort correctly as text. Conversation 123 gets 10 + 23 = 33 minutes and 10 + 25 = 35 seconds.
    // 50 and 49 share no factor, so no two of the 1,000 have the same time and the listing's order
    // has no ties.
    sql += "INSERT INTO session_meta(session_key, project_id, session_slug, title, last_activity_at) VALUES('" +
           conv(i) + "','" + kProject + "','c-" + n + "','Conversation " + n + "','2026-01-01T00:" +
           std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 49) + "Z');";
  }
  sql += "INSERT INTO session_meta(session_key) VALUES('webui:alone');";
  exec(sql + "COMMIT");
}

// storage_set replacing one value, each call passing the version the previous one answered.
double storageSetUs() {
  const Context ctx = withSessionKeyValue(Context::background(), "webui:alone");
  std::string version;
  // Captures version by reference, so each input carries the version that stands at the moment it
  // is built. While it is still empty the field is left out, as the first call has no earlier
  // version to name.
  auto set = [&](int i) {
    nlohmann::json in = {{"key", "telegram_uid"}, {"value", "uid-" + std::to_string(i)}, {"note", "checked"}};
    if (!version.empty()) in["expected_version"] = version;
    return in.dump();
  };
  // The untimed first call puts the value in place, so that the timed ones all replace an existing
  // value. It also supplies the first version of the chain.
  auto first = executeStorageTool(ctx, "storage_set", set(-1));
  if (!first) die("storage_set: " + first.error().text());
  version = nlohmann::json::parse(*first)["item"]["version"].get<std::string>();
  std::vector<double> us;
  for (int i = 0; i < kCalls; ++i) {
    // Building the input and parsing the answer stay outside the two clock readings, so the figure
    // covers the tool call alone.
    const std::string input = set(i);
    const auto start = std::chrono::steady_clock::now();
    auto r = executeStorageTool(ctx, "storage_set", input);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r) die("storage_set: " + r.error().text());
    // The next call has to name this version. Leaving out this step would make every later call
    // pass one that is no longer current.
    version = nlohmann::json::parse(*r)["item"]["version"].get<std::string>();
  }
  return bench::median(us);
}

// The same replacement as one autocommit UPDATE guarded by the version, on a connection of its
// own in the same write-ahead mode and synchronous level as the agent's.
// With flush set, synchronous=FULL: the commit itself waits for the log's fsync, as the agent's
// commit waits for its group flush.
double bareUpdateUs(const std::string& path, bool flush) {
  // Needs the row that storageSetUs wrote. Without it the version query finds nothing and the
  // program ends.
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open raw");
  bench::sqliteExec(kProgram, db, flush ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "UPDATE scoped_values SET value=?1, note='checked', version=?2, updated_at=?3 "
      "WHERE scope_kind='session' AND scope_id='webui:alone' AND key='telegram_uid' AND version=?4";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  sqlite3_stmt* cur = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT version FROM scoped_values WHERE scope_id='webui:alone'", -1, &cur,
                         nullptr) != SQLITE_OK || sqlite3_step(cur) != SQLITE_ROW)
    die("current version");
  // The text is read before the statement is finalized, as its column memory goes with it.
  // Finalizing also ends the read that the single step left open, before the updates begin.
  std::string version = bench::columnText(cur, 0);
  sqlite3_finalize(cur);
  std::vector<double> us;
  for (int i = 0; i < kCalls; ++i) {
    // The prefix keeps the versions of the two passes apart: the flushed pass leaves f-1999, and
    // the other then goes from there to v-0, v-1 and so on.
    const std::string value = "bare-" + std::to_string(i), next = (flush ? "f-" : "v-") + std::to_string(i);
    const auto start = std::chrono::steady_clock::now();
    // The reset has to come before the binds, as a statement that has been stepped refuses new
    // values until then. On the first pass it does nothing.
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, value.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, next.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, "2026-01-01T00:00:00Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, version.c_str(), -1, SQLITE_TRANSIENT);
    // An UPDATE that matches no row still ends in SQLITE_DONE, so the count of changed rows is
    // what shows that the version matched. With no open transaction the commit happens inside this
    // step, and so within the time.
    if (sqlite3_step(st) != SQLITE_DONE || sqlite3_changes(db) != 1) die("bare update");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    version = next;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return bench::median(us);
}

// Conversation 0 sends to the others by slug, two messages to each, well under the queue limit.
double sendUs() {
  const Context ctx = withSessionKeyValue(Context::background(), conv(0));
  std::vector<double> us;
  // The recipient runs from c-1 to c-999 and then starts again, so conversation 0 never writes to
  // itself. 2,000 calls are two full rounds of 999 and two more, which go to c-1 and c-2. Each
  // message has an id of its own, so no call repeats an earlier one.
  for (int i = 0; i < kCalls; ++i) {
    const std::string input = nlohmann::json{{"recipient", "c-" + std::to_string(1 + i % (kConversations - 1))},
                                             {"message", "Please check the invoice numbers in report.csv."},
                                             {"message_id", "m-" + std::to_string(i)}}
                                  .dump();
    const auto start = std::chrono::steady_clock::now();
    auto r = executeSessionMessageTool(ctx, "send_session_message", input);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // An answer without an error isn't enough: it must also say "queued", or the time would be
    // that of a message that never reached the queue.
    if (!r || r->find("\"queued\"") == std::string::npos) die("send: " + (r ? *r : r.error().text()));
  }
  return bench::median(us);
}

// The queue insert alone, with a body of the envelope's size, in a transaction of its own.
double enqueueUs() {
  auto db = agentDB();
  const std::string body = peerMessageEnvelope("Please check the invoice numbers in report.csv.",
                                               {{"sender", "webui:conv-0"}, {"message_id", "x"}}) +
                           std::string(300, 'o');
  std::vector<double> us;
  for (int i = 0; i < kCalls; ++i) {
    const std::string to = conv(1 + i % (kConversations - 1)), id = "bare-" + std::to_string(i);
    const Context ctx = Context::background();
    const auto start = std::chrono::steady_clock::now();
    // The clock runs from begin to commit, so the figure holds the cost of the whole transaction
    // and not just of the insert. Recipients follow the same pattern as in sendUs, with ids that
    // start with bare- to keep them apart from the earlier messages.
    auto tx = db->begin(ctx, {.isolation = DBIsolation::serializable});
    if (!tx) die(tx.error().text());
    if (auto st = enqueueMessageTx(ctx, *tx, to, id, body, {}, "next", ""); !st) die(st.error().text());
    if (auto st = tx->commit(); !st) die(st.error().text());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return bench::median(us);
}

double listUs(const std::string& input) {
  const Context ctx = withSessionKeyValue(Context::background(), conv(0));
  return bench::medianUs(kListings, [&] {
    auto r = executeSessionMessageTool(ctx, "project_sessions", input);
    // Looks for next_offset in the answer, so that a reply which isn't a listing can't pass as a
    // fast one.
    if (!r || r->find("next_offset") == std::string::npos) die("project_sessions: " + (r ? *r : r.error().text()));
  });
}

// The listing's own statement, prepared once, its 51 rows stepped and read.
double bareListUs(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open raw");
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT m.session_key, COALESCE(m.session_slug, ''), COALESCE(m.title, '') FROM session_meta m "
      "WHERE m.project_id = ? AND m.archived = 0 "
      "AND NOT EXISTS (SELECT 1 FROM session_subagents s WHERE s.session_key = m.session_key) "
      "ORDER BY COALESCE(NULLIF(m.last_activity_at, ''), m.created_at) DESC, m.session_key LIMIT 51 OFFSET 0";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  const double us = bench::medianUs(kListings, [&] {
    // Resetting at the start of each run rewinds the statement that the previous run stepped to
    // its end; preparing it once keeps the SQL parsing out of the figure.
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, kProject.c_str(), -1, SQLITE_STATIC);
    int n = 0;
    std::string key, slug, title;
    while (sqlite3_step(st) == SQLITE_ROW) {
      key = bench::columnText(st, 0);
      slug = bench::columnText(st, 1);
      title = bench::columnText(st, 2);
      ++n;
    }
    // The project has 1,000 conversations, so the LIMIT of 51 has to be filled. Fewer rows would
    // mean that the bare figure stands for less work than it claims.
    if (n != 51) die("bare listing rows: " + std::to_string(n));
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
  return us;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string path = bench::openAgentDB(kProgram, folder, "session-values");
  // The current configuration is copied, changed in one field and published whole, so the other
  // settings stay as openAgentDB left them. This and the hooks below come before the first tool
  // call.
  Config c = *config();
  c.standalone = true;
  publishConfig(c);
  // The queue insert the agent installs; the wake-up after commit is left out of "call to queued row".
  setSessionMessageHooks({.enqueueTx = [](const Context& ctx, DBTx& tx, const std::string& recipient,
                                          const std::string& id, const std::string& body) {
    return enqueueMessageTx(ctx, tx, recipient, id, body, {}, "next", "");
  },
                          .queueInputID = nullptr,
                          .messageAccepted = nullptr});
  seed();

  // Goes first among the storage figures: storage_get and both bare updates work on the value it
  // creates.
  const double set = storageSetUs();
  const Context alone = withSessionKeyValue(Context::background(), "webui:alone");
  const double get = bench::medianUs(kCalls, [&] {
    if (auto r = executeStorageTool(alone, "storage_get", R"({"key":"telegram_uid"})"); !r) die(r.error().text());
  });
  // The two are run in the order they are written, the flushed one first.
  const double bareFlush = bareUpdateUs(path, true), bare = bareUpdateUs(path, false);
  std::printf("storage_set replacing a value (median of %d): %.1f us\n", kCalls, set);
  std::printf("one bare UPDATE ... WHERE version=? through sqlite3 (median of %d): %.1f us\n", kCalls, bare);
  std::printf("the same UPDATE with synchronous=FULL, flushed per commit (median of %d): %.1f us\n", kCalls, bareFlush);
  std::printf("ratio: %.2fx unflushed, %.2fx flushed (aim within 2x)\n", set / bare, set / bareFlush);
  std::printf("storage_get of the value, for the read part (median of %d): %.1f us\n", kCalls, get);

  // sendUs runs first, so the bare inserts go into a queue that already holds its 2,000 messages.
  const double send = sendUs(), enqueue = enqueueUs();
  std::printf("send_session_message, call to queued row (median of %d): %.1f us\n", kCalls, send);
  std::printf("enqueueMessageTx alone in its transaction (median of %d): %.1f us\n", kCalls, enqueue);
  std::printf("ratio: %.2fx (aim within 3x)\n", send / enqueue);

  // The query fits the titles whose number starts with 1: one of a single digit, ten from 10 to 19
  // and a hundred from 100 to 199, which makes the 111 printed below.
  const double list = listUs("{}"), search = listUs(R"({"query":"conversation 1"})"), bareList = bareListUs(path);
  std::printf("project_sessions, 1,000 conversations, first page (median of %d): %.1f us\n", kListings, list);
  std::printf("project_sessions with a query matching 111 (median of %d): %.1f us\n", kListings, search);
  std::printf("its query stepped bare, 51 rows (median of %d): %.1f us\n", kListings, bareList);
  std::printf("ratio: %.2fx (aim within 1.5x)\n", list / bareList);
  // Comes last, after the raw connections have been closed by the functions that opened them.
  bench::closeAgentDB(path);
  return 0;
}
