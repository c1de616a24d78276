// Starting a turn: the refusals every entry shares, registration, the turn context, and the task
// that runs the turn loop with the live turn as its output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "models/message.hpp"
#include "session/chat_images.hpp"
#include "turns/live_turn.hpp"
#include "turns/turn_context.hpp"

namespace kelto {

class DBTx;
struct ToolRoundBudget;
struct TurnEvidence;

// A conversation that is a local child conversation.
struct LocalChild {
  bool archived = false;
  std::int64_t timeoutSeconds = 0;
};

// What the user row of a turn is, when another subsystem stores it.
struct StoredUserRow {
  std::int64_t id = 0;
  nlohmann::ordered_json templateStart{};  // set for a session-template start
};

// Saved work of a conversation.
struct CurrentWork {
  std::int64_t id = 0;
  std::string reason;
  // Of the last saved checkpoint.
  std::vector<std::string> remaining;
  std::string nextAction;
  std::vector<std::string> blockers;
  std::string status;     // active, running, paused, ...
  bool declined = false;  // its tool-round extension was declined
};

// What one finish_cycle call did: a saved cycle's receipt, or the loop stopped.
struct FinishCycleResult {
  std::string receipt{};
  bool stopped = false;
};
// Stores the receipt as the turn's answer row and runs `apply` with that row's id inside the
// row's transaction.
using FinishCycleCommit = std::function<Status(
    const std::string& receipt, const std::function<Status(DBTx& tx, std::int64_t rowID)>& apply)>;

struct WorkCompaction {
  std::int64_t beforeTokens = 0;
  std::int64_t afterTokens = 0;
};

// What a finished turn of the turn loop used and said.
struct TurnReport {
  std::string key{};
  std::string model{};
  std::int64_t inputTokens = 0;   // summed over the turn's model calls
  std::int64_t outputTokens = 0;
  std::int64_t cacheTokens = 0;   // cache creation plus cache reads
  std::map<std::string, int> actions{};  // tool calls by category
  std::string thinking{};  // trimmed
  std::string userMessage{};
  std::string_view answer{};  // valid during the report's call
};

// What turn start and the turn's set-up ask of the subsystems above this one; app installs them.
// An empty member stands for a build without that subsystem: no child conversations, no project
// policy, retention or reservation, no live voice, no chat lock, no scheduled actions, no saved
// work, no cycles, no recovery checkpoints, no tool gate, no slash commands, no titles or memory notes, no
// pre-turn compaction, and coding CLIs and Hermes that are not available.
struct TurnLoopHooks {
  // Subagents.
  std::function<std::optional<LocalChild>(const std::string& key)> localChild;
  std::function<Status(const std::string& key)> localChildStarted;
  std::function<std::optional<CancelableContext>(const Context& ctx, const std::string& key,
                                                 const LocalChild& child)>
      childTurnContext;
  std::function<std::string(const Context& ctx)> interruptedTurnReason;
  std::function<std::optional<std::string>(const std::string& key, const std::string& message, bool internal)>
      handleSlashCommand;
  // Projects.
  std::function<bool(const std::string& key)> removedByRetention;
  // Knowledge: the conversation's knowledge scope pinned for the whole turn.
  std::function<Context(const Context& ctx, const std::string& key)> bindKBContext;
  // A reservation's release, or none when the conversation runs no process job.
  std::function<Result<std::optional<std::function<void()>>>(const std::string& key)> reserveProcessTurn;
  std::function<Result<StoredUserRow>(const Context& ctx, const std::string& key, const std::string& message,
                                      const std::string& templateInput)>
      insertTemplateInput;
  // Live voice: the registry's lock, and whether a session runs for the conversation under it.
  std::function<std::unique_lock<std::mutex>()> lockLiveVoice;
  std::function<bool(const std::string& key)> liveVoiceRunning;
  // The chat lock: whether it answered the request itself.
  std::function<bool(http::ResponseWriter& w, const std::string& key, const std::string& message)>
      lockChatGateBeforeAI;
  // Whether the lock holds the conversation (engaged and not unlocked there, or unreadable).
  std::function<bool(const std::string& key)> lockHolds;
  // Work mode, cycles and goals.
  std::function<std::optional<CurrentWork>(const std::string& key)> currentWork;
  std::function<Result<std::int64_t>(const Context& ctx, const std::string& key)> insertCycleMarker;
  std::function<void(std::int64_t rowID)> markGoalUserRow;
  std::function<void(const std::string& key)> resumeWorkFromUser;
  // The saved tool-round budget: loaded (resume: a runtime-started turn) and saved on each change.
  std::function<Status(const std::string& key, ToolRoundBudget& budget, bool resume)> beginWorkBudget;
  std::function<Status(const std::string& key, const ToolRoundBudget& budget)> saveWorkBudget;
  // A continuation turn's evidence: the plan's finished steps.
  std::function<Status(const Context& ctx, const std::string& key, TurnEvidence& evidence)> restoreWorkEvidence;
  // The three tools the loop intercepts; `held`: the permission gate holds a call of this turn.
  std::function<Status(const Context& ctx, const std::string& key, const std::string& mode, bool held)>
      prepareWorkYield;
  std::function<Status(const Context& ctx, const std::string& key, std::string_view input, bool held)>
      prepareWorkWake;
  std::function<Status(const Context& ctx, std::string_view input, bool held)> prepareCompactAndResume;
  // finish_cycle, intercepted like them; `commit` stores the receipt row.
  std::function<Result<FinishCycleResult>(const Context& ctx, const std::string& key, std::string_view input,
                                          bool held, const FinishCycleCommit& commit)>
      saveFinishCycle;
  // After a model call failed for good: whether saved work will retry it by itself.
  std::function<bool(const Context& ctx, const std::string& key, const Error& err)> scheduleWorkRetry;
  // A finish_task report against the saved plan seen at a user turn's start (0: none).
  std::function<Status(const Context& ctx, const std::string& key, const std::string& scope,
                       const std::string& outcome, std::int64_t preexistingWorkID)>
      validateTaskFinishScope;
  // Saved-work context rotation; an already compact history within budget is no error.
  std::function<Result<WorkCompaction>(const Context& ctx, const std::string& key, const TurnEventSink& sink)>
      compactWorkHistory;
  // The recovery checkpoint of saved work: whether one is due, and which tools save it.
  std::function<Result<bool>(const std::string& key)> workCheckpointDue;
  std::function<bool(std::string_view tool)> workCheckpointTool;
  // The one tool gate: runs a call in ctx (which carries the session and the execution step).
  std::function<Result<std::string>(const Context& ctx, std::string_view tool, std::string_view input)>
      executeTool;
  // The thinking text of a running turn, line by line, for the manager's live view.
  std::function<void(const std::string& key, const std::string& text)> streamLiveThinking;
  // What a finished turn used and said, once its answer is stored, for the manager's usage report.
  std::function<void(const TurnReport& report)> reportUsage;
  // Titles, memory notes and compaction before the turn. The title helpers run on a thread of
  // their own, started only for a conversation that gets titles.
  std::function<bool(const std::string& key)> titlesConversation;
  std::function<void(const std::string& key, const std::string& message, TurnEventSink titleSink)> earlyTitle;
  std::function<void(const std::string& key, const std::string& message, const std::string& reply)>
      autoTitleSession;
  std::function<void(const std::string& key)> autoSaveMemory;
  std::function<void(const std::string& key)> cancelFollowupSuggestion;
  // After a finished turn whose answer is stored: the turn's system text, its model messages, the
  // answer and the outcome ("answer", "completed", "needs_input", ...).
  std::function<void(const std::string& key, const std::string& systemText, const std::vector<Message>& messages,
                     const std::string& answer, const std::string& outcome)>
      startFollowupSuggestion;
  // Right after the follow-up start, with the same values: the id of the voice message it started
  // for the answer (0: none), which the done event carries.
  std::function<std::int64_t(const std::string& key, const std::string& systemText,
                             const std::vector<Message>& messages, const std::string& answer,
                             const std::string& outcome)>
      startShortVoice;
  // True when it compacted the conversation.
  std::function<bool(const Context& ctx, const std::string& key, const std::string& queueInputID,
                     const TurnEventSink& sink, std::int64_t estimate)>
      compactBeforeTurn;
  // Coding CLIs and Hermes run the whole turn themselves.
  std::function<void(const std::string& engine, const Context& ctx, http::ResponseWriter& w,
                     const TurnEventSink& sink, const std::string& key, const std::string& message,
                     const ImageAttachments& images)>
      streamCLIEngine;
  std::function<void(const Context& ctx, http::ResponseWriter& w, const std::string& key,
                     const std::string& message)>
      streamHermes;
};
void setTurnLoopHooks(TurnLoopHooks hooks);
[[nodiscard]] std::shared_ptr<const TurnLoopHooks> turnLoopHooks();
// Whether the title helpers start for a conversation; without the rule, for every one.
[[nodiscard]] inline bool titlesConversation(const TurnLoopHooks& hooks, const std::string& key) {
  return !hooks.titlesConversation || hooks.titlesConversation(key);
}

struct TurnStart {
  std::string key{};
  std::string message{};
  ImageAttachments images{};
  std::string model{};        // empty: the conversation's preferred model
  std::string templateRun{};  // request id of a session-template run
  RefuseRunning refuse = RefuseRunning::kNo;
  std::function<Status()> claim{};  // the caller's last step before the turn becomes real
  std::string queueInputID{};
  bool mayApprove = false;  // the message may grant the one-turn approval of held actions
};

// Registers the turn and starts its task; the live turn at once, or the refusal.
[[nodiscard]] Result<LiveTurnPtr> startAgentTurnPreparedInput(TurnStart start);
// A direct start: pre-empts a running turn, no claim, no queue input.
[[nodiscard]] Result<LiveTurnPtr> startAgentTurnWithTemplateInput(std::string key, std::string message,
                                                                  ImageAttachments images, std::string model,
                                                                  std::string templateRun);

// Runs one turn of a conversation into w, reporting everything as turn events.
void streamChat(const Context& ctx, http::ResponseWriter& w, const std::string& session,
                const std::string& message, const ImageAttachments& images);

// Tests: what the turn task runs in place of streamChat; an empty function restores it.
void setStreamChatForTesting(std::function<void(const Context&, http::ResponseWriter&, const std::string&,
                                                const std::string&, const ImageAttachments&)>
                                 fn);

}  // namespace kelto
