// The conversation history view: display records of stored rows, the tool outcomes of an answer,
// the history route and the dismissal of an answer's question card. The records' JSON keys are
// also those of the saved compaction checkpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "models/content_text.hpp"
#include "projects/template_launch.hpp"
#include "turns/turn_event.hpp"

namespace kelto {

// {"tool", "status"}; a stored "pending" reads "unknown" (the step can no longer finish).
struct UIToolOutcome {
  std::string tool{};
  std::string status{};
};

// One transcript row as the page sees it; JSON keys in this order, the optional ones left out
// when empty: question_dismissed, activity, kind, session_message, template, tool_results, id,
// role, text, tools, created_at, images, image.
struct UIMessage {
  bool questionDismissed = false;
  std::optional<TurnActivity> activity{};
  std::string kind{};
  std::optional<nlohmann::ordered_json> sessionMessage{};  // {sender, recipient, message_id}
  std::optional<TemplateStartEvent> templateStart{};
  std::vector<UIToolOutcome> toolResults{};
  std::int64_t id = 0;
  std::string role{};
  std::string text{};
  std::vector<std::string> tools{};
  std::string createdAt{};
  std::vector<std::string> images{};
  std::string image{};
};

[[nodiscard]] nlohmann::ordered_json uiToolOutcomeJSON(const UIToolOutcome& o);
[[nodiscard]] nlohmann::ordered_json uiMessageJSON(const UIMessage& m);
// Unknown keys are ignored, keys match regardless of case, a value of the wrong kind fails.
[[nodiscard]] Result<UIMessage> uiMessageFromJSON(const nlohmann::json& j);

// The outcomes of the tools an answer used: its execution steps since the previous answer, else
// the tool audit of the one turn between the user row before it and the answer (none when the
// window holds no turn or more than one).
[[nodiscard]] Result<std::vector<UIToolOutcome>> historyToolOutcomes(const Context& ctx,
                                                                     const std::string& sessionKey,
                                                                     std::int64_t messageID,
                                                                     const std::string& createdAt);

// GET /ui/api/history?session=: the newest 200 rows, oldest first, and the open cards.
void uiHandleHistory(http::ResponseWriter& w, http::Request& r);
// POST /ui/api/question-dismiss {"session_key", "message_id"} (same-origin JSON).
void uiHandleQuestionDismiss(http::ResponseWriter& w, http::Request& r);

// Registers /ui/api/history, /ui/api/question-dismiss and /ui/api/compactions, each wrapped.
void registerHistoryWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
