// The parent's management tools: one input for every tool, the wait that polls without a lock,
// the single-child actions with their answers in a result window, the follow-up and the stop.
#include "subagents/subagent_tools.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "subagents/subagent_results.hpp"
#include "subagents/subagent_services.hpp"
#include "subagents/subagent_spawn.hpp"

namespace kelto {

namespace {

using OJson = nlohmann::ordered_json;

// Turns one tool call of a parent conversation into reads and writes on its children's rows.
// executeLocalSubagent hands publishing, reading and spawning on with their raw input; for the
// rest it requires a parent that is no child itself, decodes one shared input and picks the
// polling path or the single-child path. Both check ownership of the keys they are given before
// using them. The follow-up and the stop hold the dispatch lock around one transaction; the
// follow-up wakes the dispatcher after releasing it, the stop cancels the turn while still holding
// it.
constexpr const char* kSubagentToolsNeedsParent = "Subagent management requires its parent conversation";
// Bounds of the history in a check: the 12 newest rows, each cut to 3000 code points, so at most
// 36,000 characters plus the ellipses.
constexpr std::size_t kHistoryRows = 12;
constexpr std::size_t kHistoryChars = 3000;

// The input of every management tool; absent numbers stay unset.
struct ToolInput {
  std::string sessionKey{};
  std::string message{};
  bool steer = false;
  bool includeHistory = false;
  bool includeArchived = false;
  std::vector<std::string> sessionKeys{};
  // Unset and 0 mean different things, hence the optionals. An unset timeout_seconds waits the
  // full 30 seconds and 0 looks once; an unset timeout_minutes leaves the stored limit alone while
  // time limits are on, and 0 stores "no limit".
  std::optional<std::int64_t> timeoutSeconds{};
  std::optional<std::int64_t> timeoutMinutes{};
  std::int64_t resultOffset = 0;
};

// An optional integer: absent or null leaves it unset, as a Go pointer field.
Status readOptional(const nlohmann::json& j, std::string_view key, std::optional<std::int64_t>& out) {
  // A missing key and an explicit 0 could both end as n = 0, so presence is looked up first, with
  // the same case folding as the read.
  bool present = false;
  for (const auto& [k, v] : j.items()) {
    if (equalFoldASCII(k, key) && !v.is_null()) present = true;
  }
  if (!present) return {};
  std::int64_t n = 0;
  TRY(readField(j, key, n, KeyMatch::kFoldCase));
  out = n;
  return {};
}

// Checks the shape and types, not the ranges: each action tests the numbers it uses. The first
// field of a wrong type refuses the whole call.
Result<ToolInput> decodeToolInput(std::string_view input) {
  auto j = parseJSON(input);
  if (!j) return fail(j.error());
  if (!j->is_object()) {
    return failf("json: cannot unmarshal {} into Go value of type localSubagentToolInput", jsonKind(*j));
  }
  ToolInput in;
  TRY(readField(*j, "session_key", in.sessionKey, KeyMatch::kFoldCase));
  TRY(readField(*j, "message", in.message, KeyMatch::kFoldCase));
  TRY(readField(*j, "steer", in.steer, KeyMatch::kFoldCase));
  TRY(readField(*j, "include_history", in.includeHistory, KeyMatch::kFoldCase));
  TRY(readField(*j, "include_archived", in.includeArchived, KeyMatch::kFoldCase));
  TRY(readField(*j, "session_keys", in.sessionKeys, KeyMatch::kFoldCase));
  TRY(readOptional(*j, "timeout_seconds", in.timeoutSeconds));
  TRY(readOptional(*j, "timeout_minutes", in.timeoutMinutes));
  TRY(readField(*j, "result_offset", in.resultOffset, KeyMatch::kFoldCase));
  return in;
}

// Any status besides these two counts as settled, so a status added later ends a wait instead of
// prolonging it.
bool active(std::string_view status) { return status == "queued" || status == "running"; }

// The byte offset of the `n`-th code point of s (its size when s is shorter).
std::size_t runeOffset(std::string_view s, std::int64_t n) {
  // For "aéb" and n = 2 the offset moves 0, 1, 3, as "é" takes two bytes. An n of 0 or less gives
  // 0. The step of 1 for a rune of size 0 keeps the loop moving.
  std::size_t at = 0;
  for (std::int64_t i = 0; i < n && at < s.size(); ++i) {
    const DecodedRune r = decodeRune(s, at);
    at += r.size > 0 ? static_cast<std::size_t>(r.size) : 1;
  }
  return at;
}

OJson listAnswer(const std::vector<LocalSubagent>& taken) {
  // An array from the start, so an answer without children reads [] and not null.
  OJson list = OJson::array();
  for (const LocalSubagent& c : taken) list.push_back(localSubagentJSON(c));
  return {{"subagents", std::move(list)}};
}

// list_subagents and wait_subagents: passes over the parent's children until one of the
// selection no longer works, the time is up or the call ends.
Result<std::string> listOrWait(const Context& ctx, std::string_view parent, std::string_view tool,
                               const ToolInput& in) {
  // The range is checked for list_subagents too, though a list answers after its first pass and
  // does not wait.
  const std::int64_t timeout = in.timeoutSeconds.value_or(kSubagentMaxWaitSeconds);
  if (timeout < 0 || timeout > kSubagentMaxWaitSeconds) return fail("timeout_seconds must be 0–30");
  std::vector<std::string> selection;
  // One key that is not the parent's refuses the whole call, before any waiting.
  for (const std::string& key : in.sessionKeys) {
    TRY(ownsLocalSubagent(parent, key));
    selection.push_back(key);
  }
  const bool waits = tool == "wait_subagents";
  // Without named keys a wait is pinned to the children at work when it starts. With A finished
  // and B running the selection is B alone; otherwise A would settle the first pass at once and B
  // would not be waited for. With none at work the selection stays empty, so the first pass takes
  // every child and answers.
  if (waits && selection.empty()) {
    // An unreadable list leaves the selection empty: the first pass then answers with it.
    if (auto children = localSubagentList(parent)) {
      for (const LocalSubagent& c : *children) {
        if (active(c.status)) selection.push_back(c.sessionKey);
      }
    }
  }
  const std::int64_t window = waits ? kSubagentResultWindow : kSubagentListWindow;
  // A steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  for (;;) {
    std::vector<LocalSubagent> taken;
    for (LocalSubagent& c : TRY(localSubagentList(parent))) {
      // This holds for named keys too: a child archived during the wait drops out, and when it was
      // the last one the empty pass ends the wait.
      if (c.archived && !in.includeArchived) continue;
      if (!selection.empty() && std::ranges::find(selection, c.sessionKey) == selection.end()) continue;
      cutSubagentResult(c, 0, window);
      taken.push_back(std::move(c));
    }
    // One settled child is enough. The answer still carries the whole selection, so the parent
    // sees which children are working and can wait again.
    const bool settled = std::ranges::any_of(taken, [](const LocalSubagent& c) { return !active(c.status); });
    if (!waits || taken.empty() || settled) return marshalGoCompact(listAnswer(taken));
    const auto now = std::chrono::steady_clock::now();
    // Tested after the pass, so even a timeout of 0 looks once. The timed_out key is set here
    // alone; its absence tells the parent that the wait ended for another reason.
    if (now >= deadline) {
      OJson out = listAnswer(taken);
      out["timed_out"] = true;
      return marshalGoCompact(out);
    }
    // The last sleep is cut to the time left: with 100 ms to go it sleeps 100 ms and not 250, then
    // takes one more look before giving up. A failing sleep ends the call with its error.
    TRY(sleepFor(ctx, std::min<std::chrono::nanoseconds>(kSubagentWaitTick, deadline - now)));
  }
}

// The child's last rows of the conversation as the parent may read them, oldest first.
Result<OJson> recentHistory(std::string_view child) {
  auto db = agentDB();
  if (!db) return fail("Conversation database unavailable");
  const SubagentHooks hooks = subagentHooks();
  // The inner query picks the newest rows by descending id, the outer one turns them back into
  // reading order. A NULL message_kind counts as the empty one.
  DBRows rows = TRY(db->query(Context::background(),
                              "SELECT role, content FROM (SELECT id, role, content FROM conversations "
                              "WHERE session_key=? AND role IN ('user','assistant') AND COALESCE(message_kind,'')='' "
                              "ORDER BY id DESC LIMIT ?) AS recent ORDER BY id",
                              dbArgs(child, static_cast<std::int64_t>(kHistoryRows))));
  OJson out = OJson::array();
  while (rows.next()) {
    std::string role, content;
    if (!rows.scan(role, content)) continue;  // an unreadable row is passed over
    std::string text = hooks.indexableText ? hooks.indexableText(role, content) : content;
    // Every value read out of a child is masked as its report is: secrets and its Vault values.
    if (hooks.redactReport) text = hooks.redactReport(child, text);
    // The cut comes after the masking: cutting first could leave half a secret that the mask no
    // longer matches.
    if (runeCount(text) > kHistoryChars) text = truncateRunes(text, kHistoryChars) + "…";
    out.push_back({{"role", role}, {"text", std::move(text)}});
  }
  // The loop also ends when reading fails, so this keeps a broken read from passing as a short
  // history.
  TRY(rows.err());
  return out;
}

// Does not check whose child it is; singleChild has done so before calling.
Status presentSubagent(std::string_view child) {
  auto db = agentDB();
  if (!db) return fail("Conversation database unavailable");
  TRY(db->exec(Context::background(),
               "UPDATE session_subagents SET presented=1, updated_at=datetime('now') WHERE session_key=?",
               dbArgs(child)));
  return {};
}

// Ownership first, then the action, then a fresh read of the child, so the answer shows the state
// the action left. check_subagent changes nothing and goes straight to the read; an unknown tool
// name is refused before it.
Result<std::string> singleChild(std::string_view parent, std::string_view tool, const ToolInput& in) {
  TRY(ownsLocalSubagent(parent, in.sessionKey));
  if (tool == "stop_subagent" || tool == "close_subagent") {
    TRY(stopLocalSubagent(parent, in.sessionKey, tool == "close_subagent" ? CloseChild::kYes : CloseChild::kNo));
  } else if (tool == "present_subagent") {
    TRY(presentSubagent(in.sessionKey));
  } else if (tool == "send_subagent_message") {
    TRY(updateLocalSubagentWithTimeout(parent, in.sessionKey, in.message, in.steer, in.timeoutMinutes));
  } else if (tool != "check_subagent") {
    return fail("Unknown subagent action");
  }
  LocalSubagent child = TRY(localSubagentGet(in.sessionKey));
  if (in.resultOffset < 0) return fail("result_offset must be nonnegative");
  cutSubagentResult(child, in.resultOffset, kSubagentResultWindow);
  OJson out = {{"subagent", localSubagentJSON(child)}};
  if (tool == "check_subagent") {
    const SubagentHooks hooks = subagentHooks();
    // A check carries the queue key even without the hook, then as an empty array.
    out["queue"] = OJson::array();
    if (hooks.queueMessages) out["queue"] = TRY(hooks.queueMessages(in.sessionKey));
    if (in.includeHistory) out["messages"] = TRY(recentHistory(in.sessionKey));
  }
  return marshalGoCompact(out);
}

void wakeDispatch() {
  const SubagentHooks hooks = subagentHooks();
  if (hooks.wakeDispatch) hooks.wakeDispatch();
}

}  // namespace

// Offset and size count code points, not bytes. Of 20,000 characters, offset 0 with size 16,000
// gives 0 to 16,000 and truncated; offset 16,000 gives the last 4,000 and not truncated. The flag
// speaks of text after the window, not before it. Call it once on a full result, since a second
// cut would take the piece for the whole and report its length as result_chars.
void cutSubagentResult(LocalSubagent& child, std::int64_t offset, std::int64_t size) {
  const auto chars = static_cast<std::int64_t>(runeCount(child.result));
  const std::int64_t start = std::clamp<std::int64_t>(offset, 0, chars);
  const std::int64_t end = std::min(chars, start + std::max<std::int64_t>(size, 0));
  const std::size_t from = runeOffset(child.result, start);
  // Counts on from the start already found, so the text before the window is not decoded twice.
  const std::size_t to = from + runeOffset(std::string_view(child.result).substr(from), end - start);
  child.resultChars = chars;
  child.resultOffset = start;
  child.resultTruncated = end < chars;
  child.result = child.result.substr(from, to - from);
}

// The first three tools return before the parent check and the shared decoding, so neither applies
// to them here. A spawn wakes the dispatcher only when it succeeded.
Result<std::string> executeLocalSubagent(const Context& ctx, std::string_view tool, std::string_view input) {
  if (tool == "publish_subagent_result") return publishSubagentResult(ctx, input);
  if (tool == "read_subagent_result") return readSubagentResult(ctx, input);
  if (tool == "spawn_subagent") {
    std::string spawned = TRY(spawnLocalSubagent(ctx, input));
    wakeDispatch();
    return spawned;
  }
  const std::string parent = sessionKeyFromCtx(ctx);
  if (parent.empty() || isSubagentKey(parent)) return fail(kSubagentToolsNeedsParent);
  const ToolInput in = TRY(decodeToolInput(input));
  if (tool == "list_subagents" || tool == "wait_subagents") return listOrWait(ctx, parent, tool, in);
  return singleChild(parent, tool, in);
}

Status updateLocalSubagentWithTimeout(std::string_view parent, std::string_view child, std::string_view message,
                                      bool steer, std::optional<std::int64_t> timeoutMinutes) {
  // The limit is in bytes, so a letter such as "é" counts twice; a message of white space alone is
  // refused as empty.
  if (trimSpace(message).empty() || message.size() > kSubagentMessageBytes) {
    return fail("message must contain 1–100,000 bytes");
  }
  if (timeoutMinutes && (*timeoutMinutes < 0 || *timeoutMinutes > 120)) {
    return fail("timeout_minutes must be 0 (no total time limit) or between 1 and 120");
  }
  {
    // Held until the commit, so no dispatch pass starts the child between the running check and
    // the writes that rely on it.
    std::lock_guard dispatch(subagentDispatchLock());
    const LocalSubagent owned = TRY(ownsLocalSubagent(parent, child));
    if (owned.archived) return fail("Subagent is archived; the user can restore it from Archive");
    const SubagentHooks hooks = subagentHooks();
    // Without the hook the child counts as not running.
    const bool running = hooks.liveTurnRunning && hooks.liveTurnRunning(child);
    if (timeoutMinutes && running) {
      return fail(
          "Cannot change timeout_minutes while the child is running; wait for it to finish or stop it first");
    }
    // With limits off a follow-up drops any stored deadline, so a resumed child never inherits one.
    if (!subagentTimeLimitsEnabled() && !running) timeoutMinutes = 0;

    auto db = agentDB();
    if (!db) return fail("Conversation database unavailable");
    const Context ctx = Context::background();
    DBTx tx = TRY(db->begin(ctx));
    // A write first, so the count below is taken under the write lock.
    TRY(tx.exec(ctx, "UPDATE session_subagents SET status=status WHERE session_key=?", dbArgs(child)));
    // Stored in seconds: 5 becomes 300, and 0 stays 0.
    if (timeoutMinutes) {
      TRY(tx.exec(ctx, "UPDATE session_subagents SET timeout_seconds=? WHERE session_key=?",
                  dbArgs(*timeoutMinutes * 60, child)));
    }
    std::int64_t waiting = 0;
    TRY(tx.queryRow(ctx, "SELECT COUNT(*) FROM chat_message_queue WHERE session_key=? AND state<>'delivered'",
                    dbArgs(child), waiting));
    // With 49 undelivered messages this one becomes the fiftieth; with 50 it is refused, and the
    // return comes before the commit.
    if (waiting >= kSubagentQueueLimit) return fail("Subagent message queue is full");
    TRY(tx.exec(ctx, "INSERT INTO chat_message_queue(id, session_key, body, mode) VALUES(?,?,?,?)",
                dbArgs("delegate:" + randomHex(16), child, message, steer ? "steer" : "next")));
    // Lifts the pause a stop leaves behind; otherwise the message would sit in a paused queue.
    TRY(tx.exec(ctx,
                "INSERT INTO chat_queue_state(session_key, paused, reason) VALUES(?,0,'') "
                "ON CONFLICT(session_key) DO UPDATE SET paused=0, reason=''",
                dbArgs(child)));
    // A running child stays running and gets the message through its queue. Any other, a stopped
    // one included, goes back to queued and loses its old error.
    TRY(tx.exec(ctx,
                "UPDATE session_subagents SET status=CASE WHEN status='running' THEN status ELSE 'queued' END, "
                "error='', updated_at=datetime('now') WHERE session_key=?",
                dbArgs(child)));
    TRY(tx.commit());
  }
  // After the commit and outside the lock: a pass woken sooner could look before the message is
  // there.
  wakeDispatch();
  return {};
}

Status stopLocalSubagent(std::string_view parent, std::string_view child, CloseChild close) {
  std::lock_guard dispatch(subagentDispatchLock());
  TRY(ownsLocalSubagent(parent, child));
  auto db = agentDB();
  if (!db) return fail("Conversation database unavailable");
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  // Pauses the queue without deleting from it: waiting messages stay, count towards the limit and
  // become due again when a follow-up lifts the pause.
  TRY(tx.exec(ctx,
              "INSERT INTO chat_queue_state(session_key, paused, reason) VALUES(?,1,'stopped') "
              "ON CONFLICT(session_key) DO UPDATE SET paused=1, reason='stopped'",
              dbArgs(child)));
  // A child that has already ended keeps its status, so stopping or closing it does not hide how
  // it ended.
  TRY(tx.exec(ctx,
              "UPDATE session_subagents SET status=CASE WHEN status IN ('queued','running') THEN 'stopped' "
              "ELSE status END, updated_at=datetime('now') WHERE session_key=?",
              dbArgs(child)));
  if (close == CloseChild::kYes) {
    // On a conflict only the two archive columns are written, so the rest of an existing row
    // stays.
    TRY(tx.exec(ctx,
                "INSERT INTO session_meta(session_key, archived, archived_at) VALUES(?,1,?) "
                "ON CONFLICT(session_key) DO UPDATE SET archived=1, archived_at=excluded.archived_at",
                dbArgs(child, formatRFC3339Local(std::chrono::system_clock::now()))));
  }
  // Committed before the cancel, so the stopped status and the paused queue are already in place
  // when the turn ends.
  TRY(tx.commit());
  // Still under the dispatch lock, so no pass starts the child again in between. A child's stop
  // takes no dispatch lock and stops no children of its own.
  const SubagentHooks hooks = subagentHooks();
  if (hooks.cancelTurn) (void)hooks.cancelTurn(child);  // nothing running is fine
  return {};
}

}  // namespace kelto
