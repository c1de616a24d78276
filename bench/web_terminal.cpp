// The terminal socket of a real agent beside a bare pseudo-terminal: the echo round trip of one
// keystroke, the throughput of cat of a 50 MB file, and the agent's memory per open session.
//   build/bench/bench/web_terminal_bench [folder]
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_webui_agent.hpp"
#include "support/terminal_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelto::bench::die;
using kelto::testing::TerminalClient;

// Measures a shell on a directly opened pseudo-terminal and the same work through the agent's
// /terminal socket, then compares the two. Each measurement first waits for a marker printed by
// the shell, so start-up time stays out of the figures. The direct throughput run also supplies
// the byte count used for the socket's rate. The last part reads the agent's resident memory
// before and after eight sessions are opened and held.
constexpr const char* kProgram = "web_terminal_bench";
constexpr int kEchoes = 2000;
constexpr size_t kFileBytes = 50u << 20;

// Sorts its own copy, so the caller's samples keep their order, and picks the element at the
// rounded-down rank: for 2000 samples p 0.95 gives 0.95 * 1999 = 1899.05, index 1899. The vector
// must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The kernel pads the number and puts a unit after it; stol skips the leading blanks and stops at
// the unit. The result is -1 when the file cannot be read or has no such line.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// bash -c script on a new pseudo-terminal, read and written directly.
struct BarePty {
  pid_t pid = -1;
  int master = -1;
  explicit BarePty(const std::string& script) {
    // The child gets the new terminal as its stdin, stdout and stderr. If exec fails it leaves
    // through _exit, so it never runs on into the parent's benchmark code.
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::execl("/bin/bash", "bash", "-c", script.c_str(), nullptr);
      ::_exit(127);
    }
    if (pid < 0) die(kProgram, "forkpty");
  }
  // SIGKILL ends a script that would otherwise wait for input forever, and waitpid then reaps it
  // so no zombie stays behind.
  ~BarePty() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
  }
  // Reads until the text read holds want; the bytes read.
  size_t readUntil(std::string_view want) {
    std::string seen;
    char buf[8192];
    size_t total = 0;
    while (seen.find(want) == std::string::npos) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      // A child that has ended makes the read return zero or an error; the bytes counted so far
      // are then returned without the marker having been seen.
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      seen.append(buf, static_cast<size_t>(n));
      // Keeping 64 bytes lets a marker split over two reads still match without storing 50 MB. The
      // search runs after this cut, so the marker must be within the last 64 bytes that arrive, as
      // it is when the script prints it last.
      if (seen.size() > 64) seen.erase(0, seen.size() - 64);
    }
    return total;
  }
};

// The marker is quoted so that the shell's echo of the typed line does not match it.
constexpr const char* kEchoScript = "stty raw -echo; echo RE\"\"ADY; exec cat";

std::vector<double> bareEchoes() {
  BarePty p(kEchoScript);
  // By the time the marker arrives, stty has switched off the terminal's own echo and line
  // buffering, so each key comes back once, from cat.
  p.readUntil("READY");
  std::vector<double> us;
  for (int i = 0; i < kEchoes; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto start = Clock::now();
    if (::write(p.master, &key, 1) != 1) die(kProgram, "pty write");
    p.readUntil(std::string_view(&key, 1));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return us;
}

std::vector<double> socketEchoes(int port) {
  auto c = TerminalClient::dial(port, "/terminal");
  if (!c) die(kProgram, c.error().text());
  // Here the script is typed into the session's shell, whereas the bare run passes it to bash -c.
  if (!c->input(std::string(kEchoScript) + "\n") || !c->readUntil("READY")) die(kProgram, "no shell");
  std::vector<double> us;
  for (int i = 0; i < kEchoes; ++i) {
    const std::string key(1, static_cast<char>('a' + i % 26));
    // The letters repeat every 26 rounds, so text left from earlier keys could satisfy the wait
    // before the new echo arrives.
    c->output.clear();
    const auto start = Clock::now();
    if (!c->input(key) || !c->readUntil(key)) die(kProgram, "echo");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return us;
}

double bareThroughput(const std::string& file, size_t& bytes) {
  // The shell's read holds cat back until the newline written below, so the clock is already
  // running when the first file byte is sent.
  BarePty p("echo READY; read; cat " + file + "; echo END-OF-CAT");
  p.readUntil("READY");
  const auto start = Clock::now();
  if (::write(p.master, "\n", 1) != 1) die(kProgram, "pty write");
  // The terminal turns each newline into CR LF, so an 80-byte line counts as 81 and the
  // 52,428,800-byte file as about 53.1 million bytes.
  bytes = p.readUntil("END-OF-CAT");
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

// The session's messages are read whole but not decoded: the output is the same bytes as the bare
// run's, so its size comes from there.
double socketThroughput(int port, const std::string& file, size_t bytes, size_t& messages) {
  auto c = TerminalClient::dial(port, "/terminal");
  if (!c) die(kProgram, c.error().text());
  if (!c->input("echo RE''ADY\n") || !c->readUntil("READY\r\n")) die(kProgram, "no shell");
  const auto start = Clock::now();
  // The split quotes keep the echoed command line from matching the end marker, which would stop
  // the clock before cat has run.
  if (!c->input("cat " + file + "; echo END''-OF-CAT\n")) die(kProgram, "cat");
  std::string tail;
  while (tail.find("END-OF-CAT") == std::string::npos) {
    auto m = c->conn->read(kelto::Context::background());
    if (!m) die(kProgram, m.error().text());
    ++messages;
    // Joins the last 16 characters of the old tail to the last 64 of the new message, so the
    // 10-character marker is found even when two messages share it, and the search never covers
    // more than 80 characters.
    tail = tail.substr(tail.size() > 16 ? tail.size() - 16 : 0) + m->substr(m->size() > 64 ? m->size() - 64 : 0);
  }
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  kelto::bench::WebUIAgent b;
  kelto::bench::startWebUIAgent(b, kProgram, folder, "web-terminal");

  const std::string file = b.dir + "/fifty.txt";
  {
    std::ofstream out(file);
    std::string line;
    // 79 letters and a newline make 80 bytes, which divides the file size exactly: 655,360 lines
    // with no overshoot.
    for (int i = 0; i < 79; ++i) line.push_back(static_cast<char>('A' + i % 26));
    line.push_back('\n');
    for (size_t n = 0; n < kFileBytes; n += line.size()) out << line;
  }

  const auto bare = bareEchoes();
  const auto sock = socketEchoes(b.port);
  std::printf("echo round trip, us: bare pty p50 %.1f p95 %.1f; /terminal p50 %.1f p95 %.1f; p50 overhead %.1f\n",
              percentile(bare, 0.5), percentile(bare, 0.95), percentile(sock, 0.5), percentile(sock, 0.95),
              percentile(sock, 0.5) - percentile(bare, 0.5));

  size_t bytes = 0;
  // Has to run before the socket's turn, because it fills bytes.
  const double direct = bareThroughput(file, bytes);
  size_t messages = 0;
  const double through = socketThroughput(b.port, file, bytes, messages);
  std::printf("cat of 50 MB: bare pty %.1f MB/s; /terminal %.1f MB/s in %zu messages; ratio %.0f%%\n", direct,
              through, messages, 100.0 * through / direct);

  const long before = rssKiB(b.agent->pid());
  std::vector<TerminalClient> open;
  for (int i = 0; i < 8; ++i) {
    auto c = TerminalClient::dial(b.port, "/terminal");
    if (!c) die(kProgram, c.error().text());
    // Waiting for output proves that this session's shell is running before memory is read.
    if (!c->input("echo U''P\n") || !c->readUntil("UP\r\n")) die(kProgram, "no shell");
    // The vector keeps the connections open until after the second memory reading; a client left
    // in the loop would be destroyed at the end of its round.
    open.push_back(std::move(*c));
  }
  const long after = rssKiB(b.agent->pid());
  std::printf("agent RSS: %ld KiB idle, %ld KiB with 8 sessions open: %.0f KiB per session\n", before, after,
              static_cast<double>(after - before) / 8.0);
  open.clear();
  std::remove(file.c_str());
  return 0;
}
