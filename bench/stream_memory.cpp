// The agent's resident memory around one large streamed answer: a 30 MB answer in chunks of
// 1,000 bytes and of 64 KiB, read whole by its /chat client, with 0 or 20 followers attached
// through /ui/api/stream that read their response head and then nothing more. Each run uses a
// fresh agent, so its peak (VmHWM) belongs to that turn; the last figure is taken once the finished
// turn has left the registry, 95 s after its end.
//
//   stream_memory [folder] [answer MB] [chunk bytes]   (no chunk size: both)
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "bench_webui_agent.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "support/agent_process.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
[[noreturn]] void die(const std::string& what) { bench::die("stream_memory", what); }

// kB of a line of /proc/<pid>/status ("VmRSS", "VmHWM").
long statusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A follower that reads the head of its stream and then nothing: a tiny receive buffer makes the
// agent's writes stall soon after.
int idleFollower(int port, const std::string& cookie, const std::string& session) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  int small = 4096;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  const std::string req = "GET /ui/api/stream?session_key=" + session + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                          cookie + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) die("send");
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (head.starts_with("HTTP/1.1 200")) return fd;
  ::close(fd);
  return -1;
}

// Attaches a follower, asking again while the stream answers that no turn runs yet.
int attachIdle(int port, const std::string& cookie, const std::string& session) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (int fd = idleFollower(port, cookie, session); fd >= 0) return fd;
    if (std::chrono::steady_clock::now() > deadline) die("no follower could attach");
    std::this_thread::sleep_for(20ms);
  }
}

struct Figures {
  long beforeKB = 0;  // RSS before the turn
  long peakKB = 0;    // VmHWM at the end of the turn
  long endKB = 0;     // RSS when the /chat client has its last byte
  long laterKB = 0;   // RSS 5 s later
  long removedKB = 0; // RSS once the finished turn left the registry (after 90 s)
  std::size_t doneBytes = 0;
};

Figures oneTurn(const std::string& folder, std::size_t answerBytes, std::size_t chunkBytes, int followers) {
  bench::WebUIAgent b;
  bench::startWebUIAgent(b, "stream_memory", folder, "stream-memory-" + std::to_string(followers));
  const pid_t pid = b.agent->pid();

  std::vector<std::string> pieces;
  for (std::size_t sent = 0; sent < answerBytes; sent += chunkBytes) {
    std::string piece(std::min(chunkBytes, answerBytes - sent), 'a');
    for (std::size_t i = 0; i < piece.size(); i += 7) piece[i] = ' ';
    piece.back() = '\n';
    pieces.push_back(std::move(piece));
  }
  testing::openai::StreamBuilder sb("fake-1");
  sb.content(std::move(pieces)).finish("stop").done();
  testing::ScriptedResponse answer = sb.response();
  answer.headDelay = 1500ms;  // the followers attach before the first chunk
  b.fake->route("POST", std::string(testing::openai::kChatPath), {answer});

  Figures f;
  f.beforeKB = statusKB(pid, "VmRSS");
  std::size_t doneBytes = 0;
  std::thread chat([&] {
    http::ClientRequest req;
    req.method = "POST";
    req.url = b.url("/chat");
    req.headers.add("Authorization", "Bearer T");
    req.body = dumpJSON(nlohmann::json{{"message", "go"}, {"session_key", "big"}});
    req.options.noProxy = true;
    auto r = http::newCurlTransport()->roundTrip(Context::background(), std::move(req));
    if (!r) die("chat");
    while (auto line = r->body->readLine(std::size_t{1} << 28)) {
      if (!*line) break;
      if ((*line)->starts_with("data: {\"activity\"") && (*line)->find("\"type\":\"done\"") != std::string::npos)
        doneBytes = (*line)->size();
    }
  });
  if (!b.fake->waitForRequests("POST", testing::openai::kChatPath, 1, 20s)) die("the turn never asked the model");
  std::vector<int> idle;
  for (int i = 0; i < followers; ++i) idle.push_back(attachIdle(b.port, b.cookie, "big"));
  chat.join();
  f.peakKB = statusKB(pid, "VmHWM");
  f.endKB = statusKB(pid, "VmRSS");
  std::this_thread::sleep_for(5s);
  f.laterKB = statusKB(pid, "VmRSS");
  std::this_thread::sleep_for(90s);
  f.removedKB = statusKB(pid, "VmRSS");
  f.doneBytes = doneBytes;
  for (int fd : idle) ::close(fd);
  b.agent.reset();
  std::error_code ec;
  std::filesystem::remove_all(b.dir, ec);
  return f;
}

int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::size_t mb = argc > 2 ? std::stoul(argv[2]) : 30;
  const std::size_t answerBytes = mb * 1000 * 1000;
  std::vector<std::size_t> chunkSizes{1000, 64 * 1024};
  if (argc > 3) chunkSizes = {std::stoul(argv[3])};
  for (std::size_t chunkBytes : chunkSizes) {
    std::printf("answer of %zu MB in %zu-byte chunks; agent RSS in MB\n", mb, chunkBytes);
    for (int followers : {0, 20}) {
      Figures f = oneTurn(folder, answerBytes, chunkBytes, followers);
      if (f.doneBytes < answerBytes) die("the /chat client got no whole done event");
      std::printf(
          "%2d idle followers: before %.1f, peak %.1f, at the end %.1f, 5 s later %.1f, after the turn's "
          "removal %.1f\n",
          followers, f.beforeKB / 1024.0, f.peakKB / 1024.0, f.endKB / 1024.0, f.laterKB / 1024.0,
          f.removedKB / 1024.0);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
