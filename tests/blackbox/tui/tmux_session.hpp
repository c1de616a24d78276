// One tmux server of a test's own on a private socket (its folder in the test's temporary
// folder), running one shell command in a pane that stays after the command ends; driven by
// send-keys and read by capture-pane and pipe-pane, each wait polled with a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/shell_output.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {

// A word for /bin/sh, quoted.
inline std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class TmuxSession {
 public:
  TmuxSession(const std::string& command, int width = 80, int height = 12) {
    static std::atomic<int> serial{0};
    socket_ = "kelto-tui-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    writeTestFile(dir_.file("tmux.conf"),
                  "set -g default-terminal tmux-256color\n"
                  "set -as terminal-features ',*:RGB'\n"
                  "set -g set-clipboard on\n"
                  "set -sg escape-time 10\n"
                  "set -g remain-on-exit on\n");
    writeTestFile(pipeFile(), "");
    // The command starts only after the pipe is in place, so its first bytes are recorded too.
    const ShellRun started =
        tmux("-f " + shellQuoted(dir_.file("tmux.conf")) + " new-session -d -x " + std::to_string(width) +
             " -y " + std::to_string(height) + " " +
             shellQuoted("read go; " + command + "; echo $? > " + shellQuoted(statusFile())));
    EXPECT_TRUE(started.ok) << started.output;
    EXPECT_TRUE(tmux("pipe-pane -O -t 0 " + shellQuoted("cat >> " + shellQuoted(pipeFile()))).ok);
    EXPECT_TRUE(tmux("send-keys -t 0 Enter").ok);
  }
  ~TmuxSession() { (void)tmux("kill-server"); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  ShellRun tmux(const std::string& args) {
    return runShell("TMUX_TMPDIR=" + shellQuoted(dir_.path()) + " LC_ALL=C.UTF-8 tmux -u -L " + socket_ +
                    " " + args + " 2>&1");
  }
  void keys(const std::string& args) { EXPECT_TRUE(tmux("send-keys -t 0 " + args).ok) << args; }
  void literal(const std::string& text) { keys("-l " + shellQuoted(text)); }
  std::string screen() { return tmux("capture-pane -p -t 0").output; }
  std::string pipe() const { return readTestFile(pipeFile()); }
  bool screenHas(const std::string& s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return eventually([&] { return screen().find(s) != std::string::npos; }, limit,
                      std::chrono::milliseconds(50));
  }
  // The exit status of the pane's command once it has ended (128 + the number of a signal that
  // ended it); -1 at the timeout. The pane's shell writes it down: tmux 3.3 at times never reaps
  // a pane's process, so its own pane_dead_status is not to be relied on.
  int exitStatus(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    int status = -1;
    eventually(
        [&] {
          const std::string text = readTestFile(statusFile());
          if (!text.ends_with('\n')) return false;
          status = std::stoi(text);
          return true;
        },
        limit, std::chrono::milliseconds(50));
    return status;
  }

  // The process of the command (a child of the pane's shell); -1 when there is none.
  pid_t commandPid() {
    const ShellRun shell = tmux("display -p -t 0 '#{pane_pid}'");
    if (!shell.ok) return -1;
    const std::string pane = std::to_string(std::stoi(shell.output));
    const std::string children = readTestFile("/proc/" + pane + "/task/" + pane + "/children");
    return children.empty() ? -1 : std::stoi(children);
  }
  // What the command printed after leaving the alternate screen.
  std::string printed() {
    std::string out;
    eventually([&] {
      const std::string all = pipe();
      const size_t leave = all.rfind("\x1b[?1049l");
      if (leave == std::string::npos) return false;
      out = all.substr(leave + 8);
      return out.find('\n') != std::string::npos;
    });
    return out;
  }

 private:
  std::string pipeFile() const { return dir_.file("pane.out"); }
  std::string statusFile() const { return dir_.file("status"); }
  TempDir dir_;
  std::string socket_;
};

}  // namespace kelto::testing
