// Live-turn costs: POST /chat to its first event frame next to a /health round trip on the real
// agent; events per second from the turn writer through the live turn to one follower next to
// encoding and decoding the same events alone; resident memory after 200 finished turns with
// 1 MiB answers, and after their removal from the registry.
//
//   live_turns [folder] [memory|events|chat]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "support/agent_process.hpp"
#include "turns/live_turn.hpp"
#include "turns/turn_stream.hpp"

namespace kelto {
namespace {

using bench::median;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
[[noreturn]] void die(const std::string& what) { bench::die("live_turns", what); }

std::uint64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void sendAll(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    auto n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) die("send");
    at += static_cast<std::size_t>(n);
  }
}

// Reads until the marker has arrived; returns the microseconds that took.
double readUntil(int fd, std::string& got, const std::string& marker, Steady::time_point from) {
  char buf[16384];
  while (got.find(marker) == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("connection ended before " + marker);
    got.append(buf, static_cast<std::size_t>(n));
  }
  return std::chrono::duration<double, std::micro>(Steady::now() - from).count();
}

// One keep-alive connection; each exchange waits for the whole response before the next.
void chatAgainstHealth(const std::string& folder) {
  std::string dir = folder + "/live-turns-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  std::ofstream(dir + "/config.json") << R"({"manager_token":"T"})";
  const int port = testing::freePort();
  testing::AgentProcess agent(
      {{"--standalone", "--port", std::to_string(port)}, {{"KELTO_DATA_DIR", dir}}, dir, dir + "/agent.log"});
  if (!agent.waitServing(port, 60s)) die("agent did not start: " + agent.log());
  const int fd = testing::connectLoopback(port);
  if (fd < 0) die("connect");

  const std::string health = "GET /health HTTP/1.1\r\nHost: b\r\n\r\n";
  const std::string body = R"({"message":"hello","session_key":"bench"})";
  const std::string chat = "POST /chat HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer T\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<double> healthUS, firstUS, wholeUS;
  for (int i = 0; i < 300; ++i) {
    std::string got;
    auto t0 = Steady::now();
    sendAll(fd, health);
    double h = readUntil(fd, got, "}", t0);  // the health body is one small object
    got.clear();
    t0 = Steady::now();
    sendAll(fd, chat);
    double first = readUntil(fd, got, "data: {\"type\":\"start\"}", t0);
    double whole = readUntil(fd, got, "\r\n0\r\n\r\n", t0);
    if (i >= 20) {  // warm-up
      healthUS.push_back(h);
      firstUS.push_back(first);
      wholeUS.push_back(whole);
    }
  }
  ::close(fd);
  std::printf("GET /health round trip          %8.1f us (median)\n", median(healthUS));
  std::printf("POST /chat to its first frame   %8.1f us (median)\n", median(firstUS));
  std::printf("POST /chat to the turn's end    %8.1f us (median)\n", median(wholeUS));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A connection that takes everything and counts the event frames.
class CountingWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override { status_ = status; }
  Status write(std::string_view data) override {
    for (auto at = data.find("\n\n"); at != std::string_view::npos; at = data.find("\n\n", at + 2)) ++frames;
    return {};
  }
  Status flush() override { return {}; }
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }
  Result<http::Hijacked> hijack() override { return fail("no connection"); }

  long frames = 0;

 private:
  http::Headers headers_;
  int status_ = 0;
};

std::vector<SSEEvent> sampleEvents(int n) {
  std::vector<SSEEvent> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (i % 10 == 9) {
      out.push_back({.type = "tool_use",
                     .content = R"({"command":"ls -la"})",
                     .tool = "shell",
                     .toolID = "toolu_" + std::to_string(i)});
    } else {
      out.push_back({.type = "chunk", .content = "a few words of streamed answer text, "});
    }
  }
  return out;
}

void eventRates() {
  constexpr int kEvents = 200000;
  const auto events = sampleEvents(kEvents);

  std::vector<double> alone;
  for (int r = 0; r < 5; ++r) {
    auto t0 = Steady::now();
    std::size_t sink = 0;
    for (const auto& ev : events) {
      auto back = decodeSSEEvent(encodeSSEEvent(ev));
      if (!back) die("decode");
      sink += back->content.size();
    }
    if (sink == 0) die("nothing decoded");
    alone.push_back(kEvents / std::chrono::duration<double>(Steady::now() - t0).count());
  }

  std::vector<double> piped, unfollowed;
  int dropped = 0;
  for (int r = 0; r < 10; ++r) {
    const bool follow = r % 2 == 0;
    auto registered = registerTurn("bench-events", RefuseRunning::kNo);
    if (!registered) die(registered.error().text());
    LiveTurnPtr turn = registered->turn;
    // The follower is the real stream writer over a connection that only counts frames.
    CountingWriter out;
    http::Request req;
    std::thread follower;
    if (follow) {
      follower = std::thread([&] { serveTurn(out, req, turn); });
      while (turn->subscriberCount() == 0) std::this_thread::yield();
    }
    auto stream = std::make_shared<TurnStream>(*turn);
    stream->begin({.ctx = registered->ctx,
                   .session = "bench-events",
                   .queueInputID = "",
                   .afterActionConfigured = false,
                   .recorder = nullptr,
                   .contextTurn = std::make_shared<SessionContextTurn>()});
    auto t0 = Steady::now();
    for (const auto& ev : events) stream->emit(ev);
    stream->close();
    turn->finish();
    if (!follow) {
      unfollowed.push_back(kEvents / std::chrono::duration<double>(Steady::now() - t0).count());
      continue;
    }
    follower.join();
    const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    const long received = out.frames - 1;  // less the "live" frame
    if (received < kEvents) ++dropped;     // the follower lagged 8192 behind and was dropped
    piped.push_back(static_cast<double>(received) / secs);
  }
  std::printf("encode + decode alone            %10.0f events/s\n", median(alone));
  std::printf("writer -> turn, no follower       %10.0f events/s\n", median(unfollowed));
  std::printf("writer -> turn -> one follower   %10.0f events/s (follower dropped in %d of 5 rounds)\n",
              median(piped), dropped);
}

void memoryAfterTurns() {
  std::mutex mu;
  std::vector<std::function<void()>> removals;
  setTurnRemovalTimerForTesting([&](std::chrono::nanoseconds, std::function<void()> fn) {
    std::lock_guard lk(mu);
    removals.push_back(std::move(fn));
  });
  const std::uint64_t idle = residentBytes();
  const std::string piece(4096, 'x');
  for (int t = 0; t < 200; ++t) {
    const std::string key = "bench-mem-" + std::to_string(t);
    auto registered = registerTurn(key, RefuseRunning::kNo);
    if (!registered) die(registered.error().text());
    LiveTurnPtr turn = registered->turn;
    auto stream = std::make_shared<TurnStream>(*turn);
    stream->begin({.ctx = registered->ctx,
                   .session = key,
                   .queueInputID = "",
                   .afterActionConfigured = false,
                   .recorder = nullptr,
                   .contextTurn = std::make_shared<SessionContextTurn>()});
    std::string answer;
    for (int i = 0; i < 256; ++i) {  // 1 MiB streamed in 4 KiB chunks, then the whole answer
      stream->emit({.type = "chunk", .content = piece});
      answer += piece;
    }
    stream->emit({.type = "done", .content = answer});
    stream->finish();
    stream->close();
    turn->finish();
  }
  const std::uint64_t finished = residentBytes();
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lk(mu);
    due.swap(removals);
  }
  const auto t0 = Steady::now();
  for (auto& fn : due) fn();
  const double removalUS = std::chrono::duration<double, std::micro>(Steady::now() - t0).count() / 200;
  const std::uint64_t removed = residentBytes();
  setTurnRemovalTimerForTesting(nullptr);
  const double mb = 1024.0 * 1024.0;
  std::printf("resident idle                    %8.1f MiB\n", static_cast<double>(idle) / mb);
  std::printf("after 200 turns of 1 MiB         %8.1f MiB\n", static_cast<double>(finished) / mb);
  std::printf("after their removal              %8.1f MiB (%+.1f MiB from idle)\n",
              static_cast<double>(removed) / mb,
              (static_cast<double>(removed) - static_cast<double>(idle)) / mb);
  std::printf("one removal                      %8.1f us\n", removalUS);
}

int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string only = argc > 2 ? argv[2] : "";
  // Memory first, so the other rounds' allocations do not hide what stays.
  if (only.empty() || only == "memory") memoryAfterTurns();
  if (only.empty() || only == "events") eventRates();
  if (only.empty() || only == "chat") chatAgainstHealth(folder);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
