// Fuzz target: the knowledge readers of outside input, one picked by the first byte: a kb_ tool's
// input as the model wrote it, the text of an HTML file, and an uploaded or local file made into
// an attachment (its name taken from the second byte's share of the rest).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/knowledge_base_files.hpp"

namespace {

void toolInput(std::string_view text) {
  auto req = kelto::decodeKBRequest(text);
  if (!req) return;
  // Only a JSON object (or null) decodes, and a list of bindings is never longer than the input.
  if (req->kbBindings) KELTO_CHECK(req->kbBindings->size() <= text.size());
}

void htmlText(std::string_view html) {
  auto text = kelto::kbHTMLText(html);
  if (!text) return;
  KELTO_CHECK(kelto::validUTF8(*text));
  // A page whose every word sits in a script (one left open, say) has no text at all.
  if (text->empty()) return;
  for (const std::string& line : kelto::split(*text, "\n")) {
    KELTO_CHECK(!line.empty());
    KELTO_CHECK(kelto::join(kelto::fields(line), " ") == line);
  }
}

void attachment(std::string_view name, std::string_view content) {
  auto a = kelto::kbFile(name, "", content);
  if (!a) return;
  KELTO_CHECK(!a->name.empty() && a->name.size() <= 255 && a->name != ".");
  KELTO_CHECK(a->name.find_first_of(std::string_view("/\0\r\n", 4)) == std::string::npos);
  KELTO_CHECK(a->size == static_cast<std::int64_t>(content.size()) && a->sha256.size() == 64);
  KELTO_CHECK(a->text.size() <= kelto::kKBMaxTextBytes);
  if (!a->text.empty()) {
    KELTO_CHECK(a->mime == "text/html; charset=utf-8" || a->mime == "text/plain; charset=utf-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelto::fuzz::FuzzInput in(data, size);
  const std::uint8_t which = in.byte();
  const std::uint8_t split = in.byte();
  const std::string_view rest = in.rest();
  switch (which % 3) {
    case 0:
      toolInput(rest);
      break;
    case 1:
      htmlText(rest);
      break;
    default: {
      const size_t at = rest.size() * split / 256;
      attachment(rest.substr(0, at), rest.substr(at));
      break;
    }
  }
  return 0;
}
