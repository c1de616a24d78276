// The tool-result test of stored rows.
#include "session/tool_result_carrier.hpp"

#include "base/text.hpp"

namespace kelto {

// Tests the content by the form it is held in: typed blocks, raw JSON or text. One match is
// enough, and JSON items of another shape are passed over. Text is searched and not parsed, so a
// JSON array that was cut off still counts.
bool isToolResultCarrier(std::int64_t, std::string_view, const MessageContent& content) {
  if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&content)) {
    for (const ContentBlock& b : *blocks) {
      if (b.type == "tool_result") return true;
    }
    return false;
  }
  if (const auto* list = std::get_if<nlohmann::json>(&content)) {
    if (!list->is_array()) return false;
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      auto it = item.find("type");
      if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == "tool_result") return true;
    }
    return false;
  }
  if (const auto* text = std::get_if<std::string>(&content)) {
    return trimSpace(*text).starts_with('[') && text->find("\"tool_result\"") != std::string::npos;
  }
  return false;
}

}  // namespace kelto
