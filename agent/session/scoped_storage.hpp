// Small reusable non-secret values of a conversation, or of its project when it has one: four
// model tools and the web UI's Storage dialog, every change guarded by an optimistic version.
// A turn pins the scope it started with, so a conversation moved meanwhile cannot write into
// the wrong place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/db/database.hpp"
#include "models/message.hpp"

namespace kelto {

// A one-row query over the database handle or an open transaction, so scope and address reads
// can run inside the caller's transaction.
class StorageQuery {
 public:
  StorageQuery(Database& db) : db_(&db) {}  // NOLINT(google-explicit-constructor)
  StorageQuery(DBTx& tx) : tx_(&tx) {}      // NOLINT(google-explicit-constructor)

  template <class... T>
  [[nodiscard]] Status queryRow(const Context& ctx, std::string_view sql, const DBArgs& args, T&... out) {
    return tx_ != nullptr ? tx_->queryRow(ctx, sql, args, out...) : db_->queryRow(ctx, sql, args, out...);
  }
  [[nodiscard]] Result<DBRows> query(const Context& ctx, std::string_view sql, const DBArgs& args) {
    return tx_ != nullptr ? tx_->query(ctx, sql, args) : db_->query(ctx, sql, args);
  }

 private:
  Database* db_ = nullptr;
  DBTx* tx_ = nullptr;
};

struct StorageScope {
  std::string kind{};  // "session" or "project"
  std::string id{};    // the session key or the project id
  std::string name{};  // "This conversation" or the project's name
};
[[nodiscard]] nlohmann::ordered_json storageScopeJSON(const StorageScope& scope);

struct StorageItem {
  std::string key{};
  std::optional<std::string> value{};  // absent in listings
  std::string note{};
  std::string version{};
  std::string updatedAt{};
};

struct StorageResult {
  StorageScope scope{};
  bool found = false;
  std::optional<StorageItem> item{};
  std::vector<StorageItem> items{};
  bool changed = false;
  bool readOnly = false;
};
[[nodiscard]] nlohmann::ordered_json storageResultJSON(const StorageResult& result);

// The scope a turn was bound to, made once per turn.
struct StorageBinding {
  std::string session{};
  StorageScope scope{};
  std::optional<Error> err{};
};
[[nodiscard]] const StorageBinding* storageBindingOf(const Context& ctx);
[[nodiscard]] Context withStorageBinding(const Context& ctx, StorageBinding binding);
// Marks what follows as the user's own edit (the web dialog), which the template lock refuses.
[[nodiscard]] Context withManualStorage(const Context& ctx);

// Fixed errors callers recognise with errorIs.
const Error& errStorageConflict();
const Error& errStorageScopeChanged();

// The conversation's scope: its project's when it has one, else its own.
[[nodiscard]] Result<StorageScope> resolveStorageScope(StorageQuery query, std::string_view sessionKey);

struct StorageRequest {
  std::string key{};
  std::optional<std::string> value{};
  std::string note{};
  std::string expectedVersion{};
};

// One serialisable read-check-write, repeated on PostgreSQL serialisation failures.
[[nodiscard]] Result<StorageResult> storageOperation(const Context& ctx, std::string_view sessionKey,
                                                     std::string_view action, const StorageRequest& request,
                                                     const std::optional<StorageScope>& expectedScope);

// The storage_get, storage_set, storage_list and storage_delete definitions.
[[nodiscard]] std::vector<ToolDefinition> storageTools();
// Runs one of the four storage tools for ctx's conversation.
[[nodiscard]] Result<std::string> executeStorageTool(const Context& ctx, std::string_view tool,
                                                     std::string_view input);
// The system-prompt section naming the scope; "" when storage is not available.
[[nodiscard]] std::string storagePromptSection(std::string_view sessionKey);
// The same, naming the scope the context bound for that conversation, if any.
[[nodiscard]] std::string storagePromptSection(const Context& ctx, std::string_view sessionKey);

// GET /ui/api/storage lists or reads; POST sets or deletes.
void uiHandleStorage(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
