// Past tool results as a model is shown them again: long command and page output shortened,
// binary file reads replaced by a note.
#pragma once

#include <string>

#include "turns/execution_history.hpp"

namespace kelto {

// Installed into the model history, the execution_history tool and execution checkpoints.
[[nodiscard]] std::string modelExecutionResult(const ExecutionStep& step);

}  // namespace kelto
