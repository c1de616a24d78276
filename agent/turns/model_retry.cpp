// The retry of a failed model reply, checked in a fixed order so the most specific refusal wins.
#include "turns/model_retry.hpp"

#include <atomic>
#include <memory>

#include "core/database.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_activity.hpp"
#include "turns/turn_control.hpp"

namespace kelto {
namespace {

// Holds an empty set until hooks are installed, so load() does not give null.
std::atomic<std::shared_ptr<const ModelRetryHooks>>& retryHooks() {
  static auto* hooks =
      new std::atomic<std::shared_ptr<const ModelRetryHooks>>(std::make_shared<const ModelRetryHooks>());
  return *hooks;
}

// The newest id is taken over rows of any role, so a later user message also counts as the
// conversation having gone on. Without a session_meta row the join finds nothing and the reply
// counts as unavailable.
constexpr std::string_view kAnswerRowSQL =
    "SELECT c.activity_json,m.archived,(SELECT MAX(id) FROM conversations WHERE session_key=c.session_key)\n"
    " FROM conversations c JOIN session_meta m ON m.session_key=c.session_key\n"
    " WHERE c.id=? AND c.session_key=? AND c.role='assistant'";

}  // namespace

void setModelRetryHooks(ModelRetryHooks hooks) {
  retryHooks().store(std::make_shared<const ModelRetryHooks>(std::move(hooks)));
}

// The checks run from the identity of the request over the state of the reply to the state of the
// session; the message is queued after the last of them.
Status retryModelMessage(const std::string& session, std::int64_t answerID) {
  if (answerID <= 0) return fail("A saved failed message is required");
  // The id is derived from the answer, so asking twice for answer 42 meets the same model-retry:42
  // row.
  const std::string queueInput = "model-retry:" + std::to_string(answerID);
  const Context ctx = Context::background();
  auto db = agentDB();
  if (!db) return fail("database not ready");

  std::string owner;
  // Runs before the state checks: once a retry has been queued, a repeat succeeds even though the
  // conversation may have moved past the failed reply.
  if (Status st = db->queryRow(ctx, "SELECT session_key FROM chat_message_queue WHERE id=?",
                               dbArgs(queueInput), owner);
      st) {
    if (owner == session) return {};
    return fail("Retry belongs to another conversation");
  } else if (!errorIs(st.error(), errNoRows())) {
    return st;
  }

  std::string activity;
  bool archived = false;
  std::int64_t newest = 0;
  if (Status st = db->queryRow(ctx, kAnswerRowSQL, dbArgs(answerID, session), activity, archived, newest);
      !st) {
    if (errorIs(st.error(), errNoRows()))
      return fail("Failed reply is no longer available; refresh the conversation");
    return st;
  }
  // An activity record that cannot be decoded is refused like one without a model failure.
  auto record = decodeTurnActivity(activity, false);
  if (!record || !record->modelFailure || record->placement != "answer")
    return fail("Only a saved model failure can be retried");
  if (archived) return fail("Restore the conversation before retrying");
  if (newest != answerID)
    return fail("The conversation has continued; only its latest failed reply can be retried");

  const auto hooks = retryHooks().load();
  if (liveTurnRunning(session) || isTurnActive(session) ||
      (hooks->liveVoiceBusy && hooks->liveVoiceBusy(session)))
    return fail(errSessionRunning());

  // Rows in a state other than delivered count as waiting, so the retry does not line up behind
  // another message.
  std::int64_t waiting = 0;
  TRY(db->queryRow(ctx, "SELECT COUNT(*) FROM chat_message_queue WHERE session_key=? AND state!='delivered'",
                   dbArgs(session), waiting));
  if (waiting > 0) return fail("A message is already waiting; check the queue before retrying");

  // Without the hook, or without open work, this check is passed over. A failing hook refuses the
  // retry.
  if (hooks->currentWork) {
    auto work = TRY(hooks->currentWork(session));
    if (work && hooks->unresolvedWorkExecutions) {
      auto unresolved = TRY(hooks->unresolvedWorkExecutions(*work));
      if (!unresolved.empty())
        return fail("Review interrupted actions in Tasks and reconcile their outcomes before retrying");
    }
  }
  return enqueueMessage(session, queueInput, std::string(kModelRetryText), {}, "steer", "");
}

}  // namespace kelto
