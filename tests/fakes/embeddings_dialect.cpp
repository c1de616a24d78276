// Embeddings answers for the fake server.
#include "fakes/embeddings_dialect.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace kelto::testing::embeddings {

Responder embeddingsAnswer(size_t dimensions) {
  return [dimensions](const RecordedRequest& req) {
    nlohmann::json body = req.json();
    // An input that is a single string rather than an array counts as no texts and gives an empty
    // data list.
    size_t texts = body.is_object() && body.contains("input") && body["input"].is_array() ? body["input"].size() : 0;
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < texts; ++i) {
      nlohmann::json vec = nlohmann::json::array();
      // The numbers depend on the position alone, so all texts get the same vector: three
      // dimensions give about 0.1, 0.2, 0.3.
      for (size_t d = 0; d < dimensions; ++d) vec.push_back(0.1 * static_cast<double>(d + 1));
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vec}});
    }
    return jsonAnswer(200, {{"object", "list"}, {"data", data}, {"model", body.value("model", "")}});
  };
}

std::vector<float> contextualVectorFor(std::string_view text) {
  std::vector<float> v(1024, 0.0f);
  std::uint32_t h = 2166136261u;
  // The unsigned char keeps bytes from 0x80 up from being sign-extended, so the hash does not
  // depend on the platform's char. Overflow wraps modulo 2^32, which is well defined for this
  // type.
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  for (size_t i = 0; i < v.size(); ++i) {
    h = h * 1103515245u + 12345u;
    // The remainder lies in 0..2000, so the value lies in -1..1 in steps of 0.001: 0 gives -1.0
    // and 1500 gives 0.5. The cast to int comes before the subtraction, which would wrap in
    // unsigned arithmetic.
    v[i] = static_cast<float>(static_cast<int>((h >> 8) % 2001) - 1000) / 1000.0f;
  }
  v[0] = 0.5f;  // never all zero
  return v;
}

std::string contextualBody(const std::vector<std::vector<float>>& vectors) {
  nlohmann::json inner = nlohmann::json::array();
  for (size_t i = 0; i < vectors.size(); ++i) inner.push_back({{"index", i}, {"embedding", vectors[i]}});
  return nlohmann::json{{"data", nlohmann::json::array({{{"index", 0}, {"data", inner}}})}}.dump();
}

Responder contextualAnswer(std::string key) {
  return [key](const RecordedRequest& req) {
    // The bearer is checked before the body is parsed, so a wrong key gets 401 whatever else is
    // wrong.
    if (req.header("Authorization") != "Bearer " + key) return jsonAnswer(401, {{"error", "bad key"}});
    nlohmann::json body = req.json();
    auto bad = [](const char* field) { return jsonAnswer(400, {{"error", std::string("bad ") + field}}); };
    if (!body.is_object()) return bad("body");
    if (body.value("model", "") != "voyage-context-4") return bad("model");
    if (!body.contains("inputs") || !body["inputs"].is_array() || body["inputs"].size() != 1 ||
        !body["inputs"][0].is_array()) {
      return bad("inputs");
    }
    const std::string type = body.value("input_type", "");
    if (type != "document" && type != "query") return bad("input_type");
    // A missing dimension reads as 0 and is refused too: the client must ask for 1024 explicitly,
    // the length contextualVectorFor produces.
    if (body.value("output_dimension", 0) != 1024) return bad("output_dimension");
    if (body.value("output_dtype", "") != "float") return bad("output_dtype");
    std::vector<std::vector<float>> vectors;
    // An input that is not a string gets the vector of the empty text, which keeps the indexes in
    // step with the request.
    for (const auto& t : body["inputs"][0]) vectors.push_back(contextualVectorFor(t.is_string() ? t.get<std::string>() : ""));
    ScriptedResponse r;
    r.header("Content-Type", "application/json");
    r.body = contextualBody(vectors);
    return r;
  };
}

}  // namespace kelto::testing::embeddings
