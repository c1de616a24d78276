// The tool-round budget of a turn, the extension cards the operator answers in the web UI, and
// the hand-off text a turn ends with once an extension was declined.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// One extension card as stored in tool_round_requests and streamed as `round_request`.
struct ToolRoundRequest {
  std::string id{};  // 32 lower-case hex characters
  std::string sessionKey{};
  std::int64_t afterMessageID = 0;  // the conversation's newest row when the card was made
  int used = 0;
  int limit = 0;
  int extension = 0;  // extensions approved before it + 1
  std::string reason{};
  std::string status{};     // pending, approved, declined, cancelled or interrupted
  std::string createdAt{};  // RFC 3339 UTC, seconds, "Z"
};

// Keys id, session_key, after_message_id, used, limit, extension, reason, status, created_at.
[[nodiscard]] nlohmann::ordered_json toolRoundRequestJSON(const ToolRoundRequest& r);

// The reason of the request the turn loop makes by itself at the threshold.
inline constexpr std::string_view kAutomaticToolRoundReason =
    "The current task has used 80% of its tool-round budget. Another block is needed if further tool work "
    "remains.";

// The model's text after a decline, and for every request after one.
[[nodiscard]] const std::string& toolRoundDeclineText();

// Rounds per block of one turn. Only the turn task touches it, so it has no lock.
struct ToolRoundBudget {
  // The configured max_iterations: below 1 means 60, above 500 means 500.
  explicit ToolRoundBudget(int maxIterations);

  int limit = 60;
  int used = 0;        // rounds of the current block
  int extensions = 0;  // blocks approved so far
  bool declined = false;

  // Extensions can be asked for from here on: (4·limit + 4) / 5.
  [[nodiscard]] int threshold() const { return (4 * limit + 4) / 5; }

  // Shows a card through the sink under withToolRoundsSink (turn_context) and waits for the
  // operator's decision or the end of turnCtx. The text for the model: approval (used back to 0,
  // extensions + 1) or the decline text (declined set). Errors: not standalone or no sink or no
  // conversation key, below the threshold, a bad reason, the card could not be stored, and the
  // turn context's error when it ends first (the card is then cancelled).
  [[nodiscard]] Result<std::string> request(const Context& turnCtx, std::string_view reason);
};

// The cards of a conversation whose anchoring message still exists, for the history view.
[[nodiscard]] Result<std::vector<ToolRoundRequest>> listToolRoundRequests(const std::string& sessionKey);

// The notice a turn stops with after a declined extension: the recent tool outcomes and what the
// saved work still lists.
[[nodiscard]] std::string toolRoundHandoff(const std::string& sessionKey);

// The same-origin JSON POST guard of the web UI: true to go on, else it has answered.
using WebUIPostGuard = std::function<bool(http::ResponseWriter& w, const http::Request& r)>;

// POST /ui/api/tool-round-requests {"id","session_key","action":"approve"|"decline"}.
void uiHandleToolRoundRequests(http::ResponseWriter& w, http::Request& r, const WebUIPostGuard& postGuard);

// Registers /ui/api/tool-round-requests wrapped by `wrap` (the web UI sign-in wrapper); webui
// passes its geminiLivePOST as the guard.
void registerToolRoundWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap, WebUIPostGuard postGuard);

}  // namespace kelto
