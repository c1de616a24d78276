// Subagents of a managed agent against the fake manager and the fake model on loopback: a
// spawn_subagent call up to its registered POST (the child itself not started) beside one bare
// libcurl POST of the same registration; and the child loop's cost per round, from runs of 1 and
// 11 rounds, beside one bare round trip to the fake model.
//
//   managed_subagents_bench [folder]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/operations_dialect.hpp"
#include "models/anthropic_client.hpp"
#include "subagents/manager_subagents.hpp"

namespace kelto {
namespace {

using Json = nlohmann::json;
using testing::FakeModelServer;
constexpr const char* kProgram = "managed_subagents_bench";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

constexpr const char* kToken = "gw-bench-token-1234";
constexpr int kSpawns = 200;
constexpr int kRuns = 40;
constexpr int kToolRounds = 10;

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One POST on a fresh handle, as a client with nothing kept would send it.
void barePost(const std::string& url, const std::string& body) {
  CURL* c = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  h = curl_slist_append(h, (std::string("Authorization: Bearer ") + kToken).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  long status = 0;
  if (curl_easy_perform(c) != CURLE_OK) die("bare POST " + url);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  if (status != 200) die("bare POST status " + std::to_string(status));
}

Json toolRound(int i) {
  Json m = testing::anthropic::messageJSON("", "tool_use");
  m["content"] = Json::array(
      {{{"type", "tool_use"}, {"id", "t" + std::to_string(i)}, {"name", "echo"}, {"input", {{"n", 64}}}}});
  return m;
}

// The model answers `tools` tool rounds, then the final text.
void scriptModel(FakeModelServer& server, int tools) {
  std::vector<testing::ScriptedResponse> answers;
  for (int i = 0; i < tools; ++i) answers.push_back(testing::anthropic::messageResponse(toolRound(i)));
  answers.push_back(testing::anthropic::messageResponse(testing::anthropic::messageJSON("child answer")));
  server.route("POST", "/v1/messages", std::move(answers));
}

int child = 0;
double loopMs(FakeModelServer& server, int tools) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    scriptModel(server, tools);
    const std::string key = "subagent:task-" + std::to_string(1000 + child++);
    const auto start = std::chrono::steady_clock::now();
    auto r = runSubagentLoopBlocking(Context::background(), key, "Bench");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r || *r != "child answer") die("child loop: " + (r ? *r : r.error().text()));
  }
  return bench::median(ms);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string path = bench::openAgentDB(kProgram, folder, "managed-subagents");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto server = FakeModelServer::create();
  if (!server) die(server.error().text());
  testing::manager::FakeOperations ops(**server, kToken);
  ::setenv(std::string(kAnthropicBaseURLEnv).c_str(), (*server)->baseURL().c_str(), 1);
  Config c = *config();
  c.standalone = false;
  c.managerHost = (*server)->baseURL() + "/";
  c.gatewayToken = kToken;
  c.anthropicKey = "sk-ant-bench";
  c.anthropicModel = "claude-bench";
  c.maxTokens = 1024;
  c.provider = "";
  publishConfig(c);
  // Children are not started: the spawn figure ends at the registration and its bookkeeping.
  setManagerSubagentHooks({
      .executeTool = [](const Context&, std::string_view, std::string_view) -> Result<std::string> {
        return std::string(64, 'a');
      },
      .startTask = [](std::string, std::function<void(const Context&)>) {},
  });

  const std::string input = R"({"title":"Bench","instruction":"Summarise the report."})";
  const Json body = {{"title", "Bench"}, {"instruction", "Summarise the report."}, {"description", ""},
                     {"timeout_minutes", 30}};
  const auto spawn = bench::timeRequests(kSpawns, [&] {
    if (auto r = executeSpawnSubagent(Context::background(), input, "webui:parent"); !r) die(r.error().text());
  });
  const auto bare = bench::timeRequests(kSpawns, [&] {
    barePost((*server)->baseURL() + "/api/agent/operations", body.dump());
  });
  std::printf("spawn_subagent, call to registered POST (median of %d): %.3f ms, p95 %.3f ms\n", kSpawns,
              spawn.medianMs, spawn.p95Ms);
  std::printf("one bare libcurl POST of the registration to the fake (median of %d): %.3f ms, p95 %.3f ms\n",
              kSpawns, bare.medianMs, bare.p95Ms);
  std::printf("added: %.3f ms (aim under 5 ms)\n", spawn.medianMs - bare.medianMs);

  const double one = loopMs(**server, 0), eleven = loopMs(**server, kToolRounds);
  scriptModel(**server, 0);
  const Json ask = {{"model", "claude-bench"}, {"max_tokens", 1024},
                    {"messages", Json::array({{{"role", "user"}, {"content", "Summarise the report."}}})}};
  const auto trip = bench::timeRequests(kRuns * 5, [&] { barePost((*server)->baseURL() + "/v1/messages", ask.dump()); });
  const double perRound = (eleven - one) / kToolRounds;
  std::printf("child loop, 1 round (median of %d): %.3f ms\n", kRuns, one);
  std::printf("child loop, %d tool rounds + final (median of %d): %.3f ms\n", kToolRounds, kRuns, eleven);
  std::printf("per added round: %.3f ms\n", perRound);
  std::printf("one bare round trip to the fake model (median of %d): %.3f ms\n", kRuns * 5, trip.medianMs);
  std::printf("loop overhead per round: %.3f ms (aim under 10 ms); the 1-round run over its trip: %.3f ms\n",
              perRound - trip.medianMs, one - trip.medianMs);
  (*server)->stop();
  curl_global_cleanup();
  bench::closeAgentDB(path);
  return 0;
}
