// Scans of JSON text as written: where an object ends, and an object's members cut out verbatim.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelto {

// The index just past the brace that closes the object opened at or after pos, strings and their
// escapes skipped; -1 when the text ends first.
[[nodiscard]] std::ptrdiff_t jsonObjectEnd(std::string_view text, std::size_t pos);

// One member of a JSON object as written: its decoded name and the exact text of its value.
struct RawJSONMember {
  std::string name;
  std::string_view value;
};
// The members of the one JSON object in `text`, in document order, each value cut out of the
// text as it stands (never re-encoded), so a caller can keep a value byte for byte. Text that is
// not exactly one JSON object fails with parseJSON's error or "json: not an object".
[[nodiscard]] Result<std::vector<RawJSONMember>> rawJSONMembers(std::string_view text);

}  // namespace kelto
