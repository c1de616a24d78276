// Lenient reply fields.
#include "tools/internal/reply_fields.hpp"

namespace kelto {
namespace {

// The result points into obj and lives no longer than it. Null covers both a non-object and a
// missing key.
const nlohmann::json* field(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string textField(const nlohmann::json& obj, std::string_view key) {
  const auto* v = field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

double numberField(const nlohmann::json& obj, std::string_view key) {
  const auto* v = field(obj, key);
  return v && v->is_number() ? v->get<double>() : 0;
}

std::int64_t intField(const nlohmann::json& obj, std::string_view key) {
  const auto* v = field(obj, key);
  // The kind is tested before get, which throws on a mismatched kind.
  if (!v || !v->is_number()) return 0;
  // The fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (v->is_number_float()) return static_cast<std::int64_t>(v->get<double>());
  return v->get<std::int64_t>();
}

bool trueField(const nlohmann::json& obj, std::string_view key) {
  const auto* v = field(obj, key);
  // Only a JSON true counts; 1 and "true" give false.
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace kelto
