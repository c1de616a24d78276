// External results: the inbox of outside operation results per conversation.
#include "work/work_results.hpp"

#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "core/session_write_gate.hpp"
#include "turns/execution_history.hpp"
#include "voice/helper_client.hpp"

namespace kelto {
namespace {

// Takes the reported outcome of an outside operation from an HTTP request to a sealed database
// row, and reads such rows back for the operations a plan waits on. A result has to go through
// prepareWorkExternalResult, which fills in fingerprint and payload, before
// publishWorkExternalResult stores it inside the caller's transaction. The fingerprint tells a
// repeated delivery from a conflicting one, and the payload is what workExternalResults later
// opens and decodes.
constexpr size_t kBodyLimit = 8192;
constexpr size_t kSummaryLimit = 4096;
constexpr size_t kRefLimit = 2048;

// Accepts 1 to 128 characters, the first a letter or digit: "op:42" passes, "-op" and an empty ID
// do not. The expression is compiled once and never freed, so it stays usable during program exit.
const RE2& operationIDPattern() {
  static const auto* re = new RE2("^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$");
  return *re;
}

// Used for request bodies and for opened payloads alike, so a change to the field names affects
// rows already stored. It leaves payload and fingerprint empty; a request cannot set them.
Result<WorkExternalResult> decodeRecord(const nlohmann::json& v) {
  WorkExternalResult r;
  TRY(readField(v, "operation_id", r.operationID, KeyMatch::kFoldCase));
  TRY(readField(v, "event_id", r.eventID, KeyMatch::kFoldCase));
  TRY(readField(v, "status", r.status, KeyMatch::kFoldCase));
  TRY(readField(v, "summary", r.summary, KeyMatch::kFoldCase));
  TRY(readField(v, "result_ref", r.resultRef, KeyMatch::kFoldCase));
  return r;
}

}  // namespace

bool workOperationIDValid(std::string_view id) { return RE2::FullMatch(id, operationIDPattern()); }

// Sizes are in bytes, not characters, and the summary is measured untrimmed; trimming only serves
// to refuse one that is all whitespace.
Status validateWorkExternalResult(const WorkExternalResult& r) {
  const bool ok = workOperationIDValid(r.operationID) && workOperationIDValid(r.eventID) &&
                  (r.status == "completed" || r.status == "failed" || r.status == "cancelled") &&
                  !trimSpace(r.summary).empty() && r.summary.size() <= kSummaryLimit &&
                  r.resultRef.size() <= kRefLimit;
  if (ok) return {};
  return fail(
      "Provide operation_id, event_id, completed/failed/cancelled status, summary (1–4096 bytes) and optional "
      "result_ref (up to 2048 bytes)");
}

std::string workExternalResultText(const WorkExternalResult& r) { return marshalGoCompact(toJSON(r)); }

Result<WorkExternalResult> prepareWorkExternalResult(std::string_view session, const WorkExternalResult& r) {
  TRY(validateWorkExternalResult(r));
  WorkExternalResult out = r;
  // Hashed from the text before redaction, while the payload holds the redacted text. A repeat of
  // the same report therefore gets the same fingerprint even if redaction comes out differently.
  out.fingerprint = sha256Hex(workExternalResultText(r));
  WorkExternalResult redacted = r;
  redacted.summary = redactSubagentReport(session, r.summary);
  redacted.resultRef = redactSubagentReport(session, r.resultRef);
  out.payload = TRY(sealExecution(nullptr, nlohmann::json(), workExternalResultText(redacted)));
  return out;
}

Status publishWorkExternalResult(const Context& ctx, DBTx& tx, std::string_view session,
                                 const WorkExternalResult& p) {
  TRY(validateWorkExternalResult(p));
  // Also takes the write lock before anything is read.
  const DBExecResult live = TRY(
      tx.exec(ctx, "UPDATE session_meta SET session_key=session_key WHERE session_key=? AND archived=0",
              dbArgs(session)));
  // No row is updated when the conversation is missing or archived, so this one statement also
  // serves as the existence check.
  if (live.rowsAffected != 1) return fail("conversation is unavailable");
  if (p.payload.empty() || p.fingerprint.empty()) return fail("result must be prepared before the transaction");
  std::string stored;
  // Either ID alone is enough for a match, so an operation keeps one result per conversation and
  // an event ID cannot be reused for another operation.
  auto found = tx.queryRow(ctx,
                           "SELECT fingerprint FROM work_external_results WHERE session_key=? AND "
                           "(operation_id=? OR event_id=?) LIMIT 1",
                           dbArgs(session, p.operationID, p.eventID), stored);
  if (found) {
    // A repeated delivery succeeds without a second row. This runs before the inbox count, so a
    // sender can retry a stored result even when the inbox is full.
    if (stored == p.fingerprint) return {};
    return fail("operation or event ID already belongs to a different result");
  }
  if (!errorIs(found.error(), errNoRows())) return fail(found.error());
  std::int64_t pending = 0;
  TRY(tx.queryRow(ctx, "SELECT COUNT(*) FROM work_external_results WHERE session_key=? AND delivered=0",
                  dbArgs(session), pending));
  // Only undelivered rows count. At one below the limit this result is still accepted and fills
  // the inbox; the next new one is refused until some are delivered.
  if (pending >= kWorkResultInboxLimit)
    return fail("external result inbox is full; review pending results first");
  TRY(tx.exec(ctx,
              "INSERT INTO work_external_results(session_key, operation_id, event_id, fingerprint, payload) "
              "VALUES(?, ?, ?, ?, ?)",
              dbArgs(session, p.operationID, p.eventID, p.fingerprint, p.payload)));
  return {};
}

// Results follow the order of wake.operations, and an operation without a row yet is skipped, so
// the list may be shorter than the one awaited. Delivered rows are returned too, and nothing is
// marked delivered here. One payload that cannot be opened or decoded fails the whole read.
Result<std::vector<WorkExternalResult>> workExternalResults(const Context& ctx, std::string_view session,
                                                            const WorkWake& wake) {
  std::vector<WorkExternalResult> out;
  if (wake.operations.empty()) return out;
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  for (const std::string& id : wake.operations) {
    std::string payload;
    auto st = db->queryRow(ctx, "SELECT payload FROM work_external_results WHERE session_key=? AND operation_id=?",
                           dbArgs(session, id), payload);
    if (!st) {
      if (errorIs(st.error(), errNoRows())) continue;
      return fail(st.error());
    }
    const OpenedExecution opened = TRY(openExecution(payload));
    const nlohmann::json v = TRY(parseJSON(opened.result));
    out.push_back(TRY(decodeRecord(v)));
  }
  return out;
}

// Answers 400 for a malformed or invalid body, 500 when preparing fails and 409 for database
// errors and refusals by publishWorkExternalResult. A repeat of a stored result is answered as
// accepted, like the first delivery.
void uiHandleWorkResult(http::ResponseWriter& w, http::Request& r) {
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kBodyLimit);
  if (!body) return jsonError(w, 400, "Invalid external result");
  auto v = parseJSON(*body);
  if (!v || !v->is_object()) return jsonError(w, 400, "Invalid external result");
  std::string session;
  auto record = decodeRecord(*v);
  // The order matters: record is tested first because the last condition dereferences it.
  if (!record || !readField(*v, "session_key", session, KeyMatch::kFoldCase) || session.empty() ||
      !validateWorkExternalResult(*record)) {
    return jsonError(w, 400, "Invalid external result");
  }
  // The conversation cannot be removed or reset between the check and the answer.
  auto gate = sessionWriteGate().read();
  auto prepared = prepareWorkExternalResult(session, *record);
  if (!prepared) return jsonError(w, 500, "Could not prepare result");
  auto db = agentDB();
  if (!db) return jsonError(w, 409, "database not initialized");
  const Context& ctx = r.ctx();
  auto tx = db->begin(ctx);
  if (!tx) return jsonError(w, 409, tx.error().text());
  if (auto st = publishWorkExternalResult(ctx, *tx, session, *prepared); !st) return jsonError(w, 409, st.error().text());
  // Acceptance is reported only after the commit succeeds, so a sender that gets an error here can
  // send the same report again.
  if (auto st = tx->commit(); !st) return jsonError(w, 409, st.error().text());
  jsonResponse(w, 200, nlohmann::ordered_json{{"accepted", true}});
}

}  // namespace kelto
