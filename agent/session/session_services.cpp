// The context of a conversation's work.
#include "session/session_services.hpp"

#include "session/workspace.hpp"

namespace kelto {

Context withSessionKey(const Context& ctx, std::string key) {
  Context c = withSessionKeyValue(withContextMemoryCache(ctx), key);
  return bindSessionWorkspace(c, key);
}

std::vector<std::string> vaultValuesVisibleTo(std::string_view) { return {}; }

// Vault items carry no project scope until the Vault is stored.
Status checkVaultProjectAccess(std::string_view, std::string_view) { return {}; }

void registerSessionWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  registerNotAvailable(mux, wrap, "session interaction",
                       {"/ui/api/user-requests", "/ui/api/session-address", "/ui/api/notifications",
                        "/ui/api/storage", "/ui/api/secret-requests", "/ui/api/secret-deliveries",
                        "/ui/api/vault", "/ui/api/image", "/ui/api/wsfile"});
}

std::vector<ToolDefinition> storageToolDefinitions() { return {}; }
std::optional<ToolDefinition> secretRequestToolDefinition() { return std::nullopt; }
std::optional<ToolDefinition> userInputToolDefinition() { return std::nullopt; }
// Input requests are not stored yet, so there are none to delete.
Status deleteUserInputRequestsTx(const Context&, DBTx&, const std::optional<std::string>&) { return {}; }

Context bindStorageContext(const Context& ctx, const std::string&) { return ctx; }

}  // namespace kelto
