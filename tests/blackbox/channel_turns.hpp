// Model answers and request readers shared by the chat channels' black-box tests.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakes/anthropic_dialect.hpp"
#include "fakes/fake_model_server.hpp"

namespace kelto::testing {

// An Anthropic answer holding these blocks. A list, not a json: clang reads a braced single json
// as that json, not as an array of it.
inline ScriptedResponse blocks(nlohmann::json::initializer_list_t content,
                               std::string_view stop = "end_turn") {
  nlohmann::json m = anthropic::messageJSON("", stop, {.inputTokens = 10, .outputTokens = 5});
  m["content"] = nlohmann::json::array(content);
  return anthropic::messageResponse(m);
}
inline ScriptedResponse said(std::string_view text) {
  return anthropic::messageResponse(anthropic::messageJSON(text, "end_turn", {.inputTokens = 10, .outputTokens = 5}));
}
inline nlohmann::json toolUse(std::string_view id, std::string_view name,
                              nlohmann::json input = nlohmann::json::object()) {
  nlohmann::json b = {{"type", "tool_use"}, {"id", id}, {"name", name}};
  if (!input.is_null()) b["input"] = std::move(input);
  return b;
}

// The first text block of a request's last user message (the runtime block follows it).
inline std::string lastUserText(const nlohmann::json& body) {
  const nlohmann::json& m = body["messages"].back();
  if (m["content"].is_string()) return m["content"];
  for (const auto& b : m["content"])
    if (b.value("type", "") == "text") return b.value("text", "");
  return {};
}

}  // namespace kelto::testing
