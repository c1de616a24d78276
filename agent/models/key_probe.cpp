// Key tests against the providers' model lists, and the one-request judge they share.
#include "models/key_probe.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "models/anthropic_client.hpp"
#include "models/model_probes.hpp"
#include "models/openai_client.hpp"
#include "models/provider_identity.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

// Checks a key by listing the provider's models with it. Each key test builds its own request and
// hands it to modelIDs, which sends it through probeJSON and picks the ids from the decoded
// answer. The context comes from a thread-local slot, so a scope must be opened on the thread that
// runs the probe.
constexpr size_t kProbeBodyLimit = 1u << 20;

thread_local Context tlsProbeContext;

// JSON of an unexpected shape gives an empty list, not an error: the key still passes. Entries
// without a string id are skipped.
Result<std::vector<std::string>> modelIDs(http::ClientRequest req) {
  json answer;
  TRY(probeJSON(std::move(req), &answer));
  std::vector<std::string> ids;
  if (!answer.is_object()) return ids;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return ids;
  for (const json& item : *data) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

Context probeContext() { return tlsProbeContext; }

// Keeps the replaced context for the destructor to put back, so nested scopes must end in reverse
// order, on the thread that opened them.
ScopedProbeContext::ScopedProbeContext(Context ctx)
    : previous_(std::exchange(tlsProbeContext, std::move(ctx))) {}

ScopedProbeContext::~ScopedProbeContext() { tlsProbeContext = std::move(previous_); }

Status probeJSON(http::ClientRequest request, json* target) {
  request.options.timeout = probeTimeouts().keyTest;
  // Copied before the request is moved away, since the error path needs the address to remove it
  // from the message.
  const std::string url = request.url;
  auto resp = http::defaultTransport()->roundTrip(probeContext(), std::move(request));
  if (!resp) return fail(http::withoutRequestURL(resp.error(), url));
  std::string body = resp->body->readUpTo(kProbeBodyLimit);
  resp->body->close();
  if (resp->status == 401 || resp->status == 403)
    return failf("rejected (HTTP {}) — wrong or revoked key", resp->status);
  if (resp->status < 300) {
    // A success whose body is not JSON still fails here, but only when the caller passed a target.
    if (target != nullptr) *target = TRY(parseJSON(body));
    return {};
  }
  return failf("HTTP {}: {}", resp->status, truncateRunes(trimSpace(body), 160));
}

Result<std::vector<std::string>> testAnthropicKey(std::string_view key) {
  if (key.empty()) return fail("no key set");
  http::ClientRequest req;
  req.url = anthropicBaseURL() + "/v1/models?limit=100";
  req.headers.set("x-api-key", std::string(key));
  req.headers.set("anthropic-version", std::string(kAnthropicVersion));
  return modelIDs(std::move(req));
}

Result<std::vector<std::string>> testOpenAIKey(std::string_view key) {
  if (key.empty()) return fail("no key set");
  http::ClientRequest req;
  req.url = openAIBaseURL() + "/v1/models";
  req.headers.set("Authorization", "Bearer " + std::string(key));
  auto ids = TRY(modelIDs(std::move(req)));
  // An account without chat models ends with an empty list, which still counts as success.
  std::erase_if(ids, [](const std::string& id) { return !isOpenAIModel(id); });
  std::ranges::sort(ids);
  return ids;
}

}  // namespace kelto
