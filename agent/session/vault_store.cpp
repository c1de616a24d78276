// The local Vault store, its access lists and its prompt section.
#include "session/vault_store.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/absent_rows.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "session/session_prefs.hpp"
#include "session/vault_seal.hpp"

namespace kelto {

namespace {

// Keeps named secrets encrypted in the vault_items table, each with a list of project IDs that may
// use it; an empty list means global. A write goes through vaultPutLocked, which checks name and
// size, settles the list and seals the value before touching the row. The scope functions for
// agents and cards only work out a list and store nothing. For the prompt, vaultList feeds
// filterProjectVaultItems and then vaultPromptSection, with metadata but no values. Writers hold
// the write side of vaultLock, and replaceable hooks answer questions about projects and
// subagents.
constexpr const char* kInvalidScope = "invalid Vault access settings; edit this item in Vault";
constexpr const char* kUnavailable = "Vault item is unavailable to this project's conversations";

struct HookState {
  std::mutex mu;
  VaultHooks hooks;
};

// Allocated once and never freed, so the mutex and hooks stay usable while other static objects
// are destroyed at exit.
HookState& hookState() {
  static auto* h = new HookState();
  return *h;
}

// Returns a copy made under the mutex, so a hook runs after the lock is released. Run under the
// lock, a hook that reached setVaultHooks would deadlock, as std::mutex is not recursive.
VaultHooks vaultStoreCurrentHooks() {
  std::lock_guard lk(hookState().mu);
  return hookState().hooks;
}

// Without a hook every project counts as missing, so vaultAgentScope refuses project-only storage
// for a new item.
bool vaultStoreProjectExists(std::string_view id) {
  auto h = vaultStoreCurrentHooks();
  return h.projectExists && h.projectExists(id);
}

std::string sessionProject(std::string_view sessionKey) {
  if (sessionKey.empty()) return {};
  return getSessionPrefs(sessionKey).project;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

nlohmann::ordered_json vaultItemJSON(const VaultItem& item) {
  nlohmann::ordered_json j;
  j["name"] = item.name;
  j["description"] = item.description;
  j["updated_at"] = item.updatedAt;
  // An unreadable list becomes null because [] would read as global access.
  j["project_ids"] = item.scopeInvalid ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(item.projectIDs);
  if (item.scopeInvalid) j["scope_invalid"] = true;
  j["size"] = item.size;
  return j;
}

std::shared_mutex& vaultLock() {
  static auto* mu = new std::shared_mutex();
  return *mu;
}

Status checkVaultName(std::string_view name) {
  // all_of is true for an empty range, hence the separate empty test. The explicit ASCII ranges
  // ignore the locale and reject the bytes of multi-byte UTF-8 characters.
  const bool ok = !name.empty() && name.size() <= 128 && std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '/' || c == '-';
  });
  if (!ok) return fail("name must be 1-128 chars of letters, digits, _ . / -");
  return {};
}

Status checkVaultValueSize(std::string_view value) {
  // Counts bytes: 65000 pass, 65001 fail. An empty value passes too, and vaultPutLocked gives it
  // its own meaning.
  if (value.size() > kVaultValueLimit) return fail("value too large (max 64KB)");
  return {};
}

VaultScopeReader vaultReader(Database& db) {
  // Captures the database by reference, so the reader must not outlive it.
  return [&db](std::string_view sql, const DBArgs& args, std::string& out) {
    return db.queryRow(Context::background(), sql, args, out);
  };
}

std::vector<VaultItem> vaultList() {
  std::vector<VaultItem> out;
  auto db = agentDB();
  if (!db) return out;
  // Every turn's prompt lists the vault, which many agents never fill.
  static auto* empty = new AbsentRows(RowTable::vaultItems);
  if (empty->absent(*db, "")) return out;
  // Taken before the query, so the note made below is tied to the state before the read; keep this
  // order.
  const AbsentRows::Ticket ticket = empty->ticket(*db);
  auto rows = db->query(Context::background(),
                        "SELECT name, description, updated_at, project_ids, size FROM vault_items "
                        "ORDER BY lower(name)");
  if (!rows) return out;
  bool any = false;
  while (rows->next()) {
    VaultItem item;
    std::string scope;
    // Set before the scan: a row that fails to scan is skipped but still keeps the table from
    // being noted as empty.
    any = true;
    if (!rows->scan(item.name, item.description, item.updatedAt, scope, item.size)) continue;
    if (auto ids = parseVaultScope(scope)) {
      item.projectIDs = std::move(*ids);
    } else {
      item.scopeInvalid = true;
    }
    out.push_back(std::move(item));
  }
  // err() converts to true when the iteration ended without an error. Only then do zero rows prove
  // an empty table.
  if (!any && rows->err()) empty->noteAbsent(ticket, "");
  return out;
}

bool vaultExists(std::string_view name) {
  auto db = agentDB();
  if (!db) return false;
  std::string found;
  return static_cast<bool>(
      db->queryRow(Context::background(), "SELECT name FROM vault_items WHERE name = ?", dbArgs(name), found));
}

Result<bool> vaultPutWithProjects(std::string_view name, std::string_view value, std::string_view description,
                                  const std::optional<std::vector<std::string>>& projects) {
  // std::shared_mutex is not recursive, so a caller that already holds vaultLock must use
  // vaultPutLocked instead.
  std::unique_lock lock(vaultLock());
  return vaultPutLocked(name, value, description, projects);
}

// The lookup of the row and the write are separate statements; the caller's write lock keeps
// another Vault writer from adding, deleting or rescoping the row between them.
Result<bool> vaultPutLocked(std::string_view rawName, std::string_view value, std::string_view rawDescription,
                            const std::optional<std::vector<std::string>>& projects) {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  const std::string name(trimSpace(rawName));
  TRY(checkVaultName(name));
  TRY(checkVaultValueSize(value));
  const std::string description = truncateRunes(trimSpace(rawDescription), kVaultDescriptionLimit);
  const std::string now = formatRFC3339(std::chrono::system_clock::now());

  const VaultScopeReader reader = vaultReader(*db);
  // Needed even when a list is given: it tells insert from update, and its IDs let
  // validateVaultProjects keep projects that are gone.
  VaultScope current = TRY(vaultItemScope(reader, name));
  std::vector<std::string> ids;
  if (projects) {
    // An unreadable stored list is simply replaced by the one given.
    ids = TRY(validateVaultProjects(reader, *projects, current.parseError ? std::vector<std::string>{} : current.ids));
  } else {
    // With no list given, nothing can take the place of the unreadable one, so the write stops and
    // the row stays as it was.
    if (current.parseError) return fail(*current.parseError);
    ids = current.ids;
  }
  const std::string scope = vaultScopeJSON(ids);
  const Context ctx = Context::background();

  // An edit without a new value keeps ciphertext and size but overwrites the description, even
  // with an empty one.
  if (value.empty()) {
    if (!current.exists) return fail("value is required");
    TRY(db->exec(ctx, "UPDATE vault_items SET description = ?, updated_at = ?, project_ids = ? WHERE name = ?",
                 dbArgs(description, now, scope, name)));
    return false;
  }
  // Sealing comes before either statement, so a failed encryption leaves the table unchanged.
  const std::string sealed = TRY(vaultEncrypt(value));
  const auto size = static_cast<std::int64_t>(value.size());
  if (!current.exists) {
    TRY(db->exec(ctx,
                 "INSERT INTO vault_items (name, ciphertext, size, description, created_at, updated_at, project_ids) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                 dbArgs(name, sealed, size, description, now, now, scope)));
    return true;
  }
  // created_at is left out, so it keeps the time of the first insert.
  TRY(db->exec(ctx,
               "UPDATE vault_items SET ciphertext = ?, size = ?, description = ?, updated_at = ?, project_ids = ? "
               "WHERE name = ?",
               dbArgs(sealed, size, description, now, scope, name)));
  return false;
}

// Checks no access and takes no lock. A caller that relies on vaultProjectAccess must hold the
// read side of vaultLock across both calls, or a writer could change the list between them.
Result<std::optional<std::string>> vaultGetLocal(std::string_view name) {
  auto db = agentDB();
  if (!db) return std::optional<std::string>();
  std::string sealed;
  auto st = db->queryRow(Context::background(), "SELECT ciphertext FROM vault_items WHERE name = ?", dbArgs(name),
                         sealed);
  if (!st) {
    if (errorIs(st.error(), errNoRows())) return std::optional<std::string>();
    return fail(st.error());
  }
  return std::optional<std::string>(TRY(vaultDecrypt(sealed)));
}

Status vaultDelete(std::string_view name) {
  std::unique_lock lock(vaultLock());
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  auto r = TRY(db->exec(Context::background(), "DELETE FROM vault_items WHERE name = ?", dbArgs(name)));
  // A DELETE that matches nothing still succeeds, so only the row count reveals an unknown name.
  if (r.rowsAffected == 0) return failf("no secret named {}", quote(name));
  return {};
}

std::string vaultScopeJSON(const std::vector<std::string>& ids) { return dumpJSON(nlohmann::json(ids)); }

// One bad element rejects the whole list: ["p1", 3] is an error, not a list of p1. Dropping bad
// elements could leave an empty list, which would mean global.
Result<std::vector<std::string>> parseVaultScope(std::string_view text) {
  if (text == "[]") return std::vector<std::string>{};  // the common global item, read for every prompt
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_array()) return fail(kInvalidScope);
  std::vector<std::string> ids;
  for (const auto& e : *parsed) {
    if (!e.is_string()) return fail(kInvalidScope);
    const auto& id = e.get_ref<const std::string&>();
    if (trimSpace(id).empty()) return fail("invalid Vault project ID");
    ids.push_back(id);
  }
  return ids;
}

Result<VaultScope> vaultItemScope(const VaultScopeReader& reader, std::string_view name) {
  std::string text;
  auto st = reader("SELECT project_ids FROM vault_items WHERE name = ?", dbArgs(trimSpace(name)), text);
  if (!st) {
    if (errorIs(st.error(), errNoRows())) return VaultScope{};
    return fail(st.error());
  }
  VaultScope scope{.exists = true};
  if (auto ids = parseVaultScope(text)) {
    scope.ids = std::move(*ids);
  } else {
    // Kept inside a successful result so that callers can choose: vaultPutLocked may replace the
    // list, while vaultProjectAccess refuses.
    scope.parseError = ids.error();
  }
  return scope;
}

Status vaultProjectAccess(const VaultScopeReader& reader, std::string_view projectID, std::string_view name) {
  const VaultScope scope = TRY(vaultItemScope(reader, name));
  if (scope.parseError) return fail(*scope.parseError);
  // A name with no row also passes here, because vaultItemScope gives it an empty list.
  if (scope.ids.empty()) return {};
  if (!projectID.empty() && contains(scope.ids, projectID)) return {};
  return fail(kUnavailable);
}

Result<std::vector<std::string>> validateVaultProjects(const VaultScopeReader& reader,
                                                       const std::vector<std::string>& ids,
                                                       const std::vector<std::string>& existing) {
  // Counts the entries as given, before duplicates are dropped.
  if (ids.size() > kVaultProjectLimit) return failf("select at most {} projects", kVaultProjectLimit);
  std::set<std::string> out;
  for (const std::string& raw : ids) {
    const std::string id(trimSpace(raw));
    if (id.empty()) return fail("empty project ID");
    if (out.contains(id)) continue;
    std::string found;
    auto st = reader("SELECT id FROM projects WHERE id = ?", dbArgs(id), found);
    if (!st && !errorIs(st.error(), errNoRows())) return fail(st.error());
    // A deleted project is still accepted if the item already lists it, so other edits to that
    // item keep working. With existing {p1} and both projects gone, p1 passes and p2 fails.
    if (!st && !contains(existing, id)) return fail("selected project no longer exists");
    out.insert(id);
  }
  // The set has dropped duplicates and sorted the IDs: "p2", " p1", "p2" gives p1, p2.
  return std::vector<std::string>(out.begin(), out.end());
}

// Leaves an existing item's list alone. With {p1, p2} stored and a conversation in p1, scope ""
// returns both, while "project" fails because the list is not exactly {p1}. For a new item, "" and
// "global" both give an empty list.
Result<std::vector<std::string>> vaultAgentScope(std::string_view sessionKey, std::string_view name,
                                                 std::string_view scope) {
  if (scope != "" && scope != "global" && scope != "project") return fail("scope must be global or project");
  auto db = agentDB();
  if (!db) return fail("Vault database unavailable");
  const std::string project = sessionProject(sessionKey);
  const VaultScope current = TRY(vaultItemScope(vaultReader(*db), name));
  if (current.parseError) return fail(*current.parseError);
  // An empty project needs no test of its own: parseVaultScope rejects blank IDs, so it matches no
  // stored list.
  if (!current.ids.empty() && !contains(current.ids, project)) return fail(kUnavailable);
  if (current.exists) {
    if (scope.empty() || (scope == "global" && current.ids.empty()) ||
        (scope == "project" && current.ids == std::vector<std::string>{project})) {
      return current.ids;
    }
    return fail("existing Vault access settings are preserved; the user can change them in Vault");
  }
  if (scope != "project") return std::vector<std::string>{};
  if (project.empty()) return fail("assign this conversation to a project before requesting project-only storage");
  if (!vaultStoreProjectExists(project)) return fail("conversation project no longer exists");
  return std::vector<std::string>{project};
}

Result<std::vector<std::string>> vaultCardScope(std::string_view sessionKey, std::string_view name,
                                                const std::vector<std::string>& suggested,
                                                const std::optional<std::vector<std::string>>& chosen) {
  auto db = agentDB();
  if (!db) return fail("Vault database unavailable");
  const VaultScopeReader reader = vaultReader(*db);
  const VaultScope current = TRY(vaultItemScope(reader, name));
  if (current.parseError) return fail(*current.parseError);
  const std::string project = sessionProject(sessionKey);
  // Tested against the list stored now, which may have changed since the card was made.
  if (current.exists && !current.ids.empty() && (project.empty() || !contains(current.ids, project))) {
    return fail("Vault access changed; this conversation can no longer use the item");
  }
  std::vector<std::string> list;
  if (chosen) {
    if (current.exists) {
      // Sorted copies make order irrelevant: {p2, p1} equals a stored {p1, p2}. Duplicates still
      // count, so {p1, p1} differs from {p1}.
      auto a = *chosen, b = current.ids;
      std::ranges::sort(a);
      std::ranges::sort(b);
      if (a != b) return fail("change access to an existing secret in Vault; this card only replaces its value");
    }
    list = *chosen;
  } else {
    list = current.exists ? current.ids : suggested;
  }
  std::vector<std::string> ids = TRY(validateVaultProjects(reader, list, current.ids));
  // Without this check the conversation could store a secret that it may not use itself.
  if (!ids.empty() && !contains(ids, project)) {
    return fail("include this conversation's project, or choose global, to continue with this secret");
  }
  return ids;
}

nlohmann::ordered_json vaultProjectOptions() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto db = agentDB();
  if (!db) return out;
  auto rows = db->query(Context::background(), "SELECT id, name FROM projects ORDER BY lower(name), id");
  if (!rows) return out;
  while (rows->next()) {
    std::string id, name;
    // A failure midway, here or at the end of the loop, discards the rows gathered so far, so a
    // partial list does not pass for the full one.
    if (!rows->scan(id, name)) return nlohmann::ordered_json::array();
    out.push_back({{"id", id}, {"name", name}});
  }
  if (!rows->err()) return nlohmann::ordered_json::array();
  return out;
}

std::vector<VaultItem> filterProjectVaultItems(std::string_view sessionKey, std::vector<VaultItem> items) {
  const std::string project = sessionProject(sessionKey);
  std::erase_if(items, [&](const VaultItem& item) {
    // Must come first: projectIDs is empty for such an item, and the next test would take it for
    // global.
    if (item.scopeInvalid) return true;
    return !item.projectIDs.empty() && (project.empty() || !contains(item.projectIDs, project));
  });
  // The hook sees only items that passed the project test, and its result is final.
  if (auto h = vaultStoreCurrentHooks(); h.narrowForSubagent) return h.narrowForSubagent(sessionKey, std::move(items));
  return items;
}

std::string vaultPromptSection(std::string_view sessionKey) {
  if (!config()->standalone) return {};
  const std::vector<VaultItem> items = filterProjectVaultItems(sessionKey, vaultList());
  if (items.empty()) return {};
  std::string out =
      "\n\n## Vault\nSecrets the operator stored for you — fetch one with vault_get(name) when a task needs it:\n";
  for (const VaultItem& item : items) {
    out += item.description.empty() ? fmt::format("- {}\n", item.name)
                                    : fmt::format("- {} — {}\n", item.name, item.description);
  }
  out +=
      "Use a fetched value only inside tool calls (environment variables, headers, config files). NEVER print, "
      "quote or paraphrase a secret's value in your reply, and never write it to the conversation or to memory.";
  return out;
}

void setVaultHooks(VaultHooks hooks) {
  std::lock_guard lk(hookState().mu);
  // Replaces both hooks together, so a member left unset clears the earlier one. Calls that
  // already hold a copy finish with the old hooks.
  hookState().hooks = std::move(hooks);
}

}  // namespace kelto
