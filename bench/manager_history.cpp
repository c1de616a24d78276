// The manager's history and the Claude sign-in through the tunnel, on loopback against the fake
// manager. `bootstrap`: the history bootstrap of ROWS rows in pages of 200 into a fresh database,
// beside the same rows inserted bare (one prepared statement, one transaction) and the fake's
// transfer of the same pages alone. `restore`: a restore listing all ROWS rows over the bootstrapped
// table, beside that bootstrap. `login`: the round trip of a claude-login poll through the tunnel
// beside a tunnel ping, one in flight.
//   manager_history_bench bootstrap [rows] | restore [rows] | login [rounds]
#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "fakes/websocket_peer.hpp"
#include "manager/cli_login.hpp"
#include "manager/history_bootstrap.hpp"
#include "manager/tunnel_client.hpp"
#include "manager/tunnel_dispatch.hpp"
#include "support/fake_programs.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "webui/history_archive.hpp"

namespace {

using namespace kelto;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
namespace mgr = testing::manager;

constexpr const char* kProgram = "manager_history_bench";
constexpr int kPerConversation = 200;
constexpr int kRuns = 5;

double msSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// ROWS rows in conversations of 200, each about 300 bytes of text.
std::vector<mgr::HistoryRow> historyRows(int rows) {
  std::vector<mgr::HistoryRow> out;
  out.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    out.push_back({.id = i + 1,
                   .sessionKey = fmt::format("webui:conv-{}", i / kPerConversation),
                   .role = i % 2 ? "assistant" : "user",
                   .content = fmt::format("message {} {}", i, std::string(280, 'x')),
                   .createdAt = "2026-05-01T12:00:00+02:00"});
  }
  return out;
}

struct Manager {
  std::unique_ptr<testing::FakeModelServer> server;
  std::unique_ptr<mgr::FakeHistory> history;
};

Manager fakeManager(int rows) {
  auto made = testing::FakeModelServer::create({.keepRequests = false});
  if (!made) bench::die(kProgram, made.error().text());
  Manager m{std::move(*made), nullptr};
  m.history = std::make_unique<mgr::FakeHistory>(*m.server, "gw-bench-token-0123456789");
  m.history->add(historyRows(rows));
  Config c = *config();
  c.managerHost = m.server->baseURL();
  c.gatewayToken = "gw-bench-token-0123456789";
  c.standalone = false;
  publishConfig(c);
  return m;
}

double timedBootstrap() {
  resetHistoryBootstrapForTesting();
  const auto start = Steady::now();
  runHistoryBootstrap(Context::background());
  return msSince(start);
}

// The same rows through sqlite3 alone: one statement prepared once, one transaction.
double bareInsert(const std::string& path, const std::vector<mgr::HistoryRow>& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::die(kProgram, "open");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  const auto start = Steady::now();
  sqlite3_stmt* st = nullptr;
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT OR IGNORE INTO conversations (session_key, role, content, created_at, manager_id) "
                     "VALUES (?, ?, ?, ?, ?)",
                     -1, &st, nullptr);
  for (const auto& r : rows) {
    sqlite3_bind_text(st, 1, r.sessionKey.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, r.role.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, r.content.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "2026-05-01 10:00:00", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, r.id);
    if (sqlite3_step(st) != SQLITE_DONE) bench::die(kProgram, sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) bench::die(kProgram, sqlite3_errmsg(db));
  const double ms = msSince(start);
  sqlite3_close(db);
  return ms;
}

// The summary and every conversation's page, fetched and read as JSON, nothing stored.
double transferOnly(const Manager& m, int rows) {
  const auto start = Steady::now();
  const auto get = [&](const std::string& query) {
    http::ClientRequest req;
    req.url = m.server->baseURL() + std::string(mgr::kHistoryPath) + "?" + query;
    req.headers.set("Authorization", "Bearer gw-bench-token-0123456789");
    auto r = http::fetch(Context::background(), std::move(req), 64u << 20);
    if (!r || r->status != 200) bench::die(kProgram, "history page");
    if (!parseJSON(r->body)) bench::die(kProgram, "history page JSON");
  };
  get("summary=1");
  for (int c = 0; c * kPerConversation < rows; ++c) {
    get(fmt::format("session_key=webui:conv-{}&since_id=0&limit={}", c, kPerConversation));
  }
  return msSince(start);
}

double timedRestore(int rows) {
  Json ids = Json::array();
  for (int i = 1; i <= rows; ++i) ids.push_back(i);
  http::MemoryResponseWriter w;
  http::Request r = testing::makeRequest("POST", "/restore-history", dumpJSON(Json{{"restored_ids", ids}}));
  const auto start = Steady::now();
  handleRestoreHistory(w, r);
  const double ms = msSince(start);
  if (w.statusOr200() != 200) bench::die(kProgram, "restore answered " + w.body());
  return ms;
}

void installRestoreHooks() {
  setHistoryRestoreHooks({.archiveSessionTx =
                              [](const Context& ctx, DBTx& tx, const std::string& key, std::string_view reason,
                                 std::string_view deletedAt) {
                                return archiveConversationsTx(ctx, tx, ArchiveFilter::session(key), reason, deletedAt);
                              },
                          .archived = fillArchiveTitles});
}

int history(bool restore, int rows) {
  testing::TempDir dir;
  Manager m = fakeManager(rows);
  installRestoreHooks();
  std::vector<double> boot, bare, transfer, restored;
  const auto rowsOf = historyRows(rows);
  for (int run = 0; run < kRuns; ++run) {
    const std::string path = bench::openAgentDB(kProgram, dir.path(), fmt::format("boot{}", run));
    boot.push_back(timedBootstrap());
    if (countMessages(Context::background(), "webui:conv-0") != std::min(rows, kPerConversation))
      bench::die(kProgram, "the bootstrap stored too little");
    if (restore) restored.push_back(timedRestore(rows));
    bench::closeAgentDB(path);

    const std::string barePath = bench::openAgentDB(kProgram, dir.path(), fmt::format("bare{}", run));
    (void)agentDB()->close();
    bare.push_back(bareInsert(barePath, rowsOf));
    setAgentDB(nullptr);
    std::filesystem::remove_all(std::filesystem::path(barePath).parent_path());
    transfer.push_back(transferOnly(m, rows));
  }
  const double b = bench::median(boot), i = bench::median(bare), t = bench::median(transfer);
  std::printf("%d rows in %d pages: bootstrap %.1f ms | bare insert %.1f ms | fake transfer %.1f ms | "
              "bootstrap / (2 x insert + transfer) %.2f\n",
              rows, (rows + kPerConversation - 1) / kPerConversation, b, i, t, b / (2 * i + t));
  if (restore) {
    const double r = bench::median(restored);
    std::printf("restore of %d listed rows over them: %.1f ms | restore / bootstrap %.2f\n", rows, r, r / b);
  }
  m.server->stop();
  return 0;
}

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  long n = 0;
  void add() {
    {
      std::lock_guard lk(mu);
      ++n;
    }
    cv.notify_all();
  }
  long now() {
    std::lock_guard lk(mu);
    return n;
  }
  void waitFor(long want) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 30s, [&] { return n >= want; })) bench::die(kProgram, "a round trip never ended");
  }
};

int login(int rounds) {
  setLogDiscard(true);
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path()).set("CLAUDE_CLI_PATH", testing::fakeProgramDir() + "/claude_login");
  auto made = testing::FakeModelServer::create({.keepRequests = false});
  if (!made) bench::die(kProgram, made.error().text());
  auto& fake = **made;
  testing::websocket::Peer end;
  fake.route("GET", "/api/agent-tunnel", end.upgrade());
  Counter responses;
  std::mutex lastMu;
  std::string last;
  end.onMessage([&](testing::websocket::Peer&, const testing::websocket::Frame& f) {
    if (f.payload.find("\"type\":\"response\"") == std::string::npos) return;
    {
      std::lock_guard lk(lastMu);
      last = f.payload;
    }
    responses.add();
  });
  setTunnelMethodHooks({.twoFactorOn = []() -> Result<bool> { return false; },
                        .claudeLogin = handleTunnelClaudeLogin});
  Config cfg = *config();
  cfg.managerHost = fake.baseURL();
  cfg.gatewayToken = "gw-bench-token-0123456789";
  publishConfig(cfg);
  CancelableContext run = withCancel(Context::background());
  std::thread client([&] { (void)dialAndServe(run.ctx, fake.baseURL()); });
  if (!end.waitConnections(1, 10s)) bench::die(kProgram, "the tunnel did not connect");

  long id = 0;
  const auto roundTrip = [&](const std::string& method, const std::string& body) {
    const long want = responses.now() + 1;
    std::string frame = fmt::format(R"({{"type":"request","id":"r{}","method":"{}")", ++id, method);
    if (!body.empty()) frame += ",\"body\":" + body;
    if (!end.sendText(frame + "}")) bench::die(kProgram, "send failed");
    responses.waitFor(want);
  };
  roundTrip("claude-login", R"({"action":"start"})");
  std::string loginID;
  {
    std::lock_guard lk(lastMu);
    auto j = parseJSON(last);
    if (!j || !(*j)["body"].contains("login_id")) bench::die(kProgram, "no sign-in started: " + last);
    loginID = (*j)["body"]["login_id"].get<std::string>();
  }
  const std::string poll = fmt::format(R"({{"action":"poll","login_id":"{}"}})", loginID);
  const auto pings = bench::timeRequests(rounds, [&] { roundTrip("ping", ""); });
  const auto polls = bench::timeRequests(rounds, [&] { roundTrip("claude-login", poll); });
  std::printf("one in flight: claude-login poll median %.3f ms, p95 %.3f ms | ping median %.3f ms, p95 %.3f ms | "
              "added %.3f ms\n",
              polls.medianMs, polls.p95Ms, pings.medianMs, pings.p95Ms, polls.medianMs - pings.medianMs);
  std::fflush(stdout);
  roundTrip("claude-login", fmt::format(R"({{"action":"stop","login_id":"{}"}})", loginID));
  run.cancel();
  client.join();
  fake.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "bootstrap";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "bootstrap") return history(false, n > 0 ? n : 10000);
  if (mode == "restore") return history(true, n > 0 ? n : 10000);
  if (mode == "login") return login(n > 0 ? n : 2000);
  bench::die(kProgram, "usage: manager_history_bench bootstrap [rows] | restore [rows] | login [rounds]");
}
