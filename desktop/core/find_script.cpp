// The script text is assembled here; the library itself is find_page.js.
#include "desktop/core/find_script.hpp"

#include <nlohmann/json.hpp>

namespace keltomac {

std::string jsString(std::string_view text) {
  try {
    std::string arr = nlohmann::json::array({std::string(text)}).dump();
    return arr.substr(1, arr.size() - 2);
  } catch (const nlohmann::json::exception&) {
    return "\"\"";  // text that is not UTF-8 searches for nothing
  }
}

std::string findScript(std::string_view query, std::string_view scope, int step) {
  std::string s = "(function(){";
  s.append(kFindPageLibrary);
  s += "\nreturn JSON.stringify(window.__keltoFind.run(" + jsString(query) + ", " + jsString(scope) + ", " +
       std::to_string(step) + "));})()";
  return s;
}

std::optional<FindAnswer> parseFindAnswer(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto count = j.find("count");
  if (count == j.end() || !count->is_number()) return std::nullopt;
  FindAnswer a;
  a.count = count->get<long>();
  if (auto index = j.find("index"); index != j.end() && index->is_number()) a.index = index->get<long>();
  return a;
}

std::string findCountText(const std::optional<FindAnswer>& answer) {
  if (!hasMatches(answer)) return "No results";
  return std::to_string(answer->index) + " of " + std::to_string(answer->count);
}

}  // namespace keltomac
