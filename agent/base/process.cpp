// Child processes over posix_spawn, pidfd and poll, with waits that wake on cancellation.
#include "base/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stop_token>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.hpp"

namespace kelto {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Used when the child's environment has no PATH, as execvp does.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::size_t kReadChunk = 64 * 1024;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An eventfd that becomes readable when the context ends, so poll() wakes on cancellation.
class CancelWake {
 public:
  explicit CancelWake(const Context& ctx) {
    std::stop_token token = ctx.stopToken();
    if (!token.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) {
      cb_.emplace(std::move(token), Notify{fd_});
    } else {
      pollSlice_ = 50;  // no descriptor to spare: notice the end by polling instead
    }
  }
  ~CancelWake() {
    cb_.reset();  // waits for a running callback before the descriptor goes
    closeFd(fd_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

  int fd() const { return fd_; }
  // The longest poll() may block without a wake descriptor; -1 when it has one.
  int pollSlice() const { return pollSlice_; }

 private:
  struct Notify {
    int fd;
    void operator()() const {
      std::uint64_t one = 1;
      // A full counter already wakes the poller; nothing to do on failure.
      [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
    }
  };
  int fd_ = -1;
  int pollSlice_ = -1;
  std::optional<std::stop_callback<Notify>> cb_;
};

int minTimeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Waits until fd reports events (or hang-up) or the context ends.
Status waitReady(const Context& ctx, int fd, short events, std::string_view what) {
  CancelWake wake(ctx);
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    pollfd p[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(p, wake.fd() >= 0 ? 2 : 1, wake.pollSlice());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("poll", what, errno));
    }
    if (p[0].revents != 0) return {};
  }
}

// Keeps SIGPIPE from a write to a closed pipe away from the process: the write fails with EPIPE
// and the signal, raised for this thread, is taken off its pending set.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipeSet_;
  sigset_t old_;
  bool wasPending_ = false;
};

ExitStatus statusFrom(int ws) {
  ExitStatus st;
  if (WIFEXITED(ws)) {
    st.exited = true;
    st.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    st.signal = WTERMSIG(ws);
  }
  return st;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::string> lookPathIn(std::string_view name, std::string_view pathList) {
  if (name.empty()) return std::nullopt;
  std::string n(name);
  if (name.find('/') != std::string_view::npos) {
    if (isExecutableFile(n)) return n;
    return std::nullopt;
  }
  while (true) {
    size_t colon = pathList.find(':');
    std::string_view entry = pathList.substr(0, colon);
    // Empty and relative entries would resolve against the current folder: skipped, as Go
    // refuses such results.
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate(entry);
      if (candidate.back() != '/') candidate += '/';
      candidate += n;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    pathList.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Direct system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

std::string_view keyOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status {}", code);
  const char* d = sigdescr_np(signal);
  if (d == nullptr) return fmt::format("signal: signal {}", signal);
  return "signal: " + lowerFirst(d);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> editEnvironment(std::vector<std::string> env, const std::vector<std::string>& set,
                                         const std::vector<std::string>& unset) {
  auto dropKey = [&](std::string_view key, size_t from) {
    size_t keep = from;
    for (size_t i = from; i < env.size(); ++i) {
      if (keyOf(env[i]) != key) {
        if (keep != i) env[keep] = std::move(env[i]);
        ++keep;
      }
    }
    env.resize(keep);
  };
  for (const std::string& k : unset) dropKey(k, 0);
  for (const std::string& kv : set) {
    std::string_view key = keyOf(kv);
    auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return keyOf(e) == key; });
    if (it == env.end()) {
      env.push_back(kv);
    } else {
      // Replaced where it stood; later duplicates would shadow it for some readers.
      size_t at = static_cast<size_t>(it - env.begin());
      *it = kv;
      dropKey(key, at + 1);
    }
  }
  return env;
}

std::optional<std::string> environmentValue(const std::vector<std::string>& env, std::string_view key) {
  for (const std::string& e : env) {
    if (keyOf(e) == key && e.size() > key.size()) return e.substr(key.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return lookPathIn(name, path ? path : "");
}

pid_t parentPid() { return ::getppid(); }

void exitProcess(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

struct Process::State {
  pid_t pid = -1;
  bool ownGroup = false;
  int pidfd = -1;  // -1 when the kernel offers none: wait then polls waitpid
  int stdinFd = -1;
  int outFd[2] = {-1, -1};
  // Read-ahead of readLine, served first by read.
  std::string buf[2];
  size_t bufPos[2] = {0, 0};
  bool eof[2] = {false, false};
  bool skipping[2] = {false, false};  // inside a line that was too long

  std::mutex mu;  // guards status and the reaping
  std::optional<ExitStatus> status;

  ~State() {
    closeFd(stdinFd);
    closeFd(outFd[0]);
    closeFd(outFd[1]);
    closeFd(pidfd);
  }

  // Reaps the child when it has ended.
  Result<std::optional<ExitStatus>> reap(bool block) {
    std::lock_guard lk(mu);
    if (status) return status;
    int ws = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &ws, block ? 0 : WNOHANG);
      if (r == pid) break;
      if (r == 0) return std::nullopt;
      if (errno == EINTR) continue;
      // ECHILD: someone reaped it for us (SIGCHLD ignored, or a stray waitpid(-1)).
      return fail(osError("wait", std::to_string(pid), errno));
    }
    status = statusFrom(ws);
    return status;
  }

  void signal(int sig) {
    if (pid <= 0) return;
    // ESRCH (nothing left to signal) is the usual outcome after the child ended.
    if (ownGroup) {
      ::kill(-pid, sig);
      return;
    }
    std::lock_guard lk(mu);
    if (status) return;  // reaped: the pid may name another process by now
    if (pidfd >= 0) {
      pidfdSendSignal(pidfd, sig);
    } else {
      ::kill(pid, sig);
    }
  }
};

struct ProcessAccess {
  static Process::State& state(Process& p) { return *p.s_; }
};

Process::Process(std::unique_ptr<State> state) : s_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dying(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

Process::~Process() {
  if (!s_ || s_->pid <= 0) return;
  bool reaped;
  {
    std::lock_guard lk(s_->mu);
    reaped = s_->status.has_value();
  }
  if (!reaped) {
    s_->signal(SIGKILL);
    // Nothing to report from a destructor; a failure means the child was reaped elsewhere.
    (void)s_->reap(true);
  }
}

pid_t Process::pid() const { return s_ ? s_->pid : -1; }

Result<Process> Process::spawn(const ProcessOptions& o) {
  if (o.argv.empty()) return fail("spawn: no program given");
  const std::string& name = o.argv[0];
  if (o.stdinMode == StdioMode::kMergeStdout || o.stdoutMode == StdioMode::kMergeStdout) {
    return failf("spawn {}: only stderr can be merged into stdout", name);
  }

  std::string program = name;
  if (name.find('/') == std::string::npos) {
    std::optional<std::string> pathList;
    if (o.env) {
      pathList = environmentValue(*o.env, "PATH");
    } else if (const char* p = std::getenv("PATH")) {
      pathList = p;
    }
    auto found = lookPathIn(name, pathList ? *pathList : kDefaultPath);
    if (!found) {
      return fail(Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name))
                      .withDetail(SysErrno{ENOENT}));
    }
    program = *found;
  }

  auto state = std::make_unique<State>();
  int childEnd[3] = {-1, -1, -1};
  auto closeChildEnds = [&] {
    for (int& fd : childEnd) closeFd(fd);
  };
  const StdioMode modes[3] = {o.stdinMode, o.stdoutMode, o.stderrMode};
  const int given[3] = {o.stdinFd, o.stdoutFd, o.stderrFd};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != StdioMode::kPipe) continue;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int err = errno;
      closeChildEnds();
      return fail(Error::wrap(fmt::format("spawn {}", name), osError("pipe", "", err)));
    }
    int ours = i == 0 ? p[1] : p[0];
    childEnd[i] = i == 0 ? p[0] : p[1];
    // Non-blocking on our side, so every wait is a poll() that can also watch the context.
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
    if (i == 0) {
      state->stdinFd = ours;
    } else {
      state->outFd[i - 1] = ours;
    }
  }

  SpawnActions fa;
  // chdir first, so a relative program path resolves against dir, as Go does.
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), o.dir.c_str());
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case StdioMode::kInherit: break;
      case StdioMode::kNull:
        posix_spawn_file_actions_addopen(fa.get(), i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StdioMode::kPipe: posix_spawn_file_actions_adddup2(fa.get(), childEnd[i], i); break;
      case StdioMode::kMergeStdout: posix_spawn_file_actions_adddup2(fa.get(), 1, 2); break;
      case StdioMode::kFd:
        if (given[i] < 0) {
          closeChildEnds();
          return failf("spawn {}: StdioMode::kFd without a descriptor for fd {}", name, i);
        }
        posix_spawn_file_actions_adddup2(fa.get(), given[i], i);
        break;
    }
  }
  // Descriptors that lack O_CLOEXEC (some library's socket) must not leak into the child, where
  // they would keep connections and pipes open past our own close.
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  SpawnAttr attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.newProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(attr.get(), flags);
  posix_spawnattr_setpgroup(attr.get(), 0);
  // The agent blocks SIGINT/SIGTERM in every thread and ignores SIGPIPE; a child inheriting that
  // could not be stopped and would not die on a closed pipe.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);

  std::vector<char*> argv;
  argv.reserve(o.argv.size() + 1);
  for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    envp.reserve(o.env->size() + 1);
    for (const std::string& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), o.env ? envp.data() : environ);
  closeChildEnds();
  if (rc != 0) {
    std::string what =
        o.dir.empty() ? fmt::format("start {}", name) : fmt::format("start {} in {}", name, o.dir);
    return fail(Error(fmt::format("{}: {}", what, std::strerror(rc))).withDetail(SysErrno{rc}));
  }
  state->pid = pid;
  state->ownGroup = o.newProcessGroup;
  // Safe against pid reuse: the child is not reaped yet. Without pidfds, wait polls.
  state->pidfd = pidfdOpen(pid);  // always close-on-exec
  return Process(std::move(state));
}

Status Process::writeStdin(const Context& ctx, std::string_view data) {
  State& s = *s_;
  if (s.stdinFd < 0) return fail("write stdin: not an open pipe");
  SigpipeGuard guard;
  while (!data.empty()) {
    ssize_t w = ::write(s.stdinFd, data.data(), data.size());
    if (w >= 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      TRY(waitReady(ctx, s.stdinFd, POLLOUT, "stdin"));
      continue;
    }
    return fail(osError("write", "stdin", errno));
  }
  return {};
}

void Process::closeStdin() { closeFd(s_->stdinFd); }

void Process::closeOutput(Stream stream) {
  int i = stream == Stream::kStdout ? 0 : 1;
  closeFd(s_->outFd[i]);
  s_->buf[i].clear();
  s_->bufPos[i] = 0;
}

Result<std::size_t> Process::read(const Context& ctx, Stream stream, char* out, std::size_t n) {
  State& s = *s_;
  int i = stream == Stream::kStdout ? 0 : 1;
  const char* what = i == 0 ? "stdout" : "stderr";
  if (n == 0) return 0;  // not an end of stream
  if (size_t have = s.buf[i].size() - s.bufPos[i]; have > 0) {
    size_t k = std::min(have, n);
    std::memcpy(out, s.buf[i].data() + s.bufPos[i], k);
    s.bufPos[i] += k;
    return k;
  }
  if (s.eof[i]) return 0;
  if (s.outFd[i] < 0) return failf("read {}: not an open pipe", what);
  for (;;) {
    ssize_t r = ::read(s.outFd[i], out, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      s.eof[i] = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      TRY(waitReady(ctx, s.outFd[i], POLLIN, what));
      continue;
    }
    return fail(osError("read", what, errno));
  }
}

Result<std::optional<std::string>> Process::readLine(const Context& ctx, Stream stream,
                                                     std::size_t maxBytes) {
  State& s = *s_;
  int i = stream == Stream::kStdout ? 0 : 1;
  std::string& buf = s.buf[i];
  size_t& pos = s.bufPos[i];
  auto tooLong = [&]() -> Result<std::optional<std::string>> {
    return fail(
        Error(fmt::format("read {}: line longer than {} bytes", i == 0 ? "stdout" : "stderr", maxBytes))
            .withDetail(LineTooLong{maxBytes}));
  };
  for (;;) {
    size_t nl = buf.find('\n', pos);
    if (s.skipping[i]) {
      if (nl == std::string::npos) {
        buf.clear();
        pos = 0;
      } else {
        pos = nl + 1;
        s.skipping[i] = false;
        continue;
      }
    } else if (nl != std::string::npos) {
      size_t end = nl > pos && buf[nl - 1] == '\r' ? nl - 1 : nl;
      size_t start = pos;
      pos = nl + 1;
      if (end - start > maxBytes) return tooLong();
      return std::string(buf, start, end - start);
    } else if (buf.size() - pos > maxBytes + 1) {
      // One byte of slack: the line may still end in "\r\n".
      buf.clear();
      pos = 0;
      s.skipping[i] = true;
      return tooLong();
    }
    if (s.eof[i] || s.outFd[i] < 0) {
      s.skipping[i] = false;
      if (pos >= buf.size()) {
        buf.clear();
        pos = 0;
        return std::nullopt;
      }
      std::string last(buf, pos);
      buf.clear();
      pos = 0;
      if (last.size() > maxBytes) return tooLong();
      return last;
    }
    if (pos > 0) {
      buf.erase(0, pos);
      pos = 0;
    }
    size_t old = buf.size();
    buf.resize(old + kReadChunk);
    auto r = [&]() -> Result<size_t> {
      for (;;) {
        ssize_t k = ::read(s.outFd[i], buf.data() + old, kReadChunk);
        if (k >= 0) return static_cast<size_t>(k);
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          TRY(waitReady(ctx, s.outFd[i], POLLIN, i == 0 ? "stdout" : "stderr"));
          continue;
        }
        return fail(osError("read", i == 0 ? "stdout" : "stderr", errno));
      }
    }();
    buf.resize(old + (r ? *r : 0));
    if (!r) return fail(r.error());
    if (*r == 0) s.eof[i] = true;
  }
}

Result<ExitStatus> Process::wait(const Context& ctx) {
  State& s = *s_;
  if (s.pid <= 0) return fail("wait: no process");
  for (;;) {
    if (auto st = TRY(s.reap(false))) return *st;
    if (s.pidfd >= 0) {
      // Readable once the child has ended; reap then no longer finds it running.
      TRY(waitReady(ctx, s.pidfd, POLLIN, "pidfd"));
      continue;
    }
    break;
  }
  // No pidfd: poll waitpid, with an interval that grows from 1ms so short children return fast.
  CancelWake wake(ctx);
  int interval = 1;
  for (;;) {
    if (auto st = TRY(s.reap(false))) return *st;
    if (auto e = ctx.err()) return fail(*e);
    pollfd p{wake.fd(), POLLIN, 0};
    ::poll(&p, wake.fd() >= 0 ? 1 : 0, interval);
    interval = std::min(interval * 2, 20);
  }
}

std::optional<ExitStatus> Process::poll() {
  auto st = s_->reap(false);
  if (!st) return std::nullopt;
  return *st;
}

void Process::killGroup(int sig) { s_->signal(sig); }

Result<ExitStatus> Process::stop(std::chrono::milliseconds grace) {
  terminate();
  {
    auto t = withTimeout(Context::background(), grace);
    auto st = wait(t.ctx);
    if (st || !errorIs(st.error(), errDeadlineExceeded())) return st;
  }
  killGroup(SIGKILL);
  return wait(Context::background());
}

std::optional<Error> exitError(const ExitStatus& status) {
  if (status.success()) return std::nullopt;
  return Error(status.describe()).withDetail(status);
}

Result<RunResult> runCommand(const Context& ctx, CommandOptions o) {
  ProcessOptions so = std::move(o.process);
  if (o.stdinData) so.stdinMode = StdioMode::kPipe;
  so.stdoutMode = StdioMode::kPipe;
  so.stderrMode = o.combinedOutput ? StdioMode::kMergeStdout : StdioMode::kPipe;
  if (auto e = ctx.err()) return fail(*e);
  Process proc = TRY(Process::spawn(so));
  auto& s = ProcessAccess::state(proc);
  if (o.onStart) o.onStart(proc);

  RunResult rr;
  std::string_view pending = o.stdinData ? std::string_view(*o.stdinData) : std::string_view();
  if (pending.empty()) proc.closeStdin();  // also a Pipe asked for without data: nothing to send
  std::string* sinks[2] = {o.combinedOutput ? &rr.combined : &rr.stdoutText, &rr.stderrText};
  std::optional<ExitStatus> status;
  std::optional<SteadyClock::time_point> drainUntil;
  CancelWake wake(ctx);
  SigpipeGuard guard;
  std::string chunk(kReadChunk, '\0');
  // One read of a child's pipe, handed to onOutput or kept in its sink; read's result.
  auto readPipe = [&](int i) {
    ssize_t r = ::read(s.outFd[i], chunk.data(), chunk.size());
    if (r > 0 && o.onOutput) {
      o.onOutput(i == 0 ? Stream::kStdout : Stream::kStderr,
                 std::string_view(chunk.data(), static_cast<size_t>(r)));
    } else if (r > 0) {
      std::string& sink = *sinks[i];
      size_t room = sink.size() < o.maxOutputBytes ? o.maxOutputBytes - sink.size() : 0;
      size_t take = std::min(room, static_cast<size_t>(r));
      sink.append(chunk.data(), take);
      if (take < static_cast<size_t>(r)) rr.truncated = true;
    }
    return r;
  };

  // Off once a cancel hook has handled the context's end: its wake descriptor stays readable.
  bool watchCtx = true;
  for (;;) {
    if (auto e = watchCtx ? ctx.err() : std::nullopt) {
      if (!o.cancel) {
        proc.killGroup(SIGKILL);
        // The error to report is the context's; the reap only keeps a zombie from staying behind.
        (void)proc.wait(Context::background());
        // What the child wrote before the cancel is still handed on; a process outside its group
        // that keeps the pipe open and writing gets one chunk a pipe at most.
        for (int i = 0; i < 2 && o.onOutput; ++i) {
          if (s.outFd[i] >= 0) (void)readPipe(i);
        }
        return fail(*e);
      }
      watchCtx = false;
      if (!status) {
        // Its failure leaves the child running: the run then ends when the child does.
        (void)o.cancel(proc);
        rr.canceled = true;
      }
    }
    if (!status) {
      status = TRY(s.reap(false));
      if (status) {
        drainUntil = SteadyClock::now() + o.drainAfterExit;
        proc.closeStdin();
      }
    }
    if (status && s.outFd[0] < 0 && s.outFd[1] < 0) break;
    int timeout = watchCtx ? wake.pollSlice() : -1;
    if (drainUntil) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*drainUntil - SteadyClock::now()).count();
      if (left <= 0) {
        rr.drainExpired = true;  // descendants still hold the pipes: stop reading
        break;
      }
      timeout = minTimeout(timeout, static_cast<int>(std::min<long long>(left, INT32_MAX)));
    }
    if (!status && s.pidfd < 0) timeout = minTimeout(timeout, 10);

    pollfd p[5];
    int n = 0;
    int inAt = -1, outAt[2] = {-1, -1};
    if (s.stdinFd >= 0) {
      inAt = n;
      p[n++] = {s.stdinFd, POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (s.outFd[i] < 0) continue;
      outAt[i] = n;
      p[n++] = {s.outFd[i], POLLIN, 0};
    }
    if (!status && s.pidfd >= 0) p[n++] = {s.pidfd, POLLIN, 0};
    if (watchCtx && wake.fd() >= 0) p[n++] = {wake.fd(), POLLIN, 0};
    if (::poll(p, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno == EINTR) continue;
      return fail(osError("poll", "child pipes", errno));
    }

    if (inAt >= 0 && p[inAt].revents != 0) {
      ssize_t w = ::write(s.stdinFd, pending.data(), pending.size());
      if (w >= 0) {
        pending.remove_prefix(static_cast<size_t>(w));
        if (pending.empty()) proc.closeStdin();
      } else if (errno != EAGAIN && errno != EINTR) {
        // The child closed its stdin (EPIPE) or it broke: the rest of the input is unwanted.
        proc.closeStdin();
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (outAt[i] < 0 || p[outAt[i]].revents == 0) continue;
      ssize_t r = readPipe(i);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) closeFd(s.outFd[i]);
    }
  }
  rr.status = *status;
  return rr;
}

}  // namespace kelto
