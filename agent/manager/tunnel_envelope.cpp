// The tunnel envelope's codec. A frame may carry a large body (a pushed workspace, a chat with
// images), so decoding validates the whole text without building it and keeps `body` as its text;
// only the small members are decoded.
#include "manager/tunnel_envelope.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace kelto {
namespace {

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the string token starting at s[i] == '"'.
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value starting at s[i], in text already known to be valid JSON.
size_t valueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) ++i;
    return i;
  }
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = stringEnd(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return i;
}

std::string jsonString(std::string_view s) { return dumpJSON(nlohmann::json(std::string(s))); }

// One small member decoded into its field, with the decoder's error texts.
template <class T>
Status readMember(std::string_view key, std::string_view value, T& out) {
  nlohmann::json one = nlohmann::json::object();
  one[std::string(key)] = TRY(parseJSON(value));
  return readField(one, key, out);
}

}  // namespace

std::string encodeTunnelEnvelope(const TunnelEnvelope& e) {
  std::string out;
  out.reserve(64 + e.body.size() + e.bodyRaw.size() + e.bodyRaw.size() / 8);
  out += "{\"type\":" + jsonString(e.type);
  if (!e.id.empty()) out += ",\"id\":" + jsonString(e.id);
  if (!e.method.empty()) out += ",\"method\":" + jsonString(e.method);
  if (!e.body.empty()) {
    out += ",\"body\":";
    out += e.body;
  }
  if (!e.bodyRaw.empty()) out += ",\"body_raw\":" + jsonString(e.bodyRaw);
  if (e.status != 0) out += fmt::format(",\"status\":{}", e.status);
  if (!e.error.empty()) out += ",\"error\":" + jsonString(e.error);
  out += '}';
  return out;
}

namespace {

// Decodes every member but the body, whose place in text it gives (npos when there is none).
Result<TunnelEnvelope> decodeMembers(std::string_view text, size_t& bodyAt, size_t& bodyEnd) {
  bodyAt = std::string_view::npos;
  TRY(checkValidJSON(text));
  size_t i = skipSpace(text, 0);
  if (text[i] != '{') {
    const auto kind = text[i] == '[' ? "array" : text[i] == '"' ? "string" : text[i] == 'n' ? "null"
                    : text[i] == 't' || text[i] == 'f'           ? "bool"
                                                                 : "number";
    return failf("json: cannot unmarshal {} into a tunnel envelope", kind);
  }
  TunnelEnvelope e;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] != '}') {
    const size_t keyEnd = stringEnd(text, i);
    const std::string key = TRY(parseJSON(text.substr(i, keyEnd - i))).get<std::string>();
    i = skipSpace(text, keyEnd) + 1;  // past ':'
    i = skipSpace(text, i);
    const size_t end = valueEnd(text, i);
    const std::string_view value = text.substr(i, end - i);
    const std::string name = toLowerASCII(key);
    if (name == "body") {
      bodyAt = i;
      bodyEnd = end;
    } else if (name == "type") {
      TRY(readMember("type", value, e.type));
    } else if (name == "id") {
      TRY(readMember("id", value, e.id));
    } else if (name == "method") {
      TRY(readMember("method", value, e.method));
    } else if (name == "body_raw") {
      TRY(readMember("body_raw", value, e.bodyRaw));
    } else if (name == "status") {
      TRY(readMember("status", value, e.status));
    } else if (name == "error") {
      TRY(readMember("error", value, e.error));
    }
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return e;
}

}  // namespace

Result<TunnelEnvelope> decodeTunnelEnvelope(std::string text) {
  size_t at = 0, end = 0;
  TunnelEnvelope e = TRY(decodeMembers(text, at, end));
  if (at != std::string_view::npos) {
    text.erase(end);
    text.erase(0, at);
    e.body = std::move(text);
  }
  return e;
}

}  // namespace kelto
