// Wake conditions of a waiting plan: the stored wake, its validation and the one SQL predicate
// that says when a waiting plan is due.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "work/work_record.hpp"

namespace kelto {

class Database;

// The wake_me input as the turn loop decodes it.
struct WorkWakeRequest {
  std::vector<WorkFileWatch> files{};
  std::int64_t afterSeconds = 0;
  bool onChildren = false;
  std::vector<std::int64_t> taskIDs{};
  std::vector<std::string> operationIDs{};
  std::string match{};
  std::string description{};
};

// The wake columns, the task status version and the tables of results and watches.
[[nodiscard]] Status ensureWorkWake(Database& db);
// Fills the wake of the plan; what was read before an error stays in it.
[[nodiscard]] Status loadWorkWake(const Context& ctx, std::int64_t workID, WorkWake& wake);
// Validates and stores a wake and moves the plan to "waiting_children". `held`: the turn is
// stopped or waits for the user, a permission or a tool-round decision.
[[nodiscard]] Status prepareWorkWake(const Context& ctx, std::string_view session, bool held,
                                     const WorkWakeRequest& request);
// Whether the conversation may continue by itself: the Gemini CLI or no CLI engine, and not hermes.
[[nodiscard]] bool workAutomaticEngine(std::string_view session);

// The wake condition over the plan row `w`, with one argument: now in Unix seconds. Without the
// child tables (`childTables` false) no child counts as active.
[[nodiscard]] std::string workWakeConditionSQL(bool childTables);

}  // namespace kelto
