// The Gemini API as the real Gemini CLI asks it.
#include "fakes/gemini_dialect.hpp"

namespace kelto::testing::gemini {
namespace {

using nlohmann::json;

// Answers the Gemini CLI's calls with replies from a callback. serveGeminiPeer() routes everything
// under the models path to one handler, which tells the calls apart by the path's ending, and
// candidate() wraps a PeerReply in the response shape that whole and streamed answers share.
json candidate(const PeerReply& r) {
  json part = r.functionName.empty() ? json{{"text", r.text}}
                                     : json{{"functionCall", {{"name", r.functionName}, {"args", r.functionArgs}}}};
  return {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", json::array({part})}}},
                                       {"finishReason", "STOP"},
                                       {"index", 0}}})},
          {"usageMetadata", {{"promptTokenCount", 10}, {"candidatesTokenCount", 5}, {"totalTokenCount", 15}}},
          {"modelVersion", "gemini-fake"}};
}

}  // namespace

void serveGeminiPeer(FakeModelServer& server, std::function<PeerReply(const RecordedRequest& req)> reply) {
  server.route("POST", std::string(kModelsPath) + "*", [reply](const RecordedRequest& req) {
    // A rough count of one token per four bytes of the raw body, rounded down: 402 bytes give 100.
    if (req.path.ends_with(":countTokens"))
      return jsonAnswer(200, {{"totalTokens", static_cast<std::int64_t>(req.body.size() / 4)}});
    if (req.path.ends_with(":generateContent")) {
      // The CLI's own helpers (model routing, the next-speaker check) ask for JSON of a schema.
      for (const auto& [field, answer] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
               {"complexity_score", R"({"complexity_reasoning":"simple","complexity_score":10})"},
               {"model_choice", R"({"reasoning":"simple","model_choice":"flash"})"},
               {"next_speaker", R"({"reasoning":"answered","next_speaker":"user"})"}}) {
        // The first field name found anywhere in the raw body decides, and reply is not called for
        // these requests.
        if (req.body.find(field) != std::string::npos) return jsonAnswer(200, candidate({.text = std::string(answer)}));
      }
      return jsonAnswer(200, candidate(reply(req)));
    }
    ScriptedResponse r;
    r.header("Content-Type", "text/event-stream");
    // The whole reply travels as one event; the blank line ends it, and its finishReason already
    // says STOP.
    r.chunks.push_back(BodyChunk{std::chrono::milliseconds(0), "data: " + candidate(reply(req)).dump() + "\r\n\r\n"});
    return r;
  });
  // Other reads get an empty object, while writes to unknown paths fail with 404.
  server.fallback([](const RecordedRequest& req) {
    if (req.method == "GET" || req.method == "HEAD") return jsonAnswer(200, json::object());
    return jsonAnswer(404, {{"error", {{"code", 404}, {"message", "no route for " + req.path}}}});
  });
}

}  // namespace kelto::testing::gemini
