// One small real request each to see whether a key, a server and a model work: a short chat
// question, a compatible server's model list, a request that offers a tool, and one that asks
// for a reasoning effort. Probes never retry and change no state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelto {

// The single user message of every chat-shaped probe.
inline constexpr std::string_view kProbeQuestion = "What is the capital of France? Answer with the city name only.";
// The reply of a model whose answer holds reasoning but no text.
inline constexpr std::string_view kThinkingOnlyReply =
    "(thinking only — the model spent its token budget reasoning; raise max output tokens)";

// Whether a probe checks the server's certificate (a self-signed local server may ask not to).
enum class TLSCheck { kVerify, kSkip };

// What a chat probe learned: the reply, or the error, and the time the exchange took either way.
struct ChatProbe {
  std::string reply;
  std::chrono::nanoseconds took{0};
  std::optional<Error> error;
};

// Provider "anthropic", "openai" or "openai_compat"; the compatible server is the configured
// openai_compat_url with openai_compat_insecure_tls.
[[nodiscard]] ChatProbe probeModelChat(std::string_view provider, std::string_view key, std::string_view model);
// The same at a compatible server's base address given here.
[[nodiscard]] ChatProbe probeModelChatAt(std::string_view provider, std::string_view key, std::string_view model,
                                         std::string_view serverURL, TLSCheck tls);

// The ids a compatible server lists at <base>/models, in its order (none when the answer does
// not decode). A base given with "/chat/completions" lists from the base without it.
[[nodiscard]] Result<std::vector<std::string>> testCompatModels(std::string_view serverURL, std::string_view key,
                                                                TLSCheck tls);
// Whether the server takes a request that offers a tool: any status below 300 is a yes.
[[nodiscard]] Status probeCompatTools(std::string_view key, std::string_view model, std::string_view serverURL,
                                      TLSCheck tls);
// "accepted" (the model takes reasoning_effort), "rejected" (the server refuses it) or "model"
// (it reasons by itself: Anthropic, or an answer that already carries reasoning).
[[nodiscard]] Result<std::string> probeReasoning(std::string_view provider, std::string_view key,
                                                 std::string_view model, std::string_view serverURL, TLSCheck tls);

// Seconds with one decimal: "1.2s".
[[nodiscard]] std::string fmtTook(std::chrono::nanoseconds took);

// Time-outs of the probes and key tests; tests shorten them to see a silent server end.
struct ProbeTimeouts {
  std::chrono::milliseconds keyTest{20000};
  std::chrono::milliseconds chat{60000};
  std::chrono::milliseconds modelList{20000};
  std::chrono::milliseconds tools{60000};
  std::chrono::milliseconds reasoning{90000};
};
[[nodiscard]] ProbeTimeouts probeTimeouts();
// Null puts the real ones back.
void setProbeTimeoutsForTesting(std::optional<ProbeTimeouts> timeouts);

}  // namespace kelto
