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

// An app polled the browser bridge within 40 seconds (tools/browser_bridge).
[[nodiscard]] bool browserBridgeConnected();
// What the browser service says it is ("kelto-mac" for the desktop app; at once while an app
// polls), probed at most every 180 seconds (tools/browser_client).
[[nodiscard]] std::string browserServiceKind();
// Makes the next browserServiceKind probe the configured address at once (a new browser service
// address must not answer with the kind remembered for the old one).
void resetBrowserServiceKindProbe();
// The desktop app's own browser tool.
[[nodiscard]] std::optional<ToolDefinition> webviewBrowserTool();
// The context tools (reset, usage, compaction), none for the hermes agent type (tools/context_tools).
[[nodiscard]] std::vector<ToolDefinition> contextToolDefinitions();

}  // namespace kelto
