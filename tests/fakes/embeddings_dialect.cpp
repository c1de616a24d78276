// Embeddings answers for the fake server.
#include "fakes/embeddings_dialect.hpp"

#include <nlohmann/json.hpp>

namespace kelto::testing::embeddings {

Responder embeddingsAnswer(size_t dimensions) {
  return [dimensions](const RecordedRequest& req) {
    nlohmann::json body = req.json();
    size_t texts = body.is_object() && body.contains("input") && body["input"].is_array() ? body["input"].size() : 0;
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < texts; ++i) {
      nlohmann::json vec = nlohmann::json::array();
      for (size_t d = 0; d < dimensions; ++d) vec.push_back(0.1 * static_cast<double>(d + 1));
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vec}});
    }
    return jsonAnswer(200, {{"object", "list"}, {"data", data}, {"model", body.value("model", "")}});
  };
}

}  // namespace kelto::testing::embeddings
