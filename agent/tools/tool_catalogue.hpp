// The ordered list of tools a conversation's model is shown, assembled afresh on every call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/message.hpp"

namespace kelto {

// Never fails; an empty session key is allowed.
[[nodiscard]] std::vector<ToolDefinition> getToolDefinitionsForSession(const std::string& session);
// The desktop app's bridge polled lately, or a browser service address is set.
[[nodiscard]] bool isBrowserServiceConfigured();

// The browser bridge and service; no bridge or service is probed yet.
[[nodiscard]] bool browserBridgeConnected();
[[nodiscard]] std::string browserServiceKind();
// Makes the next browserServiceKind probe the configured address at once (a new browser service
// address must not answer with the kind remembered for the old one).
void resetBrowserServiceKindProbe();
// The desktop app's own browser tool; none until the app's bridge exists.
[[nodiscard]] std::optional<ToolDefinition> webviewBrowserTool();
// The tools' context group (reset, usage, compaction); none until those tools exist.
[[nodiscard]] std::vector<ToolDefinition> contextToolDefinitions();

}  // namespace kelto
