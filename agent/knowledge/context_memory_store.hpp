// The contextual memory store in the agent's PostgreSQL database: its tables, source view and
// change-tracking triggers, preparation, re-index, nudge and status.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// Serialises preparation between agents sharing one database.
inline constexpr int kContextMemoryLock = 734914;

// The schema script with every use of the vector type and its operator class qualified by
// `vectorSchema` (quoted).
[[nodiscard]] std::string contextMemorySchemaText(std::string_view vectorSchema);
// Prepares the store once per agent pool; cheap afterwards.
[[nodiscard]] Status ensureContextMemory(const Context& ctx);
// Every segment re-embedded and every conversation due at once.
[[nodiscard]] Status contextMemoryReindex(const Context& ctx);
// Pending conversations due at once, past the quiet minute and the back-off.
[[nodiscard]] Status contextMemoryNudge(const Context& ctx);
// selected, eligible, model, dimension, indexed, pending, segments, and when read: ready,
// failed, oldest_pending, last_indexed, store_bytes; problems become `error`. Never fails.
[[nodiscard]] nlohmann::json contextMemoryStatus(const Context& ctx);

}  // namespace kelto
