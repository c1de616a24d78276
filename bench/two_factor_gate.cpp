// The two-factor gate on every request: requests per second of POST /stop with protection off
// and on (a live grant), and of /health (not gated), with wrk at 32 connections; then 500 web UI
// streams held open on one waiting turn: the agent's resident memory and threads per stream, and
// the heap of 500 watches in this process.
//
//   two_factor_gate [seconds] [folder]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "bench_util.hpp"
#include "bench_webui_agent.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "ops/mfa.hpp"
#include "ops/mfa_gate.hpp"
#include "ops/ops_schema.hpp"
#include "support/agent_process.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
[[noreturn]] void die(const std::string& what) { bench::die("two_factor_gate", what); }

constexpr int kStreams = 500;

using Bench = bench::WebUIAgent;

http::WholeResponse request(const Bench& b, const std::string& method, const std::string& path,
                            const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers) {
  http::ClientRequest req;
  req.method = method;
  req.url = b.url(path);
  for (auto& [k, v] : headers) req.headers.add(k, v);
  req.body = body;
  req.options.noProxy = true;
  auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
  if (!r) die(path + ": " + r.error().text());
  return *r;
}

Json uiPost(const Bench& b, const Json& body) {
  auto r = request(b, "POST", "/ui/api/2fa", body.dump(),
                   {{"Cookie", b.cookie},
                    {"Content-Type", "application/json"},
                    {"Origin", "http://127.0.0.1:" + std::to_string(b.port)}});
  if (r.status != 200) die("2fa: " + r.body);
  return Json::parse(r.body);
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void start(Bench& b, const std::string& folder, const std::string& name) {
  bench::startWebUIAgent(b, "two_factor_gate", folder, "two-factor-bench-" + name);
}

// Requests per second of wrk at 32 connections; the Lua script sets method and headers.
double wrkRPS(const Bench& b, const std::string& path, const std::string& method, const std::string& token,
              int seconds) {
  const std::string script = b.dir + "/wrk.lua";
  std::ofstream(script) << "wrk.method = \"" << method << "\"\n"
                        << "wrk.headers[\"Authorization\"] = \"Bearer T\"\n"
                        << (token.empty() ? "" : "wrk.headers[\"X-Kelto-2FA\"] = \"" + token + "\"\n");
  CommandOptions co;
  co.process.argv = {"wrk", "-t2", "-c32", "-d" + std::to_string(seconds) + "s", "-s", script, b.url(path)};
  co.process.stdoutMode = StdioMode::kPipe;
  co.process.stderrMode = StdioMode::kPipe;
  auto r = runCommand(Context::background(), std::move(co));
  if (!r || !r->status.success()) die("wrk");
  const std::string& out = r->stdoutText;
  if (out.find("Non-2xx") != std::string::npos) die("wrk saw refusals:\n" + out);
  size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) die("wrk output:\n" + out);
  return std::stod(out.substr(at + 13));
}

// Enrols from the browser and verifies the API caller; returns its token.
std::string protect(Bench& b) {
  Json setup = uiPost(b, {{"action", "setup"}, {"password", "pw-bench-1"}});
  const std::string secret = setup["secret"];
  auto code = lockTOTPCode(secret, unixNow());
  if (!code) die("code");
  (void)uiPost(b, {{"action", "enable"}, {"code", *code}, {"hours", 8}});
  auto next = lockTOTPCode(secret, unixNow() + 30);
  auto r = request(b, "POST", "/2fa", Json{{"action", "verify"}, {"code", *next}}.dump(),
                   {{"Authorization", "Bearer T"}, {"Content-Type", "application/json"}});
  if (r.status != 200) die("verify: " + r.body);
  return Json::parse(r.body)["token"];
}

long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Opens kStreams followers of one waiting turn through /ui/api/stream; their sockets.
std::vector<int> openStreams(Bench& b, const std::string& token) {
  testing::ScriptedResponse held;
  held.holdHead = true;
  b.fake->route("POST", std::string(testing::openai::kChatPath), {held});
  std::thread chat([url = b.url("/chat"), token] {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.add("Authorization", "Bearer T");
    req.headers.add("X-Kelto-2FA", token);
    req.body = R"({"message":"go","session_key":"held"})";
    req.options.noProxy = true;
    // Ends, failing, when the agent does.
    (void)http::fetch(Context::background(), std::move(req), 1 << 20);
  });
  chat.detach();
  if (!b.fake->waitForRequests("POST", testing::openai::kChatPath, 1, 10s))
    die("the turn never asked the model");
  std::vector<int> fds;
  const std::string head =
      "GET /ui/api/stream?session_key=held HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port) +
      "\r\nCookie: " + b.cookie + "\r\n\r\n";
  for (int i = 0; i < kStreams; ++i) {
    int fd = testing::connectLoopback(b.port);
    if (fd < 0 || ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
      die("stream connect");
    std::string got;
    char buf[4096];
    while (got.find("\"live\"") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) die("stream " + std::to_string(i) + " ended: " + got);
      got.append(buf, static_cast<size_t>(n));
    }
    if (!got.starts_with("HTTP/1.1 200")) die("stream refused: " + got);
    fds.push_back(fd);
  }
  return fds;
}

// The heap of kStreams watches on requests of this process.
double watchHeapBytes() {
  std::vector<http::Request> requests(kStreams);
  std::vector<CancelableContext> contexts;
  std::vector<MFAStopWatch> stops;
  contexts.reserve(kStreams);
  stops.reserve(kStreams);
  for (int i = 0; i < kStreams; ++i) contexts.push_back(withCancel(Context::background()));
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kStreams; ++i) {
    requests[static_cast<size_t>(i)].setContext(contexts[static_cast<size_t>(i)].ctx);
    stops.push_back(mfaWatchConnection(requests[static_cast<size_t>(i)],
                                       "web:" + std::string(64, 'a' + static_cast<char>(i % 26)),
                                       contexts[static_cast<size_t>(i)].cancel));
  }
  const size_t after = mallinfo2().uordblks;
  for (auto& stop : stops) stop();
  return static_cast<double>(after - before) / kStreams;
}

// The gate alone in this process, on a SQLite file: nanoseconds per mfaServe around a handler
// that does nothing, protection off and on with a live grant.
void gateInProcess(const std::string& folder) {
  const std::string dir = folder + "/two-factor-gate-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  Config c = *config();
  c.dataDir = dir;
  publishConfig(c);
  auto db = openSQLiteDatabase(dir + "/agent.db");
  if (!db) die(db.error().text());
  setAgentDB(*db);
  if (!ensureMFA(**db)) die("schema");
  auto once = [] {
    http::Request r = testing::makeRequest("POST", "/stop");
    testing::RecordingWriter w;
    mfaServe([](http::ResponseWriter& w, http::Request&) { w.writeHeader(200); }, w, r, "api:bench");
    if (w.status() != 200) die("refused");
  };
  const double off = bench::nsPerOp(20000, once);
  if (!(*db)->exec(Context::background(), "UPDATE agent_mfa SET enabled = 1 WHERE id = 1") ||
      !(*db)->exec(Context::background(),
                   "INSERT INTO agent_mfa_grants(actor, expires) VALUES ('api:bench', ?)",
                   dbArgs(unixNow() + 3600)))
    die("grant");
  const double on = bench::nsPerOp(20000, once);
  std::printf("mfaServe in process: off %.1f us, on with a grant %.1f us per request\n", off / 1000,
              on / 1000);
  (void)(*db)->close();
  setAgentDB(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

int run(int argc, char** argv) {
  setLogDiscard(true);
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 10;
  const std::string folder = argc > 2 ? argv[2] : "/tmp";
  // Two agents side by side, measured in turns, so drift of the machine's load hits both alike.
  Bench plain, b;
  start(plain, folder, "off");
  start(b, folder, "on");
  const std::string token = protect(b);
  (void)wrkRPS(plain, "/stop", "POST", "", 2);  // warm-up
  (void)wrkRPS(b, "/stop", "POST", token, 2);
  std::vector<double> off, on, health;
  for (int round = 0; round < 3; ++round) {
    off.push_back(wrkRPS(plain, "/stop", "POST", "", seconds));
    on.push_back(wrkRPS(b, "/stop", "POST", token, seconds));
    health.push_back(wrkRPS(plain, "/health", "GET", "", seconds));
  }
  const double offRPS = bench::median(off), onRPS = bench::median(on);
  std::printf(
      "wrk -c32 -d%ds, median of 3 rounds: POST /stop off %.0f/s, on with a grant %.0f/s (%+.1f%%), "
      "GET /health %.0f/s\n",
      seconds, offRPS, onRPS, (onRPS - offRPS) / offRPS * 100, bench::median(health));
  plain.agent.reset();
  std::error_code ec;
  std::filesystem::remove_all(plain.dir, ec);

  const pid_t pid = b.agent->pid();
  const long rssBefore = procStatus(pid, "VmRSS");
  const long threadsBefore = procStatus(pid, "Threads");
  std::vector<int> fds = openStreams(b, token);
  std::this_thread::sleep_for(2s);  // a couple of ticks over every watch
  const long rssAfter = procStatus(pid, "VmRSS");
  const long threadsAfter = procStatus(pid, "Threads");
  std::printf("%d open streams: agent RSS +%.1f KB per stream (connection included), threads +%ld\n",
              kStreams, static_cast<double>(rssAfter - rssBefore) / kStreams, threadsAfter - threadsBefore);
  std::printf("%d watches in process: %.0f heap bytes per watch\n", kStreams, watchHeapBytes());
  gateInProcess(folder);
  for (int fd : fds) ::close(fd);

  b.agent.reset();
  std::filesystem::remove_all(b.dir, ec);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
