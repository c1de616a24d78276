#include "tools/tool_args.hpp"

#include "base/json.hpp"

namespace kelto {

Result<nlohmann::json> toolArgs(std::string_view input) {
  nlohmann::json args = TRY(parseJSON(input));
  if (!args.is_object()) return failf("tool arguments must be a JSON object, not {}", jsonKind(args));
  return args;
}

}  // namespace kelto
