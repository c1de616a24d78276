// The context of a conversation's work.
#include "session/session_services.hpp"

#include "core/config.hpp"
#include "core/database.hpp"
#include "session/image_routes.hpp"
#include "session/notifications.hpp"
#include "session/scoped_storage.hpp"
#include "session/session_messages.hpp"
#include "session/secret_deliveries.hpp"
#include "session/secret_requests.hpp"
#include "session/session_prefs.hpp"
#include "session/user_inputs.hpp"
#include "session/vault_routes.hpp"
#include "session/vault_store.hpp"
#include "session/workspace.hpp"

namespace kelto {

// Builds the context a conversation's work runs under and holds small session entry points next to
// it. The context is layered in a fixed order: first the memory cache, then the key, then the
// workspace binding, each step taking the context the previous one returned, so the workspace is
// bound on a context that already carries the key. The Vault helpers read stored items for masking
// and for project access. The rest hands out tool definitions, registers web UI routes behind the
// given guard and deletes input requests inside a transaction that its caller commits.
Context withSessionKey(const Context& ctx, std::string key) {
  Context c = withSessionKeyValue(withContextMemoryCache(ctx), key);
  return bindSessionWorkspace(c, key);
}

// A delegation narrows what a child may fetch, never what is masked: a value it read from a file
// must not leave in clear because it was not delegated.
std::vector<std::string> vaultValuesVisibleTo(std::string_view) {
  // The parameter has no name because the answer is the same for every conversation. Both a read
  // error and a missing value skip the item, as does an empty string, which would give a masker
  // nothing to look for.
  std::vector<std::string> values;
  for (const VaultItem& item : vaultList()) {
    auto value = vaultGetLocal(item.name);
    // An item that does not open cannot be masked; its readers report it.
    if (value && *value && !(*value)->empty()) values.push_back(std::move(**value));
  }
  return values;
}

Status checkVaultProjectAccess(std::string_view sessionKey, std::string_view name) {
  // Outside standalone mode the check passes at once, without opening the database or reading the
  // conversation's preferences.
  if (!config()->standalone) return {};
  auto db = agentDB();
  if (!db) return fail("Vault database unavailable");
  // Without a session key the preferences are not read and the check runs with an empty project.
  const std::string project = sessionKey.empty() ? std::string() : getSessionPrefs(sessionKey).project;
  return vaultProjectAccess(vaultReader(*db), project, name);
}

void registerSessionWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/storage", wrap(uiHandleStorage));
  mux.handle("/ui/api/session-address", wrap(uiHandleSessionAddress));
  mux.handle("/ui/api/notifications", wrap(uiHandleNotifications));
  mux.handle("/ui/api/image", wrap(uiHandleImage));
  mux.handle("/ui/api/wsfile", wrap(uiHandleWSFile));
  mux.handle("/ui/api/vault", wrap(uiHandleVault));
  mux.handle("/ui/api/user-requests", wrap(uiHandleUserInputRequests));
  mux.handle("/ui/api/secret-requests", wrap(uiHandleSecretRequests));
  mux.handle("/ui/api/secret-deliveries", wrap(uiHandleSecretDeliveries));
}

std::vector<ToolDefinition> storageToolDefinitions() { return toolDefinitionsBuiltOnce<storageTools>(); }
std::optional<ToolDefinition> secretRequestToolDefinition() {
  return toolDefinitionBuiltOnce<secretRequestTool>();
}
std::optional<ToolDefinition> userInputToolDefinition() { return toolDefinitionBuiltOnce<userInputTool>(); }
// A missing key and an empty key differ: nullopt deletes the rows of all conversations, while ""
// deletes just the rows whose session_key is empty.
Status deleteUserInputRequestsTx(const Context& ctx, DBTx& tx, const std::optional<std::string>& sessionKey) {
  if (!sessionKey) {
    TRY(tx.exec(ctx, "DELETE FROM user_input_requests"));
    return {};
  }
  TRY(tx.exec(ctx, "DELETE FROM user_input_requests WHERE session_key=?", dbArgs(*sessionKey)));
  return {};
}

}  // namespace kelto
