// The web search services as the fake server speaks them: the OpenAI Responses API with its
// search tool, the Anthropic Messages API's search requests, Tavily's search API, DuckDuckGo's
// HTML page, and the model service's one-shot search answers with their execution steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing::search {

inline constexpr std::string_view kResponsesPath = "/v1/responses";
inline constexpr std::string_view kTavilyPath = "/search";
inline constexpr std::string_view kDuckDuckGoPath = "/html/";

// ---- OpenAI Responses ----

// {"output_text": text, "output": [{"type":"message","content":[{"type":"output_text","text":p}...]}]}.
ScriptedResponse responsesAnswer(std::string_view outputText, const std::vector<std::string>& parts = {});

// ---- Anthropic Messages ----

// Whether a messages request is a search (its first tool is the server-side web search) rather
// than a turn of the conversation.
bool isAnthropicSearch(const RecordedRequest& req);
// A whole message whose content holds a text block per text.
ScriptedResponse anthropicSearchAnswer(const std::vector<std::string>& texts);
// Search requests go to `searchAnswer`, the others to `turn`, on the one messages route.
Responder anthropicSearchOr(Responder searchAnswer, Responder turn);

// ---- Tavily ----

struct TavilyResult {
  std::string title{};
  std::string url{};
  std::string content{};
};
// {"answer": answer, "results": [...]}; the answer is left out when empty.
ScriptedResponse tavilyAnswer(std::string_view answer, const std::vector<TavilyResult>& results);

// ---- DuckDuckGo ----

ScriptedResponse duckDuckGoPage(std::string html, int status = 200);
// The `q` parameter of a recorded page request, form-decoded.
std::string duckDuckGoQuery(const RecordedRequest& req);

// ---- The model service's search answers ----

struct ExecutionStep {
  std::string kind{};
  int64_t status = 200;
  std::string model{};
};
struct PlimboAnswer {
  std::string content{};
  int64_t costMicros = 0;
  // Written as `plimbo.execution_steps` unless withoutSteps.
  std::vector<ExecutionStep> steps{};
  bool withoutSteps = false;
};
// A whole chat completion with the `plimbo` member.
ScriptedResponse plimboAnswer(const PlimboAnswer& answer);
// The service's refusal: {"error":{"message","code"}} with the status.
ScriptedResponse plimboError(int status, std::string_view code, std::string_view message);
// Whether a chat request is the one-shot search request (its system message names the search
// backend) rather than a turn of the conversation.
bool isPlimboSearch(const RecordedRequest& req);
// The searches among the recorded chat requests, in order.
std::vector<RecordedRequest> plimboSearches(const FakeModelServer& server, std::string_view chatPath);

}  // namespace kelto::testing::search
