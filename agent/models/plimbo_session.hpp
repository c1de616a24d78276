// Storage of the conversation session ids sent to Plimbo for conversation affinity.
#pragma once

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates conversation_affinity (conversation key -> session id) when it is missing.
[[nodiscard]] Status ensurePlimboSessionSchema(Database& db);

}  // namespace kelto
