// Schema functions of mail and calendar.
#pragma once

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates the Gmail, Google access and mail-account tables.
[[nodiscard]] Status ensureGmailTables(Database& db);

}  // namespace kelto
