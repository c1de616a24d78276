// Reading local children from their rows, and the choice of a new child's model.
#include "subagents/local_subagent.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/absent_rows.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "session/session_prefs.hpp"

namespace kelto {

namespace {

// Builds the view of a child conversation from its database rows and decides which model a new
// child may use. localSubagentGet joins three tables into one LocalSubagent, and both the list and
// the ownership check go through it, so they agree on titles, status and archiving. Stored JSON is
// decoded leniently: unreadable context or artifact text leaves fields empty instead of failing
// the read. subagentModel stands apart and combines the template policy, the parent's preferences
// and the configured default.
constexpr const char* kNoDatabase = "Conversation database unavailable";

// A stored context as far as it decodes; the rest stays empty.
SubagentContext decodeStoredContext(std::string_view text) {
  // Unreadable JSON and JSON that is not an object both give a default context, so one bad row
  // cannot hide the child.
  SubagentContext c;
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return c;
  (void)readField(*j, "access", c.access, KeyMatch::kFoldCase);
  (void)readField(*j, "working_directory", c.workingDirectory, KeyMatch::kFoldCase);
  for (const auto& [k, v] : j->items()) {
    // Keys are compared without case, as for the two fields above, but the value must be an array:
    // null or a string leaves vaultKeys untouched.
    if (!equalFoldASCII(k, "vault_keys") || !v.is_array()) continue;
    std::vector<std::string> names;
    // Decoded into a temporary first, so a list that fails to decode does not leave half its names
    // behind.
    if (readField(*j, k, names)) c.vaultKeys = std::move(names);
  }
  return c;
}

bool hasControlRune(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = decodeRune(s, i);
    // Covers the control ranges U+0000 to U+001F and U+007F to U+009F. The test needs decoded
    // runes, not bytes: "Å" is stored as C3 85, and its second byte alone would look like a
    // control character.
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) return true;
    // Moves on by at least one byte, so the loop ends even if the decoder reports size 0.
    i += r.size > 0 ? r.size : 1;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json subagentArtifactJSON(const SubagentArtifact& a) {
  return {{"path", a.path},       {"relative_path", a.relativePath}, {"workspace", a.workspace},
          {"download_url", a.downloadURL}, {"sha256", a.sha256}, {"bytes", a.bytes},
          {"chars", a.chars}};
}

std::optional<SubagentArtifact> decodeSubagentArtifact(std::string_view json) {
  auto j = parseJSON(json);
  // An empty column, which localSubagentGet reads as "", ends here and means that there is no
  // result file.
  if (!j || !j->is_object()) return std::nullopt;
  SubagentArtifact a;
  // All or nothing: one field of the wrong type drops the whole artifact, so callers never see a
  // path without its matching hash and sizes.
  if (!readField(*j, "path", a.path, KeyMatch::kFoldCase) ||
      !readField(*j, "relative_path", a.relativePath, KeyMatch::kFoldCase) ||
      !readField(*j, "workspace", a.workspace, KeyMatch::kFoldCase) ||
      !readField(*j, "download_url", a.downloadURL, KeyMatch::kFoldCase) ||
      !readField(*j, "sha256", a.sha256, KeyMatch::kFoldCase) ||
      !readField(*j, "bytes", a.bytes, KeyMatch::kFoldCase) ||
      !readField(*j, "chars", a.chars, KeyMatch::kFoldCase)) {
    return std::nullopt;
  }
  return a;
}

nlohmann::ordered_json localSubagentJSON(const LocalSubagent& s) {
  nlohmann::ordered_json j = {{"session_key", s.sessionKey},
                              {"parent_session", s.parentSession},
                              {"title", s.title},
                              {"model", s.model},
                              {"status", s.status},
                              {"context", subagentContextJSON(s.context)}};
  // Optional parts are left out when empty or zero, while offsets, flags and timestamps are always
  // written. A reader must therefore take a missing "report_chars" as 0.
  if (s.resultFile) j["result_file"] = subagentArtifactJSON(*s.resultFile);
  if (!s.resultFileError.empty()) j["result_file_error"] = s.resultFileError;
  if (s.reportChars != 0) j["report_chars"] = s.reportChars;
  if (!s.result.empty()) j["result"] = s.result;
  j["result_offset"] = s.resultOffset;
  if (s.resultChars != 0) j["result_chars"] = s.resultChars;
  j["result_truncated"] = s.resultTruncated;
  if (!s.error.empty()) j["error"] = s.error;
  j["updated_at"] = s.updatedAt;
  j["timeout_seconds"] = s.timeoutSeconds;
  j["presented"] = s.presented;
  j["archived"] = s.archived;
  j["url"] = s.url;
  return j;
}

std::string subagentChatURL(std::string_view key) { return "/ui/#/chat/" + pathEscape(key); }

Result<LocalSubagent> localSubagentGet(std::string_view key) {
  auto db = agentDB();
  if (!db) return fail(kNoDatabase);
  LocalSubagent s;
  std::int64_t presented = 0, archived = 0;
  std::string context, resultFile;
  // Left joins keep a child that has no meta or context row, and COALESCE replaces their NULLs
  // with values the scan can take. A non-empty title from session_meta wins over the one given at
  // creation. The targets after dbArgs follow the column order of the SELECT, so a column added to
  // one must be added at the same place in the other.
  TRY(db->queryRow(Context::background(),
                   "SELECT a.session_key, a.parent_session, "
                   "CASE WHEN COALESCE(m.title,'')<>'' THEN m.title ELSE a.title END, a.status, a.result, a.error, "
                   "a.updated_at, a.timeout_seconds, a.presented, COALESCE(m.archived,0), "
                   "COALESCE(c.context,'{}'), COALESCE(c.result_file,''), COALESCE(c.file_error,''), "
                   "LENGTH(COALESCE(c.report,'')) "
                   "FROM session_subagents a LEFT JOIN session_meta m ON m.session_key=a.session_key "
                   "LEFT JOIN session_subagent_context c ON c.session_key=a.session_key WHERE a.session_key=?",
                   dbArgs(key), s.sessionKey, s.parentSession, s.title, s.status, s.result, s.error, s.updatedAt,
                   s.timeoutSeconds, presented, archived, context, resultFile, s.resultFileError, s.reportChars));
  s.presented = presented != 0;
  s.archived = archived != 0;
  s.context = decodeStoredContext(context);
  // No file and an unreadable file look the same here; resultFileError carries the stored error
  // text separately.
  s.resultFile = decodeSubagentArtifact(resultFile);
  s.url = subagentChatURL(s.sessionKey);
  // The model is not a column of this query: it is worked out from the session key on each read.
  s.model = effectiveModel(s.sessionKey);
  // Comes after the scan because it replaces the stored status: a finished child that was archived
  // reads "archived".
  if (s.archived) s.status = "archived";
  return s;
}

Result<std::vector<LocalSubagent>> localSubagentList(std::string_view parent) {
  auto db = agentDB();
  if (!db) return fail(kNoDatabase);
  // Every round's prompt lists the conversation's children, and most conversations have none.
  static auto* childless = new AbsentRows(RowTable::subagents);
  if (childless->absent(*db, parent)) return std::vector<LocalSubagent>{};
  // Drawn before the query and handed back with an empty result. Drawn afterwards, it could not
  // vouch for a row added while the query ran.
  const AbsentRows::Ticket ticket = childless->ticket(*db);
  std::vector<std::string> keys;
  {
    // The inner scope closes the row cursor before localSubagentGet starts queries of its own.
    DBRows rows = TRY(db->query(Context::background(),
                                "SELECT session_key FROM session_subagents WHERE parent_session=? ORDER BY session_key",
                                dbArgs(parent)));
    while (rows.next()) {
      std::string k;
      TRY(rows.scan(k));
      keys.push_back(std::move(k));
    }
    // Tells a read that broke off from one that reached its end. Without it, a failed read could
    // be remembered as a parent without children.
    TRY(rows.err());
  }
  if (keys.empty()) childless->noteAbsent(ticket, parent);
  std::vector<LocalSubagent> out;
  for (const std::string& k : keys) out.push_back(TRY(localSubagentGet(k)));
  return out;
}

Result<LocalSubagent> ownsLocalSubagent(std::string_view parent, std::string_view child) {
  auto s = localSubagentGet(child);
  // A missing child, a failed read and a foreign parent give one answer, so a caller learns
  // nothing about children it does not own. The empty parent is refused because a row with an
  // empty parent_session would match it.
  if (parent.empty() || !s || s->parentSession != parent) return fail("Subagent does not belong to this conversation");
  return s;
}

Result<std::string> subagentModel(std::string_view parent, std::string_view requested) {
  auto db = agentDB();
  const SessionTemplatePolicy policy = TRY(getTemplatePolicy(db.get(), parent));
  const std::string want(trimSpace(requested));
  // Measured after trimming and in bytes, so accented letters count more than once towards the
  // 256.
  if (want.size() > 256 || hasControlRune(want)) {
    return fail("model must be a model ID up to 256 bytes without control characters");
  }
  const std::string stored = getSessionPrefs(parent).model;
  const std::string parentModel = stored.empty() ? config()->anthropicModel : stored;
  // With no request, a locked conversation passes on its stored value, even "", which keeps
  // following the configured default. An unlocked one passes on the name itself: with nothing
  // stored and "m1" configured, the first gives "" and the second "m1".
  if (want.empty()) {
    if (policy.locks.model || policy.locks.effort) return stored;
    return parentModel;
  }
  const SubagentHooks hooks = subagentHooks();
  std::string result = want;
  // Resolved before the checks below, so they judge the final model ID and not the alias the
  // caller typed.
  if (hooks.resolveModelReference) result = TRY(hooks.resolveModelReference(want));
  if (policy.locks.model && policy.model.empty() && result == parentModel) result.clear();
  TRY(checkTemplateModel(policy, result));
  // Staying on the parent's model or the default needs no permission. For any other model a
  // missing hook counts as a refusal.
  if (!result.empty() && result != parentModel &&
      !(hooks.sessionAllowsModelSwitch && hooks.sessionAllowsModelSwitch(parent))) {
    return fail(
        "Autonomous model selection is disabled. The user must enable it in this project's Behavior settings; "
        "continue using the current model");
  }
  return result;
}

}  // namespace kelto
