// The agent's tools in a live voice session: their declarations in the provider's form, the
// session's system text, and (in the session loop) the calls run one at a time under approvals.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "models/message.hpp"

namespace kelto {

inline constexpr std::string_view kLiveDuplicateCall =
    "Duplicate or missing call ID. No operation was executed.";

struct GeminiLiveTools {
  std::vector<nlohmann::ordered_json> declarations{};
  std::map<std::string, ToolDefinition> byName{};  // declared name -> the tool behind it
};
// The conversation's filtered catalogue as function declarations "kelto_tool_<position>", without
// the tools a live session cannot use (and web_search when the provider searches itself).
[[nodiscard]] GeminiLiveTools geminiLiveTools(const std::string& session, bool googleSearch);
// A tool's input schema in the subset of JSON Schema the provider reads.
[[nodiscard]] nlohmann::json geminiLiveSchema(const nlohmann::json& schema);
// The session's system instruction: the core rules, the conversation's prompt sections, the
// live rules and excerpts of its latest rows.
[[nodiscard]] std::string geminiLiveSystem(const Context& ctx, const std::string& session);

}  // namespace kelto
