// The agent's schema: the step list over every subsystem, and opening the agent database with it.
#pragma once

#include <span>

#include "base/error.hpp"
#include "core/database.hpp"

namespace kelto {

// Every schema step in its order; the schema lock and the audit come before them.
std::span<const SchemaStep> agentSchemaSteps();

// Opens and installs the agent database, prepares the whole schema and runs the data
// migrations that follow it.
[[nodiscard]] Status initAgentDB();

}  // namespace kelto
