// Child processes: posix_spawn in their own process group, pipes, cancellable waits, run-to-completion.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// How a child ended.
struct ExitStatus {
  int code = 0;    // the exit code, when exited
  int signal = 0;  // the terminating signal, when not exited
  bool exited = false;

  bool success() const { return exited && code == 0; }
  // Go's ExitCode(): the code, or -1 when a signal ended the child.
  int exitCode() const { return exited ? code : -1; }
  // The shell's $?: the code, or 128 + the signal.
  int shellCode() const { return exited ? code : 128 + signal; }
  // The code, or 255 when a signal ended the child (for callers that report one byte).
  int codeOr255() const { return exited ? code : 255; }
  // "exit status 3" or "signal: killed", as Go words it.
  std::string describe() const;
};

enum class StdioMode {
  kInherit,      // the agent's own descriptor
  kNull,         // /dev/null
  kPipe,         // a pipe to this Process
  kMergeStdout,  // stderr only: the same descriptor as stdout
  kFd,           // a descriptor the caller gives (stdinFd/stdoutFd/stderrFd)
};

struct ProcessOptions {
  // argv[0] is the program: with a "/" it is used as given, otherwise looked up in the PATH of
  // the child's environment.
  std::vector<std::string> argv;
  // Entries "K=V" replacing the whole environment; unset inherits the agent's.
  std::optional<std::vector<std::string>> env;
  // Working folder of the child; empty keeps the agent's.
  std::string dir;
  StdioMode stdinMode = StdioMode::kNull;
  StdioMode stdoutMode = StdioMode::kNull;
  StdioMode stderrMode = StdioMode::kNull;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;  // for StdioMode::kFd; the caller keeps them
  // Its own process group, so killGroup reaches every descendant that stays in it. Off for an
  // interactive child that must stay in the terminal's foreground group.
  bool newProcessGroup = true;
};

// The agent's environment as "K=V" entries.
[[nodiscard]] std::vector<std::string> currentEnvironment();
// A copy of env where each "K=V" of set replaces or adds K, and each key in unset is removed.
[[nodiscard]] std::vector<std::string> editEnvironment(std::vector<std::string> env,
                                                       const std::vector<std::string>& set,
                                                       const std::vector<std::string>& unset = {});
// The value of key in a "K=V" list.
[[nodiscard]] std::optional<std::string> environmentValue(const std::vector<std::string>& env,
                                                          std::string_view key);

// A line longer than the cap given to Process::readLine.
struct LineTooLong {
  std::size_t limit;
};

enum class Stream { kStdout, kStderr };

// A running (or ended) child. The stdin writer, each output reader and wait may each run on
// their own thread; a single one of each at a time. Destroying a child that was never waited for
// kills its group and reaps it, so no child outlives its owner unnoticed.
class Process {
 public:
  [[nodiscard]] static Result<Process> spawn(const ProcessOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const;

  // Writes all of data to the child's stdin pipe; fails with EPIPE's error when the child closed
  // it (never raises SIGPIPE), or with the context's error.
  [[nodiscard]] Status writeStdin(const Context& ctx, std::string_view data);
  void closeStdin();

  // Reads up to n bytes from a piped output; 0 at end of stream.
  [[nodiscard]] Result<std::size_t> read(const Context& ctx, Stream stream, char* buf, std::size_t n);
  // The next line without "\n" (and a "\r" before it); a last line without "\n" counts; nullopt at
  // end of stream. A line of more than maxBytes fails with a LineTooLong detail and is skipped,
  // so the next call returns the line after it.
  [[nodiscard]] Result<std::optional<std::string>> readLine(const Context& ctx, Stream stream,
                                                            std::size_t maxBytes);
  // Closes our end of an output pipe (a child writing to it then gets EPIPE).
  void closeOutput(Stream stream);

  // Waits until the child ends, or fails with the context's error (the child keeps running).
  // After the first success it returns the same status again.
  [[nodiscard]] Result<ExitStatus> wait(const Context& ctx);
  // The status when the child has ended, without blocking.
  [[nodiscard]] std::optional<ExitStatus> poll();

  // Signals the child's process group (only the child when it shares the agent's group). After
  // the child is reaped the group is still signalled (descendants may live on), the lone child not.
  void killGroup(int sig = SIGKILL);
  // SIGTERM to the group.
  void terminate() { killGroup(SIGTERM); }
  // SIGTERM, up to grace for the child to end, then SIGKILL; waits for the child either way.
  [[nodiscard]] Result<ExitStatus> stop(std::chrono::milliseconds grace);

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  friend struct ProcessAccess;

  std::unique_ptr<State> s_;
};

struct CommandOptions {
  // Its stdout and stderr modes are ignored: output is captured. Its stdin mode holds when
  // stdinData is unset (a Pipe then gets closed at once).
  ProcessOptions process;
  // Written to the child's stdin, which is then closed.
  std::optional<std::string> stdinData;
  // stderr merged into stdout, captured as RunResult::combined.
  bool combinedOutput = false;
  // Per stream; output past it is read and dropped, so the child never blocks on a full pipe.
  std::size_t maxOutputBytes = 4 << 20;
  // When set, every piece of output goes here, in the order read, instead of into the result.
  std::function<void(Stream, std::string_view)> onOutput;
  // After the child exits, how long to keep reading pipes that its descendants hold open.
  std::chrono::milliseconds drainAfterExit{2000};
  // When set, a context that ends before the child does calls this with the running child in place
  // of killing its group, and the run goes on: the child is reaped, its output drained and the
  // result returned with `canceled` set, so the output up to the end is kept.
  std::function<Status(Process&)> cancel;
  // Called once the child runs, before any output is read (a caller records its process group).
  std::function<void(const Process&)> onStart;
};

struct RunResult {
  ExitStatus status;
  std::string stdoutText;
  std::string stderrText;
  std::string combined;       // with combinedOutput, both streams in the order written
  bool truncated = false;     // some output went past maxOutputBytes
  bool canceled = false;      // the context ended the child through CommandOptions::cancel
  bool drainExpired = false;  // the pipes were still open drainAfterExit after the child ended
};

// Runs a command to completion and captures its output. On cancellation the whole process group
// is killed and the context's error returned. A non-zero exit is a RunResult, not an error.
[[nodiscard]] Result<RunResult> runCommand(const Context& ctx, CommandOptions options);

// Go's *exec.ExitError: nothing for a success, otherwise "exit status 3" or "signal: killed"
// carrying the ExitStatus as its detail.
[[nodiscard]] std::optional<Error> exitError(const ExitStatus& status);

// Go's exec.LookPath: a name with "/" is checked as given, otherwise each absolute entry of $PATH;
// the result must be an executable regular file.
[[nodiscard]] std::optional<std::string> lookPath(std::string_view name);

pid_t parentPid();

// Flushes stdio and ends the process at once with _exit, skipping static destructors, so that no
// background thread meets destroyed state. Safe to call from any thread.
[[noreturn]] void exitProcess(int code);

}  // namespace kelto
