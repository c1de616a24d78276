// Starting a program on a pseudo-terminal: everything the child needs is made before the fork,
// after which it makes only async-signal-safe calls and reports a failed exec through a pipe.
#include "base/pty_child.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelto {

Result<PtyProcess> startOnPseudoTerminal(const PtyStart& start) {
  std::vector<std::string> argvText = start.argv;
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = start.env;
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string path = start.path;
  const std::string dir = start.dir;
  winsize size{};
  size.ws_col = start.cols;
  size.ws_row = start.rows;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));
  PtyProcess child;
  const pid_t pid =
      ::forkpty(&child.master, nullptr, nullptr, start.cols > 0 && start.rows > 0 ? &size : nullptr);
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return failf("forkpty: {}", std::strerror(err));
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &dfl, nullptr);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int err = 0;
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      err = errno;
    } else {
      ::execve(path.c_str(), argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  child.pid = pid;
  ::fcntl(child.master, F_SETFD, FD_CLOEXEC);
  ::fcntl(child.master, F_SETFL, ::fcntl(child.master, F_GETFL) | O_NONBLOCK);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(child.master);
    return failf("fork/exec {}: {}", path, std::strerror(err));
  }
  return child;
}

}  // namespace kelto
