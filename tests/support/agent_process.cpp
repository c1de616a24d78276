// Black-box runs of the agent binary.
#include "support/agent_process.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {

namespace {

// Whether the process holds a listening TCP socket on the port: another test's agent may answer
// on a port this one was refused.
bool listensOn(pid_t pid, int port) {
  std::set<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The kernel lists the listening sockets (0A) first; walking on through the thousands of
      // connections and TIME_WAIT entries of a full test run only costs CPU.
      if (state != "0A") break;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
        sockets.insert("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(fd.path(), linkError);
    if (!linkError && sockets.contains(target.string())) return true;
  }
  return false;
}

// The first port of the kernel's ephemeral range, which outgoing connections of every test
// process draw their local ports from.
int ephemeralStart() {
  int low = 32768;
  if (auto text = readFile("/proc/sys/net/ipv4/ip_local_port_range")) low = std::atoi(text->c_str());
  return low;
}

bool bindsOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int freePort(std::initializer_list<int> alsoFree) {
  // Below the ephemeral range: a port the kernel handed out there could be taken, between this
  // test and the server's bind, as the local end of another test's client connection.
  thread_local std::mt19937 rng(std::random_device{}());
  const int high = std::min(ephemeralStart(), 65536) - 1;
  const int low = std::max(1024, high - 12000);
  std::uniform_int_distribution<int> pick(low, high);
  for (int i = 0; i < 200; ++i) {
    const int port = pick(rng);
    if (!bindsOnLoopback(port)) continue;
    if (std::ranges::all_of(alsoFree, [&](int o) { return port + o >= 1024 && bindsOnLoopback(port + o); }))
      return port;
  }
  return 0;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> agentEnvironment(const std::string& dir,
                                          const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::pair<std::string, std::string>> base;
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) base.emplace_back(keep, v);
  }
  if (dir.empty()) {
    if (const char* v = std::getenv("TMPDIR")) base.emplace_back("TMPDIR", v);
    // Without a folder of its own the agent gets no HOME at all rather than the real one.
    ADD_FAILURE() << "an agent under test needs its test's temporary folder";
  } else {
    const std::string home = dir + "/home";
    for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", home},
             {"XDG_CONFIG_HOME", home + "/.config"},
             {"XDG_DATA_HOME", home + "/.local/share"},
             {"XDG_STATE_HOME", home + "/.local/state"},
             {"XDG_CACHE_HOME", home + "/.cache"},
             // what a turn leaves when the test stops it midway goes with the test
             {"TMPDIR", dir + "/tmp"}}) {
      if (auto st = makeDirs(path, 0700); !st) ADD_FAILURE() << "make " << path << ": " << st.error().text();
      base.emplace_back(name, path);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : base) {
    bool overridden = std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == k; });
    if (!overridden) out.push_back(k + "=" + v);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

AgentProcess::AgentProcess(AgentOptions options) : opts_(std::move(options)) {
  // The fakes beside the agent write over sockets, TLS ones too, as the agent does: a peer that
  // closes first must fail that write, not kill the test program. The agent ignores SIGPIPE alike.
  ::signal(SIGPIPE, SIG_IGN);
  logFd_ = ::open(opts_.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd_ < 0) {
    ADD_FAILURE() << "cannot open log " << opts_.logPath;
    return;
  }
  ProcessOptions po;
  po.argv = opts_.launcher;
  po.argv.push_back(agentBinary());
  for (const auto& a : opts_.args) po.argv.push_back(a);
  po.env = agentEnvironment(opts_.dir, opts_.env);
  po.dir = opts_.dir;
  po.stdoutMode = StdioMode::kFd;
  po.stdoutFd = logFd_;
  po.stderrMode = StdioMode::kFd;
  po.stderrFd = logFd_;
  auto p = Process::spawn(po);
  if (!p) {
    ADD_FAILURE() << "spawn failed: " << p.error().text();
    return;
  }
  proc_.emplace(std::move(*p));
}

AgentProcess::~AgentProcess() {
  if (proc_ && !proc_->poll()) {
    proc_->killGroup(SIGKILL);
    (void)proc_->wait(Context::background());
  }
  if (logFd_ >= 0) ::close(logFd_);
}

std::string AgentProcess::log() const {
  auto content = readFile(opts_.logPath);
  return content ? *content : std::string();
}

bool AgentProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool AgentProcess::waitServing(int port, std::chrono::milliseconds timeout) {
  bool ended = false;
  const bool serving = eventually(
      [&] {
        // An agent that could not start (its port taken) never serves: no use waiting on.
        if (!proc_ || proc_->poll()) return ended = true;
        http::ClientRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
        req.options.noProxy = true;
        req.options.timeout = std::chrono::seconds(1);
        auto r = http::fetch(Context::background(), std::move(req), 4096);
        // The agent's own answer: another test's server may hold that port (a Hermes web UI
        // takes its agent's port less 501, which no port picker here knows of), another agent
        // too, which answers as this one would.
        return r && r->status == 200 && r->body.find("\"uptime_seconds\"") != std::string::npos &&
               listensOn(proc_->pid(), port);
      },
      timeout, std::chrono::milliseconds(20));
  return serving && !ended;
}

std::optional<ExitStatus> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  if (!proc_) return std::nullopt;
  auto ctx = withTimeout(Context::background(), timeout);
  auto st = proc_->wait(ctx.ctx);
  if (!st) return std::nullopt;
  return *st;
}

CommandRun runAgentCommand(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::string& dir, std::optional<std::string> input) {
  CommandOptions co;
  co.stdinData = std::move(input);
  co.process.argv.push_back(agentBinary());
  for (const auto& a : args) co.process.argv.push_back(a);
  co.process.env = agentEnvironment(dir, env);
  co.process.dir = dir;
  co.process.stdoutMode = StdioMode::kPipe;
  co.process.stderrMode = StdioMode::kPipe;
  auto ctx = withTimeout(Context::background(), std::chrono::seconds(60));
  auto r = runCommand(ctx.ctx, std::move(co));
  CommandRun out;
  if (!r) {
    ADD_FAILURE() << "run failed: " << r.error().text();
    return out;
  }
  out.status = r->status;
  out.out = r->stdoutText;
  out.err = r->stderrText;
  return out;
}

}  // namespace kelto::testing
