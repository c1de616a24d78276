// Followers of one turn: a turn of 2,000 chunks at full speed, read by its /chat client and by 1 or
// 50 clients attached through /ui/api/stream; how long after the fake sent its last chunk the
// /chat client and the last follower see the end of the stream.
//
//   stream_followers [folder]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/files.hpp"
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

using bench::median;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
[[noreturn]] void die(const std::string& what) { bench::die("stream_followers", what); }

constexpr int kChunks = 2000;
constexpr int kRuns = 7;

double msBetween(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Reads a streamed body to its end; the time of the end.
Steady::time_point drain(http::ClientResponse& r) {
  while (auto line = r.body->readLine(1 << 20)) {
    if (!*line) break;
  }
  return Steady::now();
}

using Bench = bench::WebUIAgent;

struct Lags {
  double chat = 0;      // the /chat client's end after the fake's last chunk
  double follower = 0;  // the last follower's end after it
};

// One turn with `followers` attached while the fake holds its head back.
Lags oneTurn(Bench& b, int run, int followers) {
  testing::openai::StreamBuilder sb("fake-1");
  sb.content(std::vector<std::string>(kChunks, "chunk of text ")).finish("stop").done();
  testing::ScriptedResponse answer = sb.response();
  answer.headDelay = 500ms;
  b.fake->route("POST", std::string(testing::openai::kChatPath), {answer});
  b.fake->clearRequests();
  const std::string session = "bench-" + std::to_string(followers) + "-" + std::to_string(run);

  Steady::time_point chatEnd;
  std::thread chat([&] {
    http::ClientRequest req;
    req.method = "POST";
    req.url = b.url("/chat");
    req.headers.add("Authorization", "Bearer T");
    req.body = dumpJSON(nlohmann::json{{"message", "go"}, {"session_key", session}});
    req.options.noProxy = true;
    auto r = http::newCurlTransport()->roundTrip(Context::background(), std::move(req));
    if (!r) die("chat");
    chatEnd = drain(*r);
  });
  if (!b.fake->waitForRequests(1, 10s)) die("the turn never asked the model");
  Steady::time_point fakeEnd;
  std::thread fakeWatch([&] {
    if (!b.fake->waitIdle(30s)) die("the fake never finished");
    fakeEnd = Steady::now();
  });

  std::vector<Steady::time_point> ends(static_cast<size_t>(followers));
  std::atomic<int> attached = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < followers; ++i) {
    threads.emplace_back([&, i] {
      http::ClientRequest req;
      req.method = "GET";
      req.url = b.url("/ui/api/stream?session_key=" + session);
      req.headers.add("Cookie", b.cookie);
      req.options.noProxy = true;
      auto r = http::newCurlTransport()->roundTrip(Context::background(), std::move(req));
      if (!r || r->status != 200) die("stream follower");
      ++attached;
      ends[static_cast<size_t>(i)] = drain(*r);
    });
  }
  for (auto& t : threads) t.join();
  chat.join();
  fakeWatch.join();
  Lags out{.chat = msBetween(fakeEnd, chatEnd)};
  if (followers > 0) out.follower = msBetween(fakeEnd, *std::max_element(ends.begin(), ends.end()));
  return out;
}

int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  Bench b;
  bench::startWebUIAgent(b, "stream_followers", folder, "stream-followers-bench");
  (void)oneTurn(b, -1, 1);  // warm-up
  std::printf("turn of %d chunks, fake's last chunk to the end of a stream (median of %d turns)\n", kChunks,
              kRuns);
  double alone = 0;
  for (int followers : {0, 1, 50}) {
    std::vector<double> chat, last;
    for (int r = 0; r < kRuns; ++r) {
      Lags l = oneTurn(b, r, followers);
      chat.push_back(l.chat);
      last.push_back(followers > 0 ? std::max(l.chat, l.follower) : l.chat);
    }
    if (followers == 0) alone = median(last);
    std::printf("%2d followers: /chat client %7.2f ms, last client %7.2f ms (+%.2f ms over /chat alone)\n",
                followers, median(chat), median(last), median(last) - alone);
  }
  b.agent.reset();
  std::error_code ec;
  std::filesystem::remove_all(b.dir, ec);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
