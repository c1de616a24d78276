// Checks shared by the routes that take model IDs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8).
[[nodiscard]] bool hasControlChar(std::string_view s);

// The value of a row of the settings table; none when the key has no row.
[[nodiscard]] Result<std::optional<std::string>> readSettingRow(const std::string& key);

}  // namespace kelto
