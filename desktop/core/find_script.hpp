// The find bar's page script: the library text, the script for one search, and its answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keltomac {

// find_page.js, built into the program.
extern const std::string_view kFindPageLibrary;

// A JavaScript string literal holding text exactly (the JSON writer's quoting); "" when the text
// cannot be encoded.
std::string jsString(std::string_view text);
// "(function(){" + library + "\nreturn JSON.stringify(window.__keltoFind.run(q, scope, step));})()"
std::string findScript(std::string_view query, std::string_view scope, int step);

struct FindAnswer {
  long count = 0;
  long index = 0;
};
// The script's JSON answer; nullopt for anything that is not an object with a numeric count.
std::optional<FindAnswer> parseFindAnswer(std::string_view text);
// "3 of 5", or "No results" without an answer or matches.
std::string findCountText(const std::optional<FindAnswer>& answer);
inline bool hasMatches(const std::optional<FindAnswer>& answer) { return answer && answer->count > 0; }

}  // namespace keltomac
