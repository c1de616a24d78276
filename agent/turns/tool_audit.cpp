/*
 * Brackets a tool call with two writes to tool_execution_audit: startToolAudit inserts a pending
 * row and hands back its id, and finishToolAudit takes that id to store the final status, the
 * result digest and the end time. Input and result reach the table only as SHA-256 digests, so
 * neither text is kept there.
 */
#include "turns/tool_audit.hpp"

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "turns/execution_history.hpp"

namespace kelto {

std::string digestToolValue(std::string_view text) { return sha256Hex(text); }

std::optional<std::int64_t> startToolAudit(const Context& ctx, const std::string& session,
                                           const std::string& turnID, const std::string& toolID,
                                           const std::string& tool, std::string_view rawInput) {
  auto db = agentDB();
  if (!db) return std::nullopt;
  // The empty result digest marks a call without a recorded result; an empty result would still
  // store 64 characters.
  auto inserted = db->exec(ctx,
                           "INSERT INTO tool_execution_audit(session_key,turn_id,tool_id,tool_name,status,"
                           "input_sha256,result_sha256) VALUES(?,?,?,?,'pending',?,'')",
                           dbArgs(session, turnID, toolID, tool, digestToolValue(rawInput)));
  if (!inserted) {
    KLOG("[tool-audit] insert failed: {}", inserted.error().text());
    return std::nullopt;
  }
  return inserted->lastInsertID;
}

// The audit only records; a failure here never stops the turn.
void finishToolAudit(const Context& ctx, std::optional<std::int64_t> auditID, const std::string& status,
                     std::string_view result) {
  if (!auditID) return;
  auto db = agentDB();
  if (!db) return;
  auto updated = db->exec(
      toolFinishContext(ctx), "UPDATE tool_execution_audit SET status=?,result_sha256=?,finished_at=datetime('now') WHERE id=?",
      dbArgs(status, digestToolValue(result), *auditID));
  // After a failed update the row keeps its pending status.
  if (!updated) KLOG("[tool-audit] finish failed: {}", updated.error().text());
}

}  // namespace kelto
