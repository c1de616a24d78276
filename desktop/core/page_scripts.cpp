/*
 * Assembles JavaScript source from a built-in library and one call, with strings and objects
 * passed as JSON literals so their quotes and line breaks cannot end the expression. Page actions
 * share a wrapper that puts the library before the call, so each script carries its own copy and
 * needs nothing loaded earlier. The snapshot script applies its library text directly to the
 * options.
 */
#include "desktop/core/page_scripts.hpp"

namespace keltomac {
namespace {

std::string call(std::string_view expression) {
  std::string s = "(function(){";
  s.append(kPageActionsLibrary);
  // The newline keeps a line comment at the library's end from swallowing the return.
  s += "\nreturn JSON.stringify(__keltoPage.";
  s.append(expression);
  s += ");})()";
  return s;
}

}  // namespace

// dump throws on strings that are not valid UTF-8.
std::string jsLiteral(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return "null";
  }
}

namespace PageScripts {
std::string locate(const nlohmann::json& target, bool typing) {
  return call("locate(" + jsLiteral(target) + ", " + (typing ? "true" : "false") + ")");
}
std::string click(const nlohmann::json& target) { return call("click(" + jsLiteral(target) + ")"); }
std::string key(const std::string& name) { return call("key(" + jsLiteral(name) + ")"); }
std::string scroll(long long dx, long long dy) {
  return call("scroll(" + std::to_string(dx) + ", " + std::to_string(dy) + ")");
}
std::string type(const nlohmann::json& target, const std::string& text, bool submit, bool clear) {
  return call("type(" + jsLiteral(target) + ", " + jsLiteral(text) + ", " + (submit ? "true" : "false") +
              ", " + (clear ? "true" : "false") + ")");
}
std::string read() { return call("read()"); }
std::string text(long long max) { return call("text(" + std::to_string(max) + ")"); }
}  // namespace PageScripts

namespace HTMLSnapshot {
std::string script(const nlohmann::json& options) {
  std::string s = "JSON.stringify(";
  s.append(kHTMLSnapshotLibrary);
  s += '(';
  s += jsLiteral(options);
  s += "))";
  return s;
}
}  // namespace HTMLSnapshot

}  // namespace keltomac
