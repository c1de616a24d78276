// Embedding requests and the embeddings address.
#include "knowledge/embeddings.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "models/key_probe.hpp"
#include "models/model_errors.hpp"
#include "models/provider_identity.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Chooses the embeddings address from the configuration, posts texts to it as JSON, and turns the
// answer into one float vector per text. voyageEmbedAtContext checks the answer step by step and
// stops at the first thing that does not fit, so a caller gets either a list as long as its input
// or an error. The key test runs that same call with one fixed query and reports the vector's
// length. No state is kept between calls.
constexpr size_t kEmbedBodyLimit = 32u << 20;
constexpr std::string_view kProbeText = "Ostrabel semantic memory check";

}  // namespace

std::string normalizeEmbedURL(std::string_view base) {
  std::string url(base);
  while (url.ends_with('/')) url.pop_back();
  // With the slashes already gone, "host/v1//" becomes "host/v1/embeddings", and
  // "host/v1/embeddings/" is not given the ending twice.
  if (!url.ends_with("/embeddings")) url += "/embeddings";
  return url;
}

std::string embedURL() {
  auto cfg = config();
  if (cfg->postgresContextMemory) return plimboContextEmbedURL();
  // A value of blanks counts as unset and falls through to the next source.
  if (std::string_view set = trimSpace(cfg->embedURL); !set.empty()) return normalizeEmbedURL(set);
  const std::string fromEnv = prefixedEnv("EMBED_URL");
  // The copy is needed because the view points into fromEnv, which ends with this function.
  if (std::string_view env = trimSpace(fromEnv); !env.empty()) return std::string(env);
  return std::string(kVoyageEmbeddingsURL);
}

Result<std::vector<std::vector<float>>> voyageEmbedAtContext(const Context& ctx, std::string_view url,
                                                             std::string_view key, std::string_view model,
                                                             const std::vector<std::string>& texts,
                                                             std::string_view inputType) {
  if (trimSpace(key).empty()) return fail("no embedding API key");
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + std::string(key));
  req.body = json{{"input", texts}, {"model", std::string(model)}, {"input_type", std::string(inputType)}}.dump();
  req.options.timeout = 60s;
  req.options.followRedirects = true;
  auto resp = http::fetch(ctx, std::move(req), kEmbedBodyLimit);
  if (!resp) return fail(http::withoutRequestURL(resp.error(), url));
  // Checked ahead of the general status test below, which would otherwise report a refused key as
  // a plain HTTP error.
  if (resp->status == 401 || resp->status == 403)
    return failf("rejected (HTTP {}) — wrong or revoked Voyage key", resp->status);
  if (resp->status >= 300) return failf("HTTP {} — {}", resp->status, apiErrorMessage(resp->body));

  auto decoded = parseJSON(resp->body);
  if (!decoded) return fail(Error::wrap("decode", decoded.error()));
  // A null body, like a missing or null list, counts as zero embeddings, so the count check below
  // reports it.
  if (!decoded->is_object() && !decoded->is_null()) return fail("decode: the answer is not an object");
  const json data = decoded->is_object() ? decoded->value("data", json()) : json();
  if (!data.is_null() && !data.is_array()) return fail("decode: data is not a list");
  const size_t got = data.is_array() ? data.size() : 0;
  if (got != texts.size()) return failf("got {} embeddings for {} texts", got, texts.size());

  // Each vector goes where its index says; an index out of range is passed over.
  std::vector<std::vector<float>> vectors(texts.size());
  for (const json& item : data) {
    // An entry without an index counts as index 0; if two entries share an index, the later one
    // replaces the earlier.
    const json index = item.is_object() ? item.value("index", json(0)) : json();
    const json embedding = item.is_object() ? item.value("embedding", json::array()) : json();
    if (!index.is_number_integer() || !embedding.is_array()) return fail("decode: malformed embedding entry");
    std::vector<float> vec;
    for (const json& v : embedding) {
      if (!v.is_number()) return fail("decode: an embedding holds something other than numbers");
      vec.push_back(v.get<float>());
    }
    const auto at = index.get<int64_t>();
    if (at >= 0 && static_cast<size_t>(at) < vectors.size()) vectors[static_cast<size_t>(at)] = std::move(vec);
  }
  // A slot that no entry named stays an empty vector, which testVoyageKeyAt checks for.
  return vectors;
}

Result<size_t> testVoyageKeyAt(std::string_view url, std::string_view key, std::string_view model) {
  auto vectors =
      TRY(voyageEmbedAtContext(probeContext(), url, key, model, {std::string(kProbeText)}, "query"));
  if (vectors.empty() || vectors[0].empty()) return fail("empty embedding returned");
  return vectors[0].size();
}

Result<size_t> testVoyageKey(std::string_view key, std::string_view model) {
  return testVoyageKeyAt(embedURL(), key, model);
}

}  // namespace kelto
