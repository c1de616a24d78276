// The Hermes routes' own work. `history`: /hermes/history pages of 500 walked over a 100,000-row
// state.db, beside the same SELECT stepped bare through sqlite3 over the same pages. `extract`:
// extractTarGz of a 20 MiB package beside `tar xzf` of the same bytes. `webui`: a /webui/ request
// through the agent's pass-through (its health probe included) beside the same request sent
// straight to the fake web UI.
//   hermes_routes_bench history [rows] | extract [megabytes] | webui [rounds]
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "mcp/hermes_webui.hpp"
#include "mcp/mcp_services.hpp"
#include "support/agent_process.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/tar_gz.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelto;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kProgram = "hermes_routes_bench";
constexpr int kPage = 500;

double msSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

void makeStateDB(const std::string& path, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::die(kProgram, "open state.db");
  bench::sqliteExec(kProgram, db,
                    "CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT, title TEXT);"
                    "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, "
                    "timestamp REAL);"
                    "BEGIN");
  for (int s = 0; s < 100; ++s) {
    bench::sqliteExec(kProgram, db,
                      fmt::format("INSERT INTO sessions VALUES ('s{}', 'quorvanel', 'Session {}')", s, s).c_str());
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO messages (session_id, role, content, timestamp) VALUES (?, ?, ?, ?)", -1, &st,
                     nullptr);
  for (int i = 0; i < rows; ++i) {
    const std::string session = fmt::format("s{}", i % 100);
    const std::string content = fmt::format("message {} {}", i, std::string(150, 'x'));
    // One row in twenty is a tool row, which the export leaves out.
    sqlite3_bind_text(st, 1, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, i % 20 == 19 ? "tool" : (i % 2 ? "assistant" : "user"), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 4, 1700000000.123456 + i * 0.5);
    if (sqlite3_step(st) != SQLITE_DONE) bench::die(kProgram, sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  bench::sqliteExec(kProgram, db, "COMMIT");
  sqlite3_close(db);
}

// Every page through the handler; returns the pages walked and adds the handler's time alone (not
// the reading of its answer) to `ms`.
int walkPages(long long& lastID, double& ms) {
  int pages = 0;
  lastID = 0;
  for (;;) {
    http::MemoryResponseWriter w;
    http::Request r = testing::makeRequest("GET", "/hermes/history");
    r.rawQuery = fmt::format("since_id={}&limit={}", lastID, kPage);
    const auto start = Steady::now();
    handleHermesHistory(w, r);
    ms += msSince(start);
    if (w.statusOr200() != 200) bench::die(kProgram, "history answered " + w.body());
    auto j = parseJSON(w.body());
    if (!j) bench::die(kProgram, "history JSON");
    ++pages;
    lastID = (*j)["last_id"].get<long long>();
    if (!(*j)["has_more"].get<bool>()) return pages;
  }
}

// The same pages with the same statement, bare: open read-only, step, read the columns.
int walkBare(const std::string& path) {
  int pages = 0;
  long long since = 0;
  for (;;) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(("file:" + path + "?mode=ro").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT m.id, m.session_id, m.role, COALESCE(m.content, ''), COALESCE(s.source, ''), "
                       "COALESCE(s.title, ''), m.timestamp FROM messages m LEFT JOIN sessions s ON s.id = "
                       "m.session_id WHERE m.id > ? AND m.role IN ('user', 'assistant') AND m.content IS NOT NULL "
                       "AND m.content != '' ORDER BY m.id ASC LIMIT ?",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, since);
    sqlite3_bind_int64(st, 2, kPage + 1);
    int n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (++n > kPage) break;
      since = sqlite3_column_int64(st, 0);
      for (int c = 1; c < 6; ++c) (void)sqlite3_column_text(st, c);
      (void)sqlite3_column_double(st, 6);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    ++pages;
    if (n <= kPage) return pages;
  }
}

int history(int rows) {
  setLogDiscard(true);
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path());
  std::filesystem::create_directories(home.file(".hermes"));
  const std::string path = home.file(".hermes/state.db");
  makeStateDB(path, rows);
  long long last = 0;
  int pages = 0;
  std::vector<double> routed, bare;
  for (int run = 0; run < 7; ++run) {
    double ms = 0;
    pages = walkPages(last, ms);
    routed.push_back(ms);
    const auto start = Steady::now();
    const int barePages = walkBare(path);
    bare.push_back(msSince(start));
    if (barePages != pages) bench::die(kProgram, "the bare walk took other pages");
  }
  const double r = bench::median(routed), b = bench::median(bare);
  std::printf("%d rows, %d pages of %d: /hermes/history %.1f ms (%.3f ms a page) | bare SELECT %.1f ms | ratio %.2f\n",
              rows, pages, kPage, r, r / pages, b, r / b);
  return 0;
}

// A package of about that many megabytes: mostly bytes gzip cannot shrink (images, fonts), with
// source text beside them.
std::string package(int megabytes) {
  std::vector<testing::TarEntry> entries = {{testing::TarEntry::Type::kDir, "hermes-webui/"},
                                            {testing::TarEntry::Type::kDir, "hermes-webui/static/"}};
  std::mt19937 rng(7);
  size_t incompressible = 0;
  for (int i = 0; incompressible < static_cast<size_t>(megabytes) << 20; ++i) {
    std::string data;
    if (i % 4 == 3) {
      while (data.size() < 128 * 1024) data += fmt::format("export function part{}(x) {{ return x + {}; }}\n", i, i);
    } else {
      data.resize(256 * 1024);
      for (char& c : data) c = static_cast<char>(rng());
      incompressible += data.size();
    }
    entries.push_back({testing::TarEntry::Type::kFile, fmt::format("hermes-webui/static/f{}.bin", i), std::move(data)});
  }
  return testing::makeTarGz(entries);
}

int extract(int megabytes) {
  setLogDiscard(true);
  testing::TempDir dir;
  const std::string bytes = package(megabytes);
  const std::string file = dir.file("pkg.tar.gz");
  std::ofstream(file, std::ios::binary) << bytes;
  std::vector<double> ours, tar;
  for (int run = 0; run < 7; ++run) {
    const std::string a = dir.file(fmt::format("ours{}", run));
    std::filesystem::create_directories(a);
    auto start = Steady::now();
    if (Status st = extractTarGz(bytes, a); !st) bench::die(kProgram, st.error().text());
    ours.push_back(msSince(start));
    const std::string b = dir.file(fmt::format("tar{}", run));
    std::filesystem::create_directories(b);
    CommandOptions cmd;
    cmd.process.argv = {"tar", "xzf", file, "-C", b};
    start = Steady::now();
    auto ran = runCommand(Context::background(), std::move(cmd));
    tar.push_back(msSince(start));
    if (!ran || exitError(ran->status)) bench::die(kProgram, "tar failed");
    if (run == 0) {
      const auto bytesUnder = [](const std::string& root) {
        std::uintmax_t n = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
          if (e.is_regular_file()) n += e.file_size();
        return n;
      };
      // tar keeps the package's top folder, extractTarGz strips it: the same files either way.
      if (bytesUnder(a) != bytesUnder(b)) bench::die(kProgram, "the two unpacked trees differ in size");
      std::printf("unpacked: %.1f MiB\n", static_cast<double>(bytesUnder(a)) / (1 << 20));
    }
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
  }
  const double o = bench::median(ours), t = bench::median(tar);
  std::printf("%.1f MiB package: extractTarGz %.1f ms | tar xzf %.1f ms | ratio %.2f\n",
              static_cast<double>(bytes.size()) / (1 << 20), o, t, o / t);
  return 0;
}

int webui(int rounds) {
  setLogDiscard(true);
  // The agent's port decides the web UI's (port - 501): a free one for the fake, then the agent's.
  std::unique_ptr<testing::FakeModelServer> fake;
  int agentPort = 0;
  for (int tries = 0; tries < 50 && !fake; ++tries) {
    const int p = testing::freePort();
    if (p <= 2000) continue;
    auto made = testing::FakeModelServer::create({.port = p - 501, .keepRequests = false});
    if (made) {
      fake = std::move(*made);
      agentPort = p;
    }
  }
  if (!fake) bench::die(kProgram, "no port for the fake web UI");
  const std::string page(4096, 'h');
  fake->route("GET", "/health", {testing::jsonAnswer(200, {{"status", "ok"}})});
  fake->route("GET", "/app.js", {testing::ScriptedResponse{.status = 200, .body = page}});
  Config c = *config();
  c.agentType = "hermes";
  c.port = agentPort;
  publishConfig(c);

  const auto through = bench::timeRequests(rounds, [&] {
    http::MemoryResponseWriter w;
    http::Request r = testing::makeRequest("GET", "/webui/app.js");
    handleHermesWebUIProxy(w, r);
    if (w.statusOr200() != 200 || w.body().size() != page.size()) bench::die(kProgram, "proxy answered " + w.body());
  });
  const auto direct = bench::timeRequests(rounds, [&] {
    http::ClientRequest req;
    req.url = fake->baseURL() + "/app.js";
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    if (!r || r->status != 200) bench::die(kProgram, "direct request failed");
  });
  std::printf("4 KiB page: /webui/ pass-through median %.3f ms, p95 %.3f ms | direct median %.3f ms, p95 %.3f ms | "
              "added %.3f ms\n",
              through.medianMs, through.p95Ms, direct.medianMs, direct.p95Ms, through.medianMs - direct.medianMs);
  fake->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "history";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "history") return history(n > 0 ? n : 100000);
  if (mode == "extract") return extract(n > 0 ? n : 20);
  if (mode == "webui") return webui(n > 0 ? n : 500);
  bench::die(kProgram, "usage: hermes_routes_bench history [rows] | extract [megabytes] | webui [rounds]");
}
