// Scoped value storage: scope resolution, the per-turn binding, the versioned operations, the
// storage tools and the web route.
#include "session/scoped_storage.hpp"

#include <chrono>
#include <map>

#include "base/crypto.hpp"
#include "base/http_common.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/owner_triggers.hpp"
#include "core/json_response.hpp"
#include "core/request_context.hpp"
#include "core/same_origin.hpp"
#include "session/session_schema.hpp"
#include "session/session_services.hpp"
#include "session/template_policy.hpp"

namespace kelto {

namespace {

// Holds the scope fixed for a turn, set through withStorageBinding. Web requests are not bound by
// uiHandleStorage; they send an expected scope instead.
const ContextKey<StorageBinding> kStorageBindingKey{"storage binding"};
// Marks a request made by hand through the web route. Only this flag turns a template's storage
// lock into a refusal; without it the lock is merely reported as read_only.
const ContextKey<bool> kManualStorageKey{"manual storage"};

// The length limits here are compared with size(), so they count bytes: a value of 16000 bytes
// passes and 16001 is refused, and text outside ASCII reaches the limit with fewer characters.
constexpr size_t kSessionKeyLimit = 512;
constexpr size_t kValueLimit = 16000;
constexpr size_t kNoteLimit = 1000;
// The refusal text in storageOperationOnce spells out 100, so the two must change together.
constexpr std::int64_t kKeysPerScope = 100;
// The largest value and note take 17000 bytes together, which leaves 15768 for the other fields,
// the JSON syntax and escaping.
constexpr size_t kRouteBodyLimit = 32768;

constexpr std::string_view kKeyRule =
    "Key must start with a letter and contain 1-128 letters, digits, underscores, dots or hyphens";
constexpr std::string_view kValueRule = "A string value is required (up to 16 KB); notes are limited to 1 KB";
constexpr std::string_view kNoDatabase = "Storage database unavailable";

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ^[A-Za-z][A-Za-z0-9_.-]{0,127}$
bool validKey(std::string_view key) {
  // The empty test must come first, because key[0] is read in the same condition.
  if (key.empty() || key.size() > 128 || !asciiLetter(key[0])) return false;
  for (char c : key) {
    if (!asciiLetter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

nlohmann::ordered_json itemJSON(const StorageItem& item) {
  nlohmann::ordered_json j;
  j["key"] = item.key;
  // List results carry no value, so the field is left out there; a stored empty string is still
  // written as "".
  if (item.value) j["value"] = *item.value;
  j["note"] = item.note;
  j["version"] = item.version;
  j["updated_at"] = item.updatedAt;
  return j;
}

// The name is left out of the comparison, so renaming a project does not count as a change of
// scope.
bool sameScope(const StorageScope& a, const StorageScope& b) { return a.kind == b.kind && a.id == b.id; }

// Compares the scope just resolved with the one the turn was bound to. With no binding there is
// nothing to compare and the call passes. A binding that failed returns its stored error on every
// operation, and a binding made for another session key counts as a changed scope.
Status checkBinding(const Context& ctx, std::string_view sessionKey, const StorageScope& scope) {
  const StorageBinding* b = storageBindingOf(ctx);
  if (b == nullptr) return {};
  if (b->err) return fail(*b->err);
  if (b->session != sessionKey || !sameScope(b->scope, scope)) return fail(errStorageScopeChanged());
  return {};
}

// One attempt at an operation: the lock, the scope, the current version and the write all go
// through a single transaction, so the decision to write rests on the same state that the write
// changes. storageOperation wraps it for retries, so it must keep no effect outside that
// transaction.
Result<StorageResult> storageOperationOnce(const Context& ctx, std::string_view sessionKey, std::string_view action,
                                           const StorageRequest& req,
                                           const std::optional<StorageScope>& expectedScope) {
  auto db = agentDB();
  if (!db) return fail(std::string(kNoDatabase));
  // A list has no key, so it alone skips this test. The test also precedes the check for unknown
  // actions, which therefore report a bad key first.
  if (action != "list" && !validKey(req.key)) return fail(std::string(kKeyRule));
  // A missing value is refused but an empty string is accepted, which is why the value is an
  // optional.
  if (action == "set" && (!req.value || req.value->size() > kValueLimit || req.note.size() > kNoteLimit))
    return fail(std::string(kValueRule));

  DBTx tx = TRY(db->begin(ctx, {.isolation = DBIsolation::serializable}));
  const SessionTemplatePolicy policy = TRY(getTemplatePolicy(tx, sessionKey));
  StorageResult out;
  // Reported on every successful result, reads included, so a caller can see the lock before
  // trying to write.
  out.readOnly = policy.locks.storage;
  const bool* manual = ctx.value(kManualStorageKey);
  // The lock stops set and delete only for manual requests. A tool call under the same template
  // goes through, since the agent is expected to update values by the template's instructions.
  if (manual != nullptr && *manual && out.readOnly && (action == "set" || action == "delete")) {
    return fail(templateLockedError(
        "Storage is read-only here; the agent can update values using the template's validation instructions"));
  }
  // Resolved anew on each attempt rather than taken from the binding, so a conversation moved to
  // another project is noticed by the two checks that follow instead of writing to the old scope.
  out.scope = TRY(resolveStorageScope(tx, sessionKey));
  TRY(checkBinding(ctx, sessionKey, out.scope));
  // The web route's counterpart of the binding: the scope the page was showing must still be the
  // current one.
  if (expectedScope && !sameScope(*expectedScope, out.scope)) return fail(errStorageScopeChanged());
  const DBArgs scopeArgs = dbArgs(out.scope.kind, out.scope.id);

  if (action == "list") {
    // The query selects no value column, so a listing gives keys, notes and versions while the
    // values stay unread.
    DBRows rows = TRY(tx.query(ctx,
                               "SELECT key, note, version, updated_at FROM scoped_values "
                               "WHERE scope_kind=? AND scope_id=? ORDER BY key",
                               scopeArgs));
    while (rows.next()) {
      StorageItem item;
      TRY(rows.scan(item.key, item.note, item.version, item.updatedAt));
      out.items.push_back(std::move(item));
    }
    // The loop ends both at the last row and on a failure, so the error has to be looked at before
    // the list is taken as complete.
    TRY(rows.err());
    out.found = !out.items.empty();
    TRY(tx.commit());
    return out;
  }
  if (action != "get" && action != "set" && action != "delete") return fail("Unknown storage action");

  StorageItem current;
  std::string value;
  auto read = tx.queryRow(ctx,
                          "SELECT key, value, note, version, updated_at FROM scoped_values "
                          "WHERE scope_kind=? AND scope_id=? AND key=?",
                          dbArgs(out.scope.kind, out.scope.id, req.key), current.key, value, current.note,
                          current.version, current.updatedAt);
  // A missing row is a normal outcome and becomes found=false; any other error ends the operation.
  if (!read && !errorIs(read.error(), errNoRows())) return fail(read.error());
  out.found = static_cast<bool>(read);
  if (out.found) {
    current.value = std::move(value);
    out.item = current;
  }

  if (action == "get") {
    TRY(tx.commit());
    return out;
  }
  if (action == "set") {
    // Saving what is already stored succeeds with changed=false and keeps the version, even when
    // the expected version is stale or empty. A repeated identical save is therefore no conflict.
    if (out.found && current.value == req.value && current.note == req.note) {
      TRY(tx.commit());
      return out;
    }
    // An overwrite needs the version last read. If two callers both read version A and the first
    // saves, the row gets version B, and the second, still sending A, gets the conflict. An empty
    // expected version matches no stored one, so a blind create cannot replace an existing value.
    if (out.found && req.expectedVersion != current.version) return fail(errStorageConflict());
    if (!out.found) {
      // A version sent for a key that no longer exists means the row was deleted after it was
      // read. Creating it again would silently undo that deletion.
      if (!req.expectedVersion.empty()) return fail(errStorageConflict());
      std::int64_t keys = 0;
      // Counted only when a key is added, so a full scope still accepts overwrites. With 99 keys
      // the insert goes ahead and makes 100; with 100 it is refused.
      TRY(tx.queryRow(ctx, "SELECT COUNT(*) FROM scoped_values WHERE scope_kind=? AND scope_id=?", scopeArgs, keys));
      if (keys >= kKeysPerScope) return fail("This storage scope already contains 100 keys");
    }
    // A conversation can store values before it has a session_meta row. The cleanup trigger fires
    // on deletion from that table, so without this row the session's values would have no owner
    // whose deletion removes them. An existing row is left as it is.
    TRY(tx.exec(ctx, "INSERT OR IGNORE INTO session_meta (session_key, archived) VALUES (?, 0)",
                dbArgs(sessionKey)));
    // Each write that changes something gets a fresh random version, so setting a value back to
    // its earlier text still invalidates versions read before.
    StorageItem next{.key = req.key,
                     .value = req.value,
                     .note = req.note,
                     .version = uuidV4(),
                     .updatedAt = formatRFC3339Nano(std::chrono::system_clock::now())};
    // The conflict target is the table's primary key, so one statement covers both creating and
    // replacing. The version checks above have already decided which is allowed.
    TRY(tx.exec(ctx,
                "INSERT INTO scoped_values (scope_kind, scope_id, key, value, note, version, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(scope_kind, scope_id, key) DO UPDATE SET "
                "value=excluded.value, note=excluded.note, version=excluded.version, updated_at=excluded.updated_at",
                dbArgs(out.scope.kind, out.scope.id, next.key, *next.value, next.note, next.version,
                       next.updatedAt)));
    TRY(tx.commit());
    out.found = true;
    out.changed = true;
    out.item = std::move(next);
    return out;
  }
  // delete
  if (!out.found) {
    // Deleting a key that is not there succeeds with found=false and changed=false, whatever
    // version was sent.
    TRY(tx.commit());
    return out;
  }
  if (req.expectedVersion.empty() || req.expectedVersion != current.version) return fail(errStorageConflict());
  TRY(tx.exec(ctx, "DELETE FROM scoped_values WHERE scope_kind=? AND scope_id=? AND key=?",
              dbArgs(out.scope.kind, out.scope.id, req.key)));
  TRY(tx.commit());
  // The result describes the state after the deletion, so the item read earlier is dropped.
  out.found = false;
  out.changed = true;
  out.item.reset();
  return out;
}

// Reads `key` when present and not null; absent stays nullopt.
Status readOptionalString(const nlohmann::json& obj, std::string_view key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  // Null is treated like an absent field. For "value" that leads to the value rule's error on a
  // set, whereas "" is stored as an empty value.
  if (it == obj.end() || it->is_null()) return {};
  std::string v;
  TRY(readField(obj, key, v));
  out = std::move(v);
  return {};
}

Status readStorageRequest(const nlohmann::json& obj, StorageRequest& req) {
  TRY(readField(obj, "key", req.key));
  TRY(readOptionalString(obj, "value", req.value));
  TRY(readField(obj, "note", req.note));
  TRY(readField(obj, "expected_version", req.expectedVersion));
  return {};
}

// Takes exactly one JSON object, or null, which leaves the request empty: enough for a list, while
// the other actions then fail on the key rule. Unknown fields are refused so that a misspelt
// expected_version raises an error instead of being ignored.
Result<StorageRequest> decodeToolRequest(std::string_view input) {
  const std::string_view text = trimSpace(input);
  auto first = TRY(parseFirstJSONValue(text));
  StorageRequest req;
  if (!first.value.is_null()) {
    if (!first.value.is_object())
      return failf("json: cannot unmarshal {} into Go value of type storageRequest", jsonKind(first.value));
    TRY(rejectUnknownKeys(first.value, {"key", "value", "note", "expected_version"}));
    TRY(readStorageRequest(first.value, req));
  }
  // Only the first value was parsed, so the rest of the text must be blank: {"key":"a"} {} fails
  // here.
  if (!trimSpace(text.substr(first.size)).empty()) return fail("Expected one JSON object");
  return req;
}

// Builds the input schema from property names. Each name needs an entry in the description table,
// because at() throws for one that is missing.
nlohmann::json toolSchema(std::initializer_list<std::string_view> props, std::initializer_list<std::string_view> required) {
  static const std::map<std::string_view, std::string_view> kDescriptions = {
      {"key", "Stable key such as telegram_uid. Read the current scope instead of relying on past chat values."},
      {"value", "Non-secret value, at most 16 KB. Keep identifiers as strings. Structured values may be JSON text."},
      {"note",
       "Purpose or validation actually performed (up to 1 KB). A note is not independent proof of verification."},
      {"expected_version",
       "Copy item.version from storage_get before overwriting or deleting. A conflict requires a fresh read."},
  };
  nlohmann::json properties = nlohmann::json::object();
  for (std::string_view p : props)
    properties[std::string(p)] = {{"type", "string"}, {"description", std::string(kDescriptions.at(p))}};
  nlohmann::json req = nlohmann::json::array();
  for (std::string_view r : required) req.push_back(std::string(r));
  return {{"type", "object"}, {"additionalProperties", false}, {"properties", properties}, {"required", req}};
}

// Conflicts and scope changes give 409, which tells the page to read again; a template lock gives
// 403. Everything else, database failures included, is reported as 400.
int storageErrorStatus(const Error& err) {
  if (errorIs(err, errStorageConflict()) || errorIs(err, errStorageScopeChanged())) return 409;
  if (errorIs(err, errTemplateLocked())) return 403;
  return 400;
}

struct StorageRouteRequest {
  std::string action, sessionKey;
  std::optional<StorageScope> expectedScope;
  StorageRequest request;
};

// Every malformed body gives nullopt, so the route answers with one general message. An absent or
// null expected_scope is not an error here; the route refuses it afterwards.
std::optional<StorageRouteRequest> decodeRouteBody(std::string_view body) {
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  if (!rejectUnknownKeys(*j, {"action", "session_key", "expected_scope", "key", "value", "note", "expected_version"}))
    return std::nullopt;
  StorageRouteRequest out;
  if (!readField(*j, "action", out.action) || !readField(*j, "session_key", out.sessionKey) ||
      !readStorageRequest(*j, out.request))
    return std::nullopt;
  if (auto it = j->find("expected_scope"); it != j->end() && !it->is_null()) {
    // The name is accepted because storageScopeJSON sends it, so a page can return the scope
    // object unchanged. Only kind and id are compared later.
    if (!it->is_object() || !rejectUnknownKeys(*it, {"kind", "id", "name"})) return std::nullopt;
    StorageScope scope;
    if (!readField(*it, "kind", scope.kind) || !readField(*it, "id", scope.id) || !readField(*it, "name", scope.name))
      return std::nullopt;
    out.expectedScope = std::move(scope);
  }
  return out;
}

// The two kinds in the CHECK are the ones resolveStorageScope produces; a new kind needs both
// places and a cleanup trigger. IF NOT EXISTS leaves an existing table alone, so editing this text
// does not alter databases that already have it.
constexpr std::string_view kScopedValuesTable =
    "CREATE TABLE IF NOT EXISTS scoped_values ("
    "scope_kind TEXT NOT NULL CHECK (scope_kind IN ('session', 'project')), "
    "scope_id TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, note TEXT NOT NULL DEFAULT '', "
    "version TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (scope_kind, scope_id, key))";

}  // namespace

Status ensureScopedStorage(Database& db) {
  const Context ctx = Context::background();
  TRY(db.exec(ctx, kScopedValuesTable));
  // scope_id holds a project id or a session key depending on scope_kind, so a single foreign key
  // cannot cover it. One trigger per owner table deletes the values along with their owner, and
  // each filters on the kind so that equal ids of the other kind are untouched.
  static constexpr OwnerTrigger kOwners[] = {
      {"projects",
       "CREATE TRIGGER IF NOT EXISTS scoped_values_project_cleanup AFTER DELETE ON projects BEGIN "
       "DELETE FROM scoped_values WHERE scope_kind = 'project' AND scope_id = OLD.id; END"},
      {"session_meta",
       "CREATE TRIGGER IF NOT EXISTS scoped_values_session_cleanup AFTER DELETE ON session_meta BEGIN "
       "DELETE FROM scoped_values WHERE scope_kind = 'session' AND scope_id = OLD.session_key; END"},
  };
  TRY(createOwnerTriggers(db, kOwners));
  return {};
}

nlohmann::ordered_json storageScopeJSON(const StorageScope& scope) {
  return {{"kind", scope.kind}, {"id", scope.id}, {"name", scope.name}};
}

nlohmann::ordered_json storageResultJSON(const StorageResult& r) {
  nlohmann::ordered_json j;
  j["scope"] = storageScopeJSON(r.scope);
  j["found"] = r.found;
  if (r.item) j["item"] = itemJSON(*r.item);
  // An empty list omits "items" altogether; the reader sees found=false instead.
  if (!r.items.empty()) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const StorageItem& item : r.items) items.push_back(itemJSON(item));
    j["items"] = std::move(items);
  }
  j["changed"] = r.changed;
  j["read_only"] = r.readOnly;
  return j;
}

// Null when the context carries no binding, which callers must test before use.
const StorageBinding* storageBindingOf(const Context& ctx) { return ctx.value(kStorageBindingKey); }

Context withStorageBinding(const Context& ctx, StorageBinding binding) {
  return withValue(ctx, kStorageBindingKey, std::move(binding));
}

Context withManualStorage(const Context& ctx) { return withValue(ctx, kManualStorageKey, true); }

// A single shared instance, which storageErrorStatus matches with errorIs to choose the status.
const Error& errStorageConflict() {
  static const Error err("Storage changed. Read the value again before saving or deleting it");
  return err;
}

const Error& errStorageScopeChanged() {
  static const Error err(
      "The conversation's storage scope changed. Reopen Storage or start a new turn before continuing");
  return err;
}

// Chooses the scope from the conversation's project. Takes either the database or an open
// transaction, so an operation can resolve inside its own transaction while binding needs none. A
// conversation with no row, a NULL project or an empty one gets its own session scope.
Result<StorageScope> resolveStorageScope(StorageQuery query, std::string_view sessionKey) {
  if (trimSpace(sessionKey).empty() || sessionKey.size() > kSessionKeyLimit)
    return fail("Storage requires an active conversation; there is no global storage");
  // The queries run on a background context, so cancelling the caller's context does not interrupt
  // them.
  const Context ctx = Context::background();
  std::string project;
  auto read = query.queryRow(ctx, "SELECT COALESCE(project_id, '') FROM session_meta WHERE session_key=?",
                             dbArgs(sessionKey), project);
  if (!read && !errorIs(read.error(), errNoRows())) return fail(read.error());
  if (project.empty()) return StorageScope{.kind = "session", .id = std::string(sessionKey), .name = "This conversation"};
  std::string name;
  // A project id whose project cannot be read is an error. Falling back to the session scope would
  // hide the shared values and put new ones where the project's other conversations cannot see
  // them.
  if (!query.queryRow(ctx, "SELECT name FROM projects WHERE id=?", dbArgs(project), name))
    return fail("The conversation's project is unavailable; choose an existing project before using storage");
  return StorageScope{.kind = "project", .id = std::move(project), .name = std::move(name)};
}

// Fixes the scope for a turn. Binding again with the same key returns the context unchanged, so
// the first scope holds even if the conversation changes project meanwhile; a different key
// replaces the binding. A failure is kept inside the binding, and checkBinding returns it when
// storage is used.
Context bindStorageContext(const Context& ctx, const std::string& key) {
  if (const StorageBinding* b = storageBindingOf(ctx); b != nullptr && b->session == key) return ctx;
  StorageBinding binding{.session = key};
  if (auto db = agentDB()) {
    auto scope = resolveStorageScope(*db, key);
    if (scope) binding.scope = std::move(*scope);
    else binding.err = scope.error();
  } else {
    binding.err = Error(std::string(kNoDatabase));
  }
  return withStorageBinding(ctx, std::move(binding));
}

Result<StorageResult> storageOperation(const Context& ctx, std::string_view sessionKey, std::string_view action,
                                       const StorageRequest& request,
                                       const std::optional<StorageScope>& expectedScope) {
  StorageResult out;
  // The lambda may run more than once, and each run opens its own transaction and reads the
  // versions again. The result is assigned only after an attempt has succeeded.
  TRY(retryDatabaseTransaction(ctx, [&]() -> Status {
    out = TRY(storageOperationOnce(ctx, sessionKey, action, request, expectedScope));
    return {};
  }));
  return out;
}

// Each name must be "storage_" followed by an action storageOperationOnce knows, since
// executeStorageTool derives the action from the name.
std::vector<ToolDefinition> storageTools() {
  constexpr std::string_view kCommon =
      "Storage holds non-secret string values for the CURRENT conversation's project, or only this conversation "
      "when it has no project. Scope is automatic; no global fallback or cross-project lookup. Use Vault for "
      "credentials. ";
  auto tool = [&](std::string name, std::string_view text, nlohmann::json schema) {
    return ToolDefinition{.name = std::move(name), .description = std::string(kCommon) + std::string(text),
                          .inputSchema = std::move(schema)};
  };
  return {
      tool("storage_get",
           "Read one value. found=false is a normal missing result; ask the user only when the task needs that value.",
           toolSchema({"key"}, {"key"})),
      tool("storage_set",
           "Save only after completing the task/template's validation instructions. Storage does not verify "
           "identities. Omit expected_version to create; to replace, first storage_get and pass its item's version. "
           "Include a note describing the validation actually performed. Read back to confirm persistence.",
           toolSchema({"key", "value", "note", "expected_version"}, {"key", "value"})),
      tool("storage_list", "List available keys and notes in the current scope, without their values.",
           toolSchema({}, {})),
      tool("storage_delete",
           "Remove a value from the current scope. First storage_get and pass its item's version as "
           "expected_version.",
           toolSchema({"key", "expected_version"}, {"key", "expected_version"})),
  };
}

Result<std::string> executeStorageTool(const Context& ctx, std::string_view tool, std::string_view input) {
  // Checked before the input is decoded, so outside standalone mode even malformed input gets this
  // message.
  if (!config()->standalone) return fail("Scoped storage is available in the standalone agent");
  const StorageRequest req = TRY(decodeToolRequest(input));
  std::string_view action = tool;
  // The prefix has 8 characters, so storage_get becomes get. Other names pass through whole and
  // end as an unknown action or a key error.
  if (action.starts_with("storage_")) action.remove_prefix(8);
  // The conversation comes from the context and not from the input, so a tool call cannot name
  // another one. No expected scope is passed, because the turn's binding does that check.
  const StorageResult result = TRY(storageOperation(ctx, sessionKeyFromCtx(ctx), action, req, std::nullopt));
  return dumpJSON(storageResultJSON(result));
}

std::string storagePromptSection(std::string_view sessionKey) {
  return storagePromptSection(Context::background(), sessionKey);
}

std::string storagePromptSection(const Context& ctx, std::string_view sessionKey) {
  if (!config()->standalone) return "";
  // The turn's storage tools use the scope bound when it began; the prompt names that one.
  const Context bound = bindStorageContext(ctx, std::string(sessionKey));
  const StorageBinding* b = storageBindingOf(bound);
  // With no usable scope the section is left out, so the prompt does not advertise tools whose
  // calls would fail.
  if (b == nullptr || b->err) return "";
  const std::string phrase = b->scope.kind == "session"
                                 ? std::string("only this conversation")
                                 : "project " + quote(b->scope.name) + " (shared by its conversations)";
  return "\n\n## Scoped value storage\nUse storage_get, storage_set, storage_list and storage_delete for reusable "
         "non-secret values such as telegram_uid or a domain. The current scope is " +
         phrase +
         ". Scope is selected by the runtime, with no global fallback. Always storage_get before asking again for a "
         "saved value. Follow the template/user's validation instructions before saving; a numeric format or a "
         "storage note alone is not proof of identity. Store only after validation succeeds, and verify the saved "
         "value with storage_get. If validation needs user input or an unavailable tool, explain the exact missing "
         "step. Pass the current item.version as expected_version to replace/delete a value. Values in previous "
         "messages may belong to a different scope or be stale. Never use Vault, global memory or another scope as "
         "a fallback for a missing scoped value. Credentials belong in Vault.";
}

// Serves reads by GET and changes by POST; both end in the same storageOperation as the tools, so
// limits, versions and scope checks are shared. The manual flag is set for both methods but
// affects only set and delete.
void uiHandleStorage(http::ResponseWriter& w, http::Request& r) {
  if (!config()->standalone) return jsonError(w, 404, "Standalone storage only");
  std::string sessionKey;
  std::string action;
  StorageRequest req;
  std::optional<StorageScope> expectedScope;
  if (r.method == "GET") {
    sessionKey = r.query("session_key");
    action = "list";
    // Walks the parsed query to tell an absent key from an empty one: without "key" the action is
    // list, while "key=" becomes a get that fails the key rule. The first "key" wins.
    for (const auto& [name, value] : http::parseQuery(r.rawQuery)) {
      if (name != "key") continue;
      action = "get";
      req.key = value;
      break;
    }
  } else if (r.method == "POST") {
    // Changes must come from the same origin and be declared as JSON. The prefix test still admits
    // parameters such as a charset after the type.
    if (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json"))
      return jsonError(w, 403, kSameOriginJSONRequired);
    auto body = r.readBody(kRouteBodyLimit);
    auto decoded = body ? decodeRouteBody(*body) : std::nullopt;
    if (!decoded) return jsonError(w, 400, "Invalid storage request");
    if (decoded->action != "set" && decoded->action != "delete") return jsonError(w, 400, "Use set or delete");
    // Without a binding, the scope the page displayed is the only sign that the conversation has
    // since moved to another project, so a change must state it.
    if (!decoded->expectedScope) return jsonError(w, 400, "Storage scope required; reopen Storage");
    action = std::move(decoded->action);
    sessionKey = std::move(decoded->sessionKey);
    req = std::move(decoded->request);
    expectedScope = std::move(decoded->expectedScope);
  } else {
    return jsonError(w, 405, "GET or POST required");
  }
  auto result = storageOperation(withManualStorage(r.ctx()), sessionKey, action, req, expectedScope);
  if (!result) return jsonError(w, storageErrorStatus(result.error()), result.error().text());
  jsonResponse(w, 200, storageResultJSON(*result));
}

}  // namespace kelto
