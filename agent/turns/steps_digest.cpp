// The short account of a turn's tool calls that ends an unfinished answer, so the next turn
// knows what was already tried.
#include <array>
#include <span>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "turns/turn_outcome.hpp"

namespace kelto {

namespace {

constexpr std::size_t kDigestCalls = 30;
constexpr std::size_t kRawInputChars = 80;
constexpr std::size_t kCodeChars = 50;
constexpr std::size_t kSummaryChars = 160;
constexpr std::size_t kFailureChars = 120;

// The members worth showing for a tool, in the order shown.
std::span<const std::string_view> summaryKeys(std::string_view tool) {
  static constexpr std::array<std::string_view, 3> kShell = {"command", "cmd", "script"};
  static constexpr std::array<std::string_view, 7> kBrowser = {"action", "url", "ref", "selector",
                                                               "text",   "key", "js"};
  static constexpr std::array<std::string_view, 1> kFetch = {"url"};
  static constexpr std::array<std::string_view, 2> kSearch = {"query", "q"};
  static constexpr std::array<std::string_view, 7> kOther = {"path", "file",   "url",    "query",
                                                             "name", "action", "command"};
  if (tool == "shell" || tool == "exec" || tool == "ssh") return kShell;
  if (tool == "browser") return kBrowser;
  if (tool == "web_fetch") return kFetch;
  if (tool == "web_search") return kSearch;
  return kOther;
}

// Members holding code or free text, shortened further and quoted so they read as one value.
bool codeKey(std::string_view key) {
  return key == "text" || key == "js" || key == "command" || key == "cmd" || key == "script";
}

const RE2& pagePattern() {
  static const auto* re = new RE2(R"((https?://[^\s"'\]\)]+))");
  return *re;
}

const RE2& titlePattern() {
  static const auto* re = new RE2(R"re(— "([^"]{1,80})")re");
  return *re;
}

}  // namespace

std::string summarizeToolInput(std::string_view tool, std::string_view input) {
  auto parsed = parseJSON(input);
  if (!parsed || !parsed->is_object() || parsed->empty()) return cutChars(trimSpace(input), kRawInputChars);
  const nlohmann::json& obj = *parsed;
  std::vector<std::string> parts;
  for (std::string_view key : summaryKeys(tool)) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    const std::string text = it->is_string() ? it->get<std::string>() : marshalGoCompact(*it);
    std::string value(trimSpace(text));
    if (value.empty()) continue;
    if (codeKey(key)) value = quote(cutChars(value, kCodeChars));
    parts.push_back(std::move(value));
  }
  if (!parts.empty()) return cutChars(join(parts, " "), kSummaryChars);
  return cutChars(marshalGoCompact(obj), kRawInputChars);
}

std::string toolInputGist(std::string_view tool, std::string_view input) {
  auto parsed = parseJSON(input);
  if (!parsed || !parsed->is_object() || parsed->empty()) return std::string(trimSpace(input));
  std::vector<std::string> parts;
  for (std::string_view key : summaryKeys(tool)) {
    auto it = parsed->find(key);
    if (it == parsed->end()) continue;
    std::string value(trimSpace(it->is_string() ? it->get<std::string>() : marshalGoCompact(*it)));
    if (!value.empty()) parts.push_back(std::move(value));
  }
  return parts.empty() ? marshalGoCompact(*parsed) : join(parts, " ");
}

std::string browserPageFromResult(std::string_view result) {
  std::string page;
  if (!RE2::PartialMatch(result, pagePattern(), &page)) return "";
  std::string title;
  if (RE2::PartialMatch(result, titlePattern(), &title)) return page + " — " + quote(title);
  return page;
}

std::string cutChars(std::string_view s, std::size_t n) {
  if (runeCount(s) <= n) return std::string(s);
  return truncateRunes(s, n) + "…";
}

std::string firstLineOf(std::string_view text, std::size_t limit) {
  for (const std::string& line : split(text, "\n")) {
    const std::string_view trimmed = trimSpace(line);
    if (!trimmed.empty()) return cutChars(trimmed, limit);
  }
  return "";
}

std::string turnStepsDigest(const TurnEvidence& evidence) {
  if (evidence.callIDs.empty()) return "";
  const auto valueOf = [](const std::map<std::string, std::string>& m, const std::string& id) {
    auto it = m.find(id);
    return it != m.end() ? std::string_view(it->second) : std::string_view();
  };
  std::string out = "Steps this turn:\n";
  std::string page;
  for (std::size_t i = 0; i < evidence.callIDs.size(); ++i) {
    if (i == kDigestCalls) {
      out += fmt::format("… and {} more\n", evidence.callIDs.size() - kDigestCalls);
      break;
    }
    const std::string& id = evidence.callIDs[i];
    const std::string_view tool = valueOf(evidence.toolNames, id);
    const std::string_view result = valueOf(evidence.results, id);
    std::string line =
        fmt::format("{}. {} {}", i + 1, tool, summarizeToolInput(tool, valueOf(evidence.inputs, id)));
    if (evidence.toolSucceeded(id)) {
      line += " ✓";
      if (tool == "browser") {
        if (std::string seen = browserPageFromResult(result); !seen.empty()) page = std::move(seen);
      }
    } else {
      line += " ✗ " + firstLineOf(result, kFailureChars);
    }
    out += trimSpace(line);
    out += '\n';
  }
  if (!page.empty()) out += "Last page in the browser: " + page + "\n";
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace kelto
