// The Gmail filter tools: list, read, create, replace and delete an account's automatic filters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mail/gmail_executor.hpp"

namespace kelto {

// Checks a filter's rules in a fixed order, the first failure giving the error; trims the
// criteria texts in place, so the trimmed values are sent.
[[nodiscard]] Status validateGmailFilter(std::optional<GmailFilterCriteria>& criteria,
                                         const std::optional<GmailFilterAction>& action);

[[nodiscard]] Result<std::string> executeGmailFilter(const Context& ctx, const std::string& token,
                                                     std::string_view tool, const GmailToolInput& in);

}  // namespace kelto
