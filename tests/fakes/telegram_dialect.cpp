// Bot API paths, answers and multipart parsing for the fake server.
#include "fakes/telegram_dialect.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace kelto::testing::telegram {

std::string methodPath(std::string_view token, std::string_view method) {
  return fmt::format("/bot{}/{}", token, method);
}

ScriptedResponse okAnswer() { return jsonAnswer(200, {{"ok", true}, {"result", nlohmann::json::object()}}); }

ScriptedResponse errorAnswer(int status, std::string_view description) {
  return jsonAnswer(status, {{"ok", false}, {"error_code", status}, {"description", description}});
}

ScriptedResponse getMeAnswer(std::string_view username) {
  return jsonAnswer(200, {{"ok", true},
                          {"result", {{"id", 7001}, {"is_bot", true}, {"first_name", "Kelto"}, {"username", username}}}});
}

namespace {

// The value of a quoted or bare parameter in a header value ("name=\"x\"").
std::string headerParam(std::string_view value, std::string_view param) {
  const std::string key = std::string(param) + "=";
  for (size_t at = value.find(key); at != std::string_view::npos; at = value.find(key, at + 1)) {
    if (at > 0 && value[at - 1] != ' ' && value[at - 1] != ';') continue;
    std::string_view rest = value.substr(at + key.size());
    if (rest.starts_with('"')) {
      std::string out;
      for (size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        out += rest[i];
      }
      return out;
    }
    return std::string(rest.substr(0, rest.find(';')));
  }
  return {};
}

}  // namespace

Result<std::vector<FormPart>> parseMultipart(const RecordedRequest& req) {
  const std::string type = req.header("Content-Type");
  if (!type.starts_with("multipart/form-data")) return failf("content type {}", type);
  const std::string boundary = headerParam(type, "boundary");
  if (boundary.empty()) return fail("no boundary");
  const std::string delimiter = "--" + boundary;
  std::string_view body = req.body;
  if (!body.starts_with(delimiter)) return fail("body does not start with the boundary");
  std::vector<FormPart> parts;
  size_t at = delimiter.size();
  for (;;) {
    if (body.substr(at).starts_with("--")) return parts;
    if (!body.substr(at).starts_with("\r\n")) return fail("no line break after a boundary");
    at += 2;
    const size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) return fail("part without a head");
    FormPart part;
    for (const std::string& line : split(body.substr(at, headEnd - at), "\r\n")) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = toLowerASCII(line.substr(0, colon));
      const std::string value(trimSpace(line.substr(colon + 1)));
      if (name == "content-disposition") {
        part.name = headerParam(value, "name");
        part.fileName = headerParam(value, "filename");
      } else if (name == "content-type") {
        part.contentType = value;
      }
    }
    const size_t dataStart = headEnd + 4;
    const size_t next = body.find("\r\n" + delimiter, dataStart);
    if (next == std::string_view::npos) return fail("part without a closing boundary");
    part.data = std::string(body.substr(dataStart, next - dataStart));
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
  }
}

const FormPart* findPart(const std::vector<FormPart>& parts, std::string_view name) {
  for (const FormPart& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace kelto::testing::telegram
