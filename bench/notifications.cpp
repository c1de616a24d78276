// The notification center beside bare work: notify_admin beside one bare insert of the same row;
// the notifications GET over 10,000 notices beside its two bare queries; and a 10 MB workspace
// file through /ui/api/wsfile beside the same file from a bare handler on the same HTTP server
// (read and written in 64 KiB chunks), both fetched over loopback. Pairs run back to back.
//
//   cmake --preset bench && cmake --build --preset bench --target notifications_bench
//   build/bench/bench/notifications_bench
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/schema_steps.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/memory_writer.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "session/image_routes.hpp"
#include "session/notifications.hpp"

namespace {

using kelto::bench::die;
constexpr const char* kProgram = "notifications_bench";

// Times a and b in turn, round by round, so that a slow spell of the machine or a growing table
// weighs on both sides alike. The result is the median of a's times, then of b's; the first cold
// rounds are recorded too, and the median keeps them from mattering much.
std::pair<double, double> pairs(int n, const std::function<void()>& a, const std::function<void()>& b) {
  std::vector<double> as, bs;
  for (int i = 0; i < n; ++i) {
    as.push_back(kelto::bench::medianUs(1, a));
    bs.push_back(kelto::bench::medianUs(1, b));
  }
  return {kelto::bench::median(as), kelto::bench::median(bs)};
}

void exec(kelto::Database& db, const std::string& sql, const kelto::DBArgs& args = {}) {
  if (auto r = db.exec(kelto::Context::background(), sql, args); !r) die(kProgram, sql + ": " + r.error().text());
}

// The two statements of the listing, rows scanned and nothing else.
std::size_t bareListing(kelto::Database& db) {
  // Counts the rows of the first query and adds the subject bytes of the second, which gives the
  // caller a value that depends on the work. Over the 10,000 notices the first query yields three
  // rows: unread notes, unread warnings and the highest sequence.
  std::size_t n = 0;
  auto counts = db.query(kelto::Context::background(),
                         "SELECT severity, COUNT(*) FROM operator_notifications WHERE read_at=0 GROUP BY severity "
                         "UNION ALL SELECT '', COALESCE(MAX(sequence),0) FROM operator_notifications");
  if (!counts) die(kProgram, counts.error().text());
  while (counts->next()) ++n;
  auto rows = db.query(kelto::Context::background(),
                       "SELECT sequence, id, revision, subject, body, severity, source, session_id, created_at, "
                       "read_at FROM operator_notifications WHERE 1=1 ORDER BY sequence DESC LIMIT 51");
  if (!rows) die(kProgram, rows.error().text());
  // Every column is scanned into a typed variable, since stepping over the rows alone would leave
  // out the cost of reading them.
  while (rows->next()) {
    std::int64_t seq = 0, rev = 0, created = 0, read = 0;
    std::string id, subject, body, severity, source, session;
    if (rows->scan(seq, id, rev, subject, body, severity, source, session, created, read)) n += subject.size();
  }
  return n;
}

// The size comes from the open descriptor, so it belongs to the very file being read even if the
// path is replaced meanwhile. UniqueFd closes the descriptor on every way out.
void bareFile(kelto::http::ResponseWriter& w, kelto::http::Request&, const std::string& path) {
  kelto::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return w.writeHeader(404);
  w.header().set("Content-Type", "image/png");
  // The headers have to be complete before writeHeader sends them.
  w.header().set("Content-Length", std::to_string(st.st_size));
  w.writeHeader(200);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // Ends at the end of the file, on a read error or when the client is gone. A 10 MiB file takes
    // 160 full chunks; a body cut short is caught by the size check in fetchMs.
    if (n <= 0 || !w.write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
  }
}

// The clock stops once the whole body is in memory, so a sample covers the full transfer. The 32
// MiB limit leaves room above the 10 MiB file, and the length check comes after the clock and
// rejects a short body.
double fetchMs(const std::string& url, std::size_t want) {
  kelto::http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.options.noProxy = true;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = kelto::http::fetch(kelto::Context::background(), std::move(req), 32 << 20);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!r || r->status != 200 || r->body.size() != want) die(kProgram, "fetch of " + url + " failed");
  return ms;
}

}  // namespace

int main() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/notify-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die(kProgram, "mkdtemp failed");
  const std::string base = tmpl;
  kelto::Config cfg = *kelto::config();
  cfg.dataDir = base;
  cfg.standalone = true;
  // The route's `path=big.png` is relative to this folder, where the file is written further down.
  cfg.workspaceDir = base + "/ws";
  kelto::publishConfig(cfg);
  auto opened = kelto::openSQLiteDatabase(base + "/agent.db");
  if (!opened) die(kProgram, opened.error().text());
  // Gives the tool and the route the same database that the bare statements use through `db`, so
  // both sides work on one set of tables.
  kelto::setAgentDB(*opened);
  kelto::Database& db = **opened;
  if (auto st = kelto::initializeDatabaseSchema(db, kelto::agentSchemaSteps()); !st) die(kProgram, st.error().text());
  // Results are stored in a volatile so that the compiler cannot drop the work that produced them.
  volatile std::size_t sink = 0;

  // 1. The tool beside the insert it makes (no dedupe key: one statement each).
  int n = 0;
  const std::string input = R"({"subject":"Deploy done","body":"All services are up.","severity":"note"})";
  // Each round adds one row on either side, so the table grows equally for both.
  const auto [insertUs, toolUs] = pairs(
      201,
      [&] {
        // The counter gives every bare row an id of its own: bare-0, bare-1 and so on.
        exec(db,
             "INSERT INTO operator_notifications(id, subject, body, severity, source, session_id, dedupe_key) "
             "VALUES (?, 'Deploy done', 'All services are up.', 'note', 'tool', 'webui:bench', NULL)",
             kelto::dbArgs(fmt::format("bare-{}", n++)));
      },
      [&] {
        auto r = kelto::executeNotifyAdmin(kelto::Context::background(), "webui:bench", input);
        if (!r) die(kProgram, r.error().text());
        sink = r->size();
      });

  // 2. The listing over 10,000 notices, a third of them read.
  exec(db, "DELETE FROM operator_notifications");
  // One transaction around all the inserts means one commit instead of 10,000, and the listing is
  // timed after that commit.
  auto tx = db.begin(kelto::Context::background());
  if (!tx) die(kProgram, tx.error().text());
  // Notice 0 has read_at 0 and so counts as unread, although 0 is a multiple of 3. That leaves
  // 3,333 read notices (3, 6, up to 9,999) and 6,667 unread ones; 1,429 are warnings.
  for (int i = 0; i < 10000; ++i) {
    auto r = tx->exec(kelto::Context::background(),
                      "INSERT INTO operator_notifications(id, subject, body, severity, source, session_id, read_at) "
                      "VALUES (?, ?, ?, ?, 'task', 'webui:bench', ?)",
                      kelto::dbArgs(fmt::format("n{}", i), fmt::format("Task {} finished", i),
                                    std::string(200, 'b'), i % 7 == 0 ? "warning" : "note", i % 3 == 0 ? i : 0));
    if (!r) die(kProgram, r.error().text());
  }
  if (auto st = tx->commit(); !st) die(kProgram, st.error().text());
  const auto [bareUs, getUs] = pairs(
      101, [&] { sink = bareListing(db); },
      [&] {
        // The handler is called directly with a writer in memory, so the ratio shows the route's
        // own work without sockets or HTTP parsing.
        kelto::http::MemoryResponseWriter w;
        kelto::http::Request r = kelto::http::inProcessRequest("GET", "/ui/api/notifications");
        kelto::uiHandleNotifications(w, r);
        if (w.status() != 200) die(kProgram, "listing failed: " + w.body());
        sink = w.body().size();
      });

  const double emptyUs = kelto::bench::medianUs(51, [&] {
    kelto::http::MemoryResponseWriter w;
    kelto::http::Request r = kelto::http::inProcessRequest("GET", "/ui/api/notifications");
    // The stored severities are "note" and "warning", so this filter matches no notice and leaves
    // the page empty.
    r.rawQuery = "severity=none";
    kelto::uiHandleNotifications(w, r);
    sink = w.body().size();
  });
  // One timed call cleans 50 notices with bodies as long as the stored ones, so the figure stands
  // for a batch and not for a single notice.
  const double sanitizeUs = kelto::bench::medianUs(51, [&] {
    for (int i = 0; i < 50; ++i)
      sink = kelto::sanitizeNotification({.subject = "Task finished", .body = std::string(200, 'b'), .sessionID = "webui:bench"})
                 .body.size();
  });

  // 3. A 10 MB file over loopback.
  const std::size_t size = 10u << 20;
  if (!kelto::makeDirs(base + "/ws", 0755)) die(kProgram, "mkdir failed");
  {
    std::string bytes(size, 'x');
    // Marks the start of each 4 KiB block with its number cut to a byte, so neighbouring blocks of
    // the file differ. The content is no real image; only the name ends in .png.
    for (std::size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>(i / 4096);
    FILE* f = std::fopen((base + "/ws/big.png").c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) die(kProgram, "write failed");
    std::fclose(f);
  }
  // Both handlers sit on one server and go through the same client, so what differs between the
  // two medians is the handlers' own work.
  kelto::http::ServeMux mux;
  mux.handle("/ui/api/wsfile", kelto::uiHandleWSFile);
  mux.handle("/bare", [&](kelto::http::ResponseWriter& w, kelto::http::Request& r) {
    bareFile(w, r, base + "/ws/big.png");
  });
  auto server = kelto::http::Server::create(mux.asHandler());
  // Port 0 lets the system choose a free one. It has to be read back before the serving thread
  // takes the listener over.
  auto listener = kelto::http::listenTCP("127.0.0.1", 0);
  if (!listener) die(kProgram, listener.error().text());
  const std::string origin = fmt::format("http://127.0.0.1:{}", (*listener)->port());
  std::thread serving([&] { (void)server->serve(std::move(*listener)); });
  std::vector<double> bare, route;
  // The two routes alternate for the same reason as in pairs(); the file's pages are soon cached
  // for both.
  for (int i = 0; i < 21; ++i) {
    bare.push_back(fetchMs(origin + "/bare", size));
    route.push_back(fetchMs(origin + "/ui/api/wsfile?path=big.png", size));
  }
  // Shutdown lets serve() return, and the join must follow it: destroying a std::thread that is
  // still joinable ends the program, and the thread uses the server by reference.
  server->shutdown(std::chrono::seconds(1));
  serving.join();
  const double bareMs = kelto::bench::median(bare), routeMs = kelto::bench::median(route);
  // Megabytes are decimal here: 10,485,760 bytes are 10.49 MB, so a median of 10 ms prints as 1049
  // MB/s.
  const double mb = static_cast<double>(size) / 1e6;

  std::printf("notify_admin:        bare insert %.1f us, tool %.1f us (%.2fx)\n", insertUs, toolUs, toolUs / insertUs);
  std::printf("listing of 10,000:   bare queries %.1f us, GET %.1f us (%.2fx)\n", bareUs, getUs, getUs / bareUs);
  std::printf("  of which: counts with an empty page %.1f us, 50 sanitised notices %.1f us\n", emptyUs, sanitizeUs);
  std::printf("10 MB file:          bare handler %.0f MB/s, /ui/api/wsfile %.0f MB/s (%.2fx the time)\n",
              mb / (bareMs / 1000), mb / (routeMs / 1000), routeMs / bareMs);
  std::filesystem::remove_all(base);
  // Reads the sink one last time. Its last value is the size of a sanitised body, and a zero there
  // turns into exit code 1.
  return sink == 0 ? 1 : 0;
}
