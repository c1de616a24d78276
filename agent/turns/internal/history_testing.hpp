// Test hooks of the execution history and the model history.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

// Runs after a new key was written to its temporary file and before it is linked into place; an
// error stands for a crash or a failed write there. Empty: no fault.
void setExecutionKeyFaultForTesting(std::function<Status()> fault);

// Replaces modelContextWindow for the history budget. Empty: the real lookup.
void setHistoryContextWindowForTesting(std::function<int(std::string_view model)> window);

}  // namespace kelto
