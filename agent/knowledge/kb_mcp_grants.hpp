// Connections of outside MCP clients to the knowledge bases: the key and its stored hash, the
// permission table, authenticating a key, the transaction every use of a connection runs in,
// the catalog a connection reaches and the validation of connection settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/db/database.hpp"
#include "knowledge/knowledge_base.hpp"

namespace kelto {

class DBDriverConn;

// Marks a knowledge MCP key; the secret redaction of the history knows it too.
inline constexpr std::string_view kKBMCPKeyPrefix = "keltokbm_";
inline constexpr size_t kKBMCPKeyLength = 52;
inline constexpr std::int64_t kKBGrantLock = 734917;

// One connection as stored; the key and its hash are never part of it. Times are ISO 8601 text
// as the database writes them.
struct KBMCPGrant {
  std::string id{};
  std::string name{};
  std::string allPermission{};                       // "", "read" or "write"
  std::map<std::string, std::string> permissions{};  // knowledge-base id -> level
  bool revoked = false;
  std::optional<std::string> expiresAt{};
  std::string createdAt{};
  std::int64_t version = 0;

  // The connection's level for a knowledge base ("" for none).
  [[nodiscard]] std::string level(std::string_view kb) const;
  [[nodiscard]] bool permits(std::string_view kb, std::string_view action) const;
  // Whether the connection may write to any knowledge base.
  [[nodiscard]] bool writesSomewhere() const;
};
[[nodiscard]] nlohmann::ordered_json kbMCPGrantJSON(const KBMCPGrant& grant);
// The select list a grant row is read with, and the record of such a row.
[[nodiscard]] std::string_view kbMCPGrantColumns();
[[nodiscard]] KBMCPGrant kbMCPGrantFromRow(const std::vector<DBValue>& row);

// The authenticated key of a request.
struct KBMCPPrincipal {
  std::string id{};
  std::string hash{};
};
// What one call may touch; its presence in a context turns every knowledge transaction of the
// call into a transaction under the connection.
struct KBMCPAccess {
  KBMCPPrincipal principal{};
  std::string kb{};
  std::string action{};
};

[[nodiscard]] Context withKBMCPPrincipal(const Context& ctx, KBMCPPrincipal principal);
[[nodiscard]] const KBMCPPrincipal* kbMCPPrincipalOf(const Context& ctx);
[[nodiscard]] Context withKBMCPAccess(const Context& ctx, KBMCPAccess access);
[[nodiscard]] const KBMCPAccess* kbMCPAccessOf(const Context& ctx);

struct KBMCPToken {
  std::string key{};
  std::string hash{};
};
// A new key: the prefix and 43 characters of unpadded URL-safe Base64 of 32 random bytes.
[[nodiscard]] KBMCPToken kbMCPToken();
// Lower-case hex SHA-256 of the whole key text.
[[nodiscard]] std::string kbMCPHash(std::string_view key);

using KBMCPGrantFn = std::function<Status(DBDriverConn& tx, const KBMCPGrant& grant)>;
// Runs fn in one transaction holding the grant lock shared, after the export switch and the
// connection (id and hash, not revoked, not expired) have been checked; commits when fn succeeds.
[[nodiscard]] Status kbMCPWithGrant(const Context& ctx, const std::string& id, const std::string& hash,
                                    const KBMCPGrantFn& fn);
// The connection id of a key; errKBMCPKeyInvalid for a malformed or unknown key, errKBMCPDisabled
// while the export is off.
[[nodiscard]] Result<KBMCPPrincipal> kbMCPAuthenticate(const Context& ctx, std::string_view key);
// A knowledge transaction under the connection: permission for the action, the knowledge lock
// shared, the knowledge base's row locked; the scope is the named knowledge base itself.
[[nodiscard]] Status kbMCPTransaction(const Context& ctx, const KBMCPAccess& access, const KBTxFn& fn);

struct KBMCPCatalogItem {
  std::string id{};
  std::string name{};
  std::int64_t pages = 0;
  bool enabled = true;
  std::string permission{};
};
[[nodiscard]] nlohmann::ordered_json kbMCPCatalogItemJSON(const KBMCPCatalogItem& item);
// The knowledge bases the connection reaches now, ordered by name.
[[nodiscard]] Result<std::vector<KBMCPCatalogItem>> kbMCPCatalog(const Context& ctx, const std::string& id,
                                                                 const std::string& hash);

// Settings of a connection as the user sends them; the expiry as RFC 3339 text.
struct KBMCPGrantSettings {
  std::string name{};
  std::string allPermission{};
  std::map<std::string, std::string> permissions{};
  std::optional<std::string> expiresAt{};
};
[[nodiscard]] Status kbMCPValidateGrant(const Context& ctx, DBDriverConn& tx,
                                        const KBMCPGrantSettings& settings);

}  // namespace kelto
