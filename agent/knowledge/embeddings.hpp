// Voyage-style embeddings: the address in use, one embedding call, the key test, and the status
// of the local semantic index.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

inline constexpr std::string_view kVoyageEmbeddingsURL = "https://api.voyageai.com/v1/embeddings";

// Trailing "/" removed, then "/embeddings" appended unless the address already ends so.
[[nodiscard]] std::string normalizeEmbedURL(std::string_view base);
// The embeddings address in use: Plimbo's contextual endpoint with contextual memory on; else
// embed_url (normalised); else the prefixed EMBED_URL variable as given; else Voyage's.
[[nodiscard]] std::string embedURL();

// One vector per text, in text order. inputType is "document" or "query".
[[nodiscard]] Result<std::vector<std::vector<float>>> voyageEmbedAtContext(
    const Context& ctx, std::string_view url, std::string_view key, std::string_view model,
    const std::vector<std::string>& texts, std::string_view inputType);

// The length of the vector a short fixed query gives; errors never name the address.
[[nodiscard]] Result<size_t> testVoyageKeyAt(std::string_view url, std::string_view key, std::string_view model);
[[nodiscard]] Result<size_t> testVoyageKey(std::string_view key, std::string_view model);

// The status object of semantic memory for the web UI (enabled, model, indexed, pending,
// last_error, contextual, store_bytes or note); knowledge/semantic_index. It never fails.
[[nodiscard]] nlohmann::json semanticStatus();

}  // namespace kelto
