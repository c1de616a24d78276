// A value bound to or read from an SQL statement.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kelto {

struct DBBlob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const DBBlob&) const = default;
};

// NULL, integer, real, text or blob; booleans are bound as integers 0/1.
using DBValue = std::variant<std::monostate, std::int64_t, double, std::string, DBBlob>;

}  // namespace kelto
