// Schema functions of the tool framework.
#pragma once

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates web_search_logs; logs its own failure.
void initWebSearchSchema(Database& db);

}  // namespace kelto
