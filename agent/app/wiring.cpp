// The composition root's wiring of core to the subsystems above it.
#include "app/wiring.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "channels/channel_services.hpp"
#include "channels/parlowick_buttons.hpp"
#include "channels/parlowick_queue.hpp"
#include "channels/supervised_approvals.hpp"
#include "channels/telegram_commands.hpp"
#include "cli_engines/claude_code.hpp"
#include "cli_engines/cli_install.hpp"
#include "cli_engines/codex_levels.hpp"
#include "cli_engines/engine_choice.hpp"
#include "cli_engines/kimi_catalog.hpp"
#include "cli_turns/claude_turn.hpp"
#include "cli_turns/cli_sessions.hpp"
#include "cli_turns/codex_turn.hpp"
#include "cli_turns/kimi_evidence.hpp"
#include "core/base_routes.hpp"
#include "core/database.hpp"
#include "core/store.hpp"
#include "knowledge/knowledge_base_sharing.hpp"
#include "knowledge/knowledge_services.hpp"
#include "knowledge/persisted_memory.hpp"
#include "knowledge/stored_text.hpp"
#include "knowledge/tool_memory.hpp"
#include "knowledge/tool_memory_scope.hpp"
#include "mail/mail_services.hpp"
#include "manager/checkin.hpp"
#include "manager/cli_login.hpp"
#include "manager/cloud_link.hpp"
#include "manager/history_bootstrap.hpp"
#include "manager/mesh_link.hpp"
#include "manager/sdk_runtime.hpp"
#include "manager/tunnel_dispatch.hpp"
#include "manager/usage_reports.hpp"
#include "mcp/hermes_engine.hpp"
#include "mcp/hermes_install.hpp"
#include "mcp/hermes_process.hpp"
#include "mcp/hermes_webui.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_client_supervisor.hpp"
#include "mcp/mcp_manage.hpp"
#include "mcp/mcp_project_access.hpp"
#include "mcp/mcp_services.hpp"
#include "models/model_catalog.hpp"
#include "models/plimbo_meta.hpp"
#include "ops/agent_lock.hpp"
#include "ops/lock_channels.hpp"
#include "ops/ops_services.hpp"
#include "ops/update_verify.hpp"
#include "processes/process_claims.hpp"
#include "processes/process_routes.hpp"
#include "processes/process_runtime.hpp"
#include "processes/wire/process_wire.hpp"
#include "projects/project_routes.hpp"
#include "projects/project_schema.hpp"
#include "projects/project_services.hpp"
#include "projects/project_store.hpp"
#include "projects/prompts.hpp"
#include "projects/session_templates.hpp"
#include "projects/template_launch.hpp"
#include "session/chat_commands.hpp"
#include "session/notifications.hpp"
#include "session/scoped_storage.hpp"
#include "session/secret_deliveries.hpp"
#include "session/session_messages.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "session/shared_tasks.hpp"
#include "session/user_inputs.hpp"
#include "session/vault_store.hpp"
#include "subagents/local_subagent.hpp"
#include "subagents/manager_subagents.hpp"
#include "subagents/session_tools.hpp"
#include "subagents/subagent_definitions.hpp"
#include "subagents/subagent_results.hpp"
#include "subagents/subagent_runtime.hpp"
#include "subagents/subagent_services.hpp"
#include "tools/browser_client.hpp"
#include "tools/browser_notes.hpp"
#include "tools/context_tools.hpp"
#include "tools/execution_results.hpp"
#include "tools/model_tools.hpp"
#include "tools/peer_tools.hpp"
#include "tools/session_tool_filter.hpp"
#include "tools/tool_catalogue.hpp"
#include "tools/tool_services.hpp"
#include "turns/auto_memory.hpp"
#include "turns/channel_context.hpp"
#include "turns/chat_routes.hpp"
#include "turns/compaction_budget.hpp"
#include "turns/current_turn.hpp"
#include "turns/execution_history.hpp"
#include "turns/history_compaction.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/model_history.hpp"
#include "turns/model_retry.hpp"
#include "turns/permission_gate.hpp"
#include "turns/queue_api.hpp"
#include "turns/running_turns.hpp"
#include "turns/runtime_context.hpp"
#include "turns/supervised_actions.hpp"
#include "turns/tool_rounds.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_control.hpp"
#include "turns/turn_outcome.hpp"
#include "turns/turn_prompt.hpp"
#include "turns/turn_start.hpp"
#include "turns/turn_stream.hpp"
#include "voice/followup_suggestions.hpp"
#include "voice/helper_client.hpp"
#include "voice/live_bridge.hpp"
#include "voice/live_sessions.hpp"
#include "voice/session_titles.hpp"
#include "voice/short_voice_job.hpp"
#include "voice/voice_services.hpp"
#include "webui/compaction_history.hpp"
#include "webui/history_archive.hpp"
#include "webui/model_favorites.hpp"
#include "webui/session_create.hpp"
#include "webui/session_files.hpp"
#include "webui/webui_auth.hpp"
#include "work/cycle_loops.hpp"
#include "work/goal_mode.hpp"
#include "work/scheduler.hpp"
#include "work/work_dispatch.hpp"
#include "work/work_files.hpp"
#include "work/work_prompt.hpp"
#include "work/work_record.hpp"
#include "work/work_recovery.hpp"
#include "work/work_results.hpp"
#include "work/work_runtime.hpp"
#include "work/work_services.hpp"
#include "work/work_tools.hpp"
#include "work/work_wake.hpp"

namespace kelto {
namespace {

// Connects the agent's subsystems at start-up: the install functions fill hook sets with lambdas
// and functions from other modules, so that the module calling a hook need not include the one
// answering it. Installers that start background work take a TaskGroup by reference and their
// lambdas keep that reference, so the group must outlive the hooks. Many adapters just convert
// types, while some hold policy: how a stop, a clear, a child's finished turn or an engaged lock
// is carried out. A stop pauses the queue and the saved work before it cancels turns, so that the
// end of a turn does not bring on the next queued message.
int stopConversation(const std::string& key) {
  {
    // The lock covers the pauses and is released before the cancellations below, so whatever a
    // cancelled turn does under the same lock need not wait for this function.
    std::lock_guard lk(dispatchLock());
    pauseMessageQueue(key, "stopped");
    // An empty key stands for all conversations. Their saved work is then paused by one statement,
    // which leaves completed and cancelled plans as they are and is skipped when no database is
    // open.
    if (!key.empty()) {
      // Logged there; the turns are stopped either way.
      (void)pauseWork(key, "Stopped by the user");
    } else if (databaseOpen()) {
      // Best effort, as the pause of one conversation's work: the turns are stopped either way.
      (void)rawDatabaseExec(
          "UPDATE agent_work SET status='paused', reason='Stopped by the user' "
          "WHERE status NOT IN ('completed','cancelled')");
    }
  }
  // The result counts voice sessions and turns together: a conversation with one of each running
  // gives 2, and 0 means that nothing was running.
  int count = stopGeminiLive(key);
  if (!key.empty()) {
    if (cancelTurnWithCause(key, std::nullopt)) count += 1;
  } else {
    count += cancelAllTurns();
  }
  return count;
}

void clearConversation(const std::string& key) {
  // The answer is "cleared" whatever these report; each owner keeps what it could not remove.
  if (!key.empty()) {
    (void)cancelTurnWithCause(key, std::nullopt);
    // The stopped turn's closing rows come after the stop: archived with the rest, not after.
    if (!waitForTurnEnd(key, std::chrono::seconds(10))) KLOG("[clear] {}: its stopped turn is still running", key);
    // A plan that could not be deleted must at least not carry on by itself.
    if (!clearWork(key)) (void)pauseWork(key, "Conversation cleared");
    (void)archiveConversations(ArchiveFilter::session(key), "clear");
    return;
  }
  // The keys are read before the cancellation, because a cancelled turn may have left the list by
  // the time it is to be waited for.
  const std::vector<std::string> running = runningTurnKeys();
  (void)cancelAllTurns();
  // The waits run one after another, so three turns that do not end can hold the clear for up to
  // thirty seconds.
  for (const std::string& k : running) {
    if (!waitForTurnEnd(k, std::chrono::seconds(10))) KLOG("[clear] {}: its stopped turn is still running", k);
  }
  (void)rawDatabaseExec(
      "DELETE FROM agent_work_events; DELETE FROM agent_work_execution; DELETE FROM agent_tasks; "
      "DELETE FROM agent_work");
  (void)archiveConversations(ArchiveFilter::all(), "clear");
}

// The end of a child's turn: the automatic result file of a long answer first, then the
// decision and its write under the registry mutex, so a newer turn's row is never overwritten.
void finishChildTurn(LiveTurn& turn) {
  // The hook is called with turns of other conversations too; the key tells whether this one
  // belongs to a child.
  if (!isSubagentKey(turn.Key) || !databaseOpen()) return;
  ChildTurnEnd end{.session = turn.Key, .events = {}, .failed = turn.failed()};
  std::string answer;
  // Just the closing events, error and done, are copied, in their order. If there is more than one
  // done event, the last one's content becomes the answer.
  for (const TurnEventPtr& e : turn.events()) {
    if (e->type != "error" && e->type != "done") continue;
    end.events.push_back({.type = e->type, .content = e->content, .status = e->status});
    if (e->type == "done") answer = e->content;
  }
  // Stays empty when the registry no longer holds this very turn under the key; comparing pointers
  // tells a newer turn of the same child from this one. That check merely spares the file, and
  // whileTurnCurrent decides again before the row is written.
  SubagentFinalArtifact artifact;
  // The stopped turn's context has ended; the file is written all the same.
  if (liveTurnFor(turn.Key).get() == &turn) artifact = prepareSubagentFinalArtifact(withoutCancel(turn.ctx()), turn.Key, answer);
  (void)whileTurnCurrent(turn, [&] { finishLocalSubagent(end, artifact); });  // a newer turn decides
}

}  // namespace

namespace {

// Allocated on first use and never deleted, so a task that is still running while the process
// exits can read the flag whatever the order of static destruction.
std::atomic<bool>& parlowickStarted() {
  static auto* started = new std::atomic<bool>(false);
  return *started;
}

}  // namespace

void startParlowickOnce(TaskGroup& tasks) {
  // exchange returns the previous value, so of several callers arriving together exactly one sees
  // false and starts the task. Nothing sets the flag back: once the task has ended, a further call
  // still does nothing and the check-in still gets true from parlowickRunning.
  if (!parlowickStarted().exchange(true)) tasks.start("parlowick", startParlowick);
}

namespace {

// The web UI's installation and upkeep, one at a time however often the manager checks in.
void startHermesWebUITask(TaskGroup& tasks) {
  // Unlike parlowickStarted this flag is cleared when the task finishes, so a later check-in
  // starts the upkeep again. Being static, the pointer can be used in the lambda without a
  // capture.
  static auto* running = new std::atomic<bool>(false);
  if (running->exchange(true)) return;
  tasks.start("hermes-webui", [](const Context& ctx) {
    // The time limit also protects the flag: a run that did not return would leave it set, and
    // later check-ins would skip the web UI from then on.
    auto bounded = withTimeout(ctx, std::chrono::minutes(20));
    runHermesWebUICheckinTask(bounded.ctx);
    running->store(false);
  });
}

// The sync when Hermes is there; otherwise the installation and then the sync, in the
// background, since an installation takes minutes. The web UI goes its own way beside it.
void hermesCheckinStep(TaskGroup& tasks) {
  // Comes before the paths are resolved, so the web UI gets its run even when the step ends early
  // on a path error.
  startHermesWebUITask(tasks);
  auto paths = resolveHermesPaths();
  if (!paths) {
    KLOG("[hermes] {}", paths.error().text());
    return;
  }
  if (hermesIsInstalled(*paths)) {
    // A failed sync is logged and does not stop the dashboard from being brought up with the
    // configuration as it stands.
    if (auto synced = syncHermesConfigAt(*paths); !synced)
      KLOG("[hermes] config sync: {}", synced.error().text());
    // This branch runs inside the check-in and not in a task, so there is no task context to pass,
    // as there is in the install branch.
    ensureHermesDashboardRunning(Context::background());
    return;
  }
  tasks.start("hermes-install", [](const Context& ctx) {
    // A failed installation ends the task before the sync and the dashboard. The next check-in
    // asks hermesIsInstalled again and starts another attempt if the answer is still no.
    if (auto installed = installHermes(ctx); !installed) {
      KLOG("[hermes] install: {}", installed.error().text());
      return;
    }
    if (auto synced = syncHermesConfig(); !synced) KLOG("[hermes] config sync: {}", synced.error().text());
    ensureHermesDashboardRunning(ctx);
  });
}

}  // namespace

void installCheckinHooks(TaskGroup& tasks) {
  setCheckinHooks({
      .applyMCPServers =
          [](const std::vector<MCPServerConfig>& servers, bool autoApprove) {
            // The list arrives by const reference, so the transports are normalised on a copy, and
            // that copy is what gets applied.
            std::vector<MCPServerConfig> list = servers;
            for (MCPServerConfig& s : list) mcpNormalizeTransport(s);
            applyMCPServers(list, autoApprove);
          },
      .mcpListLock = mcpConfigLock,
      .reloadMailboxes = loadMailboxesJSON,
      .parlowickRunning = [] { return parlowickStarted().load(); },
      .startParlowick = [&tasks] { startParlowickOnce(tasks); },
      .hermesStep = [&tasks] { hermesCheckinStep(tasks); },
      .applyAllowedIPs = adoptManagedAllowedIPs,
      .startHistoryBootstrap =
          [&tasks] { tasks.start("history-bootstrap", [](const Context& ctx) { runHistoryBootstrap(ctx); }); },
  });
  setHistoryRestoreHooks({
      .archiveSessionTx =
          [](const Context& ctx, DBTx& tx, const std::string& key, std::string_view reason,
             std::string_view deletedAt) {
            // Runs in the transaction of the history restore, so the archiving and whatever the
            // restore writes beside it commit or roll back together. The filter names one session;
            // ArchiveFilter::all would take the others with it.
            return archiveConversationsTx(ctx, tx, ArchiveFilter::session(key), reason, deletedAt);
          },
      .archived = fillArchiveTitles,
  });
  setCloudTaskStarter([&tasks](std::string name, std::function<void(const Context&)> fn) {
    tasks.start(std::move(name), std::move(fn));
  });
}

void installTunnelHooks() {
  // twoFactorOn passes a failed read on as an error through TRY, so the tunnel can tell "off" from
  // "could not be read". The other methods are handlers with matching signatures and need no
  // adapter.
  setTunnelMethodHooks({
      .twoFactorOn = []() -> Result<bool> { return TRY(mfaRead()).enabled; },
      .chat = handleChat,
      .inject = handleInject,
      .compact = handleCompact,
      .update = handleUpdate,
      .restart = handleRestart,
      .remoteAccess = handleRemoteAccess,
      .networkAccess = handleNetworkAccess,
      .parlowickQueue = handleParlowickQueue,
      .parlowickAnswer = handleParlowickAnswer,
      .claudeLogin = handleTunnelClaudeLogin,
      .geminiLogin = handleTunnelGeminiLogin,
      .claudeStatus = handleTunnelClaudeStatus,
      .geminiStatus = handleTunnelGeminiStatus,
  });
}

// Ends with the SDK runtime's installer, because the sdk member leads to handleSDKCommand, which
// does its work through those hooks. Emptying the mesh hooks does not empty the SDK ones; they
// have their own setter.
void installMeshLinkHooks() {
  setMeshLinkHooks({
      .runningTurnTaskID = runningTurnTaskID,
      .sessionWorking = [](const std::string& key) {
        // A conversation counts as working if one of the three says so: a live turn, a busy voice
        // session, or a turn known to isTurnActive. The order matters just for cost, since the
        // first yes ends the test.
        return liveTurnRunning(key) || geminiLiveBusy(key) || isTurnActive(key);
      },
      .redact = [](std::string_view key, std::string_view text) { return redactSubagentReport(key, text); },
      .agentLocked = []() -> Result<bool> { return TRY(lockStateGet()).locked; },
      .enqueue = [](const std::string& key, const std::string& id, const std::string& body,
                    const std::string& mode) { return enqueueMessage(key, id, body, {}, mode, ""); },
      .sdk = handleSDKCommand,
      .projectExists = [](std::string_view id) { return getProject(id).has_value(); },
  });
  installSDKRuntimeHooks();
}

namespace {

// Copies the SDK's result type into the work store's, so neither header needs the other.
// Validation and preparation both go through here and therefore see the same values. A field added
// to both types has to be added here too, or it is dropped without an error.
WorkExternalResult workResultOf(const SDKWorkResult& r) {
  return WorkExternalResult{.operationID = r.operationID,
                            .eventID = r.eventID,
                            .status = r.status,
                            .summary = r.summary,
                            .resultRef = r.resultRef};
}

// The inbox's refusals by their texts: a conflict, the refusals it explains, or the database.
SDKInboxOutcome inboxOutcome(const Status& st) {
  // Success is the default outcome, one without a refusal or a message.
  if (st) return {};
  const std::string& text = st.error().text();
  // The refusals are told apart by their exact text, so these strings must change together with
  // the ones the inbox returns. A reworded conflict would fall through to the last line and be
  // reported as a storage failure.
  if (text == "operation or event ID already belongs to a different result")
    return {.refusal = SDKInboxRefusal::kConflict, .message = text};
  // The full inbox is matched by its beginning, so the rest of that message may vary; the
  // unavailable conversation has to match as a whole.
  if (text == "conversation is unavailable" || text.starts_with("external result inbox is full"))
    return {.refusal = SDKInboxRefusal::kRefused, .message = text};
  return {.refusal = SDKInboxRefusal::kStorage, .message = text};
}

}  // namespace

void installSDKRuntimeHooks() {
  setSDKRuntimeHooks({
      .agentLocked = []() -> Result<bool> { return TRY(lockStateGet()).locked; },
      .projectExists = [](std::string_view id) { return getProject(id).has_value(); },
      .createSession = [](const std::string& key, const std::string& project) -> Result<bool> {
        // Three outcomes in one type: true for a new conversation, false when the key already
        // exists, and an error for the rest. The middle case is recognised by its text, so
        // createWebUISession has to keep that wording, or a repeated create would turn into a
        // failure.
        auto made = createWebUISession(key, project);
        if (made) return true;
        if (made.error().text() == "conversation already exists") return false;
        return fail(made.error());
      },
      .turnRunning = [](const std::string& key) { return liveTurnRunning(key); },
      .enqueueTx =
          [](const Context& ctx, DBTx& tx, const std::string& key, const std::string& id,
             const std::string& text,
             const std::string& mode) { return enqueueMessageTx(ctx, tx, key, id, text, {}, mode, ""); },
      .touchActivity = [](const std::string& key) { touchSessionActivity(key); },
      .redact = [](std::string_view key, std::string_view text) { return redactSubagentReport(key, text); },
      .bound = [](std::string_view text, std::size_t limit) { return boundExecutionText(text, limit); },
      .seal = [](std::string_view payload) { return sealExecution(nullptr, nlohmann::json(), payload); },
      .open = [](std::string_view sealed) -> Result<std::string> {
        // The counterpart of seal above, which passes just a payload: only the result field is
        // taken from the opened record, and a record that does not open gives an error.
        return TRY(openExecution(sealed)).result;
      },
      .validateResult = [](const SDKWorkResult& r) { return validateWorkExternalResult(workResultOf(r)); },
      .prepareResult = [](const std::string& key, const SDKWorkResult& r) -> Result<SDKResultPublisher> {
        // Publishing has two phases. This part runs at once, outside the transaction, and can
        // still fail with an ordinary error.
        auto prepared = TRY(prepareWorkExternalResult(key, workResultOf(r)));
        // The publisher holds its own copies of the key and the prepared result, because it runs
        // after this lambda has returned. It writes inside the transaction it is given, and a
        // refusal at that stage comes back as an outcome and not as an error.
        return SDKResultPublisher([key, prepared](const Context& ctx, DBTx& tx) {
          return inboxOutcome(publishWorkExternalResult(ctx, tx, key, prepared));
        });
      },
  });
}

void installConversationWriteHooks() {
  // The store has to ask two questions whose answers lie in modules above it: whether retention
  // removed a conversation, in which case a new message is refused, and whether semantic search is
  // on.
  setConversationWriteHooks({
      .removedByRetention = [](std::string_view key) { return sessionRemovedByRetention(key); },
      .semanticIndexOn = [] { return semanticEnabled(); },
  });
}

void installBaseRouteHooks() {
  // busy looks at live voice sessions as well as turns, so a spoken conversation alone is enough
  // for a yes. clearQueue reduces its status to a bool: the route learns that clearing failed, but
  // not why.
  setBaseRouteHooks({
      .standaloneBlockedPath = [](std::string_view path) { return standaloneBlockedPath(path); },
      .twoFactorGate = [](const http::Handler& next, http::ResponseWriter& w,
                          http::Request& r) { mfaServe(next, w, r, mfaAPIActor(r)); },
      .busy = [] { return liveTurnCount() > 0 || geminiLiveCount() > 0; },
      .stop = stopConversation,
      .clearQueue = [](const std::string& key) { return static_cast<bool>(clearMessageQueue(key)); },
      .clearConversation = clearConversation,
  });
}

void installSessionHooks() {
  // has_value() turns a failed lookup into "does not exist", so through these hooks an unreadable
  // project or prompt looks the same as an unknown ID.
  setSessionPrefsHooks({
      .projectExists = [](std::string_view id) { return getProject(id).has_value(); },
      .promptExists = [](std::string_view id) { return getPrompt(id).has_value(); },
      .suggestionsEnabled = [](std::string_view key) { return sessionSuggestionsEnabled(key); },
      .cancelFollowupSuggestion = [](std::string_view key) { cancelFollowupSuggestion(key); },
  });
  setSharedTaskHooks({
      .templateUseOnly = [](std::string_view key) { return sessionTemplateUseOnly(key); },
      .projectAllowsTool = [](std::string_view key,
                              std::string_view tool) { return sessionToolPolicy(key).allows(tool); },
      .redact = [](std::string_view key, std::string_view text) { return redactSubagentReport(key, text); },
  });
  // The error hook takes its Error by value and moves it on, so the knowledge base code can return
  // it reworded or as it came without a further copy.
  setProjectHooks({
      .runningMCPServers = runningMCPServerNames,
      .cancelProjectFollowupSuggestions = [](std::string_view id) { cancelProjectFollowupSuggestions(id); },
      .kbProjectDeleteError = [](Error err) { return kbProjectDeleteError(std::move(err)); },
  });
  setProjectScopeHooks({
      .scopableMCPServers = scopableMCPServers,
      .listMCPProjects =
          [](const Context& ctx, std::string_view tool) {
            // The context with operator access is a new one made for this call; the caller's
            // context keeps the access it had. The tool takes JSON text, hence the empty object
            // for "no arguments".
            return executeMCPToolCtx(withMCPOperatorAccess(ctx), tool, "{}");
          },
      .configuredMCPServers =
          [] {
            std::vector<std::string> names;
            // value() with a default gives an empty string for an entry that has no name, where
            // indexing a const object for it would not be allowed. The result keeps one element
            // per configured server.
            for (const auto& s : mcpListLocal(false)) names.push_back(s.value("name", ""));
            return names;
          },
      .catalogueToolNames =
          [] {
            std::vector<std::string> names;
            // The empty session key asks for the tools without reference to a particular
            // conversation.
            for (const ToolDefinition& t : getToolDefinitionsForSession("")) names.push_back(t.name);
            return names;
          },
  });
  setNotificationHooks({.maskSecrets = [](std::string_view text) { return redactExecutionText(text); }});
  setVaultHooks({
      .projectExists = [](std::string_view id) { return getProject(id).has_value(); },
      .narrowForSubagent = [](std::string_view key,
                              std::vector<VaultItem> items) { return filterSubagentVaultItems(key, std::move(items)); },
  });
  setUserInputHooks({
      .cardPublisher =
          [](const Context& ctx) -> CardPublisher {
            // The sink comes from the turn's context. If there is none, or it is empty, the
            // returned publisher is empty as well, so a caller has to test it before calling.
            const TurnEventSink* sink = secretRequestSink(ctx);
            if (!sink || !*sink) return {};
            // Captures a copy of the sink and not the pointer into the context, so the publisher
            // remains usable when that context is gone.
            return [sink = *sink](std::string_view type, const CardJSON& card) {
              SSEEvent ev{.type = std::string(type)};
              // The field has to match the type, since a reader of the event looks for the card
              // there. A type other than the two secret ones puts its card in userRequest.
              if (type == "secret_request") ev.secret = card;
              else if (type == "secret_delivery") ev.delivery = card;
              else ev.userRequest = card;
              sink(std::move(ev));
            };
          },
      .publishLive =
          [](const std::string& key, const CardJSON& card) {
            // This path starts from a key and not from a turn's context, so it looks the turn up.
            // The shared pointer keeps the turn alive during the publish; without a turn, or with
            // a finished one, nothing is sent.
            LiveTurnPtr turn = liveTurnFor(key);
            if (turn && !turn->finished()) turn->publish(SSEEvent{.userRequest = card, .type = "user_request"});
          },
      .dispatchLock = []() -> std::mutex& { return dispatchLock(); },
      .stopSession = [](const std::string& key) { (void)cancelTurnWithCause(key, std::nullopt); },
      .vaultToolAllowed = [](const std::string& key, std::string_view name) -> Status {
        // The project's tool policy is asked first, then the limits of a subagent, and both have
        // to agree. With the policy against it the subagent check is not reached, and the reply
        // names the tool that is disabled.
        if (!emailPolicyAllows(sessionToolPolicy(key), "vault_request"))
          return fail("vault_request is disabled for this conversation");
        // The subagent check takes a tool's input as JSON text, so the bare name is wrapped in an
        // object. Building it through nlohmann::json escapes quotes and backslashes in the name,
        // which joining strings by hand would not.
        return checkSubagentVaultAccess(key, "vault_request", nlohmann::json{{"name", name}}.dump());
      },
      .touchActivity = [](const std::string& key) { touchSessionActivity(key); },
  });
  setSecretDeliveryHooks({
      .delegationAllowed = [](const std::string& key, std::string_view name) -> Status {
        return checkSubagentVaultAccess(key, "vault_deliver", nlohmann::json{{"name", name}}.dump());
      },
  });
  setSessionMessageHooks({
      .enqueueTx =
          [](const Context& ctx, DBTx& tx, const std::string& recipient, const std::string& id,
             const std::string& body) { return enqueueMessageTx(ctx, tx, recipient, id, body, {}, "next", ""); },
      .queueInputID = [](const Context& ctx) { return queueInputID(ctx); },
      .messageAccepted =
          [](const std::string& recipient) {
            // Stamps the recipient, not the sender, and then wakes the queue, so the message need
            // not wait for the dispatcher's next regular pass.
            touchSessionActivity(recipient);
            wakeMessageQueue();
          },
  });
  setSessionToolHooks({
      .listDirectory = [](UniqueFd folder, const std::string& workspace,
                          const std::string& path) -> Result<nlohmann::ordered_json> {
        // The descriptor is moved into the listing call, so it has one owner at a time and is not
        // closed twice.
        SessionFileListing listing = TRY(listSessionDirectory(std::move(folder), path, false, false));
        // The listing works from the open folder and the path inside it; the workspace name is
        // known only here and is filled in before the JSON is made.
        listing.workspace = workspace;
        return sessionFileListingJSON(listing);
      },
  });
  setModelSessionHooks({
      .sessionProject = [](std::string_view key) -> std::string {
        std::string id = getSessionPrefs(key).project;
        if (id.empty()) return {};
        // Answers with the project's name and not its ID. A conversation without a project and one
        // whose project cannot be read both give an empty string.
        auto project = getProject(id);
        return project ? project->name : std::string();
      },
  });
}

void installCatalogHooks() {
  setCodexListingHooks({.modelChoices = codexModelChoicesFromListing, .reasoningLevels = codexCatalogLevels});
  // CLI and npm output reaches the settings page only with secrets blanked.
  setCLIManagementHooks({.sanitizeOutput = [](std::string_view text) { return sanitizeOutput(text); }});
  setCatalogEngineHooks({.engineForModel = [](std::string_view model) { return cliEngineForModel(model); },
                         .codexLevels = [](std::string_view model) { return codexReasoningLevels(model); },
                         .kimiContextSize = [](std::string_view model) {
                           // The size is a 64-bit number and the hook returns an int, so it is
                           // capped before the cast: 3,000,000,000 becomes 2,147,483,647 instead
                           // of wrapping to a negative size.
                           return static_cast<int>(std::min<std::int64_t>(kimiCLIContextSize(model), INT32_MAX));
                         }});
}

void installTurnControlHooks() {
  TurnControlHooks hooks;
  // Logged there; the callers (stop, the turn loop) go on either way.
  hooks.pauseWork = [](const std::string& key, const std::string& reason) { (void)pauseWork(key, reason); };
  hooks.finishWorkTurn = [](LiveTurn& turn) { finishWorkTurn(turn); };
  hooks.geminiLiveCount = [] { return geminiLiveCount(); };
  hooks.finishMessageQueue = [](LiveTurn& turn, bool success) { finishMessageQueue(turn, success); };
  hooks.touchSessionActivity = [](const std::string& key) { touchSessionActivity(key); };
  // Reported first, stamped after: a heartbeat in between shows the turn working without an id,
  // never an id the server has not been told of.
  hooks.meshTurnStarted = [](LiveTurn& turn) { turn.setMeshTaskID(meshTurnBegin(turn.Key)); };
  // Tool steps and user requests are reported; other events leave at the first test, before the
  // task ID is copied, which keeps the pieces of a streamed answer cheap.
  hooks.meshTurnEvent = [](LiveTurn& turn, const SSEEvent& event) {
    if (event.type != "tool_use" && event.type != "tool_result" && event.type != "user_request") return;
    const std::string task = turn.meshTaskID();
    // An empty ID means that meshTurnStarted has not stamped the turn yet or got no ID for it, so
    // there is no task to report on.
    if (task.empty()) return;
    // True for a card that still waits for its answer. is_object() has to come first, because
    // value() throws on other kinds of JSON; a card without a status counts as not pending.
    const bool pending = event.userRequest && event.userRequest->is_object() &&
                         event.userRequest->value("status", std::string()) == "pending";
    meshTurnReport(task, turn.Key, event.type, event.tool, event.status, pending);
  };
  hooks.meshTurnFinished = [](LiveTurn& turn, bool success) {
    meshTurnEnd(turn.meshTaskID(), turn.Key, success);
  };
  hooks.sdkRecordEvent = [](const std::string& key, const SSEEvent& event) {
    // Conversations made through the SDK are known by the prefix their keys get at creation.
    // Others return before the event's strings are copied into the SDK's own type.
    if (!key.starts_with("webui:sdk_")) return;
    sdkRecordEvent(key, SDKTurnEvent{.type = event.type,
                                     .status = event.status,
                                     .tool = event.tool,
                                     .content = event.content,
                                     .inputTokens = event.inputTokens,
                                     .outputTokens = event.outputTokens});
  };
  hooks.cancelPendingUserInputs = [](const std::string& key) { cancelPendingUserInputs(key); };
  hooks.restartSelf = [] { restartSelf(); };
  hooks.markChildStopped = [](const std::string& key) { return markChildStopped(key); };
  hooks.stopChildren = [](const std::string& key) { return stopLocalSubagentChildren(key); };
  // The adapter at the top of the file goes in here, not finishLocalSubagent itself, since the
  // turn must first be reduced to its closing events and its result file prepared.
  hooks.finishLocalSubagent = finishChildTurn;
  hooks.pauseCycleLoop = [](const std::string& key, const std::string& reason) { pauseCycleLoop(key, reason); };
  hooks.goalModeActive = [](const std::string& key) { return goalModeActive(key); };
  hooks.stopGoalMode = [](const std::string& key, const std::string& reason) { return stopGoalMode(key, reason); };
  hooks.activeGoalModes = [] { return activeGoalModes(); };
  hooks.finishCycleTurn = [](LiveTurn& turn) { finishCycleTurn(turn); };
  hooks.finishGoalTurn = [](LiveTurn& turn) { finishGoalTurn(turn); };
  setTurnControlHooks(std::move(hooks));
  // The scheduler is stopped before the restart, so that no scheduled job begins in a process
  // about to be replaced.
  setBinaryUpdateHooks({.beforeRestart = [] { stopLocalScheduler(); },
                        .restartWhenIdle = [](std::string reason, std::chrono::nanoseconds delay,
                                              std::chrono::nanoseconds waitLimit) {
                          restartWhenIdle(std::move(reason), delay, waitLimit);
                        }});
  logExtraUpdateKey();
  setTelegramCommandHooks({.archiveConversation = [](const std::string& key, std::string_view reason) -> Status {
    // TRY hands an archive failure to the command; on success the value it yields is dropped,
    // because the command needs to know just whether it worked.
    TRY(archiveConversations(ArchiveFilter::session(key), reason));
    return {};
  }});
}

void installMCPToolHooks() {
  MCPToolHooks hooks;
  hooks.toolDefinitions = [](const std::string& session) { return getToolDefinitionsForSession(session); };
  // The caller passes a span, so the definitions stay in its own list and the filter returns a new
  // one. That list has to stay alive until the call returns.
  hooks.filterForSession = [](std::string_view session, std::span<const ToolDefinition> tools) {
    return filterToolsForSession(session, tools);
  };
  hooks.executeTool = [](const Context& ctx, std::string_view tool, std::string_view input) {
    // Calls from an MCP client go through the same gated entry point as the tool calls of turns,
    // voice and saved work, so a client cannot run a tool past it.
    ToolCallResult r = executeToolGated(ctx, tool, input);
    // Text and error are both handed on, so output produced before a failure is kept. The adapters
    // that return a Result<std::string> have room for one of the two and drop the text.
    return MCPToolRun{.text = std::move(r.text), .error = std::move(r.error)};
  };
  hooks.sanitize = [](std::string_view text) { return sanitizeOutput(text); };
  // The stdio server is a channel of its own that no code can be sent over: an engaged lock
  // holds it until the lock is disengaged.
  hooks.lockRefusal = []() -> std::optional<std::string> {
    LockGateResult gate = LockGate("mcp:stdio", "");
    // A pass is the one decision that lets the call go on. A decision added later would therefore
    // refuse until it is handled here.
    if (gate.decision == LockDecision::kPass) return std::nullopt;
    return std::move(gate.reply);
  };
  setMCPToolHooks(std::move(hooks));
}

void installGeminiLiveHooks() {
  setGeminiLiveHooks({
      .sessionTools =
          [](const std::string& key) {
            // Held in a local variable because the filter reads it through a span and does not own
            // the definitions.
            const std::vector<ToolDefinition> tools = getToolDefinitionsForSession(key);
            return filterToolsForSession(std::string_view(key), std::span<const ToolDefinition>(tools));
          },
      .executeTool = [](const Context& ctx, std::string_view tool, std::string_view input) -> Result<std::string> {
        ToolCallResult r = executeToolGated(ctx, tool, input);
        // An error wins over the text, so a tool that failed part of the way does not look like
        // one that succeeded.
        if (r.error) return fail(*r.error);
        // The text is a member of r and not a local variable of its own, so without the move the
        // return would copy it.
        return std::move(r.text);
      },
      .webActor = [](const http::Request& r) { return mfaWebActor(r); },
  });
}

void installToolHooks() {
  ModelToolHooks hooks;
  hooks.cliEngineModelChoices = [] { return cliEngineModelChoices(); };
  hooks.newSessionModelScope = [] { return newSessionModelScope(); };
  hooks.readModelFavorites = [](std::string_view scope) -> Result<std::vector<ToolModelFavorite>> {
    std::vector<ToolModelFavorite> out;
    // A failed read leaves the lambda at TRY, so an empty list means that the scope has no
    // favourites. The slot is carried along, which keeps gaps between the favourites visible.
    for (ModelFavorite& f : TRY(readModelFavorites(scope))) out.push_back({f.slot, std::move(f.model)});
    return out;
  };
  hooks.modelReference = [](const nlohmann::json& value) { return modelReference(value); };
  hooks.resolveModelReference = [](std::string_view reference) { return resolveModelReference(reference); };
  hooks.sessionAllowsModelSwitch = [](std::string_view session) { return sessionAllowsModelSwitch(session); };
  setModelToolHooks(std::move(hooks));
}

void installSubagentHooks() {
  // Starts from the hooks that are already installed and replaces the members set below. Starting
  // from an empty SubagentHooks would wipe what another installer has set before this one runs.
  SubagentHooks hooks = subagentHooks();
  hooks.dispatchLock = []() -> std::mutex& { return dispatchLock(); };
  hooks.projectProcessInterruption = [](const Context& ctx) { return processInterruptionText(ctx); };
  // The link to the parent's saved work is written in the caller's transaction, so the caller can
  // store the child and its link together or not at all. The task number is optional, for a child
  // that belongs to the work but to no single task.
  hooks.linkWorkChild = [](const Context& ctx, DBTx& tx, std::string_view parent, std::string_view child,
                           std::string_view title, std::string_view instruction, std::optional<std::int64_t> task) {
    return linkWorkChild(ctx, tx, parent, child, title, instruction, task);
  };
  hooks.modelReference = [](const nlohmann::json& value) { return modelReference(value); };
  hooks.resolveModelReference = [](std::string_view reference) { return resolveModelReference(reference); };
  hooks.sessionAllowsModelSwitch = [](std::string_view session) { return sessionAllowsModelSwitch(session); };
  hooks.redactReport = [](std::string_view session, std::string_view text) {
    return redactSubagentReport(session, text);
  };
  // The hook is given a view while the turn registry takes a std::string, so the key is copied for
  // the lookup, here and in the next two hooks.
  hooks.liveTurnRunning = [](std::string_view session) { return liveTurnRunning(std::string(session)); };
  hooks.cancelTurn = [](std::string_view session) { return cancelTurnWithCause(std::string(session), std::nullopt); };
  hooks.queueMessages = [](std::string_view session) -> Result<nlohmann::ordered_json> {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    // An unreadable queue is returned as an error, so an empty array can be read as "nothing is
    // queued".
    for (const QueuedMessage& m : TRY(queueMessages(std::string(session)))) rows.push_back(toJSON(m));
    return rows;
  };
  hooks.wakeDispatch = [] { wakeMessageQueue(); };
  hooks.indexableText = [](std::string_view role, std::string_view content) { return indexableText(role, content); };
  hooks.offersSpawn = [](std::string_view session) {
    const auto cfg = config();
    // A compatible provider that is configured without tools settles the answer before the
    // session's filter is asked; the filter looks at the conversation, not at this setting.
    if (cfg->provider == "openai_compat" && cfg->openaiCompatNoTools) return false;
    // A stand-alone definition carrying just the name is sent through the session's filter, which
    // spares building the whole catalogue. If it comes back the tool is offered; an empty result
    // means that the conversation may not spawn.
    const ToolDefinition spawn{.name = "spawn_subagent", .description = {}, .inputSchema = {}};
    return !filterToolsForSession(session, std::span<const ToolDefinition>(&spawn, 1)).empty();
  };
  setSubagentHooks(std::move(hooks));
  setChatCommandHooks({.claudeUsage = [](std::string_view session) -> std::optional<ChatEngineUsage> {
    auto u = getClaudeSessionUsage(session);
    // No value, not zeros, for a session without recorded usage, so the command can tell the two
    // apart.
    if (!u) return std::nullopt;
    return ChatEngineUsage{.inputTokens = u->inputTokens,
                           .outputTokens = u->outputTokens,
                           .cacheReadTokens = u->cacheReadTokens,
                           .cacheCreateTokens = u->cacheCreateTokens,
                           .turnCount = u->turnCount};
  }});
}

void installManagerSubagentHooks(TaskGroup& tasks) {
  ManagerSubagentHooks hooks;
  hooks.sessionTools = [](const std::string& key) {
    const std::vector<ToolDefinition> tools = getToolDefinitionsForSession(key);
    // The result is a new list, so returning it is fine although the definitions it was chosen
    // from go away with this call.
    return filterToolsForSession(std::string_view(key), std::span<const ToolDefinition>(tools));
  };
  hooks.executeTool = [](const Context& ctx, std::string_view tool, std::string_view input) -> Result<std::string> {
    ToolCallResult r = executeToolGated(ctx, tool, input);
    if (r.error) return fail(*r.error);
    return std::move(r.text);
  };
  // This and the following hooks lend the channels' machinery to the manager's subagents: history,
  // recovery from a context error, usage figures and the size of the system prompt are worked out
  // as for a channel's turn.
  hooks.turnHistory = [](const Context& ctx, const std::string& key) { return channelTurnHistory(ctx, key); };
  // retried belongs to the caller and is passed through, so a caller that reads it after the call
  // can tell whether a recovery was already tried.
  hooks.recoverContext = [](const Context& ctx, const std::string& key, std::string_view error, bool* retried) {
    return channelRecoverContext(ctx, key, error, retried, {});
  };
  hooks.recordUsage = [](const std::string& key, const AnthropicResponse& answer, const std::vector<Message>& history,
                         std::int64_t systemTokens) { channelRecordUsage(key, &answer, history, systemTokens); };
  hooks.systemTokens = [](std::string_view system, const std::vector<ToolDefinition>& tools) {
    return channelSystemTokens(system, tools);
  };
  hooks.compactAfterTurn = [](const Context& ctx, const std::string& key) {
    (void)compactAfterTurnIfDue(ctx, key, {});
  };
  hooks.cliEngine = [](std::string_view model) { return cliEngineForModel(model); };
  hooks.startTask = [&tasks](std::string name, std::function<void(const Context&)> run) {
    tasks.start(std::move(name), std::move(run));
  };
  setManagerSubagentHooks(std::move(hooks));
}

void installPeerReportHooks(TaskGroup& tasks) {
  // The report runs as a task of its own, so whoever asks for it does not wait for it, and it gets
  // the group's context instead of the requester's.
  setPeerReportStarter(
      [&tasks](std::function<void(const Context&)> report) { tasks.start("peer-report", std::move(report)); });
}

void installSupervisionHooks() {
  // The hooks are the steps of a supervised approval: a request is created for a chat and user,
  // the admins are told about it by its ID, and the answer is awaited under that ID until the
  // timeout.
  setSupervisionHooks({
      .createApproval = [](std::int64_t chat, std::int64_t user, const std::string& userName,
                           const std::string& tool, const std::string& input, const std::string& description,
                           int timeout) {
        return callCorvCreateApproval(chat, user, userName, tool, input, description, timeout);
      },
      .notifyAdmins = [](const std::string& id, const std::string& requester, const std::string& tool,
                         const std::string& action) { dmAdminApprovalRequest(id, requester, tool, action); },
      .awaitApproval = [](const std::string& id, int timeout) { return awaitSupervisedApproval(id, timeout); },
  });
}

void installTurnPromptHooks() {
  // Nothing is read at installation. The lambdas look up the project, the vault, the saved work
  // and the rest when they are called, so changes made after start-up can reach a later prompt.
  TurnPromptHooks hooks;
  hooks.sessionTools = [](const std::string& session) { return getToolDefinitionsForSession(session); };
  // The list is taken by value and moved on, which selects the overload that takes over a vector;
  // the voice and manager hooks use the one that reads a span.
  hooks.filterToolsForSession = [](const std::string& session, std::vector<ToolDefinition> tools) {
    return filterToolsForSession(std::string_view(session), std::move(tools));
  };
  hooks.projectPromptSection = [](const std::string& session) { return projectPromptSection(std::string_view(session)); };
  hooks.effectiveSoul = [](const std::string& session) { return effectiveSoul(std::string_view(session)); };
  hooks.durableWorkPrompt = [](const std::string& session) { return durableWorkPrompt(session); };
  hooks.vaultPromptSection = [](const std::string& session) { return vaultPromptSection(session); };
  hooks.storagePromptSection = [](const Context& ctx, const std::string& session) {
    return storagePromptSection(ctx, session);
  };
  hooks.pendingUserInputPrompt = [](const std::string& session) { return pendingUserInputPrompt(session); };
  hooks.browserTurnStartNote = [](const Context& ctx, const std::string& session) {
    return browserTurnStartNote(ctx, session);
  };
  hooks.browserConfigured = [] { return isBrowserServiceConfigured(); };
  hooks.webviewBrowser = [] { return isWebviewBrowser(); };
  hooks.localSubagentPrompt = [](const std::string& session) { return localSubagentPrompt(session); };
  hooks.cycleLoopPrompt = [](const std::string& session) { return cycleLoopPrompt(session); };
  hooks.goalModePrompt = [](const std::string& session) { return goalModePrompt(session); };
  setTurnPromptHooks(std::move(hooks));
}

namespace {

// Saved work as the turn loop reaches it.
void installSavedWorkTurnHooks(TurnLoopHooks& hooks) {
  hooks.currentWork = [](const std::string& key) -> std::optional<CurrentWork> {
    // The hook has no context parameter, so the read uses a background one and is not cut short by
    // a cancelled turn.
    auto work = currentWork(Context::background(), key);
    if (!work) return std::nullopt;
    // The lists of remaining steps and blockers may be absent from a checkpoint; an absent list
    // becomes an empty one here, so the turn loop has one case less to handle.
    return CurrentWork{.id = work->id,
                       .reason = work->reason,
                       .remaining = work->checkpoint.remaining.value_or(std::vector<std::string>{}),
                       .nextAction = work->checkpoint.next,
                       .blockers = work->checkpoint.blockers.value_or(std::vector<std::string>{}),
                       .status = work->status,
                       .declined = work->declined};
  };
  hooks.resumeWorkFromUser = [](const std::string& key) { resumeWorkFromUser(key); };
  hooks.beginWorkBudget = [](const std::string& key, ToolRoundBudget& budget, bool resume) {
    return beginWorkBudget(Context::background(), key, budget, resume);
  };
  // Saved under a background context, so the rounds already used are written down even if the turn
  // that used them has been cancelled.
  hooks.saveWorkBudget = [](const std::string& key, const ToolRoundBudget& budget) {
    return saveWorkBudget(Context::background(), key, budget);
  };
  hooks.restoreWorkEvidence = [](const Context& ctx, const std::string& key, TurnEvidence& evidence) {
    return restoreWorkEvidence(ctx, key, evidence);
  };
  hooks.prepareWorkYield = [](const Context& ctx, const std::string& key, const std::string& mode, bool held) {
    return prepareWorkYield(ctx, key, mode, held);
  };
  hooks.prepareWorkWake = [](const Context& ctx, const std::string& key, std::string_view input,
                             bool held) -> Status {
    // The input is decoded before anything is prepared, so a malformed request fails without
    // touching the saved work. In the call below held comes before the request, while the hook
    // takes it last.
    const WorkWakeRequest request = TRY(decodeWorkWakeRequest(input));
    return prepareWorkWake(ctx, key, held, request);
  };
  hooks.prepareCompactAndResume = [](const Context& ctx, std::string_view input, bool held) {
    return prepareCompactAndResume(ctx, input, held);
  };
  hooks.scheduleWorkRetry = [](const Context& ctx, const std::string& key, const Error& err) {
    return scheduleWorkRetry(ctx, key, err);
  };
  hooks.validateTaskFinishScope = [](const Context& ctx, const std::string& key, const std::string& scope,
                                     const std::string& outcome, std::int64_t preexisting) {
    // Scope and outcome are both strings, so they are passed by member name; swapping them would
    // compile without a word.
    return validateTaskFinishScope(ctx, key, TaskFinishScope{.scope = scope, .outcome = outcome}, preexisting);
  };
}

}  // namespace

void installTurnLoopHooks() {
  // Only the services built so far; every other member stays empty, which turn set-up reads as
  // that subsystem being absent.
  TurnLoopHooks hooks;
  hooks.removedByRetention = [](const std::string& key) { return sessionRemovedByRetention(key); };
  hooks.reserveProcessTurn = [](const std::string& key) { return reserveProcessTurn(key); };
  hooks.insertTemplateInput = [](const Context&, const std::string& key, const std::string& message,
                                 const std::string& requestID) -> Result<StoredUserRow> {
    // The row's ID and the template's start event come from the same insert, so the turn has both
    // without reading the row again.
    const TemplateStartEvent e = TRY(insertTemplateInput(key, message, requestID));
    return StoredUserRow{.id = e.id, .templateStart = templateStartEventJSON(e)};
  };
  hooks.localChild = [](const std::string& key) -> std::optional<LocalChild> {
    // Testing the key first spares ordinary conversations a lookup. Without a value the turn
    // carries on as one of those, which is also the answer for a child key that has no record.
    if (!isSubagentKey(key)) return std::nullopt;
    auto child = localSubagentGet(key);
    if (!child) return std::nullopt;
    return LocalChild{.archived = child->archived, .timeoutSeconds = child->timeoutSeconds};
  };
  hooks.localChildStarted = [](const std::string& key) { return localSubagentStarted(key); };
  hooks.handleSlashCommand = [](const std::string& key, const std::string& message, bool delegated) {
    return handleUIChatSlashUnlessDelegated(key, message, delegated);
  };
  hooks.childTurnContext = [](const Context& ctx, const std::string&, const LocalChild& child) {
    // The child's own timeout limits its turn. The key is not needed for that, hence the unnamed
    // parameter.
    return subagentTurnContext(ctx, child.timeoutSeconds);
  };
  hooks.interruptedTurnReason = [](const Context& ctx) { return subagentInterruptedTurnReason(ctx); };
  hooks.bindKBContext = [](const Context& ctx, const std::string& key) {
    // The storage binding is made first and the knowledge base is bound on top of it, so the one
    // context returned carries both.
    return bindKBContext(bindStorageContext(ctx, key), key);
  };
  hooks.cancelFollowupSuggestion = [](const std::string& key) { cancelFollowupSuggestion(key); };
  hooks.autoSaveMemory = maybeAutoSaveMemory;
  // Belongs with the next hook: this one hands the caller the lock on the voice registry, and the
  // next is the variant meant for a caller that holds it. Kept over the check and the start of the
  // turn, the lock stops a voice session from beginning in between.
  hooks.lockLiveVoice = [] { return lockGeminiLiveRegistry(); };
  hooks.liveVoiceRunning = [](const std::string& key) { return geminiLiveBusyLocked(key); };
  hooks.titlesConversation = [](const std::string& key) { return titledConversation(key); };
  hooks.earlyTitle = [](const std::string& key, const std::string& message, TurnEventSink sink) {
    // The callback refers to this lambda's own sink parameter, so earlyTitle has to call it before
    // it returns and must not store it for later.
    earlyTitle(key, message, [&sink](const std::string& title) { sink({.type = "title", .content = title}); });
  };
  hooks.autoTitleSession = [](const std::string& key, const std::string& message, const std::string&) {
    maybeAutoTitleSession(key, message);
  };
  hooks.startFollowupSuggestion = [](const std::string& key, const std::string& systemText,
                                     const std::vector<Message>& messages, const std::string& answer,
                                     const std::string& outcome) {
    startFollowupSuggestion(key, systemText, messages, answer, outcome);
  };
  hooks.startShortVoice = [](const std::string& key, const std::string& systemText,
                             const std::vector<Message>& messages, const std::string& answer,
                             const std::string& outcome) {
    return startShortVoice(key, systemText, messages, answer, outcome);
  };
  hooks.lockChatGateBeforeAI = [](http::ResponseWriter& w, const std::string& key,
                                  const std::string& message) {
    return lockChatGateBeforeAI(w, key, message);
  };
  // An unreadable lock counts as held, because the test is for "not open" and not for "locked".
  // With kUnavailable the answer is true, just as with kLocked.
  hooks.lockHolds = [](const std::string& key) { return lockChannelHold(key) != LockHold::kOpen; };
  // The response writer is left unnamed: a CLI engine's turn sends what it has to say through the
  // sink alone.
  hooks.streamCLIEngine = [](const std::string& engine, const Context& ctx, http::ResponseWriter&,
                             const TurnEventSink& sink, const std::string& key, const std::string& message,
                             const ImageAttachments& images) {
    streamCLIEngineTurn(engine, ctx, sink, key, message, images);
  };
  hooks.streamHermes = streamHermes;
  hooks.executeTool = [](const Context& ctx, std::string_view tool,
                         std::string_view input) -> Result<std::string> {
    ToolCallResult r = executeToolGated(ctx, tool, input);
    if (r.error) return fail(std::move(*r.error));
    return std::move(r.text);
  };
  hooks.compactWorkHistory = [](const Context& ctx, const std::string& key, const TurnEventSink&) {
    return compactWorkHistoryForTurn(ctx, key);
  };
  hooks.compactBeforeTurn = compactBeforeTurn;
  hooks.streamLiveThinking = [](const std::string& key, const std::string& text) { streamLiveThinking(key, text); };
  hooks.reportUsage = [](const TurnReport& t) {
    // Asked first, so the message, the answer and the thinking are not copied when no reports are
    // wanted.
    if (!usageReportsWanted()) return;
    reportUsageToManager({.sessionID = t.key,
                          .model = t.model,
                          .inputTokens = t.inputTokens,
                          .outputTokens = t.outputTokens,
                          .cacheTokens = t.cacheTokens,
                          .costSource = "api",
                          .channel = "webchat",
                          .userContent = t.userMessage,
                          .assistantContent = std::string(t.answer),
                          .thinking = t.thinking,
                          .actions = t.actions});
  };
  // Adds its members to the same object, so it has to run before the object is moved into
  // setTurnLoopHooks below; later changes would reach nobody.
  installSavedWorkTurnHooks(hooks);
  hooks.insertCycleMarker = insertCycleMarker;
  hooks.markGoalUserRow = markGoalUserRow;
  hooks.saveFinishCycle = finishCycleCall;
  hooks.workCheckpointDue = [](const std::string& key) { return workCheckpointDue(Context::background(), key); };
  hooks.workCheckpointTool = [](std::string_view tool) { return workCheckpointTool(tool); };
  setTurnLoopHooks(std::move(hooks));
}

void installRuntimeContextHooks() {
  // checkMemoryPath returns a result, of which memoryPathAllowed keeps just yes or no; the reason
  // for a refusal is lost on this way.
  setRuntimeContextHooks({
      .memoryRoot = [](const std::string& key) { return memoryRootForSession(key); },
      .memoryPathAllowed = [](const std::string& root,
                              const std::string& path) { return checkMemoryPath(root, path).has_value(); },
      .persistedMemory = [](const std::string& key) { return readPersistedMemoryForSession(key); },
      .localSubagentStatusPrompt = [](const std::string& key) { return localSubagentStatusPrompt(key); },
      .sharedTasksContext = [](const std::string& key) { return sharedTasksContext(key); },
  });
}

void installCompactionHooks() {
  CompactionHooks hooks;
  hooks.cycleLoopRunning = [](const std::string& session) { return cycleLoopActive(session); };
  hooks.memoryWrite = [](const std::string& session, const nlohmann::json& params) {
    // The root is looked up for the session being compacted, so its notes go into the memory that
    // belongs to it. The write takes JSON text, hence the dump.
    return executeMemoryWriteAt(memoryRootForSession(session), dumpJSON(params));
  };
  hooks.memorySourceHeader = [](const std::string& session) { return memorySourceHeader(session); };
  hooks.compactCodexSession = compactCodexSession;
  hooks.kimiCompactionEvidence = kimiCompactionEvidence;
  hooks.cliSessionExists = [](const std::string& engine, const std::string& session) {
    // A stored state with an empty ID counts as no session. That fits the hook below, through
    // which a session is forgotten by storing an empty ID.
    return !cliSessionStateFor(engine, session).id.empty();
  };
  // Compaction forgets the Kimi session (an empty id), so the next turn starts over the summary.
  hooks.storeCLISessionPromptVersion = [](const std::string& engine, const std::string& session,
                                          const std::string& id, const std::string& promptVersion) {
    // The version arrives as text. "12" becomes 12, and text that is not a number becomes 0
    // instead of failing the compaction.
    const int version = static_cast<int>(parseInt(promptVersion).value_or(0));
    return storeCLISessionPromptVersion(engine, session, id, version);
  };
  hooks.saveCompactionHistoryTx = saveCompactionHistoryTx;
  hooks.pruneCompactionArchive = pruneCompactionArchive;
  setCompactionHooks(std::move(hooks));
}

void installTurnStreamHooks() {
  TurnStreamHooks hooks;
  hooks.afterActionConfigured = scheduledAfterActionConfigured;
  hooks.scheduledContextAction = scheduledContextAction;
  hooks.finishScheduledContextActions = finishScheduledPromptTurn;
  hooks.compactAfterAnswer = compactAfterAnswer;
  hooks.startCLIFollowupSuggestion = [](const std::string& key, const std::string& content,
                                        const std::string& status) {
    startCLIFollowupSuggestion(key, content, status);
  };
  setTurnStreamHooks(std::move(hooks));
}

void installSchedulerHooks() {
  setSchedulerHooks({.sanitizeOutput = sanitizeOutput,
                     .archiveConversationsTx = [](const Context& ctx, DBTx& tx, const std::string& session,
                                                  std::string_view reason, std::string_view deletedAt) {
                       // Archives in the scheduler's transaction, so if the scheduler rolls back,
                       // the conversation stays where it was.
                       return archiveConversationsTx(ctx, tx, ArchiveFilter::session(session), reason, deletedAt);
                     }});
  // The permission gate's question about schedules is answered by the scheduler as well, so it is
  // installed here; start-up code that leaves this installer out leaves the gate without an
  // answer.
  setPermissionGateHooks({.scheduleNeedsApproval = scheduleNeedsApproval});
}

void installModelRetryHooks() {
  setModelRetryHooks({.liveVoiceBusy = [](const std::string& key) { return geminiLiveBusy(key); }});
}

// Gives the dispatcher a gate for one pass. The children's state is read once, for the keys given,
// and the answers during the pass come from that reading plus the starts noted since.
DispatchGate localSubagentDispatchGate(const std::vector<std::string>& keys) {
  // Both lambdas share this one object through the pointer. With a copy each, a start noted by
  // started would be unknown to allowed, and later conversations of the pass would be judged by
  // stale figures.
  auto gate = std::make_shared<LocalSubagentPassGate>(LocalSubagentPassGate::read(keys));
  return DispatchGate{
      .allowed = [gate](const std::string& key) { return gate->allowed(key); },
      .started = [gate](const std::string& key) { gate->started(key); },
  };
}

void installMessageQueueHooks() {
  MessageQueueHooks hooks;
  hooks.liveVoiceBusy = [](const std::string& key) { return geminiLiveBusy(key); };
  hooks.agentLocked = [](const std::string& key) -> Result<bool> {
    // An unreadable state leaves the switch by break and becomes an error, because true would
    // pause the queue as locked and false would start a turn. Without a default label the compiler
    // can warn when LockHold gets another value.
    switch (lockChannelHold(key)) {
      case LockHold::kOpen: return false;
      case LockHold::kLocked: return true;
      case LockHold::kUnavailable: break;
    }
    // The dispatcher skips the conversation this pass and asks again on the next.
    return fail("lock state unavailable");
  };
  hooks.pollWorkFiles = pollWorkFiles;
  hooks.dispatchDurableWork = dispatchDurableWork;
  // The function itself is installed, not a gate made here, so that a new gate can be read
  // whenever the dispatcher asks for one.
  hooks.dispatchGate = localSubagentDispatchGate;
  hooks.localSubagentStartedTx = [](const Context& ctx, DBTx& tx, const std::string& key) {
    return localSubagentStartedTx(ctx, tx, key);
  };
  hooks.markChildWaitingInput = [](const std::string& key, const std::string& reason) {
    markChildWaitingInput(key, reason);
  };
  hooks.dispatchCycleLoops = dispatchCycleLoops;
  hooks.dispatchGoalWaits = dispatchGoalWaits;
  hooks.validateSessionMessage = [](const Context& ctx, DBTx& tx, const std::string& key,
                                    const std::string& id) -> Status {
    auto st = validateSessionMessage(ctx, tx, key, id);
    // The session layer's cancellation is turned into the queue's own, which the queue can test
    // for without knowing the session layer. The text is kept, and other errors and success pass
    // unchanged.
    if (!st && errorIs(st.error(), errSessionMessageCancelled()))
      return fail(Error::wrapping(st.error().text(), errConversationMessageCancelled()));
    return st;
  };
  hooks.recordSessionMessageDelivery = [](const Context& ctx, DBTx& tx, const std::string& key,
                                          const std::string& id, std::int64_t conversationID) {
    return recordSessionMessageDelivery(ctx, tx, key, id, conversationID);
  };
  setMessageQueueHooks(std::move(hooks));
  // The queue listing shows the conversation's loop and goal beside what waits (null without).
  setQueueAPIHooks({.cycleLoopUI = [](const std::string& key) { return cycleLoopUI(key).value_or(nullptr); },
                    .goalModeUI = [](const std::string& key) { return goalModeUI(key).value_or(nullptr); }});
}

void installLockHooks() {
  // Engaging stops every running turn of a held conversation as a stop request would, pausing
  // its queue as "locked" so what waits there stays put until the owner resumes it.
  setLockEngagedHook([] {
    for (const std::string& key : runningTurnKeys()) {
      // The lock is judged for each conversation by its channel: one that is open keeps its turn,
      // while one whose state cannot be read is stopped like a locked one.
      if (lockChannelHold(key) == LockHold::kOpen) continue;
      {
        // The pause comes first, as in stopConversation, so the end of the cancelled turn finds
        // the queue already held. The inner block lets go of the lock before the cancellation.
        std::lock_guard lk(dispatchLock());
        pauseMessageQueue(key, "locked");
      }
      (void)cancelTurnWithCause(key, Error("Stopped: the agent was locked"));  // nothing stopped is fine
    }
  });
}

void installModelHistoryHooks() {
  // Projects add their member when they exist.
  ModelHistoryHooks hooks;
  // A conversation with a loop is shown from its last receipt on.
  hooks.cycleBoundary = [](const std::string& session) -> std::optional<std::int64_t> {
    const auto loop = cycleLoopFor(session);
    // A boundary of 0 or less means that the loop has no receipt yet. Returning no value then
    // leaves the history uncut, as it is for a conversation without a loop.
    if (!loop || loop->boundary <= 0) return std::nullopt;
    return loop->boundary;
  };
  hooks.executionResult = [](const ExecutionStep& step) { return modelExecutionResult(step); };
  setModelHistoryHooks(std::move(hooks));
}

void installWorkHooks() {
  setWorkToolHooks({.executeTool = [](const Context& ctx, std::string_view tool,
                                      std::string_view input) -> Result<std::string> {
    // Tools started by saved work pass the gate as well, so work that carries on by itself gets no
    // more rights here than a turn has.
    ToolCallResult r = executeToolGated(ctx, tool, input);
    if (r.error) return fail(std::move(*r.error));
    return std::move(r.text);
  }});
  setExecutionWorkHooks({
      .recordWorkExecution =
          [](DBTx& tx, const Context& ctx, const std::string& session, std::int64_t stepID) {
            // Runs in the transaction it is given, so an execution step and its link to the saved
            // work can be stored together; a crash between two separate writes could leave a step
            // that no work knows of.
            return recordWorkExecution(tx, ctx, session, stepID);
          },
      .unresolvedWorkExecutions = [](std::int64_t workID) -> std::vector<std::int64_t> {
        // An unreadable list reports no interrupted steps; the recovery gate reads it again and
        // refuses on the same error.
        return unresolvedWorkExecutions(Context::background(), workID).value_or(std::vector<std::int64_t>{});
      },
  });
}

void installProcessHooks(TaskGroup& tasks) {
  // Done before the task group, the wake reservation and the routes are set, so the process code
  // cannot be reached through them while its wire encryption is not ready.
  processwire::initWireCrypto();
  // Kept as a pointer and not copied: the process code starts its tasks in the caller's group,
  // which must not be destroyed while that code can still run.
  setProcessTaskGroup(&tasks);
  // The reservation is made inside the transaction of whoever asks for the wake, so a rollback
  // takes the reservation back too.
  setProcessWakeReservation([](const Context& ctx, DBTx& tx, std::string_view session,
                               std::string_view from) { return reserveProcessWake(ctx, tx, session, from); });
  setProjectProcessRoutes({.processes = uiHandleProjectProcesses, .events = uiHandleProjectProcessEvents});
}

}  // namespace kelto
