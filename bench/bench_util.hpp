// Small helpers the benchmarks share: a fatal error that ends the bench's children, per-operation and
// per-request timing and the median.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KELTO_BENCH_CALLGRIND 1
#endif

namespace kelto::bench {

// CPU time (user and system) in a stat file of /proc (a process's, or a thread's under
// /proc/<pid>/task), in milliseconds.
inline double statCPUms(const std::string& path) {
  std::ifstream in(path);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of a process (user and system) from /proc/<pid>/stat, in milliseconds.
inline double processCPUms(pid_t pid) { return statCPUms("/proc/" + std::to_string(pid) + "/stat"); }

namespace detail {

// The children of every thread of this process, from /proc with system calls alone, so that a
// signal handler may call it too.
inline int listChildren(pid_t* out, int room) {
  int n = 0;
  const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return 0;
  alignas(dirent64) char entries[4096];
  for (ssize_t got; (got = ::getdents64(tasks, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(entries + at);
      at += e->d_reclen;
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      char path[64];
      std::size_t len = 0;
      for (const char* c = e->d_name; *c != '\0' && len < 40; ++c) path[len++] = *c;
      for (const char* c = "/children"; *c != '\0'; ++c) path[len++] = *c;
      path[len] = '\0';
      const int fd = ::openat(tasks, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[1024];
      const ssize_t size = ::read(fd, text, sizeof text);
      ::close(fd);
      pid_t pid = 0;
      for (ssize_t i = 0; i < size; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
          pid = pid * 10 + (text[i] - '0');
        } else if (pid > 0) {
          if (n < room) out[n++] = pid;
          pid = 0;
        }
      }
      if (pid > 0 && n < room) out[n++] = pid;
    }
  }
  ::close(tasks);
  return n;
}

}  // namespace detail

// Ends the children this bench started that still run, as the destructors that exit() skips
// would have: SIGTERM first, so that an agent ends its own children, then SIGKILL after ten
// seconds. A child not yet reaped keeps its id, so none of these can be another process's.
// System calls alone: a signal handler calls it too.
inline void endChildren() {
  pid_t children[256];
  const int n = detail::listChildren(children, 256);
  for (int i = 0; i < n; ++i) ::kill(children[i], SIGTERM);
  const timespec pause{0, 20'000'000};
  int waits = 0;  // 500 of 20 ms: ten seconds
  for (int i = 0; i < n; ++i) {
    while (::waitpid(children[i], nullptr, WNOHANG) == 0) {
      if (++waits > 500) {
        ::kill(children[i], SIGKILL);
        ::waitpid(children[i], nullptr, 0);
        break;
      }
      ::nanosleep(&pause, nullptr);
    }
  }
}

[[noreturn]] inline void die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  endChildren();
  std::exit(1);
}

// An exception that nothing catches ends the bench through std::terminate, which runs no
// destructor either; the children are ended first, then the usual handler tells what was thrown.
inline const std::terminate_handler gTerminateAfterChildren = std::set_terminate([] {
  endChildren();
  gTerminateAfterChildren();
});

// A bench ended by a signal (timeout's SIGTERM, Ctrl+C, a closed terminal) ends its children
// too, then ends as the signal would, so the exit status still tells which it was.
namespace detail {

inline void endChildrenOnSignal(int sig) {
  endChildren();
  struct sigaction usual {};
  usual.sa_handler = SIG_DFL;
  ::sigaction(sig, &usual, nullptr);
  ::raise(sig);
}

inline const bool gSignalsEndChildren = [] {
  struct sigaction on {};
  on.sa_handler = endChildrenOnSignal;
  sigemptyset(&on.sa_mask);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction was {};
    // A signal the bench was started with ignored stays ignored.
    if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) ::sigaction(sig, &on, nullptr);
  }
  return true;
}();

}  // namespace detail

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per call: the median of n single timed calls.
inline double medianUs(int n, const std::function<void()>& op) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    op();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return median(us);
}

// Nanoseconds per operation: the median of five rounds of n operations.
inline double nsPerOp(long n, const std::function<void()>& op) {
  std::vector<double> rounds;
  for (int r = 0; r < 5; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) op();
    rounds.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(n));
  }
  return median(rounds);
}

// A field of /proc/<pid>/status in kB (VmRSS, RssFile, ...); -1 when it cannot be read.
inline long procStatusKB(long pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

struct RequestFigures {
  double medianMs = 0;
  double p95Ms = 0;
};

// Median and 95th percentile of `runs` single timed calls, after `warmup` untimed ones.
inline RequestFigures timeRequests(int runs, const std::function<void()>& op, int warmup = 20) {
  for (int i = 0; i < warmup; ++i) op();
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    op();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

// Runs batches of perTx inserts until the time is up; inserts per second.
inline double insertsPerSecond(double seconds, int perTx, const std::function<void(int)>& batch) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long inserts = 0;
  while (std::chrono::steady_clock::now() < end) {
    batch(perTx);
    inserts += perTx;
  }
  return static_cast<double>(inserts) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True when the bench runs under valgrind: callers then run fewer rounds.
inline bool underValgrind() {
#ifdef KELTO_BENCH_CALLGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

// The folder a benchmark keeps its files in: the one given, else a new one under $TMPDIR (or
// /tmp) named after the program, which `owned` says the benchmark removes at its end.
struct BenchFolder {
  std::string path;
  bool owned = false;
};
inline BenchFolder benchFolder(const char* program, const char* given) {
  if (given != nullptr) return {given, false};
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + program + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die(program, "mkdtemp");
  return {tmpl, true};
}

// Runs op; under callgrind its instructions (every thread's) go to a dump of their own named
// `name` (callgrind_annotate callgrind.out.<pid>.<n>), so figures compare without the load.
inline void countedSection(const char* name, const std::function<void()>& op) {
#ifdef KELTO_BENCH_CALLGRIND
  CALLGRIND_ZERO_STATS;
  op();
  CALLGRIND_DUMP_STATS_AT(name);
#else
  (void)name;
  op();
#endif
}

}  // namespace kelto::bench
