// One-request checks of an API key against the Anthropic and OpenAI model lists, at the same
// base addresses the model clients use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"

namespace kelto {

// The context the probes and key tests of this thread run on: the background one unless a scope
// below set another. A connection test hands its request's context down this way, so a closed
// tab ends the probes it started.
[[nodiscard]] Context probeContext();
class ScopedProbeContext {
 public:
  explicit ScopedProbeContext(Context ctx);
  ~ScopedProbeContext();
  ScopedProbeContext(const ScopedProbeContext&) = delete;
  ScopedProbeContext& operator=(const ScopedProbeContext&) = delete;

 private:
  Context previous_;
};

// Sends the request (20 s overall) and judges the answer: 401/403 a rejected key, below 300
// success (decoded into target when given), any other status an error quoting the body. No
// error names the request's address, which may hold a token.
[[nodiscard]] Status probeJSON(http::ClientRequest request, nlohmann::json* target);

// The account's model ids in the answer's order; "no key set" for an empty key.
[[nodiscard]] Result<std::vector<std::string>> testAnthropicKey(std::string_view key);
// The account's chat model ids, sorted; "no key set" for an empty key.
[[nodiscard]] Result<std::vector<std::string>> testOpenAIKey(std::string_view key);

}  // namespace kelto
