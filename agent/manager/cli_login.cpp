// The coding-CLI sign-in methods of the tunnel: the registry of Claude sign-ins running on
// pseudo-terminals, their reader threads and limits, and the Gemini credentials files.
#include "manager/cli_login.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/pty_child.hpp"
#include "base/timer.hpp"
#include "cli_engines/cli_binaries.hpp"
#include "cli_engines/cli_runner.hpp"
#include "cli_engines/cli_table.hpp"
#include "cli_engines/gemini_cli.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr size_t kReadPiece = 4096;
// Input is what a person types into a sign-in prompt; anything larger is not that.
constexpr size_t kInputLimit = 4096;
// What the terminal printed since the last poll; the oldest bytes go first past this.
constexpr size_t kOutputLimit = 256 * 1024;

constexpr std::string_view kClaudeBusy = "Claude is running or being managed; finish its active work first";
constexpr std::string_view kGeminiBusy = "Gemini is running or being managed; finish its active work first";

struct LoginTimingState {
  std::mutex mu;
  const Clock* clock = nullptr;
  ClaudeLoginTiming timing{};
};
LoginTimingState& timingState() {
  static auto* s = new LoginTimingState();
  return *s;
}
const Clock& loginClock() {
  std::lock_guard lk(timingState().mu);
  return timingState().clock ? *timingState().clock : realClock();
}
ClaudeLoginTiming loginTiming() {
  std::lock_guard lk(timingState().mu);
  return timingState().timing;
}

TunnelEnvelope answer(const TunnelEnvelope& request, int status, const json& body) {
  return TunnelEnvelope{.type = "response", .id = request.id, .body = dumpJSON(body), .status = status};
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

// One running Claude sign-in: the terminal's master side, the CLI, and what it printed.
class ClaudeLoginSession {
 public:
  ClaudeLoginSession(int master, pid_t pid, int wakeRead, int wakeWrite)
      : master_(master), pid_(pid), wakeRead_(wakeRead), wakeWrite_(wakeWrite), lastActivity_(loginClock().now()) {}
  ~ClaudeLoginSession() {
    ::close(master_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }
  ClaudeLoginSession(const ClaudeLoginSession&) = delete;
  ClaudeLoginSession& operator=(const ClaudeLoginSession&) = delete;

  void appendOutput(std::string_view data) {
    std::lock_guard lk(mu_);
    buf_.append(data);
    if (buf_.size() > kOutputLimit) buf_.erase(0, buf_.size() - kOutputLimit);
  }

  std::string drain() {
    std::lock_guard lk(mu_);
    lastActivity_ = loginClock().now();
    return std::exchange(buf_, {});
  }

  void write(std::string_view data) {
    std::lock_guard lk(mu_);
    lastActivity_ = loginClock().now();
    if (closed_) return;
    while (!data.empty()) {
      const ssize_t n = ::write(master_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // A CLI that reads nothing cannot hold the registry: what does not fit is dropped.
        pollfd p{master_, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) return;
        continue;
      }
      if (n <= 0) return;  // a closed terminal drops input silently
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void resize(int cols, int rows) {
    std::lock_guard lk(mu_);
    lastActivity_ = loginClock().now();
    if (closed_) return;
    const winsize size = windowSize(cols, rows);
    (void)::ioctl(master_, TIOCSWINSZ, &size);
  }

  // Kills the CLI's group; the reader sees the terminal end, reaps the CLI and lets the lock go.
  void kill() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    const char wake = 1;
    (void)!::write(wakeWrite_, &wake, 1);
  }

  Steady::time_point lastActivity() const {
    std::lock_guard lk(mu_);
    return lastActivity_;
  }

  // The reader's loop: pieces of at most 4096 bytes until the terminal fails or kill() wakes it.
  void readUntilEnd() {
    std::array<char, kReadPiece> piece;
    pollfd fds[2] = {{master_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    while (true) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) break;
      const ssize_t n = ::read(master_, piece.data(), piece.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // EIO once the CLI and every holder of its terminal are gone
      appendOutput(std::string_view(piece.data(), static_cast<size_t>(n)));
    }
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    // The CLI may outlive its terminal (a grandchild held it); it is a sign-in no longer.
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  static winsize windowSize(int cols, int rows) {
    const auto fit = [](int v, int fallback) { return v <= 0 ? fallback : std::clamp(v, 20, 400); };
    winsize size{};
    size.ws_col = static_cast<unsigned short>(fit(cols, 80));
    size.ws_row = static_cast<unsigned short>(fit(rows, 24));
    return size;
  }

  TimerService::TimerID timer = 0;

 private:
  const int master_;
  const pid_t pid_;
  const int wakeRead_;
  const int wakeWrite_;
  mutable std::mutex mu_;
  std::string buf_;
  bool closed_ = false;
  Steady::time_point lastActivity_;
};

struct LoginRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ClaudeLoginSession>> sessions;
  std::uint64_t counter = 0;
};
LoginRegistry& registry() {
  static auto* r = new LoginRegistry();
  return *r;
}

// Call with the registry mutex held.
void reapClaudeLoginsLocked(LoginRegistry& reg) {
  const auto now = loginClock().now();
  const auto idle = loginTiming().idle;
  for (auto it = reg.sessions.begin(); it != reg.sessions.end();) {
    if (now - it->second->lastActivity() > idle) {
      it->second->kill();
      it = reg.sessions.erase(it);
    } else {
      ++it;
    }
  }
}

// Starts the CLI with "/login" on a new pseudo-terminal of that size, its controlling terminal.
Result<std::shared_ptr<ClaudeLoginSession>> startOnTerminal(const std::string& exe, winsize size) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));
  // The agent's own variables (tokens, keys, the manager's address) are no business of the CLI.
  auto started = startOnPseudoTerminal(
      {.path = exe,
       .argv = {exe, "/login"},
       .env = cliEnvironmentWithoutAgentVariables(cliChildEnvironment({"PATH=" + cliRuntimePath(exe)})),
       .cols = size.ws_col,
       .rows = size.ws_row});
  if (!started) {
    ::close(wake[0]);
    ::close(wake[1]);
    return fail(started.error());
  }
  return std::make_shared<ClaudeLoginSession>(started->master, started->pid, wake[0], wake[1]);
}

struct ClaudeLoginRequest {
  std::string action, loginID, data;
  std::int64_t cols = 0, rows = 0;
};

// A body that does not decode leaves every member empty.
ClaudeLoginRequest decodeClaudeLogin(const std::string& body) {
  auto parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return {};
  ClaudeLoginRequest r;
  if (!readField(*parsed, "action", r.action) || !readField(*parsed, "login_id", r.loginID) ||
      !readField(*parsed, "data", r.data) || !readField(*parsed, "cols", r.cols) ||
      !readField(*parsed, "rows", r.rows)) {
    return {};
  }
  return r;
}

int clampInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, -1, 100000));
}

TunnelEnvelope startClaudeLogin(const TunnelEnvelope& request, const ClaudeLoginRequest& req, LoginRegistry& reg) {
  if (claudeLoggedIn()) return answer(request, 200, {{"logged_in", true}});
  const std::optional<std::string> exe = findClaudeBinary();
  if (!exe) return answer(request, 200, {{"error", "Claude CLI not installed (npm i -g @anthropic-ai/claude-code)"}});
  CLILifecycleLock& lock = cliLifecycleLock("claude-code");
  if (!lock.try_lock()) return answer(request, 409, {{"error", kClaudeBusy}});
  auto started = startOnTerminal(*exe, ClaudeLoginSession::windowSize(clampInt(req.cols), clampInt(req.rows)));
  if (!started) {
    lock.unlock();
    return answer(request, 200, {{"error", "failed to start claude /login: " + started.error().text()}});
  }
  std::shared_ptr<ClaudeLoginSession> session = std::move(*started);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(loginClock().wallNow().time_since_epoch()).count();
  const std::string id = fmt::format("cl{}-{}", ++reg.counter, secs);
  reg.sessions[id] = session;
  // The limit counts from the start, whatever the activity; a session it ends stays listed.
  session->timer = TimerService::instance().schedule(Steady::now() + loginTiming().lifetime,
                                                     [weak = std::weak_ptr(session)] {
                                                       if (auto s = weak.lock()) s->kill();
                                                     });
  std::thread([session, &lock] {
    pthread_setname_np(pthread_self(), "claude-login");
    session->readUntilEnd();
    lock.unlock();
    TimerService::instance().cancel(session->timer);
  }).detach();
  return answer(request, 200, {{"login_id", id}});
}

std::shared_ptr<ClaudeLoginSession> findSession(LoginRegistry& reg, const std::string& id) {
  auto it = reg.sessions.find(id);
  return it == reg.sessions.end() ? nullptr : it->second;
}

}  // namespace

std::string claudeCredentialsPath() { return homeFolder() + "/.claude/.credentials.json"; }

bool claudeLoggedIn() {
  struct stat st;
  if (::stat(claudeCredentialsPath().c_str(), &st) == 0) return true;
  // The keychain item of a Mac; where `security` is missing the credentials file alone decides.
  const std::optional<std::string> security = lookPath("security");
  if (!security) return false;
  CommandOptions cmd;
  cmd.process.argv = {*security, "find-generic-password", "-s", "Claude Code-credentials"};
  auto run = runCommand(withTimeout(Context::background(), std::chrono::seconds(10)).ctx, std::move(cmd));
  return run && !exitError(run->status);
}

TunnelEnvelope handleTunnelClaudeStatus(const TunnelEnvelope& request) {
  return answer(request, 200,
                {{"logged_in", claudeLoggedIn()}, {"cpu_ok", true}, {"claude_installed", findClaudeBinary().has_value()}});
}

TunnelEnvelope handleTunnelClaudeLogin(const TunnelEnvelope& request) {
  const ClaudeLoginRequest req = decodeClaudeLogin(request.body);
  LoginRegistry& reg = registry();
  std::lock_guard lk(reg.mu);
  reapClaudeLoginsLocked(reg);
  if (req.action == "start") return startClaudeLogin(request, req, reg);
  if (req.action == "poll") {
    auto s = findSession(reg, req.loginID);
    if (!s) return answer(request, 200, {{"gone", true}, {"logged_in", claudeLoggedIn()}});
    const std::string output = s->drain();
    const bool in = claudeLoggedIn();
    if (in) {
      s->kill();
      reg.sessions.erase(req.loginID);
    }
    return answer(request, 200, {{"output", output}, {"logged_in", in}});
  }
  if (req.action == "input") {
    if (req.data.size() > kInputLimit) return answer(request, 400, {{"error", "input too long"}});
    auto s = findSession(reg, req.loginID);
    if (!s) return answer(request, 200, {{"gone", true}});
    s->write(req.data);
    return answer(request, 200, {{"ok", true}});
  }
  if (req.action == "resize") {
    auto s = findSession(reg, req.loginID);
    if (!s) return answer(request, 200, {{"gone", true}});
    s->resize(clampInt(req.cols), clampInt(req.rows));
    return answer(request, 200, {{"ok", true}});
  }
  if (req.action == "stop") {
    if (auto s = findSession(reg, req.loginID)) {
      s->kill();
      reg.sessions.erase(req.loginID);
    }
    return answer(request, 200, {{"ok", true}});
  }
  return answer(request, 400, {{"error", "unknown action"}});
}

TunnelEnvelope handleTunnelGeminiStatus(const TunnelEnvelope& request) {
  return answer(request, 200, {{"logged_in", geminiLoggedIn()}, {"gemini_installed", findGeminiBinary().has_value()}});
}

namespace {

constexpr std::string_view kSettingsUnparseable = "settings.json is not valid JSON; left unchanged";

// settings.json as an object: missing counts as empty; anything unreadable or not an object fails.
Result<nlohmann::ordered_json> readGeminiSettings(const std::string& dir) {
  auto text = readFile(dir + "/settings.json");
  if (!text) {
    if (isNotExist(text.error())) return nlohmann::ordered_json::object();
    return fail(text.error());
  }
  auto parsed = parseOrderedJSON(*text);
  if (!parsed || !parsed->is_object()) return fail(std::string(kSettingsUnparseable));
  return std::move(*parsed);
}

bool hasToken(const json& creds, const char* key) {
  auto it = creds.find(key);
  return it != creds.end() && !it->is_null();
}

TunnelEnvelope setGeminiCreds(const TunnelEnvelope& request, const std::string& creds) {
  auto parsed = parseJSON(creds);
  if (!parsed) return answer(request, 200, {{"error", "not valid JSON: " + parsed.error().text()}});
  if (!parsed->is_object()) {
    return answer(request, 200,
                  {{"error", fmt::format("not valid JSON: json: cannot unmarshal {} into an object", jsonKind(*parsed))}});
  }
  if (!hasToken(*parsed, "refresh_token") && !hasToken(*parsed, "access_token")) {
    return answer(request, 200, {{"error", "this doesn't look like oauth_creds.json (no refresh_token/access_token)"}});
  }
  const std::string dir = geminiConfigDir();
  // Checked before anything is written, so a refused call leaves both files as they were.
  if (auto settings = readGeminiSettings(dir); !settings && !isNotExist(settings.error())) {
    const std::string text = settings.error().text();
    return answer(request, 200, {{"error", text == kSettingsUnparseable ? text : "read settings.json: " + text}});
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return answer(request, 200, {{"error", "mkdir ~/.gemini: " + ec.message()}});
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  if (Status st = atomicWriteFile(geminiCredsPath(), creds, 0600); !st) {
    return answer(request, 200, {{"error", "write oauth_creds.json: " + st.error().text()}});
  }
  if (Status st = pinGeminiOAuthAuthType(dir); !st) {
    // The credentials are in place; the CLI asks for its sign-in type once more.
    KLOG("[gemini-login] settings.json: {}", st.error().text());
  }
  return answer(request, 200, {{"ok", true}, {"logged_in", geminiLoggedIn()}});
}

}  // namespace

Status pinGeminiOAuthAuthType(const std::string& dir) {
  nlohmann::ordered_json settings = TRY(readGeminiSettings(dir));
  settings["selectedAuthType"] = "oauth-personal";
  return atomicWriteFile(dir + "/settings.json", dumpJSONIndent(settings, 2), 0600);
}

TunnelEnvelope handleTunnelGeminiLogin(const TunnelEnvelope& request) {
  std::string action, creds;
  if (auto parsed = parseJSON(request.body); parsed && parsed->is_object()) {
    if (!readField(*parsed, "action", action) || !readField(*parsed, "creds", creds)) action.clear(), creds.clear();
  }
  if (action == "status" || action.empty()) return handleTunnelGeminiStatus(request);
  if (action != "set-creds" && action != "logout") return answer(request, 400, {{"error", "unknown action"}});
  CLILifecycleLock& lock = cliLifecycleLock("gemini-cli");
  std::unique_lock held(lock, std::try_to_lock);
  if (!held.owns_lock()) return answer(request, 409, {{"error", kGeminiBusy}});
  if (action == "logout") {
    std::error_code ec;
    std::filesystem::remove(geminiCredsPath(), ec);  // already gone is what logout wants
    return answer(request, 200, {{"ok", true}, {"logged_in", geminiLoggedIn()}});
  }
  return setGeminiCreds(request, creds);
}

ClaudeLoginTiming setClaudeLoginTimingForTesting(const Clock* clock, ClaudeLoginTiming timing) {
  std::lock_guard lk(timingState().mu);
  timingState().clock = clock;
  return std::exchange(timingState().timing, timing);
}

void resetClaudeLoginsForTesting() {
  LoginRegistry& reg = registry();
  std::lock_guard lk(reg.mu);
  for (auto& [id, s] : reg.sessions) s->kill();
  reg.sessions.clear();
}

}  // namespace kelto
