// Clean-up triggers on tables that an earlier schema step owns.
#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

class Database;

struct OwnerTrigger {
  std::string_view table;    // the owner whose rows' removal fires it
  std::string_view trigger;  // its CREATE TRIGGER IF NOT EXISTS statement
};

// Makes each trigger whose owner table exists. The owners come from earlier steps whose failures
// only log; without one there is nothing to clean up after yet.
[[nodiscard]] Status createOwnerTriggers(Database& db, std::span<const OwnerTrigger> triggers);

}  // namespace kelto
