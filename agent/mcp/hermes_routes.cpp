// The Hermes routes: installation and gateway restart for the manager, read-only status, log and
// history for whoever holds the agent's bearer token.
#include "mcp/hermes_routes.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/go_json_string.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "core/json_response.hpp"
#include "mcp/hermes_install.hpp"
#include "mcp/hermes_process.hpp"
#include "mcp/mcp_services.hpp"

namespace kelto {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLogTailBytes = 30720;
constexpr long long kDefaultHistoryLimit = 500;
constexpr long long kMaxHistoryLimit = 2000;

// The output of binary with args, both streams together; the error is the run's (spawn or exit).
struct CLIRun {
  std::string output;
  std::optional<Error> error;
};
CLIRun runHermesCLI(const Context& ctx, const std::string& binary, std::vector<std::string> args) {
  CommandOptions co;
  co.process.argv = std::move(args);
  co.process.argv.insert(co.process.argv.begin(), binary);
  co.combinedOutput = true;
  co.maxOutputBytes = 1 << 20;
  auto run = runCommand(ctx, std::move(co));
  if (!run) return {.output = "", .error = run.error()};
  return {.output = run->combined, .error = exitError(run->status)};
}

// The last `limit` bytes of the file; an open failure reads as os.ReadFile words it.
Result<std::string> readTail(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(osError("stat", path, errno));
  const off_t from = st.st_size > static_cast<off_t>(limit) ? st.st_size - static_cast<off_t>(limit) : 0;
  std::string out;
  out.resize(limit);
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, limit - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// A file: URI of the path, opened read-only; "?" and "#" in the path would end it early.
std::string readOnlyURI(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  return uri + "?mode=ro";
}

std::optional<long long> parseDecimal(std::string_view s) {
  long long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string columnText(sqlite3_stmt* st, int col) {
  const auto* p = sqlite3_column_text(st, col);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
           : std::string();
}

// A text column as Go writes a string, straight from the row's bytes.
void appendColumnJSON(std::string& out, sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  appendGoJSONString(out, p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, col))) : "");
}

// One row appended to a page as a history message, in the bytes marshalGoCompact gives it; false
// (nothing appended) for a row whose values do not fit it (as Hermes never writes, but an older
// schema might).
bool appendHistoryRow(std::string& out, sqlite3_stmt* st, long long& id) {
  if (sqlite3_column_type(st, 0) != SQLITE_INTEGER) return false;
  if (sqlite3_column_type(st, 1) == SQLITE_NULL) return false;
  double ts = 0;
  switch (sqlite3_column_type(st, 6)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: ts = sqlite3_column_double(st, 6); break;
    case SQLITE_TEXT: {
      const std::string text = columnText(st, 6);
      char* end = nullptr;
      ts = std::strtod(text.c_str(), &end);
      if (text.empty() || end != text.c_str() + text.size()) return false;
      break;
    }
    default: return false;
  }
  id = sqlite3_column_int64(st, 0);
  out += "{\"id\":";
  char digits[24];
  out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, id).ptr - digits));
  static constexpr const char* kTextKeys[] = {",\"session_id\":", ",\"role\":", ",\"content\":",
                                              ",\"source\":", ",\"title\":"};
  for (int col = 1; col <= 5; ++col) {
    out += kTextKeys[col - 1];
    appendColumnJSON(out, st, col);
  }
  out += ",\"timestamp\":";
  appendFloatJSON(out, ts);
  out += '}';
  return true;
}

constexpr const char* kHistorySQL =
    "SELECT m.id, m.session_id, m.role, COALESCE(m.content, ''), COALESCE(s.source, ''), "
    "COALESCE(s.title, ''), m.timestamp FROM messages m LEFT JOIN sessions s ON s.id = m.session_id "
    "WHERE m.id > ? AND m.role IN ('user', 'assistant') AND m.content IS NOT NULL AND m.content != '' "
    "ORDER BY m.id ASC LIMIT ?";

}  // namespace

void hermesTextError(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");  // the status is out; a gone client is no one's to tell
}

std::string hermesStateDBPath() { return envValue("HOME") + "/.hermes/state.db"; }

void logHermesHistoryAvailability() {
  const std::string path = hermesStateDBPath();
  if (fileExists(path))
    KLOG("[hermes-history] state.db found at {} — /hermes/history endpoint available", path);
}

void handleHermesInstall(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  auto ctx = withTimeout(r.ctx(), std::chrono::minutes(10));
  if (auto done = installHermes(ctx.ctx); !done) return jsonError(w, 500, done.error().text());
  if (auto synced = syncHermesConfig(); !synced)
    KLOG("[hermes] post-install config sync: {}", synced.error().text());
  const bool ready = waitForHermesGatewayReady(ctx.ctx, 10s);
  auto paths = resolveHermesPaths();
  if (!paths) return jsonError(w, 500, paths.error().text());
  jsonResponse(w, 200,
               nlohmann::ordered_json{{"installed", true},
                                      {"path", "~/.hermes/hermes-agent"},
                                      {"gateway_ready", ready},
                                      {"gateway_log", hermesGatewayLogPath(*paths)}});
}

void handleHermesRestart(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  auto paths = resolveHermesPaths();
  if (!paths) return jsonError(w, 500, paths.error().text());
  if (!hermesIsInstalled(*paths)) return jsonError(w, 400, "hermes not installed");
  const CLIRun cli = runHermesCLI(r.ctx(), paths->binary, {"gateway", "restart"});
  // Without lingering the user's service manager cannot keep the gateway: Hermes says so and
  // may still exit 0, so only a clean run without that note counts.
  if (!cli.error && cli.output.find("linger is not enabled") == std::string::npos) {
    return jsonResponse(w, 200,
                        nlohmann::ordered_json{{"ok", true}, {"method", "cli"}, {"output", cli.output}});
  }
  stopHermesGateway(*paths);
  if (auto started = startHermesGateway(*paths); !started) {
    return jsonResponse(w, 500,
                        nlohmann::ordered_json{{"error", "fallback start failed: " + started.error().text()},
                                               {"cli_output", cli.output},
                                               {"cli_error", cli.error ? cli.error->text() : std::string()},
                                               {"method", "direct"}});
  }
  jsonResponse(w, 200,
               nlohmann::ordered_json{{"ok", true}, {"method", "direct"}, {"cli_output", cli.output}});
}

void handleHermesStatus(http::ResponseWriter& w, http::Request& r) {
  auto paths = resolveHermesPaths();
  if (!paths) return jsonError(w, 500, paths.error().text());
  const bool installed = hermesIsInstalled(*paths);
  nlohmann::ordered_json out{
      {"installed", installed}, {"binary", paths->binary}, {"config_yaml", paths->configYAML}};
  if (installed) {
    auto ctx = withTimeout(r.ctx(), 5s);
    const CLIRun v = runHermesCLI(ctx.ctx, paths->binary, {"version"});
    if (!v.error) out["version"] = std::string(trimSpace(v.output));
    http::ClientRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/", hermesDashboardPort());
    req.options.timeout = 3s;
    req.options.noProxy = true;
    auto resp = http::fetch(r.ctx(), std::move(req), 1 << 20);
    out["dashboard_reachable"] = resp && resp->status < 500;
  }
  jsonResponse(w, 200, out);
}

void handleHermesLog(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return jsonError(w, 405, "method not allowed");
  auto paths = resolveHermesPaths();
  if (!paths) return jsonError(w, 500, paths.error().text());
  const std::string path = hermesGatewayLogPath(*paths);
  auto tail = readTail(path, kLogTailBytes);
  if (!tail) {
    return jsonResponse(
        w, 404, nlohmann::ordered_json{{"error", "log not found: " + tail.error().text()}, {"path", path}});
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(*tail);  // the status is out; a gone client ends here either way
}

void handleHermesDashboard(http::ResponseWriter& w, http::Request& r) {
  if (config()->agentType != "hermes") return hermesTextError(w, 400, "agent_type is not hermes");
  hermesDashboardProxy()(w, r);
}

void handleHermesHistory(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return jsonError(w, 405, "GET only");
  const long long sinceID = parseDecimal(r.query("since_id")).value_or(0);
  long long limit = parseDecimal(r.query("limit")).value_or(kDefaultHistoryLimit);
  if (limit < 1 || limit > kMaxHistoryLimit) limit = kDefaultHistoryLimit;

  const std::string path = hermesStateDBPath();
  if (!fileExists(path)) return jsonError(w, 404, "hermes state.db not found");
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(readOnlyURI(path).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) {
    return jsonError(w, 500,
                     std::string("open state.db: ") + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db.get(), 5000);  // Hermes may be writing
  sqlite3_stmt* rawStmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), kHistorySQL, -1, &rawStmt, nullptr) != SQLITE_OK) {
    return jsonError(w, 500, std::string("query: ") + sqlite3_errmsg(db.get()));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(rawStmt, sqlite3_finalize);
  sqlite3_bind_int64(st.get(), 1, sinceID);
  sqlite3_bind_int64(st.get(), 2, limit + 1);  // one more than asked says whether more follow

  // The page is written as it is read: a JSON value per row would cost more than the query.
  std::string page = "{\"messages\":[";
  page.reserve(static_cast<size_t>(limit) * 256);
  long long read = 0, lastID = 0;
  for (;;) {
    const int step = sqlite3_step(st.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return jsonError(w, 500, std::string("query: ") + sqlite3_errmsg(db.get()));
    if (read >= limit) {
      // The row past the page only says that more follow, when it is one the page could show.
      std::string probe;
      long long ignored = 0;
      if (appendHistoryRow(probe, st.get(), ignored)) ++read;
      continue;
    }
    const size_t mark = page.size();
    if (read > 0) page += ',';
    long long id = 0;
    if (!appendHistoryRow(page, st.get(), id)) {
      page.resize(mark);
      continue;
    }
    ++read;
    lastID = id;
  }
  const long long total = std::min(read, limit);
  const bool hasMore = read > limit;
  if (total == 0) page = "{\"messages\":null";
  else page += ']';
  page += fmt::format(",\"last_id\":{},\"total\":{},\"has_more\":{}}}\n", lastID, total, hasMore);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(page);  // the status is out; nothing left to report to
}

}  // namespace kelto
