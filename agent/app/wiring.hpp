// Hands core and the session layer the services of the subsystems above them: the store's write
// checks, the base routes' access gate, busy flag and stop, the lookups of the preference setters,
// the project name the model clients tag requests with, and the coding-CLI engines the model
// catalog asks about.
#pragma once

#include <string>
#include <vector>

#include "turns/message_queue.hpp"

namespace kelto {

class TaskGroup;

void installConversationWriteHooks();
void installBaseRouteHooks();
void installSessionHooks();
// What stopping a turn asks of work mode and live voice.
void installTurnControlHooks();
// What a turn's start and set-up ask of projects and the answer helpers.
void installTurnLoopHooks();
// What compaction asks of the web UI's checkpoints and archive.
void installCompactionHooks();
// The end of a turn's stream (the follow-up of a coding-CLI turn) and the model retry's live voice check.
void installTurnStreamHooks();
// The scheduler's sanitiser and history archive, and its approval rule in the permission gate.
void installSchedulerHooks();
void installModelRetryHooks();
// What the queue dispatcher asks before it starts a queued message: the agent lock.
void installMessageQueueHooks();
// The dispatcher's pass gate over local children (the subagents' limits, read once a pass).
[[nodiscard]] DispatchGate localSubagentDispatchGate(const std::vector<std::string>& keys);
// What engaging the agent lock asks of the running turns.
void installLockHooks();
// How past tool results are shown to a model again.
void installModelHistoryHooks();
// The memory notes of every turn's runtime context.
void installRuntimeContextHooks();
// The tool catalogue a turn's model is offered.
void installTurnPromptHooks();
void installCatalogHooks();
// What execution steps ask of saved work: the link of each started step and the unknown outcomes.
void installWorkHooks();
// What the manager's check-in and push hand on: the MCP servers, the mailboxes, the Parlowick
// connector (started as a task of `tasks`), the Hermes step. The allowed-address list and the history
// bootstrap are not in this build, so their hooks stay empty.
void installCheckinHooks(TaskGroup& tasks);
// The handlers the manager's tunnel methods reach and the two-factor state its gate reads.
void installTunnelHooks();
// The mesh link's reads of the turn registry, the live voice sessions and the Vault masking.
void installMeshLinkHooks();
// The SDK runtime's conversations, queue, inbox, sealing and masking (installMeshLinkHooks calls it).
void installSDKRuntimeHooks();
// Starts the Parlowick connector unless the start-up or a check-in already did.
void startParlowickOnce(TaskGroup& tasks);
// The catalogue and tool gate the stdio MCP server and the CLI tool bridge run tools through.
void installMCPToolHooks();
// The live voice bridge: the filtered tool catalogue, the tool gate and the web caller's actor.
void installGeminiLiveHooks();
// What the model tools ask of the web UI's model settings (favourites, references, the project opt-in).
void installToolHooks();
// The spawn's locks, task link, model references and report masking.
void installSubagentHooks();
// The manager back-end's child loop: the tool gate, the channel turn context, and children as
// tasks of `tasks`.
void installManagerSubagentHooks(TaskGroup& tasks);
// The reports of peer exchanges to the manager, each a task of `tasks`.
void installPeerReportHooks(TaskGroup& tasks);
// The Telegram administrators' approvals that supervised chats hold mutating actions for.
void installSupervisionHooks();
// The project-process routes for the project route table, the wire format's crypto start, the
// runtime's task group and its claims on turn starts and durable-work wakes.
void installProcessHooks(TaskGroup& tasks);

}  // namespace kelto
