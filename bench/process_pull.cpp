// A pulled job's start on a real agent: the time from the pull's arrival at the fake job server to
// the arrival of the job's "session.started" callback (both on the fake's clock), beside a bare
// round trip of an envelope-sized POST to the same fake from this process. The difference is what
// the agent adds between the two exchanges: opening the answer, admitting the job, creating its
// template conversation and sealing the callback.
//
//   process_pull_bench [folder]   (the installed fake: KELTO_PROCESS_SERVER_DIR)
//
// Medians over the rounds; each round queues one job and asks for an immediate pull.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "bench_util.hpp"
#include "bench_webui_agent.hpp"
#include "fakes/process_server_fake.hpp"

namespace kelto {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kProgram = "process_pull_bench";
constexpr int kRounds = 40;
constexpr int kBareRuns = 300;

[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

http::WholeResponse post(const std::string& url, const std::string& body, const std::string& cookie = "",
                         const std::string& origin = "") {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.add("Content-Type", "application/json");
  if (!cookie.empty()) req.headers.add("Cookie", cookie);
  if (!origin.empty()) req.headers.add("Origin", origin);
  req.body = body;
  req.options.noProxy = true;
  auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
  if (!r) die(r.error().text());
  return *r;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  bench::WebUIAgent b;
  bench::startWebUIAgent(b, kProgram, folder, "process-pull");
  // Every job's turn answers at once.
  const auto answer =
      testing::openai::StreamBuilder("fake-1").content({"Hi"}).finish("stop").done().response();
  b.fake->route("POST", std::string(testing::openai::kChatPath),
                [answer](const testing::RecordedRequest&) { return answer; });
  auto made = testing::ProcessServerFake::start();
  if (!made) die(made.error().text());
  auto peer = std::move(*made);
  const std::string origin = "http://127.0.0.1:" + std::to_string(b.port);
  auto ui = [&](const Json& body) {
    auto r = post(b.url("/ui/api/project-processes"), body.dump(), b.cookie, origin);
    if (r.status != 200) die("process action " + body.value("action", "") + ": " + r.body);
    return Json::parse(r.body);
  };

  auto r = post(b.url("/ui/api/projects"), R"({"action":"save","name":"Ops"})", b.cookie, origin);
  if (r.status != 200) die("project: " + r.body);
  const std::string project = Json::parse(r.body)["project"].value("id", "");
  const Json def = {{"name", "p"},          {"pull_url", peer->pullURL()}, {"interval_seconds", 3600},
                    {"max_sessions", 2},    {"timeout_seconds", 3600},     {"verify_ssl", true},
                    {"allow_inline", true}, {"project_id", project}};
  const std::string id =
      ui({{"action", "save"}, {"project_id", project}, {"process", def}})["process"].value("id", "");
  peer->holdBundle(ui({{"action", "pairing_bundle"}, {"project_id", project}, {"id", id}})["bundle"]);
  for (const char* step : {"pair", "verify", "enable"})
    ui({{"action", step}, {"project_id", project}, {"id", id}});

  std::vector<double> starts;
  std::size_t seenRequests = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string job = "job-" + std::to_string(round);
    peer->queueJobs(Json::array({Json{{"id", job},
                                      {"callback_url", peer->url() + "/cb"},
                                      {"template", {{"name", "T"}, {"skill", "Say hi"}}}}}));
    // A callback still on its way holds the process for a moment.
    const Json poll = {{"action", "poll"}, {"project_id", project}, {"id", id}};
    for (int tries = 0;; ++tries) {
      auto p = post(b.url("/ui/api/project-processes"), poll.dump(), b.cookie, origin);
      if (p.status == 200) break;
      if (tries > 200) die("poll: " + p.body);
      std::this_thread::sleep_for(10ms);
    }
    double pulled = -1, started = -1;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (started < 0 && std::chrono::steady_clock::now() < limit) {
      const Json requests = peer->state()["requests"];
      for (std::size_t i = seenRequests; i < requests.size(); ++i) {
        const Json& q = requests[i];
        if (q.value("kind", "") == "pull" && pulled < 0) {
          for (const Json& s : q.value("served", Json::array())) {
            if (s == job) pulled = q.value("at_ms", 0.0);
          }
        }
        if (q.value("kind", "") == "callback" && q.value("job_id", "") == job &&
            q.value("event", "") == "session.started" && pulled >= 0) {
          started = q.value("at_ms", 0.0);
        }
      }
      if (started < 0) std::this_thread::sleep_for(5ms);
    }
    if (started < 0) die("no session.started for " + job + ": " + b.agent->log());
    starts.push_back(started - pulled);
    // The job's turn finishes and its session.finished is acknowledged before the next round.
    const auto done = std::chrono::steady_clock::now() + 20s;
    for (bool finished = false; !finished && std::chrono::steady_clock::now() < done;) {
      const Json requests = peer->state()["requests"];
      for (const Json& q : requests) {
        finished = finished || (q.value("job_id", "") == job && q.value("event", "") == "session.finished");
      }
      seenRequests = requests.size();
      if (!finished) std::this_thread::sleep_for(10ms);
    }
  }

  // The same fake answering an envelope-sized POST it cannot open: the HTTP exchange alone.
  const std::string envelope(700, 'x');
  const bench::RequestFigures bare = bench::timeRequests(
      kBareRuns, [&] { (void)post(peer->pullURL(), "{\"kind\":\"pull\",\"pad\":\"" + envelope + "\"}"); });
  const double start = bench::median(starts);
  std::printf(
      "pull to session.started: %.2f ms median over %d jobs; bare exchange round trip %.3f ms; "
      "added %.2f ms\n",
      start, kRounds, bare.medianMs, start - bare.medianMs);
  return 0;
}
