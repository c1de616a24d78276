// Costs the model road adds: the metadata transport over a bare transport (untagged, a tagged
// catalog request, a tagged chat request with a stored affinity row), the catalog's answers on a
// fresh cache, and one gateway call against a raw libcurl POST of the same body to the fake
// manager on loopback.
//
//   model_road [folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "fakes/catalog_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "models/manager_gateway.hpp"
#include "models/model_catalog.hpp"
#include "models/plimbo_meta.hpp"
#include "models/plimbo_session.hpp"

namespace kelto {
namespace {

using bench::median;
using bench::nsPerOp;
[[noreturn]] void die(const std::string& what) { bench::die("model_road", what); }

using Steady = std::chrono::steady_clock;

// Answers at once without a body: what is left is the wrapper's own work.
class NullTransport : public http::Transport {
 public:
  Result<http::ClientResponse> roundTrip(const Context&, http::ClientRequest) override {
    http::ClientResponse r;
    r.status = 200;
    return r;
  }
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

int run(int argc, char** argv) {
  setLogDiscard(true);
  std::string folder = argc > 1 ? argv[1] : "/tmp";
  std::string dir = folder + "/model-road-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir, 0755)) die("folder");
  auto made = testing::FakeModelServer::create();
  if (!made) die(made.error().text());
  auto& fake = **made;
  const std::string tag = "http://127.0.0.1:9";  // tagged through cloud_url; never contacted
  Config cfg;
  cfg.dataDir = dir;
  cfg.cloudURL = tag;
  cfg.managerHost = fake.baseURL();
  cfg.gatewayToken = "gw-bench";
  cfg.anthropicModel = "m-cat";
  publishConfig(cfg);
  auto db = openSQLiteDatabase(dir + "/agent.db");
  if (!db) die(db.error().text());
  setAgentDB(*db);
  if (!createBaseTables(**db) || !ensurePlimboSessionSchema(**db)) die("schema");

  // The metadata transport against the bare one it wraps.
  auto bare = std::make_shared<NullTransport>();
  auto meta = plimboMetaTransport(bare);
  Context bg = Context::background();
  auto perRequest = [&](const std::shared_ptr<http::Transport>& t, const Context& ctx, std::string method,
                        std::string url) {
    return nsPerOp(20'000, [&] {
      http::ClientRequest req;
      req.method = method;
      req.url = url;
      req.body = method == "POST" ? "{\"model\":\"m-cat\"}" : "";
      (void)t->roundTrip(ctx, std::move(req));
    });
  };
  double bareNs = perRequest(bare, bg, "POST", "http://untagged.test/v1/chat/completions");
  double untaggedNs = perRequest(meta, bg, "POST", "http://untagged.test/v1/chat/completions");
  double catalogNs = perRequest(meta, bg, "GET", tag + "/v1/models");
  Context chat = withSessionKeyValue(bg, "telegram:42");
  if (!plimboConversationID(chat, "telegram:42")) die("affinity row");
  double chatNs = perRequest(meta, chat, "POST", tag + "/v1/chat/completions");

  // The catalog's answers from a fresh cache (read from the fake once).
  testing::catalog::serveCatalog(
      fake, nlohmann::json::array({testing::catalog::withReasoningObject(
                testing::catalog::modelEntry("m-cat", 131072), {"low", "high"}, "high")}));
  cfg.provider = "openai_compat";
  cfg.openaiCompatURL = fake.baseURL() + "/v1/chat/completions";
  cfg.anthropicModel = "other";  // levels from the catalog, not the configured ones
  publishConfig(cfg);
  if (!catalogSnapshot(/*wait=*/true)) die("catalog");
  double levelsNs = nsPerOp(200'000, [&] { (void)catalogLevelsFor("m-cat"); });
  double ctxLenNs = nsPerOp(200'000, [&] { (void)catalogCtxLenFor("m-cat"); });

  // One gateway call against the same body posted raw.
  fake.route("POST", std::string(testing::manager::kGatewayPath),
             [](const testing::RecordedRequest&) { return testing::manager::gatewayAnswer("hi"); });
  std::vector<Message> messages{Message{0, "user", std::string("hello")}};
  std::vector<double> gateway, raw;
  for (int i = 0; i < 300; ++i) {
    auto start = Steady::now();
    auto r = callManagedGateway(bg, "qwen-3", "sys", messages, {});
    if (!r) die("gateway: " + r.error().text());
    gateway.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  std::string body = fake.requests().back().body;
  std::string url = fake.baseURL() + std::string(testing::manager::kGatewayPath);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* hdrs = curl_slist_append(nullptr, "Content-Type: application/json");
  hdrs = curl_slist_append(hdrs, "Authorization: Bearer gw-bench");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  for (int i = 0; i < 300; ++i) {
    auto start = Steady::now();
    if (curl_easy_perform(easy) != CURLE_OK) die("raw curl request failed");
    raw.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(easy);

  std::printf("bare transport                 %8.2f us\n", bareNs / 1000);
  std::printf("metadata, untagged request     %8.2f us added\n", (untaggedNs - bareNs) / 1000);
  std::printf("metadata, tagged catalog GET   %8.2f us added\n", (catalogNs - bareNs) / 1000);
  std::printf("metadata, tagged chat POST     %8.2f us added (stored affinity row)\n",
              (chatNs - bareNs) / 1000);
  std::printf("catalogLevelsFor, fresh cache  %8.2f us\n", levelsNs / 1000);
  std::printf("catalogCtxLenFor, fresh cache  %8.2f us\n", ctxLenNs / 1000);
  double g = median(gateway), rc = median(raw);
  std::printf("gateway call (median of 300)   %8.1f us   raw libcurl POST %.1f us   added %.1f us\n", g, rc,
              g - rc);
  (void)(*db)->close();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
