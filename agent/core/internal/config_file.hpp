// config.json as the configuration's writer keeps it: the document last read or written, and what
// the live settings held when it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/config.hpp"

namespace kelto {

struct ConfigFileText {
  std::string text;
  nlohmann::ordered_json doc;
};

// The file for `now`. With `base` (the settings the file's document `file` stands for), only a
// setting whose value differs from base, or whose key is in `forced`, is written from now; every
// other key of the file, unknown ones included, keeps its value, and a setting the file does not
// hold stays out. Without base every setting is written. Known keys follow the record's order, the
// file's unknown keys come after them in their own order.
[[nodiscard]] Result<ConfigFileText> encodeConfigOver(const nlohmann::ordered_json& file, const Config* base,
                                                      const Config& now,
                                                      const std::vector<std::string_view>& forced);

}  // namespace kelto
