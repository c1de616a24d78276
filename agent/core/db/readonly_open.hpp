// Reading another process's live SQLite file without disturbing it.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "core/db/database.hpp"

namespace kelto {

// A pool of at most one read-only connection (mode=ro, busy time-out 5000 ms) on a file another
// process may be writing: no writer gate, no journal change, nothing written.
[[nodiscard]] Result<std::shared_ptr<Database>> openSQLiteReadOnly(const std::string& path);

}  // namespace kelto
