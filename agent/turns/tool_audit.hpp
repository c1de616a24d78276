// The tool audit: one row per tool call with digests of its input and result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace kelto {

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string digestToolValue(std::string_view text);

// The new row's id, or none (logged) when there is no database or the insert failed.
[[nodiscard]] std::optional<std::int64_t> startToolAudit(const Context& ctx, const std::string& session,
                                                         const std::string& turnID, const std::string& toolID,
                                                         const std::string& tool, std::string_view rawInput);
// Does nothing without an id; a failure is only logged. Writes on toolFinishContext(ctx), so a
// stopped turn still records how its call ended.
void finishToolAudit(const Context& ctx, std::optional<std::int64_t> auditID, const std::string& status,
                     std::string_view result);

}  // namespace kelto
