// Scans of JSON text as written: where an object ends, and an object's members cut out verbatim.
#include "base/json_scan.hpp"

#include "base/json.hpp"

namespace kelto {

using nlohmann::json;

namespace {

// Whether a scan stands inside a JSON string, its escapes included.
struct JSONStringScan {
  bool inString = false;
  bool escaped = false;
  // Whether c is part of a string, its quotes included.
  bool take(char c) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      return true;
    }
    inString = c == '"';
    return inString;
  }
};

bool jsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skipJSONBlanks(std::string_view text, size_t i) {
  while (i < text.size() && jsonBlank(text[i])) ++i;
  return i;
}

// Past the end of the value at i of text already known to be valid JSON: strings and their
// escapes skipped, nesting of objects and arrays counted, a scalar up to its delimiter.
size_t validJSONValueEnd(std::string_view text, size_t i) {
  int depth = 0;
  JSONStringScan strings;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (strings.take(c)) {
      if (!strings.inString && depth == 0) return i + 1;  // a string value ends
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of a scalar that closes its container
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || jsonBlank(c))) {
      return i;
    }
  }
  return i;
}

}  // namespace

std::ptrdiff_t jsonObjectEnd(std::string_view text, std::size_t pos) {
  int depth = 0;
  JSONStringScan strings;
  for (size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (strings.take(c)) continue;
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return static_cast<std::ptrdiff_t>(i + 1);
      --depth;
    }
  }
  return -1;
}

Result<std::vector<RawJSONMember>> rawJSONMembers(std::string_view text) {
  const json whole = TRY(parseJSON(text));
  if (!whole.is_object()) return fail("json: not an object");
  std::vector<RawJSONMember> out;
  size_t i = skipJSONBlanks(text, 0) + 1;  // past '{'
  for (;;) {
    i = skipJSONBlanks(text, i);
    if (i >= text.size() || text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    const size_t keyEnd = validJSONValueEnd(text, i);
    const json key = TRY(parseJSON(text.substr(i, keyEnd - i)));
    i = skipJSONBlanks(text, keyEnd) + 1;  // past ':'
    i = skipJSONBlanks(text, i);
    const size_t end = validJSONValueEnd(text, i);
    out.push_back({key.get<std::string>(), text.substr(i, end - i)});
    i = end;
  }
  return out;
}

}  // namespace kelto
