// Stored conversation rows reduced to their readable text.
#include "knowledge/stored_text.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "models/message.hpp"

namespace kelto {

// Reduces a row to readable text and falls back to the trimmed content where parsing fails, so
// plain text such as "[note] call back" survives; the bracket is a cheap test before parsing, and
// a list without text gives "".
std::string indexableText(std::string_view, std::string_view content) {
  std::string text(trimSpace(content));
  if (!text.starts_with('[')) return text;
  auto parsed = parseOrderedJSON(text);
  if (!parsed || !parsed->is_array()) return text;
  auto blocks = contentBlocksFromJSON(*parsed);
  if (!blocks) return text;
  std::string joined;
  for (const ContentBlock& b : *blocks) {
    if (b.type != "text" || trimSpace(b.text).empty()) continue;
    joined += b.text;
    joined += '\n';
  }
  return std::string(trimSpace(joined));
}

}  // namespace kelto
