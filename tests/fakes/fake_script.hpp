// Scripts for the fake server as JSON (the fake_llm tool's --script file): routes with their
// answers, and the sections and answer kinds each service dialect adds.
//
//   {"routes": [{"method": "POST", "path": "/v1/messages",
//                "responses": [{"anthropic_error": {"status": 503}}, {"anthropic_stream": [...]}]}],
//
// A route may also "choose" its answer by the request: [{"last_user_holds": text, "stream": bool,
// "responses": [...]}]; the first choice that matches answers, "responses" (when given) the rest.
//    "anthropic_models": {"claude-x": 64000}}
//
// A generic answer: {"status", "headers": {name: value}, "body": text or JSON,
// "chunks": [{"delay_ms", "data"}], "stall": {"keep_alive", "every_ms", "for_ms"},
// "head_delay_ms", "hold_head", "drop_after_bytes", "close_without_answer"}. An answer with a
// dialect key ("anthropic_stream", ...) starts from that dialect's answer; the generic keys given
// beside it then override or extend it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "fakes/fake_model_server.hpp"

namespace kelto::testing {

class ScriptLoader {
 public:
  // Builds the answer of an object that holds `key`.
  using AnswerKind = std::function<Result<ScriptedResponse>(const nlohmann::json& value)>;
  // Sets up routes from a top-level member `key`.
  using Section = std::function<Status(const nlohmann::json& value, FakeModelServer& server)>;

  void addAnswerKind(std::string key, AnswerKind kind);
  void addSection(std::string key, Section section);

  [[nodiscard]] Result<ScriptedResponse> answer(const nlohmann::json& spec) const;
  [[nodiscard]] Result<std::vector<ScriptedResponse>> answers(const nlohmann::json& specs) const;
  // Scripts the server; unknown top-level members are refused so that typos show.
  [[nodiscard]] Status load(const nlohmann::json& script, FakeModelServer& server) const;

 private:
  std::map<std::string, AnswerKind, std::less<>> kinds_;
  std::map<std::string, Section, std::less<>> sections_;
};

// The loader with the generic answers and every dialect the fakes speak.
ScriptLoader standardScriptLoader();

}  // namespace kelto::testing
