// Rerank answers for the fake server.
#include "fakes/rerank_dialect.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace kelto::testing::rerank {

// Builds canned rerank replies for the fake server. The returned responder settles redirects and
// held requests before it reads the body, then ranks the documents last to first, spoils the JSON
// list for the bad-list kinds, and patches the serialized text for faults that only the raw text
// can carry.
Responder rerankAnswer(Answer kind) {
  return [kind](const RecordedRequest& req) -> ScriptedResponse {
    if (kind == Answer::kRedirect) return {.status = 302, .headers = {{"Location", std::string(kRerankPath)}}};
    if (kind == Answer::kHeld) return {.holdHead = true};
    const nlohmann::json body = req.json();
    const size_t docs = body.is_object() && body["documents"].is_array() ? body["documents"].size() : 0;
    const size_t topN = body.is_object() ? body.value("top_n", size_t{0}) : 0;
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < topN && i < docs; ++i) {
      // With 3 documents and top_n 2 this yields index 2 at 0.9, then index 1 at 0.8.
      list.push_back({{"index", docs - 1 - i}, {"relevance_score", 0.9 - 0.1 * static_cast<double>(i)}});
    }
    switch (kind) {
      case Answer::kShort:
        if (!list.empty()) list.erase(list.end() - 1);
        break;
      case Answer::kDuplicate:
        if (list.size() >= 2) list[0]["index"] = list[1]["index"] = 0;
        break;
      case Answer::kOutOfRange:
        if (!list.empty()) list[0]["index"] = docs;
        break;
      default:
        break;
    }
    std::string text = nlohmann::json{{kind == Answer::kData ? "data" : "results", list}}.dump();
    if (kind == Answer::kNotFinite && !list.empty()) {
      const std::string score = list[0]["relevance_score"].dump();
      // JSON has no infinity and the library would write null, so the number is swapped in the
      // text.
      text.replace(text.find(score), score.size(), "1e999");
    }
    // Goes in before the closing brace, so the object stays valid.
    if (kind == Answer::kOversized) text.insert(text.size() - 1, ",\"pad\":\"" + std::string(1u << 20, 'p') + "\"");
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(text)};
  };
}

}  // namespace kelto::testing::rerank
