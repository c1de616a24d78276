// The compaction swap and the execution-step fingerprint.
#include "turns/compaction_store.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/semantic_wake.hpp"
#include "core/store.hpp"
#include "turns/history_compaction.hpp"

namespace kelto {
namespace {

// Swaps the oldest rows of a conversation for one summary row, after archiving them and their tool
// steps. swap first re-reads the rows and compares them with the history that was summarised; on
// rotation it also compares the step fingerprint from compactionToolSnapshot. Only then does it
// archive, delete, insert and commit, all in the transaction opened by
// replaceCompactionSnapshotOnce. Summary and template rows are read through to their stored text,
// so the history must hold that text and not the row's own content column.
constexpr std::string_view kRowsSQL =
    "SELECT c.id,c.role,CASE WHEN c.message_kind='template_start' THEN r.initial_message WHEN "
    "c.message_kind='context_summary' THEN (SELECT content FROM conversation_summaries WHERE "
    "id=c.template_input_id) ELSE c.content END FROM conversations c LEFT JOIN session_template_runs r ON "
    "r.request_id=c.template_input_id WHERE c.session_key=? ORDER BY c.id";
// The fixed order by step id makes equal steps give equal fingerprints.
constexpr std::string_view kStepsSQL =
    "SELECT s.id,s.message_id,s.tool_name,s.status,s.payload FROM conversation_tool_steps s JOIN conversations "
    "c ON c.id=s.message_id WHERE c.session_key=? ORDER BY s.id";
constexpr std::string_view kChanged =
    "Conversation changed during compaction; the original history was kept. Try again when it is idle";

// Hashes one line per step. Quoting the text fields sets a colon inside a payload apart from the
// separators. A conversation without steps still gets a fingerprint.
Result<std::string> fingerprint(DBRows rows) {
  std::string lines;
  while (rows.next()) {
    std::int64_t id = 0, messageID = 0;
    std::string tool, status, payload;
    TRY(rows.scan(id, messageID, tool, status, payload));
    if (status == "pending" || status == "canceled") {
      return failf("Inspect unfinished execution #{} before rotating context", id);
    }
    lines += fmt::format("{}:{}:{}:{}:{}\n", id, messageID, quote(tool), quote(status), quote(payload));
  }
  // A read that broke off ends the loop like the last row does; without this check a partial list
  // would be hashed.
  TRY(rows.err());
  return sha256Hex(lines);
}

// Text must match exactly and a null column matches only empty content (monostate), so an empty
// string and null differ. Any other kind of content never matches, and the swap is refused.
bool sameContent(const MessageContent& before, const std::optional<std::string>& now) {
  if (const auto* text = std::get_if<std::string>(&before)) return now && *now == *text;
  return !now && std::holds_alternative<std::monostate>(before);
}

// Relies on the caller's check that count is below the history's size and is 0 only on rotation,
// so history[count - 1] and history.back() exist where they are used.
Status swap(const Context& ctx, DBTx& tx, const std::string& session, const std::vector<Message>& history,
            std::int64_t count, const std::string& summary, const std::string& receipt, bool rotate,
            const std::string& before) {
  {
    DBRows rows = TRY(tx.query(ctx, kRowsSQL, dbArgs(session)));
    std::size_t i = 0;
    bool same = true;
    while (rows.next()) {
      std::int64_t id = 0;
      std::string role;
      std::optional<std::string> content;
      TRY(rows.scan(id, role, content));
      // The bounds test comes first, because rows added meanwhile make the result longer than the
      // history.
      if (i >= history.size() || history[i].localID != id || history[i].role != role ||
          !sameContent(history[i].content, content)) {
        same = false;
      }
      ++i;
    }
    TRY(rows.err());
    // The count catches rows missing at the end: with 10 in the history and 9 read, each pair
    // matches but i stops at 9.
    if (!same || i != history.size()) return fail(std::string(kChanged));
  }
  // Rotation also removes the steps of rows that are kept, so the steps must still be those the
  // caller hashed.
  if (rotate && TRY(compactionToolSnapshot(ctx, tx, session)) != before) {
    return fail("Tool history changed during compaction; the original history was kept");
  }
  // The id of the last row to replace: for ids 11, 12, 15, 20 and a count of 3 it is 15. With a
  // count of 0 the boundary is 0, which selects no row with a positive id.
  const std::int64_t boundary = count > 0 ? history[static_cast<std::size_t>(count - 1)].localID : 0;
  if (const auto hooks = compactionHooks(); hooks->saveCompactionHistoryTx) {
    // Runs while the rows still exist and inside the transaction, so its failure stops the swap.
    TRY(hooks->saveCompactionHistoryTx(ctx, tx, session, boundary, count));
  }
  const std::string now = formatRFC3339(std::chrono::system_clock::now());
  std::string createdAt = now;
  if (count > 0) {
    TRY(tx.queryRow(ctx, "SELECT COALESCE(created_at,'') FROM conversations WHERE id=? AND session_key=?",
                    dbArgs(boundary, session), createdAt));
  }
  // activity_json goes with the other columns: an archived answer keeps its tool record. An id
  // archived before keeps its first copy.
  TRY(tx.exec(ctx,
              "INSERT OR IGNORE INTO conversations_deleted(id,session_key,role,content,tool_use_id,tool_name,"
              "created_at,image_path,message_kind,template_input_id,activity_json,deleted_at,reason,"
              "session_title)\n SELECT id,session_key,role,content,tool_use_id,tool_name,created_at,image_path,"
              "message_kind,template_input_id,activity_json,?,'compact',COALESCE((SELECT title FROM "
              "session_meta WHERE session_key=?),'') FROM conversations WHERE session_key=? AND id<=?",
              dbArgs(now, session, session, boundary)));
  // Steps are archived up to the last row on rotation, else up to the boundary. Both step
  // statements join on conversations and must run before its rows are deleted.
  const std::int64_t stepBoundary = rotate ? history.back().localID : boundary;
  TRY(tx.exec(ctx,
              "INSERT OR IGNORE INTO conversation_tool_steps_deleted(id,message_id,session_key,tool_name,status,"
              "payload,created_at)\n SELECT s.id,s.message_id,c.session_key,s.tool_name,s.status,s.payload,"
              "s.created_at FROM conversation_tool_steps s JOIN conversations c ON c.id=s.message_id WHERE "
              "c.session_key=? AND c.id<=?",
              dbArgs(session, stepBoundary)));
  if (rotate) {
    TRY(tx.exec(ctx,
                "DELETE FROM conversation_tool_steps WHERE message_id IN (SELECT id FROM conversations WHERE "
                "session_key=? AND id<=?)",
                dbArgs(session, stepBoundary)));
  }
  const DBExecResult deleted =
      TRY(tx.exec(ctx, "DELETE FROM conversations WHERE session_key=? AND id<=?", dbArgs(session, boundary)));
  if (deleted.rowsAffected != count) return fail("Conversation changed during compaction");
  const std::string summaryID = uuidV4();
  TRY(tx.exec(ctx, "INSERT INTO conversation_summaries(id,content) VALUES(?,?)", dbArgs(summaryID, summary)));
  // The summary takes over the boundary id and creation time, so it sorts before the kept rows: in
  // the example it becomes row 15, ahead of 20.
  if (count > 0) {
    TRY(tx.exec(ctx,
                "INSERT INTO conversations(id,session_key,role,content,created_at,message_kind,template_input_id) "
                "VALUES(?,?,'user',?,?,?,?)",
                dbArgs(boundary, session, receipt, createdAt, "context_summary", summaryID)));
  } else {
    // Nothing was replaced, so no id is free to reuse. The database assigns one, and the row
    // carries the current time.
    TRY(tx.exec(ctx,
                "INSERT INTO conversations(session_key,role,content,created_at,message_kind,template_input_id) "
                "VALUES(?,'user',?,?,?,?)",
                dbArgs(session, receipt, createdAt, "context_summary", summaryID)));
  }
  TRY(tx.exec(ctx, "UPDATE session_meta SET last_in=0,last_out=0 WHERE session_key=?", dbArgs(session)));
  // The last point where a cancelled context still abandons the swap.
  if (auto err = ctx.err()) return fail(*err);
  return tx.commit();
}

}  // namespace

Status replaceCompactionSnapshotOnce(const Context& ctx, const std::string& session,
                                     const std::vector<Message>& history, std::int64_t count,
                                     const std::string& summary, const std::string& receipt, bool rotate,
                                     const std::string& fingerprint) {
  // At least one row must remain: 10 rows allow a count of 1 to 9, and 0 only with rotate.
  if (count < 0 || count >= static_cast<std::int64_t>(history.size()) || (count == 0 && !rotate)) {
    return fail("Invalid compaction boundary");
  }
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  DBTx tx = TRY(db->begin(ctx, {.isolation = DBIsolation::serializable}));
  TRY(swap(ctx, tx, session, history, count, summary, receipt, rotate, fingerprint));
  // Notified only after the commit, so that whoever wakes can read the new rows.
  if (semanticIndexOn()) semanticIndexWake().notify();
  return {};
}

Result<std::string> compactionToolSnapshot(const Context& ctx, Database& db, const std::string& session) {
  return fingerprint(TRY(db.query(ctx, kStepsSQL, dbArgs(session))));
}

// Reads through the transaction, so swap compares the steps as that transaction sees them.
Result<std::string> compactionToolSnapshot(const Context& ctx, DBTx& tx, const std::string& session) {
  return fingerprint(TRY(tx.query(ctx, kStepsSQL, dbArgs(session))));
}

}  // namespace kelto
