// Fields of browser service replies, read leniently: a missing or mistyped field is empty or 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelto {

[[nodiscard]] std::string textField(const nlohmann::json& obj, std::string_view key);
[[nodiscard]] double numberField(const nlohmann::json& obj, std::string_view key);
[[nodiscard]] std::int64_t intField(const nlohmann::json& obj, std::string_view key);
[[nodiscard]] bool trueField(const nlohmann::json& obj, std::string_view key);

}  // namespace kelto
