// Schema functions of mail and calendar.
#pragma once

#include "base/error.hpp"

namespace kelto {

// Creates the Gmail, Google access and mail-account tables.
[[nodiscard]] Status ensureGmailTables();

}  // namespace kelto
