// A standalone agent on the fake model speaking the Anthropic dialect, for tests that script
// tool calls: the calls of an answer, the events of the turn and the results the model got back.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "chat_agent.hpp"
#include "fakes/anthropic_dialect.hpp"

namespace kelto::testing {

// One tool call of a scripted answer.
struct ScriptedCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// The Anthropic dialect: its client hands every call to the turn as the model wrote it, where
// the compatible client first enforces its call contract (registered names, JSON arguments).
class ToolAgentTest : public AnthropicChatAgentTest {
 protected:
  static ScriptedResponse answer(const std::string& text) {
    return anthropic::StreamBuilder({.inputTokens = 10}).text({text}).stop("end_turn", 5).response();
  }
  // One answer of the fake holding the calls, in order.
  static ScriptedResponse calls(const std::vector<ScriptedCall>& list) {
    anthropic::StreamBuilder b({.inputTokens = 10});
    for (const ScriptedCall& c : list) b.toolUse(c.id, c.name, {c.arguments});
    return b.stop("tool_use", 5).response();
  }
  std::vector<RecordedRequest> modelRequests() const {
    return fake->requests("POST", std::string(anthropic::kMessagesPath));
  }

  void script(std::vector<ScriptedResponse> answers) {
    anthropic::serveModels(*fake, {{"claude-test", 8192}});
    fake->route("POST", std::string(anthropic::kMessagesPath), std::move(answers));
  }

  // The result answering the call in the latest model request.
  std::string toolResult(const std::string& callID) {
    auto sent = modelRequests();
    if (sent.empty()) return {};
    const Json body = sent.back().json();
    for (const auto& m : body["messages"]) {
      if (!m["content"].is_array()) continue;
      for (const auto& b : m["content"]) {
        if (b.value("type", "") == "tool_result" && b.value("tool_use_id", "") == callID)
          return b.value("content", "");
      }
    }
    return {};
  }

  // Every event of an open stream, up to its end.
  static std::vector<Json> drain(Stream& stream) {
    std::vector<Json> events;
    while (auto frame = stream.next()) {
      if (frame->starts_with("data: ")) events.push_back(Json::parse(frame->substr(6), nullptr, false));
    }
    return events;
  }

  std::string lastDone(const std::vector<Json>& events) {
    const auto done = ofType(events, "done");
    return done.empty() ? std::string() : done.back().dump();
  }
};

}  // namespace kelto::testing
