// Helper models the compatible server's catalog lists for a model: those whose kind mentions
// "search" mean the server searches the web for that model, so the local web_search tool is not
// offered to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/message.hpp"

namespace kelto {

// The kinds (as written) of plimbo_helpers.models[] that mention "search", ignoring case.
[[nodiscard]] std::vector<std::string> searchHelperKinds(const nlohmann::json& entry);
// False for the empty id and for a model missing from the catalog (read with waiting).
[[nodiscard]] bool modelHasSearchHelper(std::string_view model);
// The tools without web_search when the configured provider is the compatible one and the model
// searches on the server side; otherwise the tools unchanged. Logs the first drop per model.
[[nodiscard]] std::vector<ToolDefinition> dropLocalSearchForHelperModel(
    std::string_view model, bool compatible, const std::vector<ToolDefinition>& tools);

}  // namespace kelto
