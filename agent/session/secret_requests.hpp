// Blocking secret-entry cards: vault_request waits on a masked card whose value the page posts
// straight into the Vault; only the outcome and the name reach the model.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/db/database.hpp"
#include "models/message.hpp"

namespace kelto {

[[nodiscard]] Status ensureSecretRequestTable(Database& db);
[[nodiscard]] ToolDefinition secretRequestTool();
[[nodiscard]] Result<std::string> executeSecretRequest(const Context& ctx, std::string_view input);
void uiHandleSecretRequests(http::ResponseWriter& w, http::Request& r);
// Ends the waiting secret cards of a removed conversation: their tool calls return "cancelled"
// and the cards no longer take a value.
void forgetSecretCards(const std::string& sessionKey);

}  // namespace kelto
