// The standing instructions of a turn on an API model: the system prompt, the turn's tool list,
// and the text rebuilt before every round.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "core/tool_catalog_generation.hpp"
#include "models/message.hpp"

namespace kelto {

// The conversation's tool catalogue as installed; empty without one.
[[nodiscard]] std::vector<ToolDefinition> sessionToolCatalogue(const std::string& session);
// The conversation's project tool policy applied to a tool list.
[[nodiscard]] std::vector<ToolDefinition> filterToolsForSession(const std::string& session,
                                                                std::vector<ToolDefinition> tools);
// The tools a turn of the conversation is offered: the standard tools and the turn's own.
[[nodiscard]] std::vector<ToolDefinition> turnToolCatalogue(const Context& ctx, const std::string& session);
// A turn's tool list and its wire form (toolListJSON), as built at a catalogue generation.
struct TurnToolList {
  std::vector<ToolDefinition> tools{};
  std::string json{};
  std::int64_t generation = 0;  // read before the build began
  std::string permissionRows{};  // PermissionSnapshot::rowsKey of the build
};
// turnToolCatalogue and its JSON, built once per conversation, catalogue generation and the
// turn's own inputs (whether it can ask for secrets and for tool rounds, whether a browser is
// configured) and shared by every round and turn until one of them changes. Conversations whose
// lists are equal hold one; the most recently used conversations are kept, up to
// kTurnToolListCacheSize of them holding up to kTurnToolListCacheLists different lists.
[[nodiscard]] std::shared_ptr<const TurnToolList> cachedTurnToolList(const Context& ctx,
                                                                     const std::string& session);
inline constexpr std::size_t kTurnToolListCacheSize = 1024;
inline constexpr std::size_t kTurnToolListCacheLists = 64;
// Tests: how many conversations have a cached list, how many different lists they hold, and
// other bounds (the constants are restored by passing them).
[[nodiscard]] std::size_t turnToolListCacheEntriesForTesting();
[[nodiscard]] std::size_t turnToolListCacheListsForTesting();
void setTurnToolListCacheBoundsForTesting(std::size_t entries, std::size_t lists);

[[nodiscard]] bool hasTool(const std::vector<ToolDefinition>& tools, std::string_view name);
// The tool list as sent, for the overhead figure.
[[nodiscard]] std::string toolListJSON(const std::vector<ToolDefinition>& tools);

// The conversation's persona: the stored system_prompt setting, else the configured one.
[[nodiscard]] std::string effectiveSoul(const std::string& session);
// The project's section of the system prompt; "" without a project.
[[nodiscard]] std::string projectPromptSection(const std::string& session);
[[nodiscard]] std::string hostname();

// The fixed block every system prompt starts with (web turns and the chat channels' own loops),
// ending with a line feed.
[[nodiscard]] std::string_view coreRulesPrompt();

// budgetLimit is set when the tool-round budget was initialised.
[[nodiscard]] std::string buildSystemPrompt(const Context& ctx, const std::string& session,
                                            const std::vector<ToolDefinition>& tools,
                                            std::optional<int> budgetLimit);

struct RuntimeTextInput {
  std::string contextText{};  // turnContextPrompt of the session and the current time
  int used = 0;
  int limit = 0;
  std::optional<std::string> repairReason{};  // a completion-format repair is pending
  bool savedPlan = false;                     // a saved plan existed before this turn
  bool checkpointHold = false;
};
[[nodiscard]] std::string buildRuntimeText(const std::string& session, const RuntimeTextInput& in);

// What the prompt asks of subsystems above the turns; empty members add nothing.
struct TurnPromptHooks {
  // The conversation's tool catalogue; empty: no tools.
  std::function<std::vector<ToolDefinition>(const std::string& session)> sessionTools{};
  // The project's tool policy and the grants applied to a list; empty: every tool passes.
  std::function<std::vector<ToolDefinition>(const std::string& session, std::vector<ToolDefinition> tools)>
      filterToolsForSession{};
  std::function<std::string(const std::string& session)> projectPromptSection;
  // The soul in force: the conversation's saved prompt or the default; empty: the default.
  std::function<std::string(const std::string& session)> effectiveSoul;
  std::function<std::string(const std::string& session)> localSubagentPrompt;
  std::function<std::string(const std::string& session)> vaultPromptSection;
  std::function<std::string(const Context& ctx, const std::string& session)> storagePromptSection;
  std::function<std::string(const Context& ctx, const std::string& session)> browserTurnStartNote;
  std::function<bool()> browserConfigured;
  std::function<bool()> webviewBrowser;
  std::function<std::string(const std::string& session)> durableWorkPrompt;
  std::function<std::string(const std::string& session)> cycleLoopPrompt;
  std::function<std::string(const std::string& session)> goalModePrompt;
  std::function<std::string(const std::string& session)> pendingUserInputPrompt;
};
void setTurnPromptHooks(TurnPromptHooks hooks);
// The installed browserConfigured hook; false without one.
[[nodiscard]] bool browserConfiguredForTurn();

}  // namespace kelto
