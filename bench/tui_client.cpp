// The terminal UI against a real agent: its snapshot of a 200-message conversation beside the same
// four GETs from a bare libcurl handle, `kelto-agent tui` from start to the drawn "ready" header
// beside a bare `curl` sign-in, its CPU while it sits online and idle beside the agent's, and while
// it follows a streamed answer of 70,000 characters (with its screen updates per second) beside
// `curl -N` reading the same stream.
//
//   tui_client_bench [folder] [idle-seconds] [stream]
//
// Defaults: the temporary folder and 60 seconds; "stream" runs the streamed answer alone. Medians
// after a warm-up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "bench_webui_agent.hpp"
#include "core/config.hpp"
#include "fakes/openai_dialect.hpp"
#include "support/agent_process.hpp"
#include "tui/client.hpp"
#include "tui/config.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "tui_client_bench";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

const std::string kKey = "webui:bench";
constexpr int kRows = 200;
constexpr int kSnapshotRuns = 51;
constexpr int kStartRuns = 11;

// 100 questions and their answers, about 400 characters each, as a chat leaves them.
void populate(const std::string& dbPath) {
  sqlite3* db = nullptr;
  if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) die("open " + dbPath);
  sqlite3_busy_timeout(db, 5000);
  bench::sqliteExec(kProgram, db, "BEGIN");
  sqlite3_stmt* row = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO conversations (session_key, role, content, activity_json, created_at) "
                         "VALUES (?, ?, ?, ?, '2026-03-01 10:00:00')",
                         -1, &row, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  std::string text;
  while (text.size() < 400) text += "A sentence of a conversation about the terminal, ";
  for (int i = 0; i < kRows; ++i)
    bench::insertChatRow(kProgram, db, row, kKey, i % 2 == 0, std::to_string(i) + " " + text, "");
  sqlite3_finalize(row);
  bench::sqliteExec(kProgram, db, "COMMIT");
  sqlite3_close(db);
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// The snapshot's four reads from one bare keep-alive handle with the cookie.
struct BareReads {
  CURL* easy = curl_easy_init();
  std::vector<std::string> urls;
  ~BareReads() { curl_easy_cleanup(easy); }
  void run() {
    for (const std::string& u : urls) {
      curl_easy_setopt(easy, CURLOPT_URL, u.c_str());
      if (curl_easy_perform(easy) != CURLE_OK) die("bare GET " + u);
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) die("bare GET " + u + ": " + std::to_string(status));
    }
  }
};

// A process on a pseudo-terminal of 100 × 30; its output is read and kept.
struct PtyProcess {
  pid_t pid = -1;
  int master = -1;
  std::string output;

  PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) die("forkpty");
    if (pid == 0) {
      std::vector<char*> args, vars;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
      args.push_back(nullptr);
      vars.push_back(nullptr);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
  }
  ~PtyProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
  // Reads until the output holds the text; false at the deadline or the end of the output.
  bool readUntil(const std::string& text, std::chrono::steady_clock::time_point deadline) {
    while (output.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      output.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Ctrl+Q, then the exit status.
  int quit() {
    const char ctrlQ = 0x11;
    (void)!::write(master, &ctrlQ, 1);
    readUntil("\x1b[?1049l", std::chrono::steady_clock::now() + std::chrono::seconds(30));
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// User and system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) die("stat of " + std::to_string(pid));
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stol(f);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

constexpr int kAnswerPieces = 700;
constexpr size_t kPieceChars = 100;
constexpr auto kPieceGap = std::chrono::milliseconds(10);

// The fake's answer for turns: 700 pieces of 100 characters, 10 ms apart; one-shot calls (the
// title) get a short completion.
void scriptLongAnswer(bench::WebUIAgent& b) {
  std::vector<std::string> pieces;
  const std::string words = "streamed words of a long answer with שלום and code_x = 1; ";
  for (int i = 0; i < kAnswerPieces; ++i) {
    std::string piece;
    while (piece.size() < kPieceChars) piece += words;
    piece.resize(kPieceChars);
    // Cut on a character boundary: the Hebrew letters are two bytes.
    while (!piece.empty() && (static_cast<unsigned char>(piece.back()) & 0xC0) == 0x80) piece.pop_back();
    if (!piece.empty() && static_cast<unsigned char>(piece.back()) >= 0xC0) piece.pop_back();
    pieces.push_back(std::move(piece));
  }
  const testing::ScriptedResponse streamed = testing::openai::StreamBuilder("fake-1")
                                                 .content(std::move(pieces))
                                                 .finish("stop")
                                                 .usage({.promptTokens = 10, .completionTokens = 5})
                                                 .done()
                                                 .response(kPieceGap);
  b.fake->route("POST", std::string(testing::openai::kChatPath),
                [streamed](const testing::RecordedRequest& r) {
                  const nlohmann::json body = r.json();
                  if (body.is_object() && body.value("stream", false)) return streamed;
                  return testing::openai::completionResponse({.content = "Title"});
                });
}

// Whether the conversation's turn runs, as the agent's queue reports it.
bool turnRunning(const bench::WebUIAgent& b) {
  http::ClientRequest req;
  req.url = b.url("/ui/api/message-queue?session_key=" + kKey);
  req.headers.add("Cookie", b.cookie);
  req.options.noProxy = true;
  auto r = http::fetch(Context::background(), std::move(req), 8 << 20);
  if (!r || r->status != 200) die("queue state");
  return parseJSON(r->body).value_or(nlohmann::json::object()).value("busy", false);
}

void queueMessage(const bench::WebUIAgent& b, const std::string& id, const std::string& text) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = b.url("/ui/api/message-queue");
  req.headers.add("Cookie", b.cookie);
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Origin", b.url(""));
  req.body = dumpJSON(
      nlohmann::json{{"action", "add"}, {"mode", "next"}, {"session_key", kKey}, {"id", id}, {"text", text}});
  req.options.noProxy = true;
  auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
  if (!r || r->status != 200) die("queue add: " + (r ? r->body : r.error().text()));
}

size_t countOf(const std::string& text, const std::string& part, size_t from) {
  size_t n = 0;
  for (size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// 4. The streamed answer: the terminal UI follows it on its screen, then curl -N reads it.
void streamedAnswer(bench::WebUIAgent& b, const std::vector<std::string>& tui,
                    const std::vector<std::string>& env) {
  scriptLongAnswer(b);
  {
    PtyProcess p(tui, env);
    if (!p.readUntil("ready", std::chrono::steady_clock::now() + std::chrono::seconds(60)))
      die("no ready header");
    if (!p.readUntil("199 A sentence", std::chrono::steady_clock::now() + std::chrono::seconds(30)))
      die("the conversation was not shown");
    // Each frame the loop draws ends by placing the composer's cursor.
    const size_t from = p.output.size();
    const double cpu0 = cpuSeconds(p.pid);
    const auto start = std::chrono::steady_clock::now();
    (void)!::write(p.master, "go\x13", 3);
    bool seen = false;
    while (true) {
      p.readUntil("\x01never\x01", std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      const bool running = turnRunning(b);
      if (running) seen = true;
      if (seen && !running) break;
      if (msSince(start) > 120000) die("the turn did not end");
    }
    const double seconds = msSince(start) / 1000, cpu = cpuSeconds(p.pid) - cpu0;
    const size_t frames = countOf(p.output, "\x1b[?25h", from);
    std::printf(
        "streamed answer of %d x %zu characters over %.1f s: terminal UI %zu frames (%.1f a second), "
        "%.1f%% of a core  load %s\n",
        kAnswerPieces, kPieceChars, seconds, frames, static_cast<double>(frames) / seconds,
        cpu / seconds * 100, loadAverage().c_str());
    if (p.quit() != 0) die("the terminal UI did not end cleanly");
  }
  // The same answer read raw from the agent's stream.
  queueMessage(b, "bench-curl-1", "again");
  const auto wait = std::chrono::steady_clock::now();
  while (!turnRunning(b)) {
    if (msSince(wait) > 30000) die("the second turn did not start");
    ::usleep(20000);
  }
  const std::string out = b.dir + "/curl-stream.txt";
  const std::vector<std::string> curl = {"/usr/bin/curl",
                                         "-N",
                                         "-s",
                                         "-o",
                                         out,
                                         "--noproxy",
                                         "*",
                                         "-H",
                                         "Cookie: " + b.cookie,
                                         b.url("/ui/api/stream?session_key=" + kKey)};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : curl) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) die("curl -N");
  const double seconds = msSince(start) / 1000;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ifstream in(out);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t events = countOf(body, "data: ", 0);
  std::printf(
      "the same stream by curl -N over %.1f s: %zu events (%.1f a second), %.1f%% of a core  load %s\n",
      seconds, events, static_cast<double>(events) / seconds, cpu / seconds * 100, loadAverage().c_str());
}

int run(const std::string& folder, int idleSeconds, bool streamOnly) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bench::WebUIAgent b;
  bench::startWebUIAgent(b, kProgram, folder, "tui-client");
  populate(b.dir + "/agent.db");

  // The terminal's own folder: its config names the agent's port and the sign-in.
  const std::string tuiDir = b.dir + "/terminal";
  if (!makeDirs(tuiDir, 0700)) die("folder " + tuiDir);
  std::ofstream(tuiDir + "/config.json")
      << dumpJSON(nlohmann::json{{"port", b.port}, {"webui_user", "u"}, {"webui_password", "pw-bench-1"}});
  Config cfg;
  if (Status read = readTUIConfig(tuiDir, cfg); !read) die(read.error().text());

  // 1. The snapshot beside the bare reads.
  std::unique_ptr<tuiClient> client = newTUIClient(cfg);
  if (!client) die("no client");
  Context ctx = Context::background();
  if (Status in = client->connect(ctx, "u", "pw-bench-1"); !in) die("connect: " + in.error().text());
  tuiSnapshot snap;
  if (Status s = client->snapshot(ctx, kKey, snap); !s) die("snapshot: " + s.error().text());
  if (snap.History.Messages.size() != static_cast<size_t>(kRows))
    die("history holds " + std::to_string(snap.History.Messages.size()) + " messages");
  BareReads bare;
  const std::string api = b.url("/ui/api/");
  bare.urls = {api + "sessions", api + "history?session=" + kKey, api + "message-queue?session_key=" + kKey,
               api + "context?session=" + kKey};
  const std::string cookie = "zkui=" + client->authCookie();
  const std::vector<std::string> env = testing::agentEnvironment(b.dir, {{"TERM", "xterm-256color"}});
  const std::vector<std::string> tui = {testing::agentBinary(), "tui", "--data-dir", tuiDir};
  if (streamOnly) {
    streamedAnswer(b, tui, env);
    return 0;
  }
  curl_easy_setopt(bare.easy, CURLOPT_COOKIE, cookie.c_str());
  curl_easy_setopt(bare.easy, CURLOPT_WRITEFUNCTION, &discardBody);
  curl_easy_setopt(bare.easy, CURLOPT_NOPROXY, "*");
  for (int i = 0; i < 5; ++i) {
    bare.run();
    (void)client->snapshot(ctx, kKey, snap);
  }
  std::vector<double> bareUs, snapUs;
  for (int i = 0; i < kSnapshotRuns; ++i) {
    bareUs.push_back(bench::medianUs(1, [&] { bare.run(); }));
    snapUs.push_back(bench::medianUs(1, [&] {
      tuiSnapshot fresh;
      if (!client->snapshot(ctx, kKey, fresh)) die("snapshot");
    }));
  }
  const double bareMedian = bench::median(bareUs), snapMedian = bench::median(snapUs);
  std::printf("snapshot of %d messages: bare four GETs %.0f us, snapshot %.0f us (%.2fx)  load %s\n", kRows,
              bareMedian, snapMedian, snapMedian / bareMedian, loadAverage().c_str());

  // 2. Start to the drawn "ready" header, signing in each time, beside a bare curl sign-in.
  const std::vector<std::string> curlLogin = {"/usr/bin/curl",
                                              "-s",
                                              "-o",
                                              "/dev/null",
                                              "--noproxy",
                                              "*",
                                              "-H",
                                              "Content-Type: application/json",
                                              "-d",
                                              R"({"user":"u","password":"pw-bench-1"})",
                                              b.url("/ui/api/login")};
  std::vector<double> startMs, curlMs;
  for (int i = 0; i < kStartRuns + 1; ++i) {
    ::unlink((tuiDir + "/tui-session.json").c_str());
    auto start = std::chrono::steady_clock::now();
    {
      PtyProcess p(tui, env);
      if (!p.readUntil("ready", start + std::chrono::seconds(60))) die("no ready header: " + p.output);
      const double ms = msSince(start);
      if (p.quit() != 0) die("the terminal UI did not end cleanly");
      if (i > 0) startMs.push_back(ms);
    }
    start = std::chrono::steady_clock::now();
    {
      PtyProcess c(curlLogin, env);
      int status = 0;
      ::waitpid(c.pid, &status, 0);
      c.pid = -1;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl sign-in failed");
      if (i > 0) curlMs.push_back(msSince(start));
    }
  }
  const double startMedian = bench::median(startMs), curlMedian = bench::median(curlMs);
  std::printf("start to ready header: curl sign-in %.1f ms, terminal UI %.1f ms (+%.1f ms)  load %s\n",
              curlMedian, startMedian, startMedian - curlMedian, loadAverage().c_str());

  // 3. Idle and online: CPU over the window, the agent's beside it.
  {
    PtyProcess p(tui, env);
    if (!p.readUntil("ready", std::chrono::steady_clock::now() + std::chrono::seconds(60)))
      die("no ready header");
    const double tui0 = cpuSeconds(p.pid), agent0 = cpuSeconds(b.agent->pid());
    const auto start = std::chrono::steady_clock::now();
    p.readUntil("\x01never\x01", start + std::chrono::seconds(idleSeconds));
    const double seconds = msSince(start) / 1000;
    const double tuiCPU = (cpuSeconds(p.pid) - tui0) / seconds * 100,
                 agentCPU = (cpuSeconds(b.agent->pid()) - agent0) / seconds * 100;
    std::printf("idle online for %.0f s: terminal UI %.3f%% of a core, agent %.3f%%  load %s\n", seconds,
                tuiCPU, agentCPU, loadAverage().c_str());
    if (p.quit() != 0) die("the terminal UI did not end cleanly");
  }
  streamedAnswer(b, tui, env);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  const int idle = argc > 2 ? std::atoi(argv[2]) : 60;
  return kelto::run(folder, idle > 0 ? idle : 60, argc > 3 && std::string(argv[3]) == "stream");
}
