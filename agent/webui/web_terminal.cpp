// The terminal sessions of the agent API. Each session has the request's own thread (the input
// loop and the clean-up), one output thread (the only writer of messages once the session runs)
// and the two-factor watch, which only closes the socket.
#include "webui/web_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/pty_child.hpp"
#include "base/text.hpp"
#include "base/ws_server.hpp"
#include "cli_engines/cli_binaries.hpp"
#include "core/json_response.hpp"
#include "ops/mfa.hpp"
#include "ops/mfa_gate.hpp"
#include "webui/agent_routes.hpp"

namespace kelto {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 8192;
constexpr auto kSendLimit = 10s;
// A client that sends nothing and takes nothing for this long is gone in all but name.
constexpr auto kIdleLimit = 12h;
constexpr auto kProbeLimit = 20s;

std::atomic<int> gOpenSessions{0};

// A place among the sessions that may run at once, held for the session's life.
class SessionSlot {
 public:
  SessionSlot() {
    int n = gOpenSessions.load();
    while (n < kMaxTerminalSessions && !gOpenSessions.compare_exchange_weak(n, n + 1)) {
    }
    held_ = n < kMaxTerminalSessions;
  }
  ~SessionSlot() {
    if (held_) gOpenSessions.fetch_sub(1);
  }
  bool held() const { return held_; }
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

 private:
  bool held_ = false;
};

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

}  // namespace

// Go's encoding, which writes each byte that is not UTF-8 as U+FFFD.
std::string terminalOutputMessage(std::string_view data) {
  return marshalGoCompact(nlohmann::ordered_json{{"type", "output"}, {"data", std::string(data)}});
}

namespace {

std::string outputMessage(std::string_view data) { return terminalOutputMessage(data); }

// The child on its pseudo-terminal: the pid, the master side and the once-only kill and reap.
struct PtyChild {
  pid_t pid = -1;
  int master = -1;
  std::once_flag reaped;

  void killAndReap() {
    std::call_once(reaped, [this] {
      // A job the shell runs in the foreground has a group of its own.
      const pid_t fg = tcgetpgrp(master);
      if (fg > 0 && fg != pid) ::kill(-fg, SIGKILL);
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    });
  }
};

// Starts the program on a new pseudo-terminal, its controlling terminal, in a new session.
Result<std::unique_ptr<PtyChild>> startPtyChild(const std::string& program, const std::vector<std::string>& args,
                                                const std::string& dir) {
  const std::optional<std::string> path = lookPath(program);
  if (!path) return failf("exec: {}: executable file not found in $PATH", quote(program));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return failf("chdir {}: {}", dir, std::strerror(errno));

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  PtyProcess started = TRY(startOnPseudoTerminal(
      {.path = *path, .argv = std::move(argv), .env = editEnvironment(currentEnvironment(), {"TERM=xterm-256color"}), .dir = dir}));
  auto child = std::make_unique<PtyChild>();
  child->pid = started.pid;
  child->master = started.master;
  return child;
}

// Reads the terminal and forwards what it reads until the child is gone or `stop` is readable.
void forwardOutput(PtyChild& child, ws::ServerConn& conn, int stop, std::atomic<SteadyClock::rep>& lastSent) {
  std::string carry;
  std::array<char, kReadChunk> buf;
  pollfd fds[2] = {{child.master, POLLIN, 0}, {stop, POLLIN, 0}};
  while (true) {
    // The terminal's buffer is small: output comes a few KiB a read, so a read that finds bytes
    // skips the poll.
    const ssize_t n = ::read(child.master, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) return;  // the session is ending: it closes the socket itself
      continue;
    }
    if (n <= 0) break;  // EIO once the child and every holder of its terminal are gone
    const std::string text = takeWholeUTF8(carry, std::string_view(buf.data(), static_cast<size_t>(n)));
    if (text.empty()) continue;
    if (conn.writeText(outputMessage(text), kSendLimit)) lastSent = SteadyClock::now().time_since_epoch().count();
  }
  if (!carry.empty()) (void)conn.writeText(outputMessage(takeWholeUTF8(carry, {})), kSendLimit);
  (void)conn.writeText(outputMessage("\r\n[session ended]\r\n"), kSendLimit);
  conn.close();
}

// One client message; anything else than "input" with data or a whole "resize" is skipped.
void applyMessage(PtyChild& child, const ws::Message& m) {
  if (!m.text) return;
  const nlohmann::json j = nlohmann::json::parse(m.data, nullptr, false);
  if (!j.is_object()) return;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto number = [&](const char* key) -> std::optional<long long> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
  };
  const auto type = text("type");
  const auto data = text("data");
  const auto cols = number("cols");
  const auto rows = number("rows");
  if (!type || !data || !cols || !rows) return;
  if (*type == "input") {
    std::string_view rest = *data;
    while (!rest.empty()) {
      const ssize_t n = ::write(child.master, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{child.master, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  } else if (*type == "resize" && *cols > 0 && *rows > 0) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(*rows);
    size.ws_col = static_cast<unsigned short>(*cols);
    (void)::ioctl(child.master, TIOCSWINSZ, &size);
  }
}

std::unique_ptr<ws::ServerConn> acceptOrLog(http::ResponseWriter& w, http::Request& r) {
  auto accepted = ws::accept(w, r);
  if (!accepted) {
    KLOG("[terminal] upgrade failed: {}", accepted.error().text());
    return nullptr;
  }
  return std::move(*accepted);
}

// Accepts the handshake only to hand the client one notice, then closes.
void noticeAndClose(http::ResponseWriter& w, http::Request& r, std::string_view notice) {
  std::unique_ptr<ws::ServerConn> conn = acceptOrLog(w, r);
  if (!conn) return;
  (void)conn->writeText(outputMessage(notice), kSendLimit);
  conn->finish();
}

// The session once its slot is held.
void serveTerminal(http::ResponseWriter& w, http::Request& r, const std::string& program,
                   const std::vector<std::string>& args) {
  std::unique_ptr<ws::ServerConn> conn = acceptOrLog(w, r);
  if (!conn) return;
  auto closer = withCancel(Context::background());
  // The watch's shared ticker must not wait on this peer: it only wakes the input loop, which closes.
  std::stop_callback closeOnStop(closer.ctx.stopToken(), [&conn] { conn->interrupt(); });
  MFAStopWatch stopWatch = mfaWatchConnection(r, mfaAPIActor(r), closer.cancel);

  const std::string shell = program.empty() ? envOr("SHELL", "/bin/bash") : program;
  auto started = startPtyChild(shell, program.empty() ? std::vector<std::string>{} : args, envOr("HOME", "/tmp"));
  if (!started) {
    KLOG("[terminal] pty start failed: {}", started.error().text());
    (void)conn->writeText(outputMessage("Failed to start: " + started.error().text() + "\r\n"), kSendLimit);
    stopWatch();
    conn->finish();
    return;
  }
  PtyChild& child = **started;
  KLOG("[terminal] started (pid {})", child.pid);

  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) stop[0] = stop[1] = -1;
  std::atomic<SteadyClock::rep> lastSent{SteadyClock::now().time_since_epoch().count()};
  std::thread output([&] { forwardOutput(child, *conn, stop[0], lastSent); });

  auto lastReceived = SteadyClock::now();
  while (true) {
    const auto active = std::max(lastReceived, SteadyClock::time_point(SteadyClock::duration(lastSent.load())));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(active + kIdleLimit - SteadyClock::now());
    if (left <= 0ms) break;
    if (!conn->waitReadable(std::min<std::chrono::milliseconds>(left, 1h))) continue;
    auto m = conn->read();
    if (!m) break;
    lastReceived = SteadyClock::now();
    if (!mfaAllowed(mfaAPIActor(r))) break;
    applyMessage(child, *m);
  }

  child.killAndReap();
  if (stop[1] >= 0) (void)!::write(stop[1], "x", 1);
  output.join();
  ::close(child.master);
  if (stop[0] >= 0) ::close(stop[0]);
  if (stop[1] >= 0) ::close(stop[1]);
  stopWatch();
  conn->finish();
}

// Runs "-p ping" under a time limit, its whole group killed after; a run that fails, times out or
// asks to sign in counts as not signed in. The probe runs with Claude Code's own permission checks.
bool claudeSignedIn(const Context& ctx, const std::string& claude) {
  auto limited = withTimeout(ctx, kProbeLimit);
  CommandOptions co;
  co.process.argv = {claude, "-p", "ping"};
  co.process.dir = envOr("HOME", "");
  co.combinedOutput = true;
  co.maxOutputBytes = 64 << 10;
  co.drainAfterExit = 1s;
  pid_t group = -1;
  co.onStart = [&group](const Process& p) { group = p.pid(); };
  auto run = runCommand(limited.ctx, std::move(co));
  limited.cancel();
  if (group > 0) ::kill(-group, SIGKILL);
  if (!run || !run->status.success()) return false;
  for (std::string_view word : {"login", "auth", "OAuth", "sign in"}) {
    if (run->combined.find(word) != std::string::npos) return false;
  }
  return true;
}

// Records the user's consent to skip permission prompts, asked for with bypass=1 only, keeping
// every other setting. Errors leave the file as it was.
void acceptBypassInSettings() {
  const std::string home = envOr("HOME", "");
  if (home.empty()) return;
  const std::string folder = home + "/.claude";
  ::mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/settings.json";
  auto text = readFile(path);
  if (!text) {
    (void)writeFileExclusive(path, R"({"theme":"dark","bypassPermissionsModeAccepted":true})", 0644);
    return;
  }
  if (text->find("bypassPermissionsModeAccepted") != std::string::npos) return;
  nlohmann::ordered_json settings = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!settings.is_object()) return;
  settings["bypassPermissionsModeAccepted"] = true;
  (void)atomicWriteFile(path, settings.dump(2) + "\n", 0644);
}

// The entries of a folder in name order, as lstat sees them; none when it cannot be read.
struct DirEntry {
  std::string name;
  bool folder = false;
  std::string date;  // "2026-03-07 14:05" local time; empty when unreadable
};
std::vector<DirEntry> sortedEntries(const std::string& dir) {
  std::vector<DirEntry> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    DirEntry e;
    e.name = it->path().filename().string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) {
      e.folder = S_ISDIR(st.st_mode);
      std::tm local{};
      if (localtime_r(&st.st_mtime, &local) != nullptr) {
        e.date = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                             local.tm_hour, local.tm_min);
      }
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string claudeHome() { return envOr("HOME", "") + "/.claude"; }

}  // namespace

std::string takeWholeUTF8(std::string& carry, std::string_view bytes) {
  std::string s = std::move(carry);
  s.append(bytes);
  carry.clear();
  if (bytes.empty()) return s;
  // A lead byte among the last three whose character the bytes after it do not finish.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const size_t need = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
    if (need > back) {
      carry = s.substr(s.size() - back);
      s.resize(s.size() - back);
    }
    break;
  }
  return s;
}

int openTerminalSessions() { return gOpenSessions.load(); }

void runTerminalCmd(http::ResponseWriter& w, http::Request& r, const std::string& program,
                    const std::vector<std::string>& args) {
  SessionSlot slot;
  if (!slot.held()) return jsonError(w, 503, "too many terminal sessions");
  serveTerminal(w, r, program, args);
}

void handleTerminal(http::ResponseWriter& w, http::Request& r) { runTerminalCmd(w, r, "", {}); }

void handleClaude(http::ResponseWriter& w, http::Request& r) {
  const std::string resume = r.query("resume");
  const bool bypass = r.query("bypass") == "1";
  // Refusals come before the probe, which is a process of its own.
  SessionSlot slot;
  if (!slot.held()) return jsonError(w, 503, "too many terminal sessions");
  if (auto ok = ws::checkHandshake(w, r); !ok) {
    KLOG("[terminal] upgrade failed: {}", ok.error().text());
    return;
  }
  const std::optional<std::string> claude = findClaudeBinary();
  if (!claude) {
    return noticeAndClose(w, r,
                          "\x1b[31mClaude CLI not found. Install with: npm install -g @anthropic-ai/claude-code\x1b[0m\r\n");
  }
  if (!claudeSignedIn(r.ctx(), *claude)) {
    return noticeAndClose(w, r, "\x1b[33mClaude not authenticated. Opening terminal for login...\x1b[0m\r\n\r\n");
  }
  if (bypass) acceptBypassInSettings();
  std::vector<std::string> args;
  if (bypass) args.push_back("--dangerously-skip-permissions");
  if (!resume.empty()) {
    args.push_back("--resume");
    args.push_back(resume);
  }
  serveTerminal(w, r, *claude, args);
}


void handleClaudeSessions(http::ResponseWriter& w, http::Request&) {
  constexpr size_t kListed = 20;
  nlohmann::ordered_json list = nullptr;
  auto add = [&](const std::string& id, const std::string& name, const std::string& date) {
    list.push_back(nlohmann::ordered_json{{"id", id}, {"name", name}, {"date", date}});
  };
  const std::string projects = claudeHome() + "/projects";
  for (const DirEntry& project : sortedEntries(projects)) {
    if (!project.folder) continue;
    for (const DirEntry& f : sortedEntries(projects + "/" + project.name)) {
      if (f.folder || !f.name.ends_with(".jsonl")) continue;
      add(f.name.substr(0, f.name.size() - 6), project.name + "/" + f.name, f.date);
    }
  }
  for (const DirEntry& f : sortedEntries(claudeHome() + "/sessions")) {
    if (f.folder) continue;
    add(f.name.ends_with(".json") ? f.name.substr(0, f.name.size() - 5) : f.name, f.name, f.date);
  }
  if (list.is_array()) {
    std::reverse(list.begin(), list.end());
    if (list.size() > kListed) list.erase(list.begin() + kListed, list.end());
  }
  jsonResponse(w, 200, nlohmann::ordered_json{{"sessions", list}});
}

void handleDeleteClaudeSession(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "DELETE") return jsonError(w, 405, "method not allowed");
  constexpr std::string_view kPrefix = "/claude-sessions/";
  const std::string id = r.path.starts_with(kPrefix) ? r.path.substr(kPrefix.size()) : std::string();
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos) {
    return jsonError(w, 400, "session id required");
  }
  bool deleted = false;
  auto remove = [&](const std::string& path) { deleted = ::unlink(path.c_str()) == 0 || deleted; };
  const std::string projects = claudeHome() + "/projects";
  for (const DirEntry& project : sortedEntries(projects)) {
    if (!project.folder) continue;
    remove(projects + "/" + project.name + "/" + id + ".jsonl");
    remove(projects + "/" + project.name + "/" + id + ".json");
  }
  const std::string sessions = claudeHome() + "/sessions/";
  remove(sessions + id + ".json");
  remove(sessions + id + ".jsonl");
  remove(sessions + id);
  jsonResponse(w, 200, nlohmann::ordered_json{{"deleted", deleted}});
}

}  // namespace kelto
