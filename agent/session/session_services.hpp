// The context every turn, channel turn, subagent loop and scheduled run is built with.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "core/request_context.hpp"
#include "models/message.hpp"

namespace kelto {

class DBTx;

// Adds a per-turn memory cache unless ctx has one, stores the conversation key and binds the
// conversation's working directory (read at most once per context chain).
[[nodiscard]] Context withSessionKey(const Context& ctx, std::string key);

// Pins the conversation's storage scope on ctx for the work that follows (a turn, a CLI tool
// bridge, a voice session); ctx unchanged when it is already bound for this key.
[[nodiscard]] Context bindStorageContext(const Context& ctx, const std::string& key);

// The decrypted value of every stored Vault item, whatever the conversation (a scoped child's
// included), for masking them out of what leaves the agent; items that do not open are skipped.
[[nodiscard]] std::vector<std::string> vaultValuesVisibleTo(std::string_view sessionKey);

// Whether the Vault item may be used by the conversation's project; its refusal is the caller's error.
[[nodiscard]] Status checkVaultProjectAccess(std::string_view sessionKey, std::string_view name);

// The web UI routes of input and secret requests, addresses, notifications, storage, Vault and files, each
// wrapped by `wrap` (the web UI sign-in wrapper).
void registerSessionWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

// The storage, secret-request and user-input tools.
std::vector<ToolDefinition> storageToolDefinitions();
std::optional<ToolDefinition> secretRequestToolDefinition();
std::optional<ToolDefinition> userInputToolDefinition();
// Deletes the input requests of one conversation (every conversation's without a key) inside the
// caller's transaction, when its history goes to the archive.
[[nodiscard]] Status deleteUserInputRequestsTx(const Context& ctx, DBTx& tx,
                                               const std::optional<std::string>& sessionKey);

}  // namespace kelto
