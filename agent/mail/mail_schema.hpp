// Schema functions of mail and calendar.
#pragma once

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates the Gmail, Google access and mail-account tables.
[[nodiscard]] Status ensureGmailTables(Database& db);
// The Google filter and calendar access beside each grant.
[[nodiscard]] Status ensureGoogleAccessTable(Database& db);
// The Merrowel mailboxes and their grants, with the sending credential column.
[[nodiscard]] Status ensureMerrowelTables(Database& db);

}  // namespace kelto
