// The project store and the tool policy test.
#include "projects/project_store.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "session/session_prefs.hpp"
#include "session/template_policy.hpp"

namespace kelto {
namespace {

// Keeps projects in the agent database and works out what a project means for a conversation.
// Save, delete and move hold sessionMetaLock for their whole run, while resolveTemplateProject
// works inside its caller's transaction. Rows come back through scanProject, which turns the
// stored scope and policy text into values that the save path encodes again. The per-conversation
// functions go from the session's preferences to a project id and then to getProject, so each call
// reads the current row. Callbacks into other subsystems come from a shared hook slot and are
// optional: each is tested before it is called.
constexpr std::string_view kNoDatabase = "history database unavailable";
// The order must match the argument order in scanProject, which reads by position. listProjects
// appends its session count after these columns, so a new column belongs at the end of this list
// and before sessions in the scan.
constexpr std::string_view kProjectColumns =
    "id, name, instructions, updated_at, COALESCE(mcp_scope,''), COALESCE(tool_policy,''), retention_action, "
    "retention_after_seconds, followup_suggestions, allow_model_switch";
// NULL positions last, then by position, name without case, creation and id.
constexpr std::string_view kSidebarOrder =
    "ORDER BY CASE WHEN sidebar_order IS NULL THEN 1 ELSE 0 END, sidebar_order, lower(name), created_at, id";

// The slot starts with an empty ProjectHooks and setProjectHooks puts in a new object, so the
// pointer is never null and readers need to test only the single callback they want.
struct HookSlot {
  std::mutex mu;
  std::shared_ptr<const ProjectHooks> hooks = std::make_shared<const ProjectHooks>();
};
HookSlot& hookSlot() {
  static HookSlot slot;
  return slot;
}
// Hands out a shared snapshot, so a callback runs without the slot's mutex held and stays alive
// even if setProjectHooks replaces the set meanwhile.
std::shared_ptr<const ProjectHooks> projectHooks() {
  auto& slot = hookSlot();
  std::lock_guard lk(slot.mu);
  return slot.hooks;
}

// Cut to whole seconds, so two saves within the same second carry the same updated_at.
std::string nowStamp() {
  return formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Trailing blanks, tabs and line breaks go; leading ones stay.
std::string trimInstructionsEnd(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n')) --end;
  return std::string(s.substr(0, end));
}

// Fills p from the current row. Pass sessions only when the query selects the extra count column;
// otherwise p.sessions keeps its default, as it does in getProject.
Status scanProject(DBRows& rows, Project& p, std::int64_t* sessions = nullptr) {
  std::string scope, policy;
  if (sessions != nullptr) {
    TRY(rows.scan(p.id, p.name, p.instructions, p.updatedAt, scope, policy, p.sessionRetention.action,
                  p.sessionRetention.afterSeconds, p.followupSuggestions, p.allowModelSwitch, *sessions));
  } else {
    TRY(rows.scan(p.id, p.name, p.instructions, p.updatedAt, scope, policy, p.sessionRetention.action,
                  p.sessionRetention.afterSeconds, p.followupSuggestions, p.allowModelSwitch));
  }
  p.mcpScope = decodeScope(scope);
  p.toolPolicy = decodePolicy(policy);
  return {};
}

// Lets deleteProject treat an absent table as having no rows, instead of failing on a statement
// that names it.
Result<bool> storeTableExists(Database& db, std::string_view table) {
  std::int64_t present = 0;
  TRY(db.queryRow(Context::background(), "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                  dbArgs(table), present));
  return present > 0;
}

bool hasEntry(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// The bounds apply even when the action is off, so a stored policy has a usable period if it is
// switched on later. For example 60 and 86400 pass, while 90 fails because it is not a whole
// number of minutes.
Status ProjectRetentionPolicy::validate() const {
  if (action != "off" && action != "archive" && action != "delete" && action != "purge")
    return fail("Choose off, archive, delete or purge for session retention");
  // 3650 days of 86400 seconds; leap days are not counted.
  constexpr std::int64_t kTenYears = 315360000;
  if (afterSeconds < 60 || afterSeconds > kTenYears || afterSeconds % 60 != 0)
    return fail("Session retention must be a whole number of minutes between one minute and ten years");
  return {};
}

// The tests run from broad to narrow: chat-only refuses everything, and two empty lists allow
// everything without a server lookup. A name starting with mcp_ is then judged by its server
// alone, and any other name by blockTools alone.
bool ToolPolicy::allows(std::string_view tool) const {
  if (chatOnly) return false;
  if (blockMCP.empty() && blockTools.empty()) return true;
  if (tool.size() >= 4 && tool.starts_with("mcp_")) {
    // The wildcard is tested before the server is worked out, so it also covers tools whose server
    // name cannot be determined.
    if (hasEntry(blockMCP, "*")) return false;
    return !hasEntry(blockMCP, mcpServerOfTool(tool));
  }
  return !hasEntry(blockTools, tool);
}

// Writes only what restricts something, so a policy without restrictions becomes an empty object.
// Both the stored text and the project's JSON use this form.
nlohmann::ordered_json toolPolicyJSON(const ToolPolicy& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (p.chatOnly) j["chat_only"] = true;
  if (!p.blockMCP.empty()) j["block_mcp"] = p.blockMCP;
  if (!p.blockTools.empty()) j["block_tools"] = p.blockTools;
  return j;
}

Result<ToolPolicy> toolPolicyFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return fail("tool policy must be an object");
  ToolPolicy p;
  TRY(readField(j, "chat_only", p.chatOnly));
  TRY(readField(j, "block_mcp", p.blockMCP));
  TRY(readField(j, "block_tools", p.blockTools));
  return p;
}

// mcp_scope, tool_policy and delete_locked appear only when set, so a reader must take a missing
// key as no restriction or no lock. Keys keep the order in which they are added here.
nlohmann::ordered_json projectJSON(const Project& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (p.deleteLocked) j["delete_locked"] = true;
  j["id"] = p.id;
  j["name"] = p.name;
  j["instructions"] = p.instructions;
  j["sessions"] = p.sessions;
  j["updated_at"] = p.updatedAt;
  if (!p.mcpScope.empty()) j["mcp_scope"] = p.mcpScope;
  if (p.toolPolicy) j["tool_policy"] = toolPolicyJSON(*p.toolPolicy);
  j["session_retention"] = {{"action", p.sessionRetention.action},
                            {"after_seconds", p.sessionRetention.afterSeconds}};
  j["followup_suggestions"] = p.followupSuggestions;
  j["allow_model_switch"] = p.allowModelSwitch;
  return j;
}

// No policy and an empty policy are both stored as '', which decodePolicy reads back as no policy,
// so the difference between them does not survive a save.
std::string encodePolicy(const std::optional<ToolPolicy>& policy) {
  if (!policy || policy->empty()) return {};
  return dumpJSON(toolPolicyJSON(*policy));
}

// Blank text, null, text that does not parse and a policy without restrictions all give nullopt. A
// non-null toolPolicy on a loaded project is therefore never empty.
std::optional<ToolPolicy> decodePolicy(std::string_view text) {
  text = trimSpace(text);
  if (text.empty() || text == "null") return std::nullopt;
  auto j = parseJSON(text);
  if (!j) return std::nullopt;
  auto p = toolPolicyFromJSON(*j);
  if (!p || p->empty()) return std::nullopt;
  return std::move(*p);
}

// Pairs with a blank key or value are dropped; the others are stored untrimmed. If nothing is left
// the result is '' rather than an empty object, matching the column's default.
std::string encodeScope(const MCPScope& scope) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : scope) {
    if (!trimSpace(k).empty() && !trimSpace(v).empty()) j[k] = v;
  }
  return j.empty() ? std::string() : dumpJSON(j);
}

MCPScope decodeScope(std::string_view text) {
  text = trimSpace(text);
  if (text.empty() || text == "null") return {};
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return {};
  MCPScope out;
  for (const auto& [k, v] : j->items()) {
    // One value that is not a string discards the whole scope, including entries already copied,
    // so a caller never gets part of it.
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

// Counts characters rather than bytes, so 256 accented letters pass. An empty name passes too:
// saveProjectWithModelSwitch and resolveTemplateProject deal with that case themselves.
Status validateProjectName(std::string_view name) {
  // The explicit length 3 is needed because a view built from the literal alone would end at the
  // NUL and leave it out of the search.
  if (runeCount(name) > 256 || name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail("Project name must be at most 256 characters with no line breaks or NUL");
  return {};
}

// A missing row, a missing database and a failed read all give nullopt, so callers cannot tell
// them apart. The session count and delete lock are not filled in; only listProjects does that.
std::optional<Project> getProject(std::string_view id) {
  if (id.empty()) return std::nullopt;
  auto db = agentDB();
  if (!db) return std::nullopt;
  auto rows = db->query(Context::background(),
                        fmt::format("SELECT {} FROM projects WHERE id=?", kProjectColumns), dbArgs(id));
  if (!rows || !rows->next()) return std::nullopt;
  Project p;
  if (!scanProject(*rows, p)) return std::nullopt;
  return p;
}

// Collects the projects that some conversation's template lock pins. A single policy that cannot
// be read fails the whole call, because a partial set would let deleteProject remove a project
// that is still pinned.
Result<std::set<std::string>> projectDeletionLocks() {
  auto db = agentDB();
  if (!db) return fail(std::string(kNoDatabase));
  std::set<std::string> out;
  DBRows rows = TRY(db->query(Context::background(), "SELECT policy FROM session_template_locks"));
  while (rows.next()) {
    std::string text;
    TRY(rows.scan(text));
    auto j = TRY(parseJSON(text));
    if (!j.is_object()) return fail("template lock policy is not an object");
    bool locked = false;
    std::string project;
    TRY(readField(j, "project_locked", locked));
    TRY(readField(j, "project", project));
    if (locked && !project.empty()) out.insert(std::move(project));
  }
  TRY(rows.err());
  return out;
}

// A row that does not scan is skipped, but an error that ends the iteration gives an empty list
// rather than a shortened one.
std::vector<Project> listProjects() {
  std::vector<Project> out;
  auto db = agentDB();
  if (!db) return out;
  auto rows = db->query(Context::background(),
                        fmt::format("SELECT {}, (SELECT COUNT(*) FROM session_meta s WHERE s.project_id=projects.id) "
                                    "FROM projects {}",
                                    kProjectColumns, kSidebarOrder));
  if (!rows) return out;
  while (rows->next()) {
    Project p;
    if (scanProject(*rows, p, &p.sessions)) out.push_back(std::move(p));
  }
  if (!rows->err()) return {};
  auto locks = projectDeletionLocks();
  // When the locks cannot be read, every project is shown as locked, which agrees with
  // deleteProject refusing in that case.
  for (Project& p : out) p.deleteLocked = !locks || locks->contains(p.id);
  return out;
}

// Creates a project when save.id is empty and updates the named one otherwise. Retention,
// follow-ups and model switching are settled in three layers: defaults, then the stored values,
// then whatever the request sets. Name, instructions, scope and policy are always replaced by the
// request's values.
Result<Project> saveProjectWithModelSwitch(const ProjectSave& save) {
  std::lock_guard lk(sessionMetaLock());
  auto db = agentDB();
  if (!db) return fail(std::string(kNoDatabase));
  const std::string name(trimSpace(save.name));
  TRY(validateProjectName(name));
  if (name.empty()) return fail("the project needs a name");
  const std::string instructions = trimInstructionsEnd(save.instructions);

  ProjectRetentionPolicy retention;
  bool followups = false;
  bool modelSwitch = false;
  if (!save.id.empty()) {
    // An unknown id is not reported here; the defaults stay in place and the UPDATE below then
    // matches no row.
    if (auto stored = getProject(save.id)) {
      retention = stored->sessionRetention;
      followups = stored->followupSuggestions;
      modelSwitch = stored->allowModelSwitch;
    }
  }
  if (save.allowModelSwitch) modelSwitch = *save.allowModelSwitch;
  if (save.retention) retention = *save.retention;
  if (save.followupSuggestions) {
    // A project that has them on may keep them while the global switch is off.
    if (*save.followupSuggestions && !followups && config()->disablePlimboSuggestions)
      return fail("Enable AI follow-up suggestions in the general Plimbo settings first");
    followups = *save.followupSuggestions;
  }
  // Checked after the layers are merged, so a stored policy that the request left alone is
  // validated as well, and before anything is written.
  TRY(retention.validate());

  const std::string scope = encodeScope(save.mcpScope);
  const std::string policy = encodePolicy(save.toolPolicy);
  const std::string now = nowStamp();
  const Context ctx = Context::background();
  std::string id = save.id;
  if (!id.empty()) {
    auto r = TRY(db->exec(ctx,
                          "UPDATE projects SET name=?, instructions=?, mcp_scope=?, tool_policy=?, updated_at=?, "
                          "retention_action=?, retention_after_seconds=?, followup_suggestions=?, "
                          "allow_model_switch=? WHERE id=?",
                          dbArgs(name, instructions, scope, policy, now, retention.action, retention.afterSeconds,
                                 followups, modelSwitch, id)));
    // The row count is the existence check for an update: an id that matches nothing must not look
    // like a successful save.
    if (r.rowsAffected == 0) return fail("project not found");
  } else {
    // GCC 12 bug 105329: a false -Wrestrict on a one-character literal + a string temporary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    id = "j" + randomHex(5);
#pragma GCC diagnostic pop
    // sidebar_order is not set, so a new project has a NULL position and sorts after the
    // positioned ones until the next moveProject numbers every row.
    TRY(db->exec(ctx,
                 "INSERT INTO projects(id, name, instructions, created_at, updated_at, mcp_scope, tool_policy, "
                 "retention_action, retention_after_seconds, followup_suggestions, allow_model_switch) "
                 "VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                 dbArgs(id, name, instructions, now, now, scope, policy, retention.action, retention.afterSeconds,
                        followups, modelSwitch)));
  }
  // The row is read again so that the caller gets what was stored, in decoded form, rather than an
  // echo of the request.
  auto saved = getProject(id);
  if (!saved) return fail("project not found");
  // Runs after each save that leaves suggestions off, not only when they were just turned off, so
  // the callback must accept a project with nothing to cancel. sessionMetaLock is still held
  // during the call.
  if (!saved->followupSuggestions) {
    if (auto hooks = projectHooks(); hooks->cancelProjectFollowupSuggestions)
      hooks->cancelProjectFollowupSuggestions(id);
  }
  return std::move(*saved);
}

// All refusals come before the transaction: remaining processes, then template locks. The
// transaction then removes access rows, the project and the conversations' link to it together.
// The conversations themselves are kept. An id that matches no project still ends in success.
Status deleteProject(std::string_view id) {
  std::lock_guard lk(sessionMetaLock());
  auto db = agentDB();
  if (!db) return fail(std::string(kNoDatabase));
  if (id.empty()) return fail("id is required");
  const Context ctx = Context::background();
  // Tables of parts not built yet count as empty; asked before the transaction, since a failed
  // statement would abort a PostgreSQL transaction.
  if (TRY(storeTableExists(*db, "project_processes"))) {
    std::int64_t processes = 0;
    TRY(db->queryRow(ctx, "SELECT COUNT(*) FROM project_processes WHERE project_id=?", dbArgs(id), processes));
    if (processes > 0) return fail("Remove this project's processes before deleting the project");
  }
  auto locks = TRY(projectDeletionLocks());
  if (locks.contains(std::string(id))) {
    return fail(Error::wrapping(
        fmt::format("{}: this project contains conversations with a locked project assignment",
                    errTemplateLocked().text()),
        errTemplateLocked()));
  }
  // Only tables that exist are collected, so the loop inside the transaction does not name a
  // missing one.
  std::vector<std::string> grants;
  for (std::string_view table : {"google_project_access", "gmail_project_accounts", "merrowel_project_accounts"}) {
    if (TRY(storeTableExists(*db, table))) grants.emplace_back(table);
  }
  // Gives the installed hook a chance to replace the error of the project delete or of the commit;
  // without a hook the error passes through unchanged. Failures of the other statements do not go
  // through it.
  auto passDelete = [&](Error err) {
    auto hooks = projectHooks();
    return hooks->kbProjectDeleteError ? hooks->kbProjectDeleteError(std::move(err)) : std::move(err);
  };
  DBTx tx = TRY(db->begin(ctx));
  for (const std::string& table : grants) {
    TRY(tx.exec(ctx, fmt::format("DELETE FROM {} WHERE project_id=?", table), dbArgs(id)));
  }
  if (auto r = tx.exec(ctx, "DELETE FROM projects WHERE id=?", dbArgs(id)); !r) return fail(passDelete(r.error()));
  TRY(tx.exec(ctx, "UPDATE session_meta SET project_id=NULL, session_slug='' WHERE project_id=?", dbArgs(id)));
  if (auto st = tx.commit(); !st) return fail(passDelete(st.error()));
  // Done only after the commit, so a rolled-back delete leaves the session preferences pointing at
  // a project that still exists.
  clearProjectFromSessionPrefs(id);
  return {};
}

// Rebuilds the complete sidebar order and numbers it from 0. With A, B, C, D, moving A after C
// first collects B, C, D, then builds B, C, A, D and stores positions 0 to 3. Each project gets a
// position, including those that had NULL.
Status moveProject(std::string_view id, std::string_view targetID, std::string_view position) {
  std::lock_guard lk(sessionMetaLock());
  if (id.empty() || targetID.empty() || (position != "before" && position != "after"))
    return fail("Project, target project and before/after position are required");
  auto db = agentDB();
  if (!db) return fail(std::string(kNoDatabase));
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  std::vector<std::string> others;
  bool sawMoved = false;
  bool sawTarget = false;
  {
    // The inner scope ends the result set before the updates start on the same transaction.
    DBRows rows = TRY(tx.query(ctx, fmt::format("SELECT id FROM projects {}", kSidebarOrder)));
    while (rows.next()) {
      std::string pid;
      TRY(rows.scan(pid));
      if (pid == id) {
        sawMoved = true;
        continue;
      }
      if (pid == targetID) sawTarget = true;
      others.push_back(std::move(pid));
    }
    TRY(rows.err());
  }
  // The loop skips the moved project before comparing with the target, so when both are the same
  // id the target has to be marked as seen here. Moving an existing project next to itself then
  // succeeds without a write.
  if (id == targetID) sawTarget = sawMoved;
  if (!sawMoved || !sawTarget) return fail("Project no longer exists; refresh the sidebar");
  if (id == targetID) return {};
  std::vector<std::string> order;
  order.reserve(others.size() + 1);
  for (std::string& pid : others) {
    const bool target = pid == targetID;
    if (target && position == "before") order.emplace_back(id);
    order.push_back(std::move(pid));
    if (target && position == "after") order.emplace_back(id);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    TRY(tx.exec(ctx, "UPDATE projects SET sidebar_order=? WHERE id=?", dbArgs(i, order[i])));
  }
  TRY(tx.commit());
  return {};
}

// Settles a template's project in order: a given id must exist and its current name replaces
// projectName; otherwise a name picks the oldest project so called; otherwise a project is
// created. With both empty, nothing happens. A created project belongs to the caller's transaction
// and disappears if that is rolled back.
Status resolveTemplateProject(DBTx& tx, std::string& projectID, std::string& projectName, std::string_view now) {
  const Context ctx = Context::background();
  if (!projectID.empty()) {
    std::string name;
    if (!tx.queryRow(ctx, "SELECT name FROM projects WHERE id=?", dbArgs(projectID), name))
      return fail("The template project no longer exists");
    projectName = std::move(name);
    return {};
  }
  if (projectName.empty()) return {};
  TRY(validateProjectName(projectName));
  std::string found;
  auto st = tx.queryRow(ctx, "SELECT id FROM projects WHERE name=? ORDER BY created_at,id LIMIT 1",
                        dbArgs(projectName), found);
  if (st) {
    projectID = std::move(found);
    return {};
  }
  // Only a lookup that found no row may lead to creating a project. Any other error is returned,
  // since inserting after a failed read could duplicate an existing name.
  if (!errorIs(st.error(), errNoRows())) return st;
  std::string id = "j" + uuidV4();
  // Columns not named here take the table's defaults, so the project starts without instructions,
  // scope or policy and with retention off.
  TRY(tx.exec(ctx, "INSERT INTO projects(id, name, created_at, updated_at) VALUES(?,?,?,?)",
              dbArgs(id, projectName, now, now)));
  projectID = std::move(id);
  return {};
}

// The returned test uses a snapshot of keys taken now, so later reassignments do not change it;
// the shared pointer lets copies of the function share one set.
std::function<bool(std::string_view key)> projectSessionFilter(std::string_view projectID) {
  auto keys = std::make_shared<std::unordered_set<std::string>>();
  if (auto db = agentDB()) {
    auto rows = projectID.empty()
                    ? db->query(Context::background(),
                                "SELECT session_key FROM session_meta WHERE COALESCE(project_id,'') <> ''")
                    : db->query(Context::background(), "SELECT session_key FROM session_meta WHERE project_id=?",
                                dbArgs(projectID));
    if (rows) {
      while (rows->next()) {
        std::string key;
        if (rows->scan(key)) keys->insert(std::move(key));
      }
    }
  }
  const bool inProject = !projectID.empty();
  // For a project the set holds its members and a key passes when present. For an empty id the set
  // holds every conversation that has a project and a key passes when absent, so a conversation
  // without a session_meta row counts as having none.
  return [keys, inProject](std::string_view key) { return keys->contains(std::string(key)) == inProject; };
}

// Server names may contain underscores, so the longest running server name followed by an
// underscore wins. With git and git_hub running, mcp_git_hub_search gives git_hub. If no running
// server matches, the text before the first underscore is used, here git. The result is empty when
// there is no such text.
std::string mcpServerOfTool(std::string_view tool) {
  std::string_view rest = tool.size() >= 4 && tool.starts_with("mcp_") ? tool.substr(4) : tool;
  std::string best;
  if (auto hooks = projectHooks(); hooks->runningMCPServers) {
    for (const std::string& name : hooks->runningMCPServers()) {
      if (name.size() > best.size() && rest.size() > name.size() && rest.starts_with(name) &&
          rest[name.size()] == '_')
        best = name;
    }
  }
  if (!best.empty()) return best;
  const size_t cut = rest.find('_');
  if (cut == std::string_view::npos || cut == 0) return {};
  return std::string(rest.substr(0, cut));
}

namespace {
// A conversation without a project has an empty id, which getProject answers with nullopt without
// touching the database.
std::optional<Project> sessionProject(std::string_view sessionKey) {
  if (sessionKey.empty()) return std::nullopt;
  const std::string id = getSessionPrefs(sessionKey).project;
  return getProject(id);
}
}  // namespace

// A conversation with no project, or whose project has no policy, gets a default-constructed
// policy, so callers need no separate case for it.
ToolPolicy sessionToolPolicy(std::string_view sessionKey) {
  auto p = sessionProject(sessionKey);
  return p && p->toolPolicy ? *p->toolPolicy : ToolPolicy{};
}

MCPScope projectMCPScope(std::string_view sessionKey) {
  auto p = sessionProject(sessionKey);
  return p ? p->mcpScope : MCPScope{};
}

// Builds the text appended to the system prompt, or nothing for a conversation without a project.
// It starts with its own blank line so it can follow other text directly. The notes on scope and
// disabled tools only inform the model; ToolPolicy::allows makes the actual decision.
std::string projectPromptSection(std::string_view sessionKey) {
  auto p = sessionProject(sessionKey);
  if (!p) return {};
  std::string out = fmt::format("\n\n## Project: {}\n", p->name);
  if (!trimSpace(p->instructions).empty()) out += p->instructions + "\n\n";
  out +=
      "_This conversation belongs to the project above. Its instructions apply to every conversation in the "
      "project. conversation_search looks only at this project's conversations and memory notes by default; "
      "pass scope:\"all\" to search every conversation on this agent._";
  if (!p->mcpScope.empty()) {
    out +=
        "\n_This project is scoped to a single remote project on its connected MCP server(s): the "
        "project-listing tools return only that project. This is expected \u2014 do not treat the narrow list "
        "as an error._";
  }
  if (p->toolPolicy) {
    const ToolPolicy& policy = *p->toolPolicy;
    // Chat-only is handled first and alone, because listing single blocked tools would suggest
    // that the others are available.
    if (policy.chatOnly) {
      out +=
          "\n_This project is CHAT-ONLY: you have no tools here. Answer from knowledge and reasoning; never "
          "claim to have run, read, searched or changed anything._";
    } else if (!policy.blockMCP.empty() || !policy.blockTools.empty()) {
      std::vector<std::string> parts;
      if (!policy.blockMCP.empty()) parts.push_back("MCP: " + joined(policy.blockMCP, ", "));
      if (!policy.blockTools.empty()) parts.push_back("tools: " + joined(policy.blockTools, ", "));
      out += "\n_Some tools are disabled for this project (" + joined(parts, "; ") +
             "). They are not available \u2014 do not attempt them or claim their results._";
    }
  }
  return out;
}

// Replaces the whole set at once, so a callback left empty in the new set is removed rather than
// kept from the old one. Calls already running keep their earlier snapshot.
void setProjectHooks(ProjectHooks hooks) {
  auto& slot = hookSlot();
  std::lock_guard lk(slot.mu);
  slot.hooks = std::make_shared<const ProjectHooks>(std::move(hooks));
}

}  // namespace kelto
