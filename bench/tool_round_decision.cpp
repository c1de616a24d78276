// From the decision POST on an extension card to the turn's next model request: the real agent
// with the web UI on, a model that calls shell every round with five rounds a block, every card
// approved at once through the web route. Also the route's own answer time.
//
//   tool_round_decision_bench [folder]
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
#include "bench_util.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "support/agent_process.hpp"

namespace kelto {
namespace {

using bench::median;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Json = nlohmann::json;
[[noreturn]] void die(const std::string& what) { bench::die("tool_round_decision_bench", what); }

constexpr int kCards = 60;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string signIn(const std::string& base) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/ui/api/login";
  req.headers.add("Content-Type", "application/json");
  req.body = R"({"user":"u","password":"pw-bench-1"})";
  req.options.noProxy = true;
  auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
  if (!r) die(r.error().text());
  const std::string set = r->headers.get("Set-Cookie");
  if (!set.starts_with("zkui=")) die("sign-in: " + r->body);
  return set.substr(5, set.find(';') - 5);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::string dir = folder + "/tool-round-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0700)) die("folder");
  auto made = testing::FakeModelServer::create();
  if (!made) die(made.error().text());
  auto fake = std::move(*made);
  fake->route("POST", std::string(testing::openai::kChatPath), [](const testing::RecordedRequest& req) {
    return testing::openai::StreamBuilder("fake-1")
        .toolCall(0, "c" + std::to_string(req.call), "shell", {R"({"command":"true"})"})
        .finish("tool_calls")
        .done()
        .response();
  });
  std::ofstream(dir + "/config.json")
      << dumpJSON(Json{{"manager_token", "T"},
                       {"provider", "openai_compat"},
                       {"openai_compat_url", fake->baseURL() + std::string(testing::openai::kChatPath)},
                       {"anthropic_model", "fake-1"},
                       {"webui_enabled", true},
                       {"webui_user", "u"},
                       {"webui_password", "pw-bench-1"},
                       {"max_iterations", 5}});
  const int port = testing::freePort();
  auto agent = std::make_unique<testing::AgentProcess>(testing::AgentOptions{
      {"--standalone", "--port", std::to_string(port)}, {{"KELTO_DATA_DIR", dir}}, dir, dir + "/agent.log"});
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  if (!agent->waitServing(port, 60s)) die("agent did not start: " + agent->log());
  const std::string cookie = signIn(base);

  auto transport = http::newCurlTransport();
  http::ClientRequest chat;
  chat.method = "POST";
  chat.url = base + "/chat";
  chat.headers.add("Authorization", "Bearer T");
  chat.body = dumpJSON(Json{{"message", "keep going"}, {"session_key", "bench"}});
  chat.options.noProxy = true;
  auto stream = transport->roundTrip(Context::background(), std::move(chat));
  if (!stream) die(stream.error().text());

  std::vector<double> toNextRequest, routeAnswer;
  for (int card = 0; card <= kCards; ++card) {
    std::string id;
    while (id.empty()) {
      auto line = stream->body->readLine(1 << 20);
      if (!line || !*line) die("the stream ended before a card");
      if (!(*line)->starts_with("data: ")) continue;
      const Json ev = Json::parse((*line)->substr(6), nullptr, false);
      if (ev.value("type", "") == "tool_round_request" &&
          ev["round_request"].value("status", "") == "pending")
        id = ev["round_request"].value("id", "");
    }
    const std::size_t before = fake->requests().size();
    http::ClientRequest decide;
    decide.method = "POST";
    decide.url = base + "/ui/api/tool-round-requests";
    decide.headers.add("Cookie", "zkui=" + cookie);
    decide.headers.add("Content-Type", "application/json");
    const bool last = card == kCards;
    decide.body =
        dumpJSON(Json{{"id", id}, {"session_key", "bench"}, {"action", last ? "decline" : "approve"}});
    decide.options.noProxy = true;
    const auto t0 = Steady::now();
    auto r = http::fetch(Context::background(), std::move(decide), 1 << 20);
    const auto answered = Steady::now();
    if (!r || r->status != 200) die("decision: " + (r ? r->body : r.error().text()));
    if (last) break;
    const auto deadline = Steady::now() + 10s;
    for (;;) {
      auto sent = fake->requests();
      if (sent.size() > before) {
        toNextRequest.push_back(ms(sent[before].at - t0));
        break;
      }
      if (Steady::now() > deadline) die("no model request after the decision");
      std::this_thread::sleep_for(50us);
    }
    routeAnswer.push_back(ms(answered - t0));
  }
  std::printf("decision POST to the next model request  %6.2f ms (median of %d)\n", median(toNextRequest),
              kCards);
  std::printf("decision POST to its answer              %6.2f ms\n", median(routeAnswer));
  agent.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
