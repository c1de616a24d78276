// The values a turn context carries for the turn loop, its tools and the subsystems that show
// cards in a running turn. Every key is private to this header; read and set them here only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"

namespace kelto {

struct SSEEvent;

// Where a turn's events go: the live turn's publish, or the turn loop's own event writer.
using TurnEventSink = std::function<void(SSEEvent)>;

// The context tools' record of one turn; the tools set the flags, the end of the turn reads them.
struct SessionContextTurn {
  std::mutex mu;
  std::string session;
  std::string model;
  std::int64_t promptTokens = 0;
  std::int64_t estimatedTokens = 0;
  // The estimate of the conversation's model history as the turn holds it (read once at its
  // start, then grown by what the turn adds); unset makes estimates read the history.
  std::optional<std::int64_t> historyTokens;
  bool requested = false;
  bool resetRequested = false;
};

// The model a turn runs on; the model-switch tool changes it and every round reads it.
struct ModelSwitchTurn {
  std::mutex mu;
  std::string session;
  std::string model;
};

// The id of the queued input the turn serves ("" for a direct chat message).
[[nodiscard]] Context withQueueInputID(const Context& ctx, std::string id);
[[nodiscard]] std::string queueInputID(const Context& ctx);

// Whether the turn's message may approve held actions: only a user's direct chat message does.
[[nodiscard]] Context withApprovalAllowed(const Context& ctx, bool allowed);
[[nodiscard]] bool approvalAllowed(const Context& ctx);

// The session-template run the turn records its user message for.
[[nodiscard]] Context withTemplateInputID(const Context& ctx, std::string id);
[[nodiscard]] std::string templateInputID(const Context& ctx);

// The sink for user-input, secret and vault cards; request_user_input is offered only with it.
[[nodiscard]] Context withSecretRequestSink(const Context& ctx, TurnEventSink sink);
[[nodiscard]] const TurnEventSink* secretRequestSink(const Context& ctx);

// The sink for tool-round extension cards; those cards are offered only with it.
[[nodiscard]] Context withToolRoundsSink(const Context& ctx, TurnEventSink sink);
[[nodiscard]] const TurnEventSink* toolRoundsSink(const Context& ctx);

[[nodiscard]] Context withSessionContextTurn(const Context& ctx, std::shared_ptr<SessionContextTurn> turn);
[[nodiscard]] std::shared_ptr<SessionContextTurn> sessionContextTurn(const Context& ctx);

[[nodiscard]] Context withModelSwitchTurn(const Context& ctx, std::shared_ptr<ModelSwitchTurn> turn);
[[nodiscard]] std::shared_ptr<ModelSwitchTurn> modelSwitchTurn(const Context& ctx);

// The reasoning effort and the per-turn model are the lower layers' keys: withEffortLevel
// (core/request_context) and withModelOverride (models/anthropic_client).

}  // namespace kelto
