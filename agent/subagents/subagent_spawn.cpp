// The local spawn: checks before any lock, then under the dispatch and session-meta locks one
// transaction that opens with a write, counts, inserts every row of the child and links its task.
#include "subagents/subagent_spawn.hpp"

#include <mutex>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "session/session_prefs.hpp"
#include "session/template_policy.hpp"
#include "session/workspace.hpp"
#include "subagents/local_subagent.hpp"
#include "subagents/subagent_templates.hpp"

namespace kelto {

namespace {

constexpr const char* kNoNesting = "Subagents require a parent conversation; nested spawning is disabled";

Status decodeContext(const nlohmann::json& j, SubagentContext& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return failf("json: cannot unmarshal {} into Go struct field spawnSubagentParams.context of type subagentContext",
                 jsonKind(j));
  }
  TRY(readField(j, "access", out.access, KeyMatch::kFoldCase));
  TRY(readField(j, "working_directory", out.workingDirectory, KeyMatch::kFoldCase));
  for (const auto& [k, v] : j.items()) {
    if (!equalFoldASCII(k, "vault_keys")) continue;
    if (v.is_null()) {
      out.vaultKeys.reset();
      continue;
    }
    std::vector<std::string> names;
    TRY(readField(j, k, names));
    out.vaultKeys = std::move(names);
  }
  return {};
}

std::int64_t countOf(DBTx& tx, const Context& ctx, std::string_view sql, std::string_view parent, Status& st) {
  std::int64_t n = 0;
  st = tx.queryRow(ctx, sql, dbArgs(parent), n);
  return n;
}

}  // namespace

Result<SpawnSubagentParams> decodeSpawnSubagentParams(const nlohmann::json& j) {
  SpawnSubagentParams p;
  if (!j.is_object()) {
    return failf("json: cannot unmarshal {} into Go value of type spawnSubagentParams", jsonKind(j));
  }
  TRY(readField(j, "task_id", p.taskID, KeyMatch::kFoldCase));
  TRY(readField(j, "title", p.title, KeyMatch::kFoldCase));
  TRY(readField(j, "instruction", p.instruction, KeyMatch::kFoldCase));
  TRY(readField(j, "description", p.description, KeyMatch::kFoldCase));
  TRY(readField(j, "timeout_minutes", p.timeoutMinutes, KeyMatch::kFoldCase));
  TRY(readField(j, "blocking", p.blocking, KeyMatch::kFoldCase));
  for (const auto& [k, v] : j.items()) {
    if (equalFoldASCII(k, "context")) TRY(decodeContext(v, p.context));
    if (equalFoldASCII(k, "model")) {
      const SubagentHooks hooks = subagentHooks();
      if (hooks.modelReference) {
        p.model = TRY(hooks.modelReference(v));
      } else {
        TRY(readField(j, k, p.model));
      }
    }
  }
  return p;
}

Result<std::string> spawnLocalSubagent(const Context& ctx, std::string_view input) {
  const std::string parent = sessionKeyFromCtx(ctx);
  if (parent.empty() || isSubagentKey(parent)) return fail(kNoNesting);
  auto j = parseJSON(input);
  if (!j) return fail(j.error());
  SpawnSubagentParams params = TRY(decodeSpawnSubagentParams(*j));
  return spawnLocalSubagentPrepared(ctx, nullptr, std::move(params));
}

Result<std::string> spawnLocalSubagentPrepared(const Context& ctx, const PreparedSubagentTemplate* prepared,
                                               SpawnSubagentParams params) {
  const std::string parent = sessionKeyFromCtx(ctx);
  if (parent.empty() || isSubagentKey(parent)) return fail(kNoNesting);
  const std::string title(trimSpace(params.title));
  const std::string instruction(trimSpace(params.instruction));
  if (title.empty() || runeCount(title) > kSubagentTitleChars || instruction.empty() ||
      instruction.size() > kSubagentInstructionBytes) {
    return fail("Provide a title up to 120 characters and an instruction up to 100,000 bytes");
  }
  if (params.timeoutMinutes < 0 || params.timeoutMinutes > 120) {
    return fail("timeout_minutes must be 0 (no total time limit) or between 1 and 120");
  }
  if (!subagentTimeLimitsEnabled()) params.timeoutMinutes = 0;

  const SubagentHooks hooks = subagentHooks();
  std::lock_guard dispatch(subagentDispatchLock());
  std::lock_guard meta(sessionMetaLock());
  if (auto err = ctx.err()) return fail(*err);

  auto db = agentDB();
  if (!db) return fail("Conversation database unavailable");
  const SessionPrefs parentPrefs = getSessionPrefs(parent);
  const SessionTemplatePolicy parentPolicy = TRY(getTemplatePolicy(db.get(), parent));

  std::string model;
  SessionPrefs childPrefs = parentPrefs;
  SessionTemplatePolicy childPolicy = parentPolicy;
  if (prepared != nullptr) {
    TRY(prepared->checkParent(parent, parentPolicy, parentPrefs));
    model = prepared->model;
    childPrefs = prepared->childPrefs;
    childPolicy = prepared->childPolicy;
  } else {
    model = TRY(subagentModel(parent, params.model));
  }
  const std::string parentDir = TRY(sessionWorkspace(parent));
  const DelegatedContext delegated = TRY(validateSubagentContext(ctx, parent, params.context, parentDir));
  // A child never moves to another project.
  childPolicy.projectLocked = true;
  childPolicy.project = childPrefs.project;
  const std::string policyJSON = encodeTemplatePolicy(childPolicy);
  const std::string child = std::string(kSubagentKeyPrefix) + randomHex(16);

  DBTx tx = TRY(db->begin(ctx));
  // A write first: the transaction holds the write lock before it counts, so concurrent spawns
  // of one parent follow one another.
  TRY(tx.exec(ctx, "UPDATE session_subagents SET status=status WHERE parent_session=?", dbArgs(parent)));
  Status counted;
  const std::int64_t active = countOf(tx, ctx,
                                      "SELECT COUNT(*) FROM session_subagents a JOIN session_meta m "
                                      "ON m.session_key=a.session_key WHERE a.parent_session=? "
                                      "AND a.status IN ('queued','running') AND COALESCE(m.archived,0)=0",
                                      parent, counted);
  TRY(counted);
  const int limit = subagentParallelLimit();
  if (active >= limit) {
    return failf("This conversation already has {} active subagents. Wait for one to finish before spawning another",
                 limit);
  }
  const std::int64_t open = countOf(tx, ctx,
                                    "SELECT COUNT(*) FROM session_subagents a JOIN session_meta m "
                                    "ON m.session_key=a.session_key WHERE a.parent_session=? "
                                    "AND COALESCE(m.archived,0)=0",
                                    parent, counted);
  TRY(counted);
  if (open >= kMaxOpenSubagents) return fail("Archive finished children before creating more (32 open subagent conversations)");
  std::int64_t parentArchived = 0;
  if (Status st = tx.queryRow(ctx, "SELECT COALESCE(archived,0) FROM session_meta WHERE session_key=?", dbArgs(parent),
                              parentArchived);
      !st && !errorIs(st.error(), errNoRows())) {
    return fail(st.error());
  }
  if (parentArchived != 0) return fail("Restore the parent conversation before delegating work");

  TRY(tx.exec(ctx, "INSERT INTO session_meta(session_key) VALUES(?) ON CONFLICT(session_key) DO NOTHING",
              dbArgs(parent)));
  TRY(tx.exec(ctx,
              "INSERT INTO session_meta(session_key, archived, title, title_src, model, effort, permission, prompt_id, "
              "project_id, verification, workspace_dir, followup_suggestions) "
              "VALUES(?,0,?,0,NULLIF(?,''),NULLIF(?,''),NULLIF(?,''),NULLIF(?,''),NULLIF(?,''),?,?,0)",
              dbArgs(child, title, model, childPrefs.effort, childPrefs.permission, childPrefs.prompt,
                     childPrefs.project, childPrefs.verification, delegated.childWorkingDirectory)));
  if (prepared != nullptr) TRY(prepared->persist(tx, child, instruction));
  TRY(tx.exec(ctx, "INSERT INTO session_template_locks(session_key, policy) VALUES(?,?)", dbArgs(child, policyJSON)));
  TRY(tx.exec(ctx,
              "INSERT INTO session_subagents(session_key, parent_session, title, timeout_seconds) VALUES(?,?,?,?)",
              dbArgs(child, parent, title, params.timeoutMinutes * 60)));
  TRY(tx.exec(ctx, "INSERT INTO session_subagent_context(session_key, context) VALUES(?,?)",
              dbArgs(child, marshalGoCompact(subagentContextJSON(delegated.context)))));
  TRY(tx.exec(ctx, "INSERT INTO chat_message_queue(id, session_key, body) VALUES(?,?,?)",
              dbArgs("delegate:" + randomHex(16), child, instruction)));
  TRY(tx.exec(ctx, "INSERT INTO chat_queue_state(session_key) VALUES(?)", dbArgs(child)));
  if (!hooks.linkWorkChild) return fail("Durable work is unavailable; the child cannot be linked to a task");
  const std::optional<std::int64_t> task = params.taskID != 0 ? std::optional(params.taskID) : std::nullopt;
  TRY(hooks.linkWorkChild(ctx, tx, parent, child, title, instruction, task));
  TRY(tx.commit());

  forgetSessionPrefs(child);
  const LocalSubagent created = TRY(localSubagentGet(child));
  return marshalGoCompact(localSubagentJSON(created));
}

}  // namespace kelto
