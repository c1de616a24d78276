// The model's twelve kb_ tools: their definitions, which of them a conversation is offered,
// running one call, and the text a call answers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "knowledge/knowledge_base.hpp"
#include "models/message.hpp"

namespace kelto {

inline constexpr std::chrono::seconds kKBToolOfferLimit{2};
inline constexpr int kKBGetCharacters = 16000;
inline constexpr int kKBToolListLimit = 20;
inline constexpr std::string_view kKBReadOnlyPrefix = "This project has READ-ONLY access to this knowledge base. ";

// The twelve definitions, unprefixed, in the order they are offered; newly built each call.
[[nodiscard]] std::vector<ToolDefinition> kbBaseToolDefinitions();
// Runs one kb_ call for the conversation ctx carries.
[[nodiscard]] Result<std::string> executeKBTool(const Context& ctx, std::string_view tool, std::string_view input);
// The tool text of an action's result: pages windowed (get) or summarised, the open link and
// its panel event, JSON with sorted keys.
[[nodiscard]] Result<std::string> kbFormatToolOutput(const Context& ctx, std::string_view action, KBResult result,
                                                     const KBRequest& req);

}  // namespace kelto
