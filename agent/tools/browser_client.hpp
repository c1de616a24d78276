// The browser service client: the one entry that sends a browser command (over the bridge while a
// desktop app polls or the command is bound to one, else by HTTP to the service address), the
// conversation headers, the service kind, and the generic `browser` tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tools/browser_bridge.hpp"

namespace kelto {

// browser_service_url without trailing slashes; "http://localhost:<port + 1>" when unset.
[[nodiscard]] std::string browserServiceURL();
// Where the desktop app keeps its per-launch control token: $XDG_RUNTIME_DIR/keltomac, else its
// state folder ($XDG_STATE_HOME/Kelto).
[[nodiscard]] std::string desktopControlTokenPath();
// The token sent as "Authorization: Bearer" to a loopback browser service, when the file is there
// and readable; nothing for any other address.
[[nodiscard]] std::optional<std::string> desktopControlToken();
// X-Kelto-Conversation and X-Kelto-Conversation-Title for the context's conversation; empty
// without one.
[[nodiscard]] BrowserHeaders browserOwnerHeaders(const Context& ctx);
// The conversation's title, trimmed and cut to 80 characters; "" when unknown.
[[nodiscard]] std::string sessionTitleFor(const std::string& key);

// Sends one command; body nullopt sends none, a JSON null sends "null".
[[nodiscard]] BrowserAnswer browserHTTPCtx(const Context& ctx, std::string_view method, std::string_view path,
                                           const std::optional<nlohmann::json>& body);

// "kelto-mac" for the desktop app; probed at most every 180 seconds.
[[nodiscard]] bool isWebviewBrowser();

// Tab ids go into command paths and file names, so only a plain set of characters is taken.
[[nodiscard]] Status checkTabID(std::string_view tab);
// "/session/<tab><suffix>" for a tab id that passes checkTabID.
[[nodiscard]] Result<std::string> tabPath(std::string_view tab, std::string_view suffix);

// The generic `browser` tool (no conversation headers).
[[nodiscard]] Result<std::string> executeBrowser(std::string_view input);
[[nodiscard]] std::string summarizeTaskResponse(std::string_view body);
// Saves a screenshot reply of a tab and describes it.
[[nodiscard]] Result<std::string> saveBrowserScreenshot(std::string_view tab, std::string_view body);

}  // namespace kelto
