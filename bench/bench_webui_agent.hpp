// A real agent for the benchmarks: standalone, its model the fake server, the web UI on, and a
// signed-in cookie ready.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "bench_util.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "support/agent_process.hpp"

namespace kelto::bench {

// Starts an agent process against an in-process fake model server and keeps what a benchmark needs
// to send it signed-in requests. startWebUIAgent fills the struct in order: folder, fake server,
// config file, port, process, cookie; each step uses earlier ones, and url() is meaningful only
// once port is set. Members are destroyed in reverse order, so the agent goes before the fake
// server it calls.
struct WebUIAgent {
  std::string dir;
  std::unique_ptr<testing::FakeModelServer> fake;
  std::unique_ptr<testing::AgentProcess> agent;
  int port = 0;
  std::string cookie;  // "zkui=..."

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Starts the agent in folder/<name>-<pid> and signs in; dies naming program on any failure.
inline void startWebUIAgent(WebUIAgent& b, const char* program, const std::string& folder,
                            const std::string& name, const nlohmann::json& extraConfig = nlohmann::json::object(),
                            std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
  using namespace std::chrono_literals;
  // The process id keeps concurrent runs apart, but two agents in one process need different names
  // or they share a folder.
  b.dir = folder + "/" + name + "-" + std::to_string(::getpid());
  if (!makeDirs(b.dir, 0700)) die(program, "folder");
  auto made = testing::FakeModelServer::create();
  if (!made) die(program, made.error().text());
  b.fake = std::move(*made);
  nlohmann::json cfg{{"manager_token", "T"},
                     {"provider", "openai_compat"},
                     {"openai_compat_url", b.fake->baseURL() + std::string(testing::openai::kChatPath)},
                     {"anthropic_model", "fake-1"},
                     {"webui_enabled", true},
                     {"webui_user", "u"},
                     {"webui_password", "pw-bench-1"}};
  // Merges top-level keys only: a caller's value replaces the default whole. Overriding webui_user
  // or webui_password makes the sign-in below fail, as its body is fixed.
  for (const auto& [k, v] : extraConfig.items()) cfg[k] = v;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // agent starts.
  std::ofstream(b.dir + "/config.json") << dumpJSON(cfg);
  extraEnv.emplace_back("KELTO_DATA_DIR", b.dir);
  b.port = testing::freePort();
  b.agent = std::make_unique<testing::AgentProcess>(
      testing::AgentOptions{{"--standalone", "--port", std::to_string(b.port)},
                            std::move(extraEnv),
                            b.dir,
                            b.dir + "/agent.log"});
  if (!b.agent->waitServing(b.port, 60s)) die(program, "agent did not start: " + b.agent->log());
  http::ClientRequest login;
  login.method = "POST";
  login.url = b.url("/ui/api/login");
  login.headers.add("Content-Type", "application/json");
  login.body = R"({"user":"u","password":"pw-bench-1"})";
  login.options.noProxy = true;
  auto r = http::fetch(Context::background(), std::move(login), 1 << 20);
  const std::string set = r ? r->headers.get("Set-Cookie") : "";
  if (!set.starts_with("zkui=")) die(program, "sign-in");
  // Keeps only the name=value pair: "zkui=abc; Path=/" becomes "zkui=abc". Without a semicolon,
  // find returns npos and the whole header stays.
  b.cookie = set.substr(0, set.find(';'));
}

}  // namespace kelto::bench
