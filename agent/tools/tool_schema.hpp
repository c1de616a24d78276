// Schema functions of the tool framework.
#pragma once

#include "base/error.hpp"

namespace kelto {

// Creates web_search_logs; logs its own failure.
void initWebSearchSchema();

}  // namespace kelto
