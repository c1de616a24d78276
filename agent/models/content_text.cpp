// Stored message content as display text.
#include "models/content_text.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "models/message.hpp"

namespace kelto {

// Tests content in stages: a leading "[" after trimming, a JSON parse, then block decoding.
// Failing any stage returns the original bytes, untrimmed.
FlattenedContent uiFlatten(std::string_view content) {
  const std::string_view trimmed = trimSpace(content);
  if (trimmed.empty() || !trimmed.starts_with('[')) return {std::string(content), {}, !content.empty()};
  auto parsed = parseOrderedJSON(content);
  if (!parsed || !parsed->is_array()) return {std::string(content), {}, true};
  auto blocks = contentBlocksFromJSON(*parsed);
  if (!blocks) return {std::string(content), {}, true};
  FlattenedContent out;
  bool first = true;
  for (const ContentBlock& b : *blocks) {
    if (b.type == "text") {
      // Keyed on first, not on out.text being empty: text blocks "" and "a" give "\na".
      if (!first) out.text += '\n';
      out.text += b.text;
      first = false;
    } else if (b.type == "tool_use") {
      out.tools.push_back(b.name);
    }
  }
  // A list holding neither text nor tool calls decodes, yet leaves ok false.
  out.ok = !out.text.empty() || !out.tools.empty();
  return out;
}

}  // namespace kelto
