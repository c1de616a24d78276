// Execution steps: every tool call of a turn, redacted, bounded and sealed under the key file
// execution-history.key, plus the set of steps whose tool runs right now.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/db/database.hpp"
#include "models/message.hpp"

namespace kelto {

// One stored step as read back; a pending step reads as "unknown" with the not-saved note.
struct ExecutionStep {
  std::shared_ptr<const ProviderReasoningReplay> providerReplay{};
  std::int64_t id = 0;
  std::int64_t messageID = 0;
  std::string tool{};
  std::string status{};
  std::string createdAt{};
  nlohmann::json input{};
  std::string result{};
};

struct OpenedExecution {
  std::shared_ptr<const ProviderReasoningReplay> providerReplay{};
  nlohmann::json input{};
  std::string result{};
};

// Seals a payload with the execution key, creating the key file when no sealed data exists yet.
[[nodiscard]] Result<std::string> sealExecution(const ProviderReasoningReplay* replay,
                                                const nlohmann::json& input, std::string_view result);
[[nodiscard]] Result<OpenedExecution> openExecution(std::string_view sealed);

// The key file in the data folder; the file tools never hand it out.
inline constexpr std::string_view kExecutionKeyFile = "execution-history.key";

// Masks private keys, known token forms, credential assignments and the configured secrets.
[[nodiscard]] std::string redactExecutionText(std::string_view text);
// Each PEM block whose label ends in PRIVATE KEY, up to its END line or the end of the text,
// becomes "[PRIVATE KEY REDACTED]".
[[nodiscard]] std::string redactPrivateKeyBlocks(std::string_view text);
// Head and tail of at most limit bytes, cut at UTF-8 character starts.
[[nodiscard]] std::string boundExecutionText(std::string_view text, std::size_t limit);
// The input fit for storage: secrets masked, strings bounded, the whole at most 20000 bytes.
[[nodiscard]] nlohmann::json safeExecutionInput(std::string_view rawInput);

[[nodiscard]] Result<std::int64_t> startExecutionStep(const Context& ctx, const std::string& session,
                                                      std::int64_t anchorRowID, const std::string& tool,
                                                      std::string_view rawInput,
                                                      const ProviderReasoningReplay* replay);
// As startExecutionStep, under the in-flight lock; the new step joins the in-flight set.
[[nodiscard]] Result<std::int64_t> startLiveExecutionStep(const Context& ctx, const std::string& session,
                                                          std::int64_t anchorRowID, const std::string& tool,
                                                          std::string_view rawInput,
                                                          const ProviderReasoningReplay* replay);
void releaseLiveExecutionStep(std::int64_t stepID);
// The context a tool call's outcome is written on: ctx's values without its end, so a Stop or the
// turn's time limit that ended the tool does not lose what it did, and a deadline of its own.
inline constexpr std::chrono::seconds kToolFinishTimeout{5};
[[nodiscard]] Context toolFinishContext(const Context& ctx);
// Always leaves the in-flight set. Writes on toolFinishContext(ctx).
[[nodiscard]] Status finishExecutionStep(const Context& ctx, std::int64_t stepID, const std::string& tool,
                                         std::string_view rawInput, const std::string& status,
                                         std::string_view result);
// Newest first; a positive beforeID keeps only older steps.
[[nodiscard]] Result<std::vector<ExecutionStep>> loadExecutionSteps(const Context& ctx,
                                                                    const std::string& session,
                                                                    std::int64_t beforeID, int limit,
                                                                    bool includeArchived);
// The in-flight step set's lock, for a caller that must keep tools from starting or finishing
// their bookkeeping meanwhile, and whether a step is in flight under it.
[[nodiscard]] std::unique_lock<std::mutex> lockInFlightSteps();
[[nodiscard]] bool stepInFlightLocked(std::int64_t stepID);
// Unresolved steps of a durable work that are not in flight.
[[nodiscard]] std::vector<std::int64_t> interruptedWorkExecutions(std::int64_t workID);

// The step whose tool runs this call (the execution_history tool never shows it or later ones).
[[nodiscard]] Context withRunningExecutionStep(const Context& ctx, std::int64_t stepID);
[[nodiscard]] std::int64_t runningExecutionStep(const Context& ctx);

// What steps ask of durable work; empty members: no durable work. The step is linked to its
// work in the transaction that writes it as pending, so a crash between the two cannot leave a
// pending step whose work does not hold its changes for review.
struct ExecutionWorkHooks {
  std::function<Status(DBTx& tx, const Context& ctx, const std::string& session, std::int64_t stepID)>
      recordWorkExecution{};
  std::function<std::vector<std::int64_t>(std::int64_t workID)> unresolvedWorkExecutions{};
};
void setExecutionWorkHooks(ExecutionWorkHooks hooks);

}  // namespace kelto
