// The manager check-in and push on loopback: one check-in (build, send, adopt a 50-key
// configuration, save) beside a bare POST of the same bytes with the same client, and a push of
// 200 permission pairs beside the same 200 statements run bare on the same database.
//   manager_checkin_bench [rounds]
#include <filesystem>
#include <sqlite3.h>
#include <unistd.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/store.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "manager/checkin.hpp"
#include "support/recording_writer.hpp"

namespace {

using namespace kelto;
using Json = nlohmann::json;

// Fifty keys of the pushed configuration, texts, flags, lists and maps.
Json fiftyKeys() {
  Json c = Json::object();
  for (const char* k : {"anthropic_model", "agent_name", "agent_role", "effort", "telegram_allowed_users",
                        "telegram_allowed_groups", "browser_service_url", "web_search_provider", "telegram_admin_users",
                        "parlowick_url", "parlowick_allowed_users", "parlowick_allowed_channels",
                        "parlowick_admin_users", "hub_url", "hub_token", "hermes_mcp_token", "system_prompt",
                        "manager_token", "tavily_key", "anthropic_key", "openai_key", "telegram_token",
                        "parlowick_bot_token"}) {
    c[k] = std::string(k) + "-value-0123456789";
  }
  for (const char* k : {"telegram_mention_only", "parlowick_mention_only", "strict_agentic", "turn_verifier",
                        "permission_gate", "extended_context"}) {
    c[k] = true;
  }
  c["max_tokens"] = 4096;
  c["gateway_models"] = {"m1", "m2", "m3"};
  c["allowed_peers"] = Json::array({{{"id", 1}, {"name", "p"}, {"host", "h"}, {"port", 1}, {"token", "t"},
                                      {"can_message", true}, {"can_assign_task", false}}});
  c["server_users"] = Json::array({{{"username", "u"}}});
  c["personas"] = {{"a", {{"system_prompt", "be brief"}}}};
  for (const char* k : {"telegram_user_personas", "telegram_chat_personas", "telegram_chat_modes",
                        "parlowick_chat_personas", "parlowick_chat_modes", "parlowick_chat_audiences"}) {
    c[k] = {{"1", "x"}};
  }
  for (int i = 0; c.size() < 50; ++i) c["future_key_" + std::to_string(i)] = i;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  setLogDiscard(true);
  const std::string dir = "/tmp/manager-checkin-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);

  auto made = testing::FakeModelServer::create();
  if (!made) bench::die(program, made.error().text());
  auto& fake = **made;
  const Json answer = {{"agent_id", 7}, {"config", fiftyKeys()}};
  fake.route("POST", std::string(testing::manager::kCheckinPath), {testing::manager::checkinAnswer(answer)});
  fake.route("POST", "/bare", {testing::manager::checkinAnswer(answer)});

  Config cfg = defaultConfig();
  cfg.dataDir = dir;
  cfg.workspaceDir = dir + "/ws";
  cfg.managerHost = fake.baseURL();
  cfg.gatewayToken = "gw-bench-token-0123456789";
  publishConfig(cfg);

  auto db = openSQLiteDatabase(dir + "/agent.db");
  if (!db) bench::die(program, db.error().text());
  setAgentDB(*db);
  static constexpr SchemaStep kSteps[] = {{"conversations", createBaseTables, OnFailure::kStops},
                                          {"permissions", insertDefaultPermissions, OnFailure::kStops}};
  if (auto st = initializeDatabaseSchema(**db, kSteps); !st) bench::die(program, st.error().text());

  // The check-in beside a bare POST of its own bytes, both on one curl transport kind.
  const std::string body = dumpJSON(checkinRequest(*config()));
  auto bareTransport = http::newCurlTransport();
  const auto checkinFig = bench::timeRequests(rounds, [&] {
    if (auto st = checkin(Context::background()); !st) bench::die(program, st.error().text());
  });
  const auto bareFig = bench::timeRequests(rounds, [&] {
    http::ClientRequest req;
    req.method = "POST";
    req.url = fake.baseURL() + "/bare";
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Authorization", "Bearer " + cfg.gatewayToken);
    req.body = body;
    req.options.ipv4Only = true;
    req.options.connectTimeout = std::chrono::seconds(8);
    req.options.timeout = std::chrono::seconds(15);
    if (auto r = http::fetch(Context::background(), std::move(req), 32u << 20, bareTransport); !r)
      bench::die(program, r.error().text());
  });
  std::printf("check-in (build, send, adopt 50 keys, save): median %.3f ms, p95 %.3f ms\n", checkinFig.medianMs,
              checkinFig.p95Ms);
  std::printf("bare POST of the same bytes:                 median %.3f ms, p95 %.3f ms  (ratio %.2f)\n",
              bareFig.medianMs, bareFig.p95Ms, checkinFig.medianMs / bareFig.medianMs);

  // A push of 200 permission pairs through the handler beside 200 bare statements.
  Json perms = Json::object();
  for (int i = 0; i < 200; ++i) perms["tool_" + std::to_string(i)] = i % 2 == 0;
  Config withToken = *config();
  publishConfig(withToken);
  const std::string push = dumpJSON(Json{{"permissions", perms}});
  const auto pushFig = bench::timeRequests(rounds / 4 + 1, [&] {
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest("POST", "/sync", push, {{"Content-Type", "application/json"}});
    handleSync(w, r);
    if (w.status() != 200) bench::die(program, "push answered " + std::to_string(w.status()));
  }, 5);
  sqlite3* raw = nullptr;
  if (sqlite3_open((dir + "/agent.db").c_str(), &raw) != SQLITE_OK) bench::die(program, "open");
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, std::string(kWritePermissionSQL).c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    bench::die(program, sqlite3_errmsg(raw));
  const auto bareSQL = bench::timeRequests(rounds / 4 + 1, [&] {
    for (int i = 0; i < 200; ++i) {
      const std::string name = "tool_" + std::to_string(i);
      sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(stmt, 2, i % 2 == 0 ? 1 : 0);
      if (sqlite3_step(stmt) != SQLITE_DONE) bench::die(program, sqlite3_errmsg(raw));
      sqlite3_reset(stmt);
    }
  }, 5);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  std::printf("push of 200 permission pairs:                median %.3f ms, p95 %.3f ms\n", pushFig.medianMs,
              pushFig.p95Ms);
  std::printf("200 bare statements, same database:          median %.3f ms, p95 %.3f ms  (ratio %.2f)\n",
              bareSQL.medianMs, bareSQL.p95Ms, pushFig.medianMs / bareSQL.medianMs);

  (void)agentDB()->close();
  setAgentDB(nullptr);
  fake.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
