// The same-origin guards of the page's state-changing handlers (shared with other subsystems).
#pragma once

#include "core/same_origin.hpp"  // IWYU pragma: export
