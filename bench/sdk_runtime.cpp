// The SDK runtime over the mesh. `events`: events.list pages of 50 read from a conversation whose
// public log holds 10,000 events, through handleSDKCommand in this process on the agent's own
// database. `roundtrip`: sessions.create then messages.send, each an sdk.request command to the
// release agent over nats-server and its answer, beside a bare request and reply between two test
// clients through the same server.
//   sdk_runtime_bench events [events] | roundtrip [rounds]
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "app/wiring.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bench_agent_db.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "manager/sdk_runtime.hpp"
#include "support/agent_process.hpp"
#include "support/nats_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelto;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using kelto::testing::NatsServer;
using kelto::testing::NatsTestClient;

constexpr const char* kProgram = "sdk_runtime_bench";

mesh::Config manageServer() {
  return mesh::Config{.sdkProjectID = "p1",
                      .id = "m1",
                      .url = "ws://127.0.0.1:9/mesh",
                      .workspaceID = "w1",
                      .agentID = "a1",
                      .username = "a1",
                      .password = "pw",
                      .permission = "manage",
                      .enabled = true};
}

mesh::Command sdkCommand(const std::string& id, const std::string& operation, const Json& params) {
  return mesh::Command{.sdk = mesh::SDKRequest{.requestID = id,
                                               .operation = operation,
                                               .clientID = "app1",
                                               .params = params.is_null() ? "" : dumpJSON(params)},
                       .schemaVersion = 1,
                       .id = "c-" + id,
                       .workspaceID = "w1",
                       .agentID = "a1",
                       .action = "sdk.request",
                       .expiresAt = std::chrono::system_clock::now() + 60s};
}

int events(int stored) {
  kelto::testing::TempDir dir;
  const std::string path = bench::openAgentDB(kProgram, dir.path(), "events");
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    bench::sqliteExec(kProgram, db, "INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p1', 'P1', 'x', 'x')");
    sqlite3_close(db);
  }
  installSDKRuntimeHooks();
  const mesh::Config server = manageServer();
  const mesh::Result made = handleSDKCommand(Context::background(), server, sdkCommand("r1", "sessions.create", Json::object()));
  auto created = parseJSON(made.data);
  if (made.status != "ok" || !created) bench::die(kProgram, "sessions.create: " + made.message);
  const std::string key = (*created)["session_id"].get<std::string>();
  for (int i = 0; i < stored; ++i) {
    sdkRecordEvent(key, SDKTurnEvent{.type = i % 2 ? "tool_result" : "tool_use",
                                     .status = "ok",
                                     .tool = "shell",
                                     .content = fmt::format("step {} {}", i, std::string(120, 'e'))});
  }
  // Pages from the start, the middle and the end of the log, in turn.
  std::vector<std::int64_t> cursors;
  std::int64_t after = 0;
  for (int page = 0; page < stored / 50; ++page) {
    const mesh::Result r = handleSDKCommand(Context::background(), server,
                                            sdkCommand(fmt::format("l{}", page), "events.list",
                                                       {{"session_id", key}, {"after", after}, {"limit", 50}}));
    auto j = parseJSON(r.data);
    if (r.status != "ok" || !j) bench::die(kProgram, "events.list: " + r.message);
    const auto& items = (*j)["items"];
    if (items.size() != 50) bench::die(kProgram, fmt::format("events.list gave {} items", items.size()));
    cursors.push_back(after);
    after = (*j).value("next_cursor", items.back().value("cursor", after));
  }
  int n = 0;
  const auto page = bench::timeRequests(600, [&] {
    const std::int64_t from = cursors[static_cast<size_t>(n++ * 37) % cursors.size()];
    const mesh::Result r = handleSDKCommand(Context::background(), server,
                                            sdkCommand(fmt::format("t{}", n), "events.list",
                                                       {{"session_id", key}, {"after", from}, {"limit", 50}}));
    if (r.status != "ok") bench::die(kProgram, "events.list: " + r.message);
  });
  std::printf("events.list of 50 from %d stored: median %.3f ms, p95 %.3f ms\n", stored, page.medianMs, page.p95Ms);
  bench::closeAgentDB(path);
  return 0;
}

int roundtrip(int rounds) {
  setLogDiscard(true);
  if (!NatsServer::installed()) bench::die(kProgram, "nats-server missing");
  auto nats = NatsServer::start({.agentPassword = "mesh-pw-bench"});
  if (!nats) bench::die(kProgram, nats.error().text());
  auto c = NatsTestClient::connect((*nats)->clientPort());
  if (!c) bench::die(kProgram, c.error().text());
  auto& client = **c;
  client.createEventsStream();
  const int results = client.subscribe("kelto.w1.agent.a1.command-results.>");

  kelto::testing::TempDir dir;
  std::filesystem::create_directories(dir.file("ws"));
  const Json cfg = {{"manager_token", "T"},
                    {"provider", "anthropic"},
                    {"anthropic_key", "bench-key"},
                    {"anthropic_model", "claude-test"},
                    {"workspace_dir", dir.file("ws")},
                    {"mesh_servers", Json::array({{{"id", "m1"},
                                                   {"url", (*nats)->wsURL("/mesh")},
                                                   {"workspace_id", "w1"},
                                                   {"agent_id", "a1"},
                                                   {"username", "a1"},
                                                   {"password", "mesh-pw-bench"},
                                                   {"permission", "manage"},
                                                   {"sdk_project_id", "p1"},
                                                   {"enabled", true}}})}};
  kelto::testing::writeTestFile(dir.file("config.json"), dumpJSON(cfg));
  const int port = kelto::testing::freePort();
  kelto::testing::AgentProcess agent(kelto::testing::AgentOptions{
      {"--standalone", "--port", std::to_string(port)},
      {{"KELTO_DATA_DIR", dir.path()}, {"KELTO_ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}},
      dir.path(),
      dir.file("agent.log")});
  if (!agent.waitServing(port, 60s)) bench::die(kProgram, "the agent did not start:\n" + agent.log());
  {
    sqlite3* db = nullptr;
    sqlite3_open(dir.file("agent.db").c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    bench::sqliteExec(kProgram, db, "INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p1', 'P1', 'x', 'x')");
    sqlite3_close(db);
  }

  long sent = 0;
  const auto command = [&](const std::string& operation, const Json& params, const std::string& requestID,
                           std::chrono::milliseconds wait) -> std::optional<Json> {
    const std::string id = fmt::format("k{}", ++sent);
    const Json cmd{{"schema_version", 1},
                   {"id", id},
                   {"workspace_id", "w1"},
                   {"agent_id", "a1"},
                   {"action", "sdk.request"},
                   {"sdk", {{"request_id", requestID}, {"operation", operation}, {"client_id", "app1"}, {"params", params}}},
                   {"expires_at", formatRFC3339(std::chrono::system_clock::now() + 30s)}};
    client.publish("kelto.w1.agent.a1.commands", dumpJSON(cmd), "kelto.w1.agent.a1.command-results." + id);
    auto m = client.next(results, wait);
    if (!m) return std::nullopt;
    return Json::parse(m->payload, nullptr, false);
  };
  const auto ask = [&](const std::string& operation, const Json& params, const std::string& requestID) {
    auto j = command(operation, params, requestID, 10s);
    if (!j) bench::die(kProgram, "no answer to " + operation + "\n" + agent.log());
    if (j->value("status", "") != "ok") bench::die(kProgram, operation + " answered " + j->dump());
    return *j;
  };
  // The agent's mesh connection comes up in the background: the first answer says it is there.
  bool up = false;
  for (int i = 0; i < 60 && !up; ++i) {
    auto j = command("capabilities", nullptr, fmt::format("cap{}", i), 1s);
    up = j.has_value();
    // A late answer to an earlier try must not be taken for a later command's.
    while (up && client.next(results, 200ms)) {
    }
  }
  if (!up) bench::die(kProgram, "the agent's mesh link never answered\n" + agent.log());
  int n = 0;
  const auto sdk = bench::timeRequests(rounds, [&] {
    ++n;
    const Json made = ask("sessions.create", Json::object(), fmt::format("c{}", n));
    const std::string key = made["data"].value("session_id", "");
    (void)ask("messages.send", {{"session_id", key}, {"text", "hello"}}, fmt::format("m{}", n));
  }, 5);

  // The bare reference: a second client answers every request on a subject at once.
  auto r = NatsTestClient::connect((*nats)->clientPort());
  if (!r) bench::die(kProgram, r.error().text());
  auto& responder = **r;
  const int inbox = responder.subscribe("bench.echo");
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      auto m = responder.next(inbox, 200ms);
      if (m && !m->reply.empty()) responder.publish(m->reply, m->payload);
    }
  });
  const std::string payload(600, 'p');
  const auto bare = bench::timeRequests(rounds, [&] {
    // Two requests, as the SDK pair is two commands.
    for (int i = 0; i < 2; ++i) {
      if (!client.request("bench.echo", payload, 10s)) bench::die(kProgram, "the bare request got no reply");
    }
  });
  stop = true;
  echo.join();
  std::printf("sessions.create + messages.send over the broker: median %.3f ms, p95 %.3f ms | bare two requests "
              "median %.3f ms, p95 %.3f ms | added %.3f ms\n",
              sdk.medianMs, sdk.p95Ms, bare.medianMs, bare.p95Ms, sdk.medianMs - bare.medianMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "events";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "events") return events(n > 0 ? n : 10000);
  if (mode == "roundtrip") return roundtrip(n > 0 ? n : 200);
  bench::die(kProgram, "usage: sdk_runtime_bench events [events] | roundtrip [rounds]");
}
