// The Hermes gateway and dashboard as children in groups of their own that outlive the agent.
#include "mcp/hermes_process.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config.hpp"

namespace kelto {

namespace {

using namespace std::chrono_literals;

std::string inState(const HermesPaths& p, std::string_view name) {
  return p.stateDir + "/" + std::string(name);
}

std::string localRFC3339Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // strftime gives +0100; RFC 3339 wants +01:00 (and Z for UTC).
  if (s.size() >= 5) {
    std::string off = s.substr(s.size() - 5);
    s.resize(s.size() - 5);
    s += off == "+0000" ? std::string("Z") : off.substr(0, 3) + ":" + off.substr(3);
  }
  return s;
}

// A status of GET url within 2 s; nullopt when none arrived.
std::optional<int> probe(const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  req.options.timeout = 2s;
  req.options.noProxy = true;
  auto ctx = withTimeout(Context::background(), 2500ms);
  auto resp = http::fetch(ctx.ctx, std::move(req), 1 << 20);
  if (!resp) return std::nullopt;
  return resp->status;
}

// The child's arguments as /proc shows them.
std::vector<std::string> procCmdline(pid_t pid) {
  auto text = readFileLimited("/proc/" + std::to_string(pid) + "/cmdline", 1 << 16);
  std::vector<std::string> out;
  if (!text) return out;
  std::size_t at = 0;
  while (at < text->size()) {
    const std::size_t end = text->find('\0', at);
    out.push_back(text->substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Ends a group we started: TERM, a pause, KILL. Only for a process that leads its own group, so
// the group named is the one our start made.
void endGroup(pid_t pid, std::chrono::milliseconds pause) {
  if (pid <= 1 || ::getpgid(pid) != pid) return;
  ::kill(-pid, SIGTERM);
  std::this_thread::sleep_for(pause);
  ::kill(-pid, SIGKILL);
}

struct StartSpec {
  std::string logPath, pidPath, header, what, startError, pidError, exitedLine;
  std::vector<std::string> args;
};

// Starts the binary with args in its own group, output appended to the log, and a watcher that
// reaps it. Returns the pid.
Result<pid_t> startHermesChild(const HermesPaths& paths, const StartSpec& spec) {
  if (!hermesIsInstalled(paths)) return fail("hermes binary not installed");
  if (auto made = makeDirs(paths.stateDir, 0755); !made) return failWrap("mkdir stateDir", made.error());
  const int fd = ::open(spec.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return failWrap("open " + std::string(spec.what) + ".log", osError("open", spec.logPath, errno));
  (void)!::write(fd, spec.header.data(), spec.header.size());

  ProcessOptions po;
  po.argv = spec.args;
  po.argv.insert(po.argv.begin(), paths.binary);
  po.dir = paths.home;
  po.env = editEnvironment(currentEnvironment(), {"HERMES_HOME=" + paths.hermesHome});
  po.stdoutMode = StdioMode::kFd;
  po.stderrMode = StdioMode::kFd;
  po.stdoutFd = fd;
  po.stderrFd = fd;
  po.newProcessGroup = true;
  auto proc = Process::spawn(po);
  if (!proc) {
    ::close(fd);
    return failWrap(spec.startError, proc.error());
  }
  const pid_t pid = proc->pid();
  // The watcher owns the child: it outlives the agent because the agent ends with _exit.
  std::thread([p = std::make_shared<Process>(std::move(*proc)), fd, line = spec.exitedLine, pid] {
    (void)p->wait(Context::background());
    ::close(fd);
    KLOG("{}", fmt::format(fmt::runtime(line), pid));
  }).detach();

  if (auto wrote = atomicWriteFile(spec.pidPath, std::to_string(pid) + "\n", 0644); !wrote) {
    KLOG("{}", fmt::format(fmt::runtime(spec.pidError), wrote.error().text()));
  }
  return pid;
}

}  // namespace

int hermesGatewayPortFor(int agentPort) { return agentPort - 500; }
int hermesWebUIPortFor(int agentPort) { return agentPort - 501; }
int hermesDashboardPortFor(int agentPort) { return agentPort - 502; }
int hermesGatewayPort() { return hermesGatewayPortFor(config()->port); }
int hermesWebUIPort() { return hermesWebUIPortFor(config()->port); }
int hermesDashboardPort() { return hermesDashboardPortFor(config()->port); }

Status hermesPortsValidFor(int p) {
  if (p < 1525) {
    return failf(
        "agent port {} is too low — derived hermes ports (gateway={}, webui={}) would be privileged; set "
        "agent_port >= 1525",
        p, hermesGatewayPortFor(p), hermesWebUIPortFor(p));
  }
  return {};
}
Status hermesPortsValid() { return hermesPortsValidFor(config()->port); }

std::string hermesAPIKeyPath(const HermesPaths& p) { return inState(p, "api-key"); }
std::string hermesGatewayPIDPath(const HermesPaths& p) { return inState(p, "gateway.pid"); }
std::string hermesGatewayLogPath(const HermesPaths& p) { return inState(p, "gateway.log"); }
std::string hermesDashboardPIDPath(const HermesPaths& p) { return inState(p, "dashboard.pid"); }
std::string hermesDashboardLogPath(const HermesPaths& p) { return inState(p, "dashboard.log"); }

Result<std::string> loadOrCreateHermesAPIKey(const HermesPaths& paths) {
  if (auto text = readFile(hermesAPIKeyPath(paths))) {
    std::string key(trimSpace(*text));
    if (!key.empty()) return key;
  }
  TRY(makeDirs(paths.stateDir, 0755));
  const std::string key = randomHex(32);
  TRY(atomicWriteFile(hermesAPIKeyPath(paths), key + "\n", 0600));
  return key;
}

pid_t readHermesPIDFile(const std::string& path) {
  auto text = readFileLimited(path, 64);
  if (!text) return 0;
  const std::string_view s = trimSpace(*text);
  long long n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size() || n <= 1 || n > 0x7fffffff) return 0;
  return static_cast<pid_t>(n);
}

pid_t hermesGatewayPID(const HermesPaths& paths) { return readHermesPIDFile(hermesGatewayPIDPath(paths)); }

bool hermesGatewayProcessAlive(pid_t pid) { return pid > 1 && ::kill(pid, 0) == 0; }

bool hermesProcessIsOurs(pid_t pid, const HermesPaths& paths, std::string_view subcommand) {
  if (pid <= 1) return false;
  const std::vector<std::string> args = procCmdline(pid);
  // A script runs as "<interpreter> <binary> ...", a native binary as "<binary> ...".
  for (std::size_t i = 0; i + 1 < args.size() && i < 2; ++i) {
    if (args[i] == paths.binary) return args[i + 1] == subcommand;
  }
  return false;
}

bool hermesGatewayHealthy() {
  return probe(fmt::format("http://127.0.0.1:{}/health", hermesGatewayPort())) == 200;
}

Status startHermesGateway(const HermesPaths& paths) {
  StartSpec spec{.logPath = hermesGatewayLogPath(paths),
                 .pidPath = hermesGatewayPIDPath(paths),
                 .header = fmt::format("\n===== gateway start at {} =====\n", localRFC3339Now()),
                 .what = "gateway",
                 .startError = "start hermes gateway",
                 .pidError = "[hermes] write pid file: {}",
                 .exitedLine = "[hermes] gateway pid {} exited",
                 .args = {"gateway", "run"}};
  const pid_t pid = TRY(startHermesChild(paths, spec));
  KLOG("[hermes] gateway started pid={} log={}", pid, spec.logPath);
  return {};
}

void stopHermesGateway(const HermesPaths& paths) {
  const pid_t pid = hermesGatewayPID(paths);
  // Only our installation's gateway: a reused pid or another agent's gateway is left alone.
  if (pid > 0 && hermesProcessIsOurs(pid, paths, "gateway")) endGroup(pid, 500ms);
  (void)removeFile(hermesGatewayPIDPath(paths));  // a stale file names nothing worth keeping
}

Status ensureHermesGatewayRunning(const HermesPaths& paths) {
  if (!hermesIsInstalled(paths)) return fail("hermes binary not installed yet");
  if (hermesGatewayHealthy()) return {};
  const pid_t pid = hermesGatewayPID(paths);
  if (hermesGatewayProcessAlive(pid)) {
    KLOG("[hermes] gateway pid {} alive but unhealthy — restarting", pid);
    stopHermesGateway(paths);
  }
  return startHermesGateway(paths);
}

bool waitForHermesGatewayReady(const Context& ctx, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (hermesGatewayHealthy()) return true;
    if (ctx.waitDone(500ms)) return false;
  }
  return false;
}

bool hermesDashboardHealthy() {
  auto status = probe(fmt::format("http://127.0.0.1:{}/", hermesDashboardPort()));
  return status && *status < 500;
}

Status startHermesDashboard(const HermesPaths& paths) {
  const int port = hermesDashboardPort();
  StartSpec spec{
      .logPath = hermesDashboardLogPath(paths),
      .pidPath = hermesDashboardPIDPath(paths),
      .header = fmt::format("\n===== dashboard start at {} (port {}) =====\n", localRFC3339Now(), port),
      .what = "dashboard",
      .startError = "start hermes web",
      .pidError = "[hermes] write dashboard pid file: {}",
      .exitedLine = "[hermes] dashboard pid {} exited",
      .args = {"dashboard", "--host", "127.0.0.1", "--port", std::to_string(port), "--no-open"}};
  const pid_t pid = TRY(startHermesChild(paths, spec));
  KLOG("[hermes] dashboard started pid={} port={} log={}", pid, port, spec.logPath);
  return {};
}

void ensureHermesDashboardRunning(const Context&) {
  if (config()->agentType != "hermes") return;
  auto paths = resolveHermesPaths();
  if (!paths || !hermesIsInstalled(*paths) || hermesDashboardHealthy()) return;
  const std::string pidPath = hermesDashboardPIDPath(*paths);
  if (fileExists(pidPath)) {
    const pid_t pid = readHermesPIDFile(pidPath);
    if (hermesGatewayProcessAlive(pid) && hermesProcessIsOurs(pid, *paths, "dashboard")) {
      KLOG("[hermes] dashboard pid {} alive but unhealthy — restarting", pid);
      endGroup(pid, 300ms);
    }
    (void)removeFile(pidPath);  // replaced by the start below
  }
  if (auto started = startHermesDashboard(*paths); !started) {
    KLOG("[hermes] dashboard start failed: {}", started.error().text());
  }
}

http::Handler hermesLoopbackProxy(HermesProxySpec spec) {
  return [spec = std::move(spec)](http::ResponseWriter& w, http::Request& r) {
    const std::string host = fmt::format("127.0.0.1:{}", spec.port());
    const std::string_view target = r.target;
    const std::size_t q = std::min(target.find('?'), target.size());
    std::string_view rest = target.substr(0, q);
    if (rest.starts_with(spec.prefix)) rest.remove_prefix(spec.prefix.size());
    // Built from views: GCC 12 misreads an erase then an assignment here as an overlapping copy.
    const std::string path = rest.empty() ? std::string("/") : std::string(rest);
    const std::string query(target.substr(q));
    http::ClientRequest req;
    req.method = r.method;
    req.url = "http://" + host + path + query;
    static constexpr std::string_view kHop[] = {"Connection",          "Keep-Alive", "Proxy-Connection",
                                                "Proxy-Authorization", "TE",         "Trailer",
                                                "Transfer-Encoding",   "Upgrade",    "Host",
                                                "Content-Length"};
    auto isHop = [](std::string_view k) {
      for (std::string_view h : kHop)
        if (toLowerASCII(k) == toLowerASCII(h)) return true;
      return false;
    };
    for (const auto& [k, v] : r.headers.fields()) {
      if (!isHop(k)) req.headers.add(k, v);
    }
    req.headers.set("Host", host);
    if (const std::size_t colon = r.remoteAddr.rfind(':'); colon != std::string::npos) {
      std::string client = r.remoteAddr.substr(0, colon);
      if (client.size() > 1 && client.front() == '[') client = client.substr(1, client.size() - 2);
      const std::string prior = r.headers.get("X-Forwarded-For");
      req.headers.set("X-Forwarded-For", prior.empty() ? client : prior + ", " + client);
    }
    auto body = r.readBody(64u << 20);
    if (!body) return spec.unreachable(w, r, host, body.error());
    req.body = std::move(*body);
    req.options.connectTimeout = 5s;
    req.options.noProxy = true;

    // A head that takes too long ends the exchange; once it is in, the body may take its time.
    auto exchange = withCancel(r.ctx());
    std::mutex mu;
    std::condition_variable cv;
    bool headArrived = false;
    std::thread watch;
    if (spec.headerTimeout.count() > 0) {
      watch = std::thread([&] {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, spec.headerTimeout, [&] { return headArrived; }))
          exchange.cancel(Error("timeout awaiting response headers"));
      });
    }
    auto resp = http::defaultTransport()->roundTrip(exchange.ctx, std::move(req));
    if (watch.joinable()) {
      {
        std::lock_guard lk(mu);
        headArrived = true;
      }
      cv.notify_all();
      watch.join();
    }
    if (!resp) return spec.unreachable(w, r, host, resp.error());
    for (const auto& [k, v] : resp->headers.fields()) {
      if (!isHop(k)) w.header().add(k, v);
    }
    w.writeHeader(resp->status);
    std::vector<char> buf(32 << 10);
    for (;;) {
      auto n = resp->body->read(buf);
      if (!n || *n == 0) break;
      if (!w.write(std::string_view(buf.data(), *n))) break;
      (void)w.flush();  // a streamed page (events) reaches the caller as it comes
    }
    resp->body->close();
  };
}

http::Handler hermesDashboardProxy() {
  return hermesLoopbackProxy(
      {.port = hermesDashboardPort,
       .prefix = "/hermes/dashboard",
       .headerTimeout = {},
       .unreachable = [](http::ResponseWriter& w, http::Request&, const std::string& host, const Error& err) {
         w.header().set("Content-Type", "text/plain; charset=utf-8");
         w.writeHeader(502);
         (void)w.write(fmt::format("hermes dashboard not reachable at {} — is `hermes web` running? ({})",
                                   host, err.text()));
       }});
}

}  // namespace kelto
