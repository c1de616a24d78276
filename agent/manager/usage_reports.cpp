// Usage reports and live thinking: the report's body, its conditions and the background posts.
#include "manager/usage_reports.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/manager_link.hpp"
#include "manager/manager_client.hpp"
#include "manager/manager_paths.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr auto kUsageTimeout = 10s;

std::mutex& usageHooksMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

ManagerReportHooks& usageHooks() {
  static auto* h = new ManagerReportHooks();
  return *h;
}

ManagerReportHooks currentReportHooks() {
  std::lock_guard lk(usageHooksMu());
  return usageHooks();
}

void postUsage(const std::string& url, const std::string& token, const std::string& body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("Content-Type", "application/json");
  req.body = body;
  req.options.timeout = kUsageTimeout;
  auto resp = http::defaultTransport()->roundTrip(Context::background(), std::move(req));
  if (!resp) {
    KLOG("[usage] post: {}", maskConfiguredSecrets(http::withoutRequestURL(resp.error(), url).text(), *config()));
    return;
  }
  if (resp->body) resp->body->close();  // the answer says nothing the agent uses
  if (resp->status >= 400) KLOG("[usage] manager returned {}", resp->status);
}

bool managerTakesUsage(const Config& cfg) {
  // The report carries the manager token, not the gateway token.
  return !cfg.standalone && !cfg.managerHost.empty() && !cfg.managerToken.empty();
}

}  // namespace

nlohmann::ordered_json usageReportJSON(const UsageReport& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  const auto count = [&](const char* key, std::int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("session_id", r.sessionID);
  text("model", r.model);
  count("input_tokens", r.inputTokens);
  count("output_tokens", r.outputTokens);
  count("cache_tokens", r.cacheTokens);
  if (r.costUSD != 0) j["cost_usd"] = r.costUSD;
  text("cost_source", r.costSource);
  text("channel", r.channel);
  text("ended_at", r.endedAt);
  text("user_content", r.userContent);
  text("assistant_content", r.assistantContent);
  text("thinking", r.thinking);
  text("chat_title", r.chatTitle);
  text("chat_type", r.chatType);
  text("chat_username", r.chatUsername);
  if (!r.actions.empty()) j["actions"] = r.actions;
  return j;
}

bool usageReportEmpty(const UsageReport& r) {
  return r.inputTokens == 0 && r.outputTokens == 0 && r.costUSD == 0 && r.userContent.empty() &&
         r.assistantContent.empty() && r.actions.empty();
}

bool usageReportsWanted() { return currentReportHooks().usage || managerTakesUsage(*config()); }

void reportUsageToManager(const UsageReport& report) {
  if (const auto h = currentReportHooks(); h.usage) h.usage(report);
  const auto cfg = config();
  if (!managerTakesUsage(*cfg)) return;
  if (usageReportEmpty(report)) return;
  UsageReport copy = report;
  if (copy.endedAt.empty()) copy.endedAt = formatRFC3339(std::chrono::system_clock::now());
  const std::string& base = cfg->tunnelHost.empty() ? cfg->managerHost : cfg->tunnelHost;
  std::thread([url = managerURLAt(base, kManagerUsagePath), token = cfg->managerToken,
               body = dumpJSON(usageReportJSON(copy))] { postUsage(url, token, body); })
      .detach();
}

void streamLiveThinking(const std::string& key, const std::string& text) {
  if (const auto h = currentReportHooks(); h.thinking) h.thinking(key, text);
  const auto cfg = config();
  if (cfg->standalone || !cfg->tunnelMode || cfg->managerHost.empty() || cfg->gatewayToken.empty()) return;
  if (!key.starts_with("webui:") || trimSpace(text).empty()) return;
  std::thread([url = managerURL(*cfg, kManagerChatEventPath),
               body = dumpJSON(nlohmann::ordered_json{{"session_id", key}, {"content", text}})] {
    // The manager's view of a live turn is best effort: a lost line is not retried.
    (void)managerPost(Context::background(), url, body);
  }).detach();
}

ManagerReportHooks setManagerReportHooksForTesting(ManagerReportHooks h) {
  std::lock_guard lk(usageHooksMu());
  return std::exchange(usageHooks(), std::move(h));
}

}  // namespace kelto
