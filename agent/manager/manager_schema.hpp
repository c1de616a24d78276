// Schema functions of the SDK runtime.
#pragma once

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates sdk_sessions, sdk_receipts and sdk_events.
[[nodiscard]] Status ensureSDKSchema(Database& db);

}  // namespace kelto
