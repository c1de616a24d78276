// The fake's web search services.
#include "fakes/search_dialect.hpp"

#include "base/http_common.hpp"

namespace kelto::testing::search {

using nlohmann::json;

// Shapes the JSON and HTML replies of several web search services and tells search requests from
// conversation turns that arrive on the same route. The answer builders are stateless and can be
// used in any order. The two predicates look only at the first tool or the first message of a
// request body, and both the routing responder and the filter over recorded requests rely on them.
ScriptedResponse responsesAnswer(std::string_view outputText, const std::vector<std::string>& parts) {
  json content = json::array();
  for (const auto& p : parts) content.push_back({{"type", "output_text"}, {"text", p}});
  return jsonAnswer(200, {{"id", "resp_1"},
                          {"output_text", outputText},
                          {"output", {{{"type", "message"}, {"content", std::move(content)}}}}});
}

bool isAnthropicSearch(const RecordedRequest& req) {
  const json body = req.json();
  // The checks run in this order because subscripting a const JSON object requires the key to
  // exist, and element 0 requires a non-empty array.
  if (!body.is_object() || !body.contains("tools") || !body["tools"].is_array() || body["tools"].empty()) {
    return false;
  }
  const json& first = body["tools"][0];
  return first.is_object() && first.value("type", "") == "web_search_20250305";
}

ScriptedResponse anthropicSearchAnswer(const std::vector<std::string>& texts) {
  // The tool-use block comes first even when there are no texts, so a reader has to pick out
  // blocks by type and not take content[0] as the answer.
  json content = json::array({{{"type", "server_tool_use"}, {"id", "srv_1"}, {"name", "web_search"}}});
  for (const auto& t : texts) content.push_back({{"type", "text"}, {"text", t}});
  return jsonAnswer(200, {{"id", "msg_search"},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"content", std::move(content)},
                          {"stop_reason", "end_turn"}});
}

Responder anthropicSearchOr(Responder searchAnswer, Responder turn) {
  return [searchAnswer = std::move(searchAnswer), turn = std::move(turn)](const RecordedRequest& req) {
    // The request is classified anew on each call, so searches and turns may interleave freely.
    return isAnthropicSearch(req) ? searchAnswer(req) : turn(req);
  };
}

ScriptedResponse tavilyAnswer(std::string_view answer, const std::vector<TavilyResult>& results) {
  json list = json::array();
  for (const auto& r : results) list.push_back({{"title", r.title}, {"url", r.url}, {"content", r.content}});
  json body = {{"query", "q"}, {"results", std::move(list)}};
  if (!answer.empty()) body["answer"] = answer;
  return jsonAnswer(200, body);
}

// The page is sent as given, and a status other than 200 still carries the HTML body.
ScriptedResponse duckDuckGoPage(std::string html, int status) {
  ScriptedResponse r;
  r.status = status;
  r.header("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(html);
  return r;
}

std::string duckDuckGoQuery(const RecordedRequest& req) {
  for (const auto& [k, v] : http::parseQuery(req.rawQuery)) {
    // The first q wins if the parameter is repeated; a missing one and an empty one both give an
    // empty string.
    if (k == "q") return v;
  }
  return {};
}

ScriptedResponse plimboAnswer(const PlimboAnswer& answer) {
  json meta = {{"cost_micros", answer.costMicros}};
  // No steps and an empty list differ on the wire: with withoutSteps the member is absent, while
  // an empty steps vector is written as [].
  if (!answer.withoutSteps) {
    json steps = json::array();
    for (const auto& s : answer.steps)
      steps.push_back({{"kind", s.kind}, {"status", s.status}, {"model", s.model}});
    meta["execution_steps"] = std::move(steps);
  }
  return jsonAnswer(200, {{"id", "chatcmpl-search"},
                          {"object", "chat.completion"},
                          {"choices",
                           {{{"index", 0},
                             {"message", {{"role", "assistant"}, {"content", answer.content}}},
                             {"finish_reason", "stop"}}}},
                          {"plimbo", std::move(meta)}});
}

ScriptedResponse plimboError(int status, std::string_view code, std::string_view message) {
  return jsonAnswer(status, {{"error", {{"message", message}, {"code", code}}}});
}

bool isPlimboSearch(const RecordedRequest& req) {
  const json body = req.json();
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() ||
      body["messages"].empty()) {
    return false;
  }
  const json& first = body["messages"][0];
  // Only the start of the system message is compared, so the instructions after that sentence may
  // change without breaking the match. Changing the sentence itself makes searches count as turns.
  return first.is_object() && first.value("role", "") == "system" && first["content"].is_string() &&
         first["content"].get<std::string>().starts_with("You are a web search backend.");
}

std::vector<RecordedRequest> plimboSearches(const FakeModelServer& server, std::string_view chatPath) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests("POST", chatPath)) {
    if (isPlimboSearch(r)) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kelto::testing::search
