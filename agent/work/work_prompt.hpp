// The saved-work section of a turn's system prompt, the notice after a plan reset, and the reset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "work/work_record.hpp"

namespace kelto {

// The section, the reset notice, or "" (no plan, or a plan that cannot be read).
[[nodiscard]] std::string durableWorkPrompt(std::string_view session);
[[nodiscard]] std::string resetPlanPrompt(std::string_view session);
// The plan as the section shows it: open tasks first, every text within its limit.
[[nodiscard]] DurableWork trimWorkForPrompt(DurableWork work);
// Retires the conversation's newest plan once; refused while anything of it runs.
[[nodiscard]] Status resetSessionPlan(const Context& ctx, std::string_view session, std::int64_t planID);

}  // namespace kelto
