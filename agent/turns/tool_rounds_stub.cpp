// Temporary: the tool-round cards of the history view until the budget is merged.
#include "turns/tool_rounds.hpp"

namespace kelto {

nlohmann::ordered_json toolRoundRequestJSON(const ToolRoundRequest& r) {
  return {{"id", r.id},
          {"session_key", r.sessionKey},
          {"after_message_id", r.afterMessageID},
          {"used", r.used},
          {"limit", r.limit},
          {"extension", r.extension},
          {"reason", r.reason},
          {"status", r.status},
          {"created_at", r.createdAt}};
}

Result<std::vector<ToolRoundRequest>> listToolRoundRequests(const std::string&) {
  return std::vector<ToolRoundRequest>{};
}

}  // namespace kelto
