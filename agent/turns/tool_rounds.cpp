// The tool-round budget, its extension cards and their decision route. A waiting turn, the
// decision route and a cancelled turn meet only in the pending registry below: every change of a
// card's status happens under its mutex with a conditional update, so exactly one of them wins.
#include "turns/tool_rounds.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/request_context.hpp"
#include "turns/execution_history.hpp"
#include "turns/model_rounds.hpp"
#include "turns/queue_api.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_event.hpp"
#include "turns/turn_start.hpp"

namespace kelto {
namespace {

// One request a turn is waiting on, shared by that turn and the registry. Once registered, its
// card and decided flag are read and written only under the registry mutex.
struct PendingToolRound {
  Context ctx;
  TurnEventSink emit;
  ToolRoundRequest card;  // its status is what the waiting turn reads
  // Set by the decision route after the card's final status; the wait tests it, so a wake-up
  // without a decision does not end the wait.
  bool decided = false;
  std::condition_variable_any cv;
};

// Lock order: after the turn registry, before a live turn's own mutex (publish takes it).
struct PendingToolRounds {
  std::mutex mu;
  // Keyed by card id. An entry is added once its row is stored and erased when the wait ends, so a
  // pending row without an entry has no turn behind it.
  std::unordered_map<std::string, std::shared_ptr<PendingToolRound>> entries;
};

PendingToolRounds& pendingToolRounds() {
  // Allocated once and never destroyed, so threads still running at process exit can use the
  // mutex.
  static auto* r = new PendingToolRounds();
  return *r;
}

// Counted in characters, not bytes; the error text in request spells out the same bound.
constexpr std::size_t kMaxReasonChars = 600;
constexpr std::size_t kMaxDecisionBody = 4096;

// Streams the card as it stands now. Callers hold the registry mutex, so a card's events leave in
// the order of its status changes, and a sink must not call back into code that takes that mutex.
void publishCard(const PendingToolRound& entry) {
  if (entry.emit)
    entry.emit({.roundRequest = toolRoundRequestJSON(entry.card), .type = "tool_round_request"});
}

std::string approvalText(int limit) {
  return fmt::format(
      "The operator approved another {0} tool rounds. The round counter is now 0/{0}. Continue from the "
      "existing messages and tool results; do not repeat completed work. All original task scope, "
      "permissions, verification and context limits remain in force.",
      limit);
}

// Stores the card and its anchor: the conversation's newest row.
Status insertCard(const Context& ctx, ToolRoundRequest& card) {
  auto db = agentDB();
  if (!db) return fail("database unavailable");
  // A conversation without rows fails here and no card is stored: the history list and the
  // decision route both join a card to its anchor row and would never find it.
  TRY(db->queryRow(ctx, "SELECT id FROM conversations WHERE session_key=? ORDER BY id DESC LIMIT 1",
                   dbArgs(card.sessionKey), card.afterMessageID));
  TRY(db->exec(ctx,
               "INSERT INTO tool_round_requests(id,session_key,message_id,used,round_limit,extension,reason,"
               "status,created_at) VALUES(?,?,?,?,?,?,?,?,?)",
               dbArgs(card.id, card.sessionKey, card.afterMessageID, static_cast<std::int64_t>(card.used),
                      static_cast<std::int64_t>(card.limit), static_cast<std::int64_t>(card.extension),
                      card.reason, card.status, card.createdAt)));
  return {};
}

// Withdraws a card nobody decided; called under the registry mutex.
void cancelUndecided(PendingToolRound& entry) {
  // Does nothing for an approved or declined card, so request can call it after every wait without
  // checking how the wait ended.
  if (entry.card.status != "pending") return;
  if (auto db = agentDB()) {
    // The turn's own context has ended by now, so the update runs on its own.
    auto st = db->exec(Context::background(),
                       "UPDATE tool_round_requests SET status='cancelled' WHERE id=? AND status='pending'",
                       dbArgs(entry.card.id));
    // The row stays pending; the next start marks it interrupted.
    if (!st)
      KLOG("[tool-rounds] session={} cannot cancel request {}: {}", entry.card.sessionKey, entry.card.id,
           st.error().text());
  }
  // Changed even if the update failed, so the page stops offering a card that no turn waits for.
  entry.card.status = "cancelled";
  publishCard(entry);
}

void answer(http::ResponseWriter& w, int status, std::string_view decision) {
  nlohmann::ordered_json j;
  j["status"] = decision;
  jsonResponse(w, status, j);
}

struct Decision {
  std::string id;
  std::string sessionKey;
  std::string action;
};

// One object with only id, session_key and action, as strings.
std::optional<Decision> parseDecision(std::string_view body) {
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  // One unknown key rejects the whole body. Keys match in any letter case, so "Session_Key"
  // passes.
  for (const auto& [key, value] : j->items()) {
    const std::string k = toLowerASCII(key);
    if (k != "id" && k != "session_key" && k != "action") return std::nullopt;
  }
  Decision d;
  if (!readField(*j, "id", d.id, KeyMatch::kFoldCase) ||
      !readField(*j, "session_key", d.sessionKey, KeyMatch::kFoldCase) ||
      !readField(*j, "action", d.action, KeyMatch::kFoldCase))
    return std::nullopt;
  // Unlike the keys, the value must match exactly: "Approve" is refused.
  if (d.action != "approve" && d.action != "decline") return std::nullopt;
  return d;
}

}  // namespace

// The ordered type keeps the keys in the sequence written here. Two names differ from the table's
// columns: after_message_id is stored as message_id, limit as round_limit.
nlohmann::ordered_json toolRoundRequestJSON(const ToolRoundRequest& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["session_key"] = r.sessionKey;
  j["after_message_id"] = r.afterMessageID;
  j["used"] = r.used;
  j["limit"] = r.limit;
  j["extension"] = r.extension;
  j["reason"] = r.reason;
  j["status"] = r.status;
  j["created_at"] = r.createdAt;
  return j;
}

const std::string& toolRoundDeclineText() {
  static const std::string* text = new std::string(
      "[Tool-round decision: declined]\nThe operator chose not to extend tool use. Do not execute any more "
      "tools, request another extension, or ask again. Use the remaining response budget to provide a "
      "complete handoff: confirmed results, changes already made, and precisely what remains unfinished. Do "
      "not claim the task is complete if work remains. No work will continue in the background.");
  return *text;
}

ToolRoundBudget::ToolRoundBudget(int maxIterations) : limit(toolRoundLimit(maxIterations)) {}

// Runs the checks first, then stores, registers and publishes the card under the registry mutex,
// then blocks the turn until a decision or the end of its context. The budget's fields change only
// after a decision, so every error leaves used, extensions and declined as they were.
Result<std::string> ToolRoundBudget::request(const Context& turnCtx, std::string_view reason) {
  const TurnEventSink* sink = toolRoundsSink(turnCtx);
  const std::string session = sessionKeyFromCtx(turnCtx);
  if (!config()->standalone || sink == nullptr || !*sink || session.empty())
    return fail("round extensions require the standalone app/web chat");
  // Tested before the threshold, so a model that asks again after a decline gets the same
  // instructions instead of an error, and the operator sees no second card.
  if (declined) return toolRoundDeclineText();
  // With a limit of 60 the threshold is 244 / 5 = 48 rounds; with 7 it is 32 / 5 = 6, which rounds
  // 5.6 up.
  if (used < threshold())
    return failf("only {} of {} rounds used; extensions become available at 80%", used, limit);
  // Redaction comes first, so the length check applies to the text that is stored and shown. The
  // trimmed view points into this string, which must outlive it.
  const std::string redacted = redactExecutionText(reason);
  const std::string_view cleaned = trimSpace(redacted);
  if (cleaned.empty() || runeCount(cleaned) > kMaxReasonChars)
    return fail("reason must contain 1-600 characters");

  auto entry = std::make_shared<PendingToolRound>();
  entry->ctx = turnCtx;
  entry->emit = *sink;
  entry->card = {.id = randomHex(16),
                 .sessionKey = session,
                 .used = used,
                 .limit = limit,
                 .extension = extensions + 1,
                 .reason = std::string(cleaned),
                 .status = "pending",
                 .createdAt = formatRFC3339(std::chrono::system_clock::now())};

  PendingToolRounds& reg = pendingToolRounds();
  // Held from the check of the context through storing, registering and publishing. Otherwise a
  // quick decision could find the pending row without its entry and be told that the turn is no
  // longer waiting.
  std::unique_lock lk(reg.mu);
  if (turnCtx.done()) return fail(*turnCtx.err());
  if (auto st = insertCard(turnCtx, entry->card); !st)
    return fail(
        Error::wrapping("cannot save the tool-round approval request: " + st.error().text(), st.error()));
  // Registered only after the insert succeeded, so a failed save leaves nothing to clean up.
  reg.entries[entry->card.id] = entry;
  publishCard(*entry);
  lk.unlock();
  KLOG("[tool-rounds] session={} used={} limit={} extension={} waiting", session, used, limit,
       entry->card.extension);

  // A decision may arrive while the mutex is free for the log line. It is not lost: decided stays
  // set and the predicate sees it.
  lk.lock();
  // Woken by a decision or by the stop token of the turn's context; no polling.
  const bool decided = waitUntil(entry->cv, lk, turnCtx, [&] { return entry->decided; });
  // Copied before cancelUndecided, which may turn a pending status into cancelled.
  const std::string status = entry->card.status;
  cancelUndecided(*entry);
  reg.entries.erase(entry->card.id);
  lk.unlock();
  if (!decided) return fail(turnCtx.err().value_or(Error("context canceled")));

  KLOG("[tool-rounds] session={} extension={} decision={}", session, entry->card.extension, status);
  if (status == "approved") {
    // The limit stays the same and only the count restarts, so with a limit of 60 the next
    // extension needs 48 more rounds.
    used = 0;
    ++extensions;
    return approvalText(limit);
  }
  // Nothing here clears this again, so one decline holds for the rest of the budget's life.
  declined = true;
  return toolRoundDeclineText();
}

Result<std::vector<ToolRoundRequest>> listToolRoundRequests(const std::string& sessionKey) {
  auto db = agentDB();
  if (!db) return fail("database unavailable");
  // Creation times have whole seconds, so two cards made under one message in the same second are
  // ordered by their extension number.
  auto rows =
      TRY(db->query(Context::background(),
                    "SELECT r.id,r.session_key,r.message_id,r.used,r.round_limit,r.extension,r.reason,"
                    "r.status,r.created_at FROM tool_round_requests r JOIN conversations c ON "
                    "c.id=r.message_id AND c.session_key=r.session_key WHERE r.session_key=? "
                    "ORDER BY r.message_id,r.created_at,r.extension,r.id",
                    dbArgs(sessionKey)));
  std::vector<ToolRoundRequest> out;
  while (rows.next()) {
    ToolRoundRequest r;
    TRY(rows.scan(r.id, r.sessionKey, r.afterMessageID, r.used, r.limit, r.extension, r.reason, r.status,
                  r.createdAt));
    out.push_back(std::move(r));
  }
  // The loop also ends when reading fails; without this check a cut-off list would pass for a
  // complete one.
  TRY(rows.err());
  return out;
}

// Checks the mode, the guard, the body and, for an approval, the lock before it takes the registry
// mutex. From there it compares the stored status with the waiting entry, updates the row and
// wakes the turn.
void uiHandleToolRoundRequests(http::ResponseWriter& w, http::Request& r, const WebUIPostGuard& postGuard) {
  w.header().set("Cache-Control", "no-store");
  if (!config()->standalone) return jsonError(w, 403, "Standalone mode required");
  if (!postGuard(w, r)) return;
  auto body = r.readBody(kMaxDecisionBody);
  // An unreadable body and a malformed one both end in the same 400.
  std::optional<Decision> d = body ? parseDecision(*body) : std::nullopt;
  if (!d) return jsonError(w, 400, "Choose approve or decline");
  // An approval lets a turn go on, so it passes the lock; a decline only ends work.
  if (d->action == "approve") {
    if (auto notice = lockGateNotice(d->sessionKey, "")) return jsonError(w, 423, *notice);
  }
  auto db = agentDB();
  if (!db) return jsonError(w, 500, "Could not save the decision. Please retry.");

  PendingToolRounds& reg = pendingToolRounds();
  // Kept until the reply is written, so the waiting turn cannot withdraw its card between the
  // checks and the update.
  std::lock_guard lk(reg.mu);
  // Decisions run on their own context: a client that leaves must not cut the update short.
  const Context ctx = Context::background();
  std::string current;
  // The join makes a card whose anchor message was deleted, or that belongs to another
  // conversation, look the same as an unknown id: 404.
  auto found =
      db->queryRow(ctx,
                   "SELECT r.status FROM tool_round_requests r JOIN conversations c ON "
                   "c.id=r.message_id AND c.session_key=r.session_key WHERE r.id=? AND r.session_key=?",
                   dbArgs(d->id, d->sessionKey), current);
  if (!found) {
    if (errorIs(found.error(), errNoRows()))
      return jsonError(w, 404, "Request not found in this conversation");
    return jsonError(w, 500, "Could not save the decision. Please retry.");
  }
  const std::string decision = d->action == "approve" ? "approved" : "declined";
  if (current != "pending") {
    // Repeating a decision succeeds, so a double click or a retry after a lost reply is harmless:
    // approve on an approved card gives 200, decline on it gives 409.
    if (current == decision) return answer(w, 200, decision);
    return jsonError(w, 409, "This request has already been resolved");
  }
  // The row can still read pending with no turn behind it, for example when the update that
  // withdraws a card failed. The context is tested too, since an ended turn may still be waiting
  // for this mutex to remove its entry.
  auto it = reg.entries.find(d->id);
  if (it == reg.entries.end() || it->second->ctx.done())
    return jsonError(w, 409, "This turn is no longer waiting. Continue the conversation with a new message.");
  // Tests the status and the anchor again within the statement, because the message can be deleted
  // after the query above; no row changes then and the client gets a 409.
  auto updated =
      db->exec(ctx,
               "UPDATE tool_round_requests SET status=? WHERE id=? AND session_key=? AND "
               "status='pending' AND EXISTS(SELECT 1 FROM conversations c WHERE "
               "c.id=tool_round_requests.message_id AND c.session_key=tool_round_requests.session_key)",
               dbArgs(decision, d->id, d->sessionKey));
  if (!updated) return jsonError(w, 500, "Could not save the decision. Please retry.");
  if (updated->rowsAffected != 1) return jsonError(w, 409, "This request is no longer available");
  PendingToolRound& entry = *it->second;
  // Memory follows the row: a failed update returns earlier, leaves the turn waiting and lets the
  // operator retry.
  entry.card.status = decision;
  publishCard(entry);
  entry.decided = true;
  // The woken turn needs the registry mutex to go on, so it resumes only after this handler
  // returns.
  entry.cv.notify_all();
  answer(w, 200, decision);
}

void registerToolRoundWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap, WebUIPostGuard postGuard) {
  mux.handle("/ui/api/tool-round-requests",
             wrap([postGuard = std::move(postGuard)](http::ResponseWriter& w, http::Request& r) {
               uiHandleToolRoundRequests(w, r, postGuard);
             }));
}

// Builds the notice from whatever can be read: the opening and closing paragraphs are always
// present, while the step list and the saved work appear only when there is something to show.
std::string toolRoundHandoff(const std::string& sessionKey) {
  std::string out =
      "Tool-round extension declined. Work is paused; no further tools or model requests will run in this "
      "turn.\n";
  auto steps = loadExecutionSteps(Context::background(), sessionKey, 0, 12, false);
  // A failed read is stated in the notice, whereas an empty history adds nothing, so the reader
  // can tell unknown from none.
  if (!steps) {
    out += "\nExecution history could not be read. Review Tasks and verify current state before resuming.\n";
  } else if (!steps->empty()) {
    out += "\nRecent recorded tool outcomes (not proof that the entire task is complete):\n";
    for (auto it = steps->rbegin(); it != steps->rend(); ++it)
      out += fmt::format("- #{} · {} · {}\n", it->id, it->tool, it->status);
  }
  const auto hooks = turnLoopHooks();
  // An unset hook counts as no saved work.
  std::optional<CurrentWork> work = hooks->currentWork ? hooks->currentWork(sessionKey) : std::nullopt;
  if (work) {
    if (!work->remaining.empty()) {
      out += "\nRemaining in the last saved checkpoint (may predate recent tools):\n";
      // Of twelve remaining items the first ten are listed and the others dropped without a note.
      // Each is redacted before it is shortened, since a cut could split a text the redaction
      // would have recognised.
      for (std::size_t i = 0; i < work->remaining.size() && i < 10; ++i)
        out += fmt::format("- {}\n", boundExecutionText(redactExecutionText(work->remaining[i]), 400));
    }
    if (!work->nextAction.empty())
      out += fmt::format("\nSaved next action: {}\n",
                         boundExecutionText(redactExecutionText(work->nextAction), 600));
  }
  out +=
      "\nReview Tasks and the saved execution history before resuming. Do not repeat completed actions "
      "automatically.";
  return out;
}

}  // namespace kelto
