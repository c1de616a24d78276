// What the agent adds to a Hermes turn: POST /chat of a hermes agent against the fake Hermes
// gateway (tests/fakes/hermes), timed to the "done" frame, beside a bare POST to the same gateway;
// and syncHermesConfig with an unchanged configuration beside `python3 -c pass`.
//
//   hermes_turn_bench [folder] [turns]
//
// The agent runs under `unshare -rm` with a bind-mounted /etc/passwd whose home is the bench's
// folder, as the black-box tests do.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "mcp/hermes_install.hpp"
#include "support/agent_process.hpp"
#include "support/fake_programs.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
[[noreturn]] void die(const std::string& what) { bench::die("hermes_turn", what); }

double msSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

std::string slurp(const std::string& path) {
  auto text = readFile(path);
  if (!text) die("read " + path);
  return *text;
}

double chatTurn(int port, const std::string& session) {
  auto transport = http::newCurlTransport();
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/chat";
  req.headers.add("Authorization", "Bearer T");
  req.body = R"({"message":"hello","session_key":")" + session + R"("})";
  req.options.noProxy = true;
  const auto t0 = Steady::now();
  auto resp = transport->roundTrip(Context::background(), std::move(req));
  if (!resp) die("chat: " + resp.error().text());
  for (;;) {
    auto line = resp->body->readLine(1 << 20);
    if (!line || !*line) die("turn ended without done");
    if (std::getenv("HERMES_BENCH_TRACE")) std::fprintf(stderr, "%.1f %s\n", msSince(t0), (*line)->c_str());
    if ((*line)->starts_with("data: ") && (*line)->find(R"("type":"done")") != std::string::npos) {
      if ((*line)->find("hermes says") == std::string::npos) die("turn failed: " + **line);
      return msSince(t0);
    }
  }
}

double barePost(int gatewayPort, const std::string& key) {
  auto transport = http::newCurlTransport();
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(gatewayPort) + "/v1/chat/completions";
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Authorization", "Bearer " + key);
  req.headers.add("Accept", "text/event-stream");
  req.body = R"({"model":"fake-1","messages":[{"role":"user","content":"hello"}],"stream":true})";
  req.options.noProxy = true;
  const auto t0 = Steady::now();
  auto resp = transport->roundTrip(Context::background(), std::move(req));
  if (!resp || resp->status != 200) die("bare post failed");
  (void)resp->body->readAll(1 << 20);
  return msSince(t0);
}

double pythonPass() {
  CommandOptions co;
  // The interpreter the fake installation links, as the sync runs it.
  co.process.argv = {"/usr/bin/python3", "-c", "pass"};
  const auto t0 = Steady::now();
  auto r = runCommand(Context::background(), std::move(co));
  if (!r || !r->status.success()) die("python3 -c pass");
  return msSince(t0);
}

void run(const std::string& folder, int turns) {
  const std::string dir = folder + "/hermes-turn-bench-" + std::to_string(::getpid());
  const std::string home = dir + "/home";
  if (!makeDirs(home, 0700)) die("folder");
  std::ofstream(dir + "/passwd") << "root:x:0:0:root:" << home << ":/bin/bash\n";
  auto served = testing::FakeModelServer::create();
  if (!served) die("installer server");
  const std::string installer = slurp(testing::fakeHermesDir() + "/install.sh");
  std::ofstream(dir + "/config.json") << nlohmann::json{
      {"manager_token", "T"},
      {"agent_type", "hermes"},
      {"anthropic_model", "fake-1"},
      {"system_prompt", "Be brief."},
      {"hermes_installer_url", (*served)->baseURL() + "/install.sh"},
      {"hermes_installer_sha256",
       sha256Hex(installer)}}.dump();
  (*served)->route("GET", "/install.sh", [&](const testing::RecordedRequest&) {
    return testing::ScriptedResponse{.status = 200, .body = installer};
  });
  const int port = testing::freePort();
  const HermesPaths paths = hermesPathsForHome(home);
  std::vector<double> chat, bare, sync, python;
  {
    testing::AgentOptions o{
        {"--standalone", "--port", std::to_string(port)},
        {{"KELTO_DATA_DIR", dir}, {"HOME", home}, {"FAKE_HERMES_SRC", testing::fakeHermesDir()}},
        dir,
        dir + "/agent.log"};
    o.launcher = {
        "unshare", "-rm", "sh", "-c", "mount --bind '" + dir + "/passwd' /etc/passwd && exec \"$@\"", "sh"};
    testing::AgentProcess agent(std::move(o));
    if (!agent.waitServing(port, 60s)) die("agent did not start: " + agent.log());
    http::ClientRequest up;
    up.method = "POST";
    up.url = "http://127.0.0.1:" + std::to_string(port) + "/hermes/update";
    up.headers.add("Authorization", "Bearer T");
    up.options.noProxy = true;
    auto updated = http::fetch(Context::background(), std::move(up), 1 << 16);
    if (!updated || updated->status != 200) die("update failed: " + agent.log());
    const std::string key(trimSpace(slurp(paths.stateDir + "/api-key")));
    const auto deadline = Steady::now() + 30s;
    while (true) {
      http::ClientRequest h;
      h.url = "http://127.0.0.1:" + std::to_string(port - 500) + "/health";
      h.options.noProxy = true;
      auto r = http::fetch(Context::background(), std::move(h), 1 << 16);
      if (r && r->status == 200) break;
      if (Steady::now() > deadline) die("gateway never became healthy");
      std::this_thread::sleep_for(100ms);
    }
    (void)chatTurn(port, "bench:warm");
    (void)barePost(port - 500, key);
    for (int i = 0; i < turns; ++i) {
      chat.push_back(chatTurn(port, "bench:" + std::to_string(i)));
      bare.push_back(barePost(port - 500, key));
    }

    // The sync of this process against the same files and the running gateway.
    Config c = *config();
    c.port = port;
    c.agentType = "hermes";
    c.anthropicModel = "fake-1";
    c.systemPrompt = "Be brief.";
    publishConfig(c);
    for (int i = 0; i < turns; ++i) {
      const auto t0 = Steady::now();
      if (auto s = syncHermesConfigAt(paths); !s) die("sync: " + s.error().text());
      sync.push_back(msSince(t0));
      python.push_back(pythonPass());
    }
  }
  std::vector<double> added;
  for (std::size_t i = 0; i < chat.size(); ++i) added.push_back(chat[i] - bare[i]);
  std::printf("turns: %d\n", turns);
  std::printf("hermes turn through /chat: median %.2f ms\n", bench::median(chat));
  std::printf("bare POST to the fake gateway: median %.2f ms\n", bench::median(bare));
  std::printf("added per turn: median of the paired differences %.2f ms\n", bench::median(added));
  std::printf("syncHermesConfig, unchanged: median %.1f ms\n", bench::median(sync));
  std::printf("python3 -c pass: median %.1f ms\n", bench::median(python));

  // The gateway outlives the agent by design; end the ones this run started, by their ids.
  std::ifstream log(paths.hermesHome + "/fake.log");
  for (std::string line; std::getline(log, line);) {
    auto at = line.find("\"pid\": ");
    if (at == std::string::npos) continue;
    const pid_t pid = std::atoi(line.c_str() + at + 7);
    if (pid > 1 && ::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const int turns = argc > 2 ? std::stoi(argv[2]) : 30;
  kelto::run(folder, turns);
}
