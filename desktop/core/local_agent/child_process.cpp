// GSubprocess closes every descriptor above the standard ones in the child, and its wait
// completes on the main context of the thread that launched it.
#include "desktop/core/local_agent/child_process.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace keltomac {
namespace {

// Starts a program through GSubprocess and gives the caller a handle to watch, signal and wait for
// it. Launching also begins an asynchronous wait, which reports the child's status through the
// caller's callback. The handle only peeks at the child and leaves the reaping to GLib, so a
// blocking wait can return before that callback has run. The pid is copied when the handle is
// made, because GLib forgets it after reaping.
class SubprocessChild : public Child {
 public:
  explicit SubprocessChild(GSubprocess* proc) : proc_(proc) {
    const char* id = g_subprocess_get_identifier(proc);
    pid_ = id != nullptr ? static_cast<pid_t>(g_ascii_strtoll(id, nullptr, 10)) : -1;
  }
  ~SubprocessChild() override { g_object_unref(proc_); }

  pid_t pid() const override { return pid_; }

  bool running() const override {
    // GLib drops the identifier once it has reaped the child; from then on the number may belong
    // to another process, so this test comes before waitid.
    if (g_subprocess_get_identifier(proc_) == nullptr) return false;
    // Looks without reaping: GLib's own watch reaps it and reports the status.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    // With WNOHANG the call also succeeds for a child that has not ended; si_pid staying 0 tells
    // the two apart.
    return info.si_pid == 0;
  }

  void signal(int sig) override { g_subprocess_send_signal(proc_, sig); }

  bool waitEnded(std::chrono::milliseconds limit) override {
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (!running()) return true;
    // A process descriptor wakes at the end itself; without one, a look every 50 ms.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0u));
    while (running()) {
      // Rounded up, so 0.4 ms left becomes a wait of 1 ms and does not end the loop before the
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
      } else {
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
      }
    }
    if (fd >= 0) ::close(fd);
    return !running();
  }

 private:
  GSubprocess* proc_;
  pid_t pid_;
};

struct Waiter {
  std::function<void(int)> exited;
};

void onWaited(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Waiter> w(static_cast<Waiter*>(data));
  auto* proc = G_SUBPROCESS(source);
  GError* err = nullptr;
  (void)g_subprocess_wait_finish(proc, result, &err);  // without a cancellable it cannot fail
  g_clear_error(&err);
  // GLib allows asking for the exit status only after a normal exit, so the signal case is tested
  // first; a child ended by SIGKILL reports 9.
  int status = g_subprocess_get_if_signaled(proc) ? g_subprocess_get_term_sig(proc) : g_subprocess_get_exit_status(proc);
  if (w->exited) w->exited(status);
}

class SubprocessRunner : public ChildRunner {
 public:
  kelto::Result<std::shared_ptr<Child>> launch(const ChildSpec& spec, std::function<void(int)> exited) override {
    if (spec.argv.empty()) return kelto::fail("no program to run");
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    if (!spec.dir.empty()) g_subprocess_launcher_set_cwd(launcher, spec.dir.c_str());
    std::vector<char*> env;
    for (const auto& kv : spec.env) env.push_back(const_cast<char*>(kv.c_str()));
    env.push_back(nullptr);
    g_subprocess_launcher_set_environ(launcher, env.data());
    if (spec.outputFd >= 0) {
      // The launcher owns and closes what it takes, so each stream gets its own duplicate and
      // spec.outputFd stays the caller's to close.
      g_subprocess_launcher_take_stdout_fd(launcher, ::dup(spec.outputFd));
      g_subprocess_launcher_take_stderr_fd(launcher, ::dup(spec.outputFd));
    }
    std::vector<const char*> argv;
    for (const auto& a : spec.argv) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GError* err = nullptr;
    GSubprocess* proc = g_subprocess_launcher_spawnv(launcher, argv.data(), &err);
    g_object_unref(launcher);
    if (proc == nullptr) {
      std::string message = err != nullptr ? err->message : "the child could not be started";
      g_clear_error(&err);
      return kelto::fail(message);
    }
    auto child = std::make_shared<SubprocessChild>(proc);
    // The pending wait holds its own reference to proc, so the callback still comes when the
    // caller drops the handle early.
    g_subprocess_wait_async(proc, nullptr, onWaited, new Waiter{std::move(exited)});
    return child;
  }
};

}  // namespace

std::shared_ptr<ChildRunner> subprocessRunner() { return std::make_shared<SubprocessRunner>(); }

}  // namespace keltomac
