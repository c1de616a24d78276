// A context window for the fake's model routes of both dialects: a request body longer than four
// bytes a token is refused in the provider's overflow form, and every answer reports the body's
// bytes / 4 as its prompt tokens.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing {
class ScriptLoader;

class ContextLimit {
 public:
  explicit ContextLimit(std::int64_t tokens) : tokens_(tokens) {}
  void set(std::int64_t tokens) { tokens_ = tokens; }
  std::int64_t tokens() const { return tokens_; }
  // Requests answered with the overflow error so far.
  std::int64_t refused() const { return refused_; }

  // The overflow answer when the body is too long; otherwise next's answer with its usage set.
  ScriptedResponse openAI(const RecordedRequest& req, const Responder& next);
  ScriptedResponse anthropic(const RecordedRequest& req, const Responder& next);

 private:
  std::atomic<std::int64_t> tokens_;
  std::atomic<std::int64_t> refused_{0};
};

// Puts the limit in front of POST /v1/chat/completions and POST /v1/messages.
void installContextLimit(FakeModelServer& server, std::shared_ptr<ContextLimit> limit);

// Script member "context_limit_tokens": N.
void registerContextLimitScript(ScriptLoader& loader);

}  // namespace kelto::testing
