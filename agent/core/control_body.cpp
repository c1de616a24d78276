// The session key of a /clear or /stop request body.
#include "core/control_body.hpp"

#include "base/json.hpp"

namespace kelto {

std::string sessionKeyOfControlBody(std::string_view body) {
  auto first = parseFirstJSONValue(body);
  if (!first || !first->value.is_object()) return {};
  auto it = first->value.find("session_key");
  if (it == first->value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace kelto
