// The turn path against a model that answers at once (the instant model, in this process): the
// agent's own time per turn next to the model's raw round trip, the disk flushes per turn, turns
// per second with 8 conversations in parallel next to the model alone, and the time from a queue
// POST (and from a row another process inserts) to the model's request.
//
//   turn_path [folder] [overhead|syncs|parallel|queue|profile|cpu|memory|instructions]
//             [agent cores, e.g. 0,1] [other binary]
//
// With another agent binary (an older build, say), syncs and parallel run it too, in turns with
// this build's, so that both are measured in the same conditions; overhead, profile, cpu, memory
// and instructions run it in place of this build's.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sqlite3.h>
#include <sstream>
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
#include "fakes/instant_model.hpp"
#include "support/agent_process.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
// The folder of the mode's agent: exit() runs none of the mode's destructors, so a bench that gives
// up removes it itself, once its agent has ended.
std::string gAgentDir;

[[noreturn]] void die(const std::string& what) {
  bench::endChildren();
  if (!gAgentDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(gAgentDir, ec);
  }
  bench::die("turn_path", what);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void sendAll(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    auto n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) die("send");
    at += static_cast<std::size_t>(n);
  }
}

void readUntil(int fd, std::string& got, const std::string& marker) {
  char buf[16384];
  while (got.find(marker) == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("connection ended before " + marker);
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string chatRequest(const std::string& session) {
  const std::string body = dumpJSON(nlohmann::json{{"message", "hello"}, {"session_key", session}});
  return "POST /chat HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer T\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One whole turn on a kept-alive connection: to the end of its chunked event stream.
void turn(int fd, const std::string& request) {
  std::string got;
  sendAll(fd, request);
  readUntil(fd, got, "\r\n0\r\n\r\n");
  if (got.find("\"type\":\"done\"") == std::string::npos) die("turn without done: " + got.substr(0, 300));
}

// The model's own round trip: a request of a turn's size straight to the instant model.
std::string rawModelRequest() {
  const std::string body = dumpJSON(nlohmann::json{
      {"model", "fake-1"},
      {"stream", true},
      {"messages", {{{"role", "system"}, {"content", std::string(3000, 's')}}, {{"role", "user"}, {"content", "hello"}}}}});
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: m\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void modelTurn(int fd, const std::string& request) {
  std::string got;
  sendAll(fd, request);
  readUntil(fd, got, "data: [DONE]\n\n");
}

struct Agent {
  std::string dir;
  std::unique_ptr<testing::InstantModel> model;
  std::unique_ptr<testing::AgentProcess> process;
  int port = 0;
};

// Every thread of the agent on the given cores; threads it makes later inherit them.
void pin(pid_t pid, const std::string& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(cores);
  for (std::string c; std::getline(in, c, ',');) CPU_SET(std::stoi(c), &set);
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    if (::sched_setaffinity(std::stoi(t.path().filename().string()), sizeof set, &set) != 0) die("affinity");
  }
}

// The binary under test: this build's, or the one given on the command line.
std::string gBinary;

Agent startAgent(const std::string& folder, const std::string& cores,
                 std::vector<std::string> launcher = {}) {
  Agent a;
  a.dir = folder + "/turn-path-bench-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::remove_all(a.dir, ec);
  if (!makeDirs(a.dir, 0700)) die("folder");
  gAgentDir = a.dir;
  auto made = testing::InstantModel::create();
  if (!made) die(made.error().text());
  a.model = std::move(*made);
  std::ofstream(a.dir + "/config.json") << dumpJSON(nlohmann::json{{"manager_token", "T"},
                                                                    {"provider", "openai_compat"},
                                                                    {"openai_compat_url", a.model->chatURL()},
                                                                    {"anthropic_model", "fake-1"},
                                                                    {"webui_enabled", true},
                                                                    {"webui_user", "u"},
                                                                    {"webui_password", "pw-bench-1"}});
  a.port = testing::freePort();
  testing::AgentOptions opts{
      {"--standalone", "--port", std::to_string(a.port)}, {{"KELTO_DATA_DIR", a.dir}}, a.dir, a.dir + "/agent.log"};
  // The floor's own settings (bench/bare_turn_server.cpp), through the agent's clean environment.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    if (const auto eq = kv.find('='); kv.starts_with("BARE_TURN_") && eq != kv.npos)
      opts.env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  // The launcher drops the built binary's path and runs the other one with the same arguments.
  if (!launcher.empty()) {
    opts.launcher = std::move(launcher);
  } else if (!gBinary.empty()) {
    opts.launcher = {"sh", "-c", "shift; exec \"$0\" \"$@\"", gBinary};
  }
  a.process = std::make_unique<testing::AgentProcess>(std::move(opts));
  if (!a.process->waitServing(a.port, 60s)) die("agent did not start: " + a.process->log());
  pin(a.process->pid(), cores);
  return a;
}

void stopAgent(Agent& a) {
  a.process.reset();
  a.model->stop();
  std::error_code ec;
  std::filesystem::remove_all(a.dir, ec);
  gAgentDir.clear();
}

// TURN_PATH_CONVERSATIONS: how many conversations the turns of the profile, cpu, memory and
// instructions modes go round (20): fewer or more turns per conversation, for what a longer
// history, a conversation's first turns or many conversations cost.
long conversationCount() {
  const char* spread = std::getenv("TURN_PATH_CONVERSATIONS");
  return std::max(1, spread != nullptr ? std::atoi(spread) : 20);
}

// TURN_PATH_PRIOR_TURNS: turns per conversation before the count, for what a longer history
// costs; 0 when unset.
long priorTurns() {
  const char* prior = std::getenv("TURN_PATH_PRIOR_TURNS");
  return prior != nullptr ? std::max(0, std::atoi(prior)) : 0;
}

// Turns one after another for 30 s with the agent's process id printed first, for a profiler
// or tracer to attach to; the agent's log is kept beside the folder.
void profile(const std::string& folder, const std::string& cores) {
  const long conversations = conversationCount();
  Agent a = startAgent(folder, cores);
  std::printf("agent pid %d\n", static_cast<int>(a.process->pid()));
  std::fflush(stdout);
  const int fd = testing::connectLoopback(a.port);
  if (fd < 0) die("connect");
  const auto end = Steady::now() + 30s;
  long n = 0;
  for (; Steady::now() < end; ++n) turn(fd, chatRequest("prof-" + std::to_string(n % conversations)));
  ::close(fd);
  std::printf("%ld turns\n", n);
  std::filesystem::copy_file(a.dir + "/agent.log", folder + "/turn-path-agent.log",
                             std::filesystem::copy_options::overwrite_existing);
  stopAgent(a);
}

// Instructions per turn, counted by callgrind (stable under load, unlike times): the agent runs
// under valgrind, 20 turns over 20 conversations warm it up (each conversation's first turn
// builds its tool list), then 100 turns over the same conversations are counted. Dumps: ".1"
// the start and the warm-up, ".2" the counted turns, whose totals are divided by the turns.
// TURN_PATH_TURN_ONLY=1 counts only inside the turn's task and the connection's serving: the
// idle loops' ticks, whose number follows the run's wall time, leave the whole count varying by
// up to a tenth between runs of one binary, too much to compare small changes.
void instructions(const std::string& folder, const std::string& cores) {
  const std::string dump = folder + "/turn-path.callgrind";
  // The agent has a temporary folder of its own, where valgrind would put its control pipes.
  const std::string vgdb = folder + "/turn-path-vgdb";
  std::error_code ec;
  for (const char* part : {".1", ".2"}) std::filesystem::remove(dump + part, ec);
  const std::string binary = gBinary.empty() ? testing::agentBinary() : gBinary;
  const char* turnOnly = std::getenv("TURN_PATH_TURN_ONLY");
  const std::string collect = turnOnly != nullptr && *turnOnly == '1'
                                  ? "--collect-atstart=no --toggle-collect='*runTurnTask*' "
                                    "--toggle-collect='kelto::http::ServerCore::runConn*' "
                                  : "";
  // As for another binary: the launcher drops the built binary's path and runs its own.
  Agent a = startAgent(folder, cores,
                       {"sh", "-c",
                        "shift; exec valgrind --tool=callgrind --dump-instr=no " + collect +
                            "--vgdb-prefix='" + vgdb + "' --callgrind-out-file='" + dump + "' \"$0\" \"$@\"",
                        binary});
  const int fd = testing::connectLoopback(a.port);
  if (fd < 0) die("connect");
  auto dumpNow = [&] {
    ProcessOptions po;
    po.argv = {"callgrind_control", "--vgdb-prefix=" + vgdb, "-d", std::to_string(a.process->pid())};
    auto p = Process::spawn(po);
    if (!p) die("callgrind_control: " + p.error().text());
    (void)p->wait(Context::background());
  };
  const long warm = 20 * std::max(1L, priorTurns());
  const long conversations = conversationCount();
  for (long i = 0; i < warm; ++i) turn(fd, chatRequest("ir-" + std::to_string(i % conversations)));
  dumpNow();
  constexpr int kTurns = 100;
  // Past the warm-up's conversations when there are more: each counted turn a conversation's first.
  for (int i = 0; i < kTurns; ++i) turn(fd, chatRequest("ir-" + std::to_string((warm + i) % conversations)));
  dumpNow();
  ::close(fd);
  stopAgent(a);
  double total = -1;
  std::ifstream in(dump + ".2");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("totals:") || line.starts_with("summary:"))
      total = std::atof(line.c_str() + line.find(':') + 1);
  }
  if (total < 0) die("no callgrind totals in " + dump + ".2");
  std::printf("%d turns: %.0f instructions per turn (callgrind, %s.2)\n", kTurns, total / kTurns,
              dump.c_str());
}

// The agent's CPU per turn over 10 s of turns after a warm-up (40 turns, or TURN_PATH_PRIOR_TURNS
// for each conversation): perf stat's task-clock, system calls and context switches when perf can
// attach, and /proc's CPU time either way. Entering the kernel costs far more in a virtual machine
// than its instructions say, so the counts show what the instruction count of a turn does not.
void cpu(const std::string& folder, const std::string& cores) {
  const long conversations = conversationCount();
  Agent a = startAgent(folder, cores);
  const int fd = testing::connectLoopback(a.port);
  if (fd < 0) die("connect");
  const long warm = priorTurns() > 0 ? conversations * priorTurns() : 40;
  for (long i = 0; i < warm; ++i) turn(fd, chatRequest("cpu-" + std::to_string(i % conversations)));
  const std::string out = a.dir + "/perf-stat.txt";
  ProcessOptions po;
  po.argv = {"perf", "stat",
             "-e",   "task-clock,context-switches,cpu-migrations,raw_syscalls:sys_enter",
             "-x",   ",",
             "-o",   out,
             "-p",   std::to_string(a.process->pid())};
  auto perf = Process::spawn(po);
  if (perf) std::this_thread::sleep_for(300ms);  // attaching; no event tells when it is done
  const double cpu0 = bench::processCPUms(a.process->pid());
  long n = 0;
  const auto end = Steady::now() + 10s;
  for (; Steady::now() < end; ++n) turn(fd, chatRequest("cpu-" + std::to_string(n % conversations)));
  const double cpu1 = bench::processCPUms(a.process->pid());
  struct Count {
    const char* event;
    const char* label;
    double value = -1;
  };
  Count counts[] = {{"task-clock", "perf task-clock %.3f ms"},
                    {"context-switches", "context switches %.1f"},
                    {"cpu-migrations", "migrations %.1f"},
                    {"raw_syscalls:sys_enter", "system calls %.1f"}};
  if (perf) {
    ::kill(perf->pid(), SIGINT);
    (void)perf->wait(Context::background());
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      for (Count& c : counts) {
        if (line.find(std::string(",") + c.event) != std::string::npos && std::isdigit(line[0]))
          c.value = std::atof(line.c_str());
      }
    }
  }
  ::close(fd);
  std::printf("%ld turns in 10 s; agent CPU per turn: /proc %.3f ms", n,
              (cpu1 - cpu0) / static_cast<double>(n));
  for (const Count& c : counts) {
    if (c.value < 0) continue;
    std::printf(", ");
    std::printf(c.label, c.value / static_cast<double>(n));
  }
  std::printf("\n");
  stopAgent(a);
}

// Resident memory one second after start, after every 1,000 of 10,000 turns over 20
// conversations (TURN_PATH_CONVERSATIONS) and once the finished turns are removed: whether a
// long-running agent stays flat.
void memory(const std::string& folder, const std::string& cores) {
  const long conversations = conversationCount();
  Agent a = startAgent(folder, cores);
  const long pid = a.process->pid();
  std::this_thread::sleep_for(1s);
  std::printf("idle, 1 s after start   %6.1f MB (file %.1f, anon %.1f)\n", bench::procStatusKB(pid, "VmRSS") / 1024.0,
              bench::procStatusKB(pid, "RssFile") / 1024.0, bench::procStatusKB(pid, "RssAnon") / 1024.0);
  const int fd = testing::connectLoopback(a.port);
  if (fd < 0) die("connect");
  for (int n = 1; n <= 10'000; ++n) {
    turn(fd, chatRequest("mem-" + std::to_string(n % conversations)));
    if (n % 1000 == 0)
      std::printf("after %5d turns         %6.1f MB (file %.1f, anon %.1f)\n", n,
                  bench::procStatusKB(pid, "VmRSS") / 1024.0, bench::procStatusKB(pid, "RssFile") / 1024.0,
                  bench::procStatusKB(pid, "RssAnon") / 1024.0);
    std::fflush(stdout);
  }
  ::close(fd);
  // Past the 90 s after which finished turns are removed and their freed memory handed back.
  std::this_thread::sleep_for(100s);
  std::printf("100 s after the last turn %6.1f MB (file %.1f, anon %.1f)\n", bench::procStatusKB(pid, "VmRSS") / 1024.0,
              bench::procStatusKB(pid, "RssFile") / 1024.0, bench::procStatusKB(pid, "RssAnon") / 1024.0);
  stopAgent(a);
}

void overhead(const std::string& folder, const std::string& cores) {
  Agent a = startAgent(folder, cores);
  const int fd = testing::connectLoopback(a.port);
  if (fd < 0) die("connect");
  constexpr int kWarm = 40, kTurns = 400, kSessions = 20;
  std::vector<double> turnUS;
  for (int i = 0; i < kWarm + kTurns; ++i) {
    const std::string req = chatRequest("bench-" + std::to_string(i % kSessions));
    auto t0 = Steady::now();
    turn(fd, req);
    if (i >= kWarm) turnUS.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  ::close(fd);
  const int mfd = testing::connectLoopback(a.model->port());
  if (mfd < 0) die("connect model");
  const std::string raw = rawModelRequest();
  std::vector<double> rawUS;
  for (int i = 0; i < kWarm + kTurns; ++i) {
    auto t0 = Steady::now();
    modelTurn(mfd, raw);
    if (i >= kWarm) rawUS.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  ::close(mfd);
  std::printf("turn, POST /chat to its end   p50 %8.1f us  p99 %8.1f us\n", percentile(turnUS, 0.5),
              percentile(turnUS, 0.99));
  std::printf("the model's raw round trip    p50 %8.1f us  p99 %8.1f us\n", percentile(rawUS, 0.5),
              percentile(rawUS, 0.99));
  std::printf("turn overhead                 p50 %8.1f us  p99 %8.1f us\n",
              percentile(turnUS, 0.5) - percentile(rawUS, 0.5), percentile(turnUS, 0.99) - percentile(rawUS, 0.99));
  stopAgent(a);
}

// strace attached to every thread of the agent, counting flushes into a file. Those of the main
// file are checkpoints, each with a flush of the log before it.
struct SyncCounter {
  std::optional<Process> strace;
  std::string out;
  int checkpoints = 0;
  SyncCounter(pid_t pid, const std::string& dir) : out(dir + "/syncs.txt") {
    ProcessOptions po;
    po.argv = {"strace", "-f", "-qq", "-y", "-e", "trace=fdatasync,fsync", "-o", out, "-p", std::to_string(pid)};
    auto p = Process::spawn(po);
    if (!p) die("strace: " + p.error().text());
    strace.emplace(std::move(*p));
    std::this_thread::sleep_for(500ms);  // attaching to every thread; no event tells when it is done
  }
  int stop() {
    ::kill(strace->pid(), SIGINT);
    (void)strace->wait(Context::background());
    std::ifstream in(out);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("sync(") == std::string::npos) continue;
      ++n;
      checkpoints += line.find(".db>") != std::string::npos;
    }
    return n;
  }
};

http::WholeResponse webPOST(const Agent& a, const std::string& path, const std::string& body,
                            const std::string& cookie) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(a.port) + path;
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(a.port));
  if (!cookie.empty()) req.headers.add("Cookie", "zkui=" + cookie);
  req.body = body;
  req.options.noProxy = true;
  auto r = http::fetch(Context::background(), std::move(req), 8 << 20);
  if (!r || r->status != 200) die("POST " + path + ": " + (r ? r->body : r.error().text()));
  return *r;
}

std::string signIn(const Agent& a) {
  auto r = webPOST(a, "/ui/api/login", R"({"user":"u","password":"pw-bench-1"})", "");
  const std::string set = r.headers.get("Set-Cookie");
  return set.substr(5, set.find(';') - 5);
}

// Posts one queued message and returns once its turn has ended; the microseconds from the
// POST to the model's request.
double queuedTurn(const Agent& a, const std::string& cookie, const std::string& session, int n) {
  const std::size_t before = a.model->requestCount();
  const auto t0 = Steady::now();
  (void)webPOST(a, "/ui/api/message-queue",
                dumpJSON(nlohmann::json{{"session_key", session}, {"id", "q-" + std::to_string(n)}, {"text", "hello"}}),
                cookie);
  const auto deadline = Steady::now() + 10s;
  while (a.model->requestCount() <= before) {
    if (Steady::now() > deadline) die("queued turn did not reach the model");
    std::this_thread::sleep_for(50us);
  }
  const double us = std::chrono::duration<double, std::micro>(a.model->arrivals()[before] - t0).count();
  // The turn's end: the listing no longer says busy.
  for (;;) {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(a.port) + "/ui/api/message-queue?session_key=" + session;
    req.headers.add("Cookie", "zkui=" + cookie);
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 8 << 20);
    if (!r) die("queue listing: " + r.error().text());
    if (r->body.find("\"busy\":false") != std::string::npos) break;
    if (Steady::now() > deadline) die("queued turn did not end");
    std::this_thread::sleep_for(200us);
  }
  return us;
}

// The floor a flushed commit sets: one-row inserts into a write-ahead SQLite file, FULL.
double rawCommitUS(const std::string& folder) {
  // Before the agent's start, which makes the folder for the other modes.
  if (!makeDirs(folder, 0700)) die("folder");
  const std::string path = folder + "/turn-path-raw-" + std::to_string(::getpid()) + ".db";
  sqlite3* h = nullptr;
  if (sqlite3_open(path.c_str(), &h) != SQLITE_OK) die("open raw db");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(h, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(h));
  };
  exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(x TEXT)");
  std::vector<double> us;
  for (int i = 0; i < 220; ++i) {
    const auto t0 = Steady::now();
    exec("INSERT INTO t VALUES('hello')");
    if (i >= 20) us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  sqlite3_close(h);
  std::error_code ec;
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end, ec);
  return percentile(us, 0.5);
}

void syncs(const std::string& folder, const std::string& cores) {
  std::printf("raw sqlite3 flushed commit     p50 %8.1f us\n", rawCommitUS(folder));
  Agent a = startAgent(folder, cores);
  const int fd = testing::connectLoopback(a.port);
  if (fd < 0) die("connect");
  constexpr int kTurns = 50;
  for (int i = 0; i < 10; ++i) turn(fd, chatRequest("s-" + std::to_string(i)));
  {
    // Each turn alone: what it leaves to write after its answer is written before the next.
    SyncCounter count(a.process->pid(), a.dir);
    for (int i = 0; i < kTurns; ++i) {
      turn(fd, chatRequest("s-" + std::to_string(i % 10)));
      std::this_thread::sleep_for(200ms);
    }
    const int n = count.stop();
    std::printf("flushes per /chat turn alone   %.2f (%d turns, 200 ms apart; %d checkpoints)\n", n / double(kTurns),
                kTurns, count.checkpoints);
  }
  {
    SyncCounter count(a.process->pid(), a.dir);
    for (int i = 0; i < kTurns; ++i) turn(fd, chatRequest("s-" + std::to_string(i % 10)));
    const int n = count.stop();
    std::printf("flushes per /chat turn         %.2f (%d turns; %d checkpoints)\n", n / double(kTurns), kTurns,
                count.checkpoints);
  }
  {
    SyncCounter count(a.process->pid(), a.dir);
    for (int i = 0; i < kTurns; ++i) turn(fd, chatRequest("new-" + std::to_string(i)));
    const int n = count.stop();
    std::printf("flushes per first turn of a conversation %.2f (%d checkpoints)\n", n / double(kTurns),
                count.checkpoints);
  }
  ::close(fd);
  const std::string cookie = signIn(a);
  for (int i = 0; i < 5; ++i) (void)queuedTurn(a, cookie, "webui:q", i);
  {
    SyncCounter count(a.process->pid(), a.dir);
    for (int i = 0; i < kTurns; ++i) (void)queuedTurn(a, cookie, "webui:q", 100 + i);
    const int n = count.stop();
    std::printf("flushes per queued turn (POST included) %.2f (%d checkpoints)\n", n / double(kTurns),
                count.checkpoints);
  }
  stopAgent(a);
}

void parallel(const std::string& folder, const std::string& cores) {
  std::printf("raw sqlite3 flushed commit     p50 %8.1f us\n", rawCommitUS(folder));
  Agent a = startAgent(folder, cores);
  // TURN_PATH_PARALLEL: conversations at once (8), for how the figure scales.
  const char* parallelEnv = std::getenv("TURN_PATH_PARALLEL");
  const int clients = std::max(1, parallelEnv != nullptr ? std::atoi(parallelEnv) : 8);
  constexpr auto kFor = 5s;
  auto run = [&](int port, auto&& one) {
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    const auto end = Steady::now() + kFor;
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([&, t] {
        const int fd = testing::connectLoopback(port);
        if (fd < 0) die("connect");
        while (Steady::now() < end) {
          one(fd, t);
          done.fetch_add(1);
        }
        ::close(fd);
      });
    }
    for (auto& th : threads) th.join();
    return static_cast<double>(done.load()) / std::chrono::duration<double>(kFor).count();
  };
  std::vector<std::string> requests;
  for (int t = 0; t < clients; ++t) requests.push_back(chatRequest("par-" + std::to_string(t)));
  for (int t = 0; t < clients; ++t) {  // each conversation exists before the timing
    const int fd = testing::connectLoopback(a.port);
    turn(fd, requests[t]);
    ::close(fd);
  }
  const double agent = run(a.port, [&](int fd, int t) { turn(fd, requests[t]); });
  const std::string raw = rawModelRequest();
  const double model = run(a.model->port(), [&](int fd, int) { modelTurn(fd, raw); });
  std::printf("%d conversations in parallel    %8.0f turns/s (agent on cores %s)\n", clients, agent,
              cores.empty() ? "all" : cores.c_str());
  std::printf("the model alone, %d clients     %8.0f answers/s\n", clients, model);
  stopAgent(a);
}

void insertRow(const std::string& db, const std::string& session, const std::string& id) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) die("open agent.db");
  sqlite3_busy_timeout(h, 5000);
  const std::string sql = "INSERT OR IGNORE INTO chat_queue_state (session_key) VALUES ('" + session +
                          "'); INSERT INTO chat_message_queue (id, session_key, body) VALUES ('" + id + "', '" +
                          session + "', 'hello')";
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(h));
  sqlite3_close(h);
}

void queue(const std::string& folder, const std::string& cores) {
  Agent a = startAgent(folder, cores);
  const std::string cookie = signIn(a);
  std::vector<double> postUS;
  for (int i = 0; i < 120; ++i) {
    const double us = queuedTurn(a, cookie, "webui:q", i);
    if (i >= 20) postUS.push_back(us);
  }
  std::printf("queue POST to the model's request  p50 %8.1f us  p99 %8.1f us  max %8.1f us\n",
              percentile(postUS, 0.5), percentile(postUS, 0.99), percentile(postUS, 1.0));
  // A row another process inserts waits for the one-second tick.
  std::vector<double> tickMS;
  for (int i = 0; i < 10; ++i) {
    const std::size_t before = a.model->requestCount();
    const auto t0 = Steady::now();
    insertRow(a.dir + "/agent.db", "outside", "o-" + std::to_string(i));
    const auto deadline = Steady::now() + 5s;
    while (a.model->requestCount() <= before) {
      if (Steady::now() > deadline) die("the tick did not start an inserted row");
      std::this_thread::sleep_for(200us);
    }
    tickMS.push_back(std::chrono::duration<double, std::milli>(a.model->arrivals()[before] - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(137 * (i + 1) % 1000));  // spread over the tick
  }
  std::printf("row inserted by another process to the request  min %6.1f ms  max %6.1f ms (the tick)\n",
              percentile(tickMS, 0.0), percentile(tickMS, 1.0));
  stopAgent(a);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  setLogDiscard(true);
  if (argc > 1 && argv[1][0] == '-') {
    std::fprintf(stderr,
                 "usage: turn_path [folder] [overhead|syncs|parallel|queue|profile|cpu|memory|instructions] "
                 "[agent cores] [other binary]\n");
    return 2;
  }
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string cores = argc > 3 ? argv[3] : "";
  const std::string other = argc > 4 ? argv[4] : "";
  // This build, then the other binary, twice over.
  auto both = [&](void (*run)(const std::string&, const std::string&)) {
    for (int round = 0; round < (other.empty() ? 1 : 2); ++round) {
      if (!other.empty()) std::printf("-- this build\n");
      run(folder, cores);
      if (other.empty()) continue;
      std::printf("-- %s\n", other.c_str());
      gBinary = other;
      run(folder, cores);
      gBinary.clear();
    }
  };
  // The modes that run one agent run the other binary in place of this build's when one is given.
  const bool single = only == "overhead" || only == "profile" || only == "cpu" || only == "memory";
  if (single) gBinary = other;
  if (only.empty() || only == "overhead") overhead(folder, cores);
  if (only.empty() || only == "syncs") both(syncs);
  if (only.empty() || only == "parallel") both(parallel);
  if (only.empty() || only == "queue") queue(folder, cores);
  if (only == "profile") profile(folder, cores);
  if (only == "cpu") cpu(folder, cores);
  if (only == "instructions") {
    gBinary = other;
    instructions(folder, cores);
  }
  if (only == "memory") memory(folder, cores);
  return 0;
}
